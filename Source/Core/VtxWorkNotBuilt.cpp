// Least forms of the parts of the VT-x back end that are not built yet:
// the CPUID fast path, the VM-entry checks after a failed entry and the
// APIC-page DPC. Each moves to its own source when it is built.
#include "Core/Vtx.h"

namespace Mon {

// A CPUID exit takes the dispatch like any other.
void VtxFastCpuidExit() {}
// The failed entry's abort follows without the list of broken rules.
void VtxCheckVmcsConsistency() {}
// The APIC page stays trapped.
void VtxApicPageDpc(u64) {}

} // namespace Mon
