// Least forms: the translator comes with its subsystem.
#include "Re/ReTranslator.h"

namespace Mon {

void ReFlushAllDpc(u64) {}
void CneTimerCallback(u64) {}

} // namespace Mon
