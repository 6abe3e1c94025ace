#include "Emulation/Cpu-64/DescrTab.h"

namespace Mon {

DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];

} // namespace Mon
