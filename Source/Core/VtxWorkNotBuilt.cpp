// Least forms of the parts of the VT-x back end that are not built yet:
// the CPUID fast path. It moves to its own source when it is built.
#include "Core/Vtx.h"

namespace Mon {

// A CPUID exit takes the dispatch like any other.
void VtxFastCpuidExit() {}

} // namespace Mon
