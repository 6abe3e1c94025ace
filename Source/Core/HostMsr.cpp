#include "Core/HostMsr.h"

namespace Mon {

// Least form: the monitor does not replace any host MSR yet.
void SaveHostMsrs(u32) {}
void RestoreHostMsrs(u32) {}
void LoadSyscallMsrs(u32) {}

} // namespace Mon
