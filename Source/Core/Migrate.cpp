// Least form: nothing protects pages for migration yet, so no bit is ever
// set and there is nothing to clear.
#include "Core/Migrate.h"

namespace Mon {

u32 MigrateUnprotectPage(u32, PhyMemRange*) { return 0; }
void MigrateClearBitmapRange(u32, u32) {}
void MigratePages() {}

} // namespace Mon
