// Least forms until the translator exists: it never runs, so nothing is
// translated, no block exists and the hooks have nothing to do.
#include "Re/ReMode.h"
#include "Core/MonitorState.h"

namespace Mon {

u32 ReCanRun() { return 0; }
void ReSetActive(u32 on, u32 vcpu) { MonState.Vcpu[vcpu].bReActive = on; }
const ReTranslation* ReGetTranslation(u32, u64*) { return nullptr; }
u32 ReGetModeCode(const CaMode*) { return 0; }
u64 ReCacheSegmentBase(u64) { return 0; }
void ReDumpBlockExit(const ReTranslation*) {}
void ReOnModeChange(u32, u32) {}
void ReEnterViaSysSegStub() {}
const ReCacheBlock* ReRecovFindBlock(u64) { return nullptr; }

} // namespace Mon
