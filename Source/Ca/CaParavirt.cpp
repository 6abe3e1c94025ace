// Least form: the patching comes with guest paravirtualisation.
#include "Ca/CaParavirt.h"

namespace Mon {

u32 ZivaInit() { return 1; }

} // namespace Mon
