// Least forms: the translator comes with its subsystem.
#include "Re/ReTranslator.h"

namespace Mon {

ReTranslatorState g_ReTranslator;

void ReFlushAllDpc(u64) {}
void CneTimerCallback(u64) {}

} // namespace Mon
