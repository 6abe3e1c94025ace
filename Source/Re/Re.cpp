// Least forms: no code is translated yet, so no block, recovery entry or
// stub exists and nothing is recorded.
#include "Re/Re.h"

namespace Mon {

RE_TRANSLATOR g_ReTranslator;

u32 ReRecoverGuestState(u64) { return RE_RECOVER_DONE; }
ReBlock* ReFindBlock(u64, u64, u32) { return nullptr; }
const ReRecovEntry* ReRecovFindEntry(void*, const ReBlock*, u32) { return nullptr; }
u32 ReHandleCachePageFault(u64, u32) { return 0; }
void ReHiMemRecordAccess() {}
void ReLeaveSysSegStub() {}
void ReStatIncEnv(u32) {}

} // namespace Mon
