// Least forms until translation itself exists: the translator never runs,
// so nothing is translated and the entry hooks have nothing to do.
#include "Re/ReMode.h"
#include "Core/MonitorState.h"

namespace Mon {

u32 ReCanRun() { return 0; }
const ReTranslation* ReGetTranslation(u32, u64*) { return nullptr; }
u64 ReCacheSegmentBase(u64) { return 0; }
void ReDumpBlockExit(const ReTranslation*) {}
void ReEnterViaSysSegStub() {}

} // namespace Mon
