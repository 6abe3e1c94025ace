// Least form: the self-tests come with guest physical memory.
#include "Tests/MonTestMem.h"

namespace Mon {

void MonTestMemRun() {}

} // namespace Mon
