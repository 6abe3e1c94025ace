// The host side of a machine on the simulated SVM (Svm.h, SvmHostSetUp).
#include "Cpuid.h"
#include "Svm.h"

namespace Plat {

namespace {

constexpr u32 EXT_LEAVES = 0x80000000, EXT_FEATURES = 0x80000001, SVM_LEAF = 0x8000000A;
constexpr u32 ECX_SVM = 1u << 2;
// Leaf 0x8000000A: revision, ASIDs, and the features the profiles decide.
constexpr u32 SVM_REVISION = 1, SVM_ASIDS = 0x8000;
constexpr u32 SVM_NRIPS = 1u << 3, SVM_DECODE_ASSISTS = 1u << 7, SVM_PAUSE_FILTER = 1u << 10;
// The host's capability word for the monitor: hardware virtualisation on,
// and the SVM features it may use.
constexpr u64 CAP_ENABLE = 0x1, CAP_NRIP_SAVE = 0x200, CAP_DECODE_ASSISTS = 0x10000, CAP_PAUSE_FILTER = 0x20000;

} // namespace

bool SvmHostOffered() { return CpuidVendorIsAmd(); }

u64 SvmHostSetUp(u32 vcpus)
{
    if (!SvmHostOffered())
        return 0;
    const SvmProfile& profile = CurrentSvmProfile();
    u32 r[4];
    CpuidQuery(EXT_LEAVES, 0, r);
    if (r[0] < SVM_LEAF)
        OverrideCpuidLeaf({EXT_LEAVES, kCpuidAnySubleaf, SVM_LEAF, r[1], r[2], r[3]});
    CpuidQuery(EXT_FEATURES, 0, r);
    OverrideCpuidLeaf({EXT_FEATURES, kCpuidAnySubleaf, r[0], r[1], r[2] | ECX_SVM, r[3]});
    OverrideCpuidLeaf({SVM_LEAF, kCpuidAnySubleaf, SVM_REVISION, SVM_ASIDS, 0,
                       (profile.nripSave ? SVM_NRIPS : 0) | (profile.decodeAssists ? SVM_DECODE_ASSISTS : 0) |
                           SVM_PAUSE_FILTER});
    for (u32 v = 0; v < vcpus; v++)
        SvmSetExecution(v, true);
    return CAP_ENABLE | (profile.nripSave ? CAP_NRIP_SAVE : 0) | (profile.decodeAssists ? CAP_DECODE_ASSISTS : 0) |
           CAP_PAUSE_FILTER;
}

} // namespace Plat
