// The common work of hardware-assisted execution: which technology the
// host allows, the tables init installs with it, the I/O permission map,
// the event-trace and feature printers and the hypervisor CPUID leaves.
#include <gtest/gtest.h>

#include <string>

#include "Core/Hvt/Ept.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Hvt/Rvi.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Time/Tsc.h"
#include "vtx/VtxVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonSmp.h"
#include "Core/Time/TscState.h"

namespace {

using namespace Mon;
using namespace VtxTest;

// Runs the common code on the VT-x VCPU fixture, with a processor identity that a test can change
// from case to case. The tests write their inputs straight into the monitor's globals, call an
// entry point such as HvtDetectSupport or HvtInit, and then compare other globals, the port map,
// the log or the guest's registers. Those globals outlive a call, so the table-driven tests set
// the vendor, capability word and CPUID profile again for each case.
class HvtWorkT : public VtxVcpu {
protected:
    void TearDown() override
    {
        // The profile set by a test's last case would otherwise still be in place here.
        Plat::SetCpuidProfile(nullptr);
        VtxVcpu::TearDown();
    }

    // CPUID leaf 1 with the hypervisor bit, and what leaf 0x40000001 says.
    static void UnderHypervisor(uint32_t signature)
    {
        uint32_t r[4];
        // Leaf 1 is read first and written back with only ECX bit 31 added, so the profile must
        // already be set when this is called. The other feature bits stay those of the case's
        // processor.
        Plat::CpuidQuery(1, 0, r);
        Plat::OverrideCpuidLeaf({1, Plat::kCpuidAnySubleaf, r[0], r[1], r[2] | 1u << 31, r[3]});
        Plat::OverrideCpuidLeaf({0x40000001, Plat::kCpuidAnySubleaf, signature, 0, 0, 0});
    }
};

TEST_F(HvtWorkT, TheCapabilityWordAndTheProcessorChooseTheTechnology)
{
    // Packed with the first character in the low byte, as CPUID returns text in a register: 'v' is
    // bits 0-7 and '1' bits 24-31.
    constexpr uint32_t kOwnKind = 'v' | 'n' << 8 | 't' << 16 | '1' << 24;
    const struct Case {
        const char* name;
        // Bits 0-1 count as one field that must equal 1: 0, 2 and 3 all turn support off. In
        // 0x805, bit 0 allows the technology, bit 2 nested paging and bit 11 unrestricted guests.
        uint64_t capability;
        // Vendor and CPUID profile are separate inputs, so the last case can pair an Intel profile
        // with an unknown vendor and expect no technology at all.
        CpuVendor vendor;
        const Plat::CpuidProfile* cpuid;
        // Matters for AMD: under a monitor with this code's own signature the expected choice is
        // VT-x, while any other signature in the table leaves AMD-V.
        uint32_t outerSignature;   // 0: not under a hypervisor
        uint32_t hvt, vtx, svm, nested, unrestricted;
    } cases[] = {
        {"Intel", 0x1, CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0, 1, 1, 0, 0, 0},
        {"Intel, bits 0-1 both set", 0x3, CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0, 0, 0, 0, 0, 0},
        {"Intel, bits 0-1 clear", 0x0, CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0, 0, 0, 0, 0, 0},
        {"Intel, bit 1 alone", 0x2, CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0, 0, 0, 0, 0, 0},
        {"Intel with nested paging and unrestricted guest", 0x805, CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0,
         1, 1, 0, 1, 1},
        {"AMD", 0x1, CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, 0, 1, 0, 1, 0, 0},
        {"AMD inside a monitor of this kind", 0x1, CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, kOwnKind, 1, 1, 0, 0, 0},
        {"AMD inside another hypervisor", 0x1, CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, 0x31237648, 1, 0, 1, 0, 0},
        {"Intel CPUID, unknown vendor: no SVM", 0x1, CPU_VENDOR_UNKNOWN, &Plat::kCpuidProfileIntel, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::SetCpuidProfile(c.cpuid);
        if (c.outerSignature)
            UnderHypervisor(c.outerSignature);
        MonState.CpuFeatures.uVendorCode = c.vendor;
        MonState.Param.uHvtCapabilityWord = c.capability;
        HvtDetectSupport();
        const MonParamData& p = MonState.Param;
        EXPECT_EQ(p.bHvtSupport, c.hvt);
        EXPECT_EQ(p.bVtxUsed, c.vtx);
        EXPECT_EQ(p.bSvmUsed, c.svm);
        EXPECT_EQ(p.bNestedPagingAllowed, c.nested);
        EXPECT_EQ(p.bUnrestrictedGuest, c.unrestricted);
    }
}

TEST_F(HvtWorkT, InitInstallsTheTablesTheHostAllows)
{
    // HvtInit installs pointers to static tables, so the cases compare addresses, not contents.
    const NESTED_PAGING_HOOKS* ept = &VtxNestedPagingOps.Hooks;
    const GUEST_TLB_FLUSH_OPS* vpid = &VtxNestedPagingOps.Flush;
    const struct Case {
        const char* name;
        CpuVendor vendor;
        const Plat::CpuidProfile* cpuid;
        uint64_t capability;
        // Goes to uVpidParam, where 0 means no tagged-TLB slot. A slot alone is not enough: with
        // capability 0x1 and slot 4 the flush table is still expected to be null, because nested
        // paging is off.
        uint16_t slot;
        const HVT_OPS* ops;
        const NESTED_PAGING_HOOKS* hooks;
        const GUEST_TLB_FLUSH_OPS* flush;
    } cases[] = {
        {"VT-x, shadow paging", CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0x1, 4, &HvtOpsVtx, nullptr, nullptr},
        {"VT-x, EPT without a tagged-TLB slot", CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0x5, 0, &HvtOpsVtx, ept,
         nullptr},
        {"VT-x, EPT and VPID", CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0x5, 4, &HvtOpsVtx, ept, vpid},
        {"VT-x, the EPT capability bit alone", CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0x41, 4, &HvtOpsVtx,
         nullptr, nullptr},
        {"AMD-V, shadow paging", CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, 0x1, 4, &HvtOpsSvm, nullptr, nullptr},
        {"AMD-V, RVI without a slot", CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, 0x5, 0, &HvtOpsSvm,
         &RviNestedPagingHooks, nullptr},
        {"AMD-V, RVI and ASIDs", CPU_VENDOR_AMD, &Plat::kCpuidProfileAmd, 0x5, 4, &HvtOpsSvm, &RviNestedPagingHooks,
         &SvmGuestTlbFlushOps},
        {"no hardware virtualisation", CPU_VENDOR_INTEL, &Plat::kCpuidProfileIntel, 0x0, 4, nullptr, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that a pointer installed by the case before cannot satisfy this
        // one's checks.
        g_HvtOps = nullptr;
        NestedPagingHooks = nullptr;
        GuestTlbFlushOps = nullptr;
        Plat::SetCpuidProfile(c.cpuid);
        MonState.CpuFeatures.uVendorCode = c.vendor;
        MonState.Param.uHvtCapabilityWord = c.capability;
        MonState.Param.uVpidParam = c.slot;
        // Detection must come before init, which picks its tables from the flags that detection
        // derives from the capability word and vendor.
        HvtDetectSupport();
        HvtInit();
        EXPECT_EQ(g_HvtOps, c.ops);
        EXPECT_EQ(NestedPagingHooks, c.hooks);
        EXPECT_EQ(GuestTlbFlushOps, c.flush);
        if (!c.flush) {
            EXPECT_EQ(EptActivateVcpu(VCPU), -1) << "EPT goes only with tagged TLB entries";
        }
    }
}

TEST_F(HvtWorkT, TheIoMapInterceptsEveryPortButTheDelayPortsOfAHardwareVcpu)
{
    const uint8_t* map = static_cast<const uint8_t*>(MonBufGetAddr(HVT_IOPM_MEM, 0));
    // One bit per port, set when the port exits: port 0xEB is bit 3 of byte 29.
    auto intercepted = [&](uint32_t port) { return (map[port / 8] >> (port % 8)) & 1; };
    HvtInitIoBitmap();
    // 0x18000 bits are 12 KB, which is 4 KB more than the 64K ports need, so the tail must be
    // filled with ones too. ASSERT stops at the first clear bit instead of reporting thousands.
    for (uint32_t port = 0; port < 0x18000; port++)
        ASSERT_EQ(intercepted(port), 1u) << std::hex << port;
    // The map depends on the VCPU's execution flags, so it has to be built again after they
    // change.
    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_VTX;
    HvtInitIoBitmap();
    for (uint32_t port : {0x80u, 0xEBu, 0xECu, 0xEDu})
        EXPECT_EQ(intercepted(port), 0u) << std::hex << port;
    // The direct neighbours catch a bit cleared one place off. Port 0x8080 is bit 0 of byte
    // 0x1010, the same place as port 0x80 but in the second 4 KB, and catches a clearing repeated
    // there.
    for (uint32_t port : {0x7Fu, 0x81u, 0xEAu, 0xEEu, 0x8080u})
        EXPECT_EQ(intercepted(port), 1u) << std::hex << port;
}

// Callback stored with its arguments by EventTraceAdd and run only when the history is printed. It
// writes neither the leading dash nor a line end, both of which the expected lines have.
void PrintArgument(uint64_t a, uint64_t) { OutputToLog(LOG_NO_VCPU_PREFIX, "event %u", static_cast<uint32_t>(a)); }

TEST_F(HvtWorkT, TheEventHistoryShowsTheLastSixteenOldestFirst)
{
    MonState.EventTrace[VCPU] = {};
    HvtPrintEventsHistory(VCPU, 100);
    EXPECT_TRUE(log.Contains("Events history for VCPU 0:\n(none)\n")) << log.Text();

    for (uint32_t i = 0; i < 3; i++)
        EventTraceAdd(VCPU, PrintArgument, i, 0);
    // The log only grows, so its length before the call marks where the new text starts.
    const size_t before = log.Text().size();
    HvtPrintEventsHistory(VCPU, 100);
    EXPECT_EQ(log.Text().substr(before), "Events history for VCPU 0:\n- event 0\n- event 1\n- event 2\n");

    // With the three above this makes 40 events, numbered 0 to 39. Asking for 100 still gives only
    // the 16 kept, so the first line expected is 40 - 16 = 24.
    for (uint32_t i = 3; i < 40; i++)
        EventTraceAdd(VCPU, PrintArgument, i, 0);
    const size_t again = log.Text().size();
    HvtPrintEventsHistory(VCPU, 100);
    std::string expected = "Events history for VCPU 0:\n";
    for (uint32_t i = 24; i < 40; i++)
        expected += "- event " + std::to_string(i) + "\n";
    EXPECT_EQ(log.Text().substr(again), expected);
}

TEST_F(HvtWorkT, TheFeatureLineNamesTheFlagsSetOrSaysBase)
{
    // Only the low 32 bits of a flag value count: "b" has just bit 32 set and is still left out,
    // which gives "(base)".
    const HvtFeatureName none[] = {{"a", 0}, {"b", 0x100000000ull}};
    HvtPrintFeatures("vtx", 2, none);
    EXPECT_TRUE(log.Contains("mon.info.vtx_features: (base)\n")) << log.Text();
    // Any nonzero low bit will do, as 0x80 shows, and a clear entry between two set ones leaves no
    // stray comma. The count is passed by hand and must match the array.
    const HvtFeatureName two[] = {{"first", 1}, {"off", 0}, {"second", 0x80}};
    HvtPrintFeatures("svm", 3, two);
    EXPECT_TRUE(log.Contains("mon.info.svm_features: first, second\n")) << log.Text();
}

TEST_F(HvtWorkT, TheHypervisorLeavesAnswerOnlyWhileTheInterfaceIsOn)
{
    GuestSwitchStack* f = Vs().pGuestFrame;
    auto regs = [&] { return std::vector<uint64_t>{f->uEax, f->uEbx, f->uEcx, f->uEdx}; };
    auto leaf = [&](uint32_t l) {
        // The 0xAAAA filler tells a register the handler left alone from one it set to 0.
        f->uEax = f->uEbx = f->uEcx = f->uEdx = 0xAAAA;
        HvtCpuidHypervisorLeaf(l);
        return regs();
    };
    g_bHvEnabled = 0;
    EXPECT_EQ(leaf(0x40000000), (std::vector<uint64_t>{0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}));

    g_bHvEnabled = 1;
    g_uHvLeaf4Features = 0x2F;
    g_uHvLeaf6Features = 1;
    Saved<uint32_t> vcpus(MonState.SmpData.uVcpuCount);
    // Two VCPUs and no invariant TSC are the baseline in which leaf 0x40000003 lacks bit 9. Either
    // condition alone adds it: 0x72 + 0x200 = 0x272.
    MonState.SmpData.uVcpuCount = 2;
    MonState.Tsc.bInvariantTsc = 0;
    // Cleared so that the flag seen after leaf 0x40000003 can only come from the reads below.
    g_Kvm.uFlags = 0;
    // "vnt hyperv  ", the first character of each four in the high byte.
    EXPECT_EQ(leaf(0x40000000), (std::vector<uint64_t>{0x40000006, 0x766E7420, 0x68797065, 0x72762020}));
    EXPECT_EQ(leaf(0x40000001), (std::vector<uint64_t>{0x31237648, 0, 0, 0}));
    EXPECT_EQ(leaf(0x40000002), (std::vector<uint64_t>{0x1770, 0, 0, 0}));
    EXPECT_EQ(leaf(0x40000003), (std::vector<uint64_t>{0x72, 0, 0, 0}));
    EXPECT_EQ(g_Kvm.uFlags, KVM_FLAG_HYPERV_FEATURES_READ) << "the guest has read the feature leaf";
    MonState.Tsc.bInvariantTsc = 1;
    EXPECT_EQ(leaf(0x40000003)[0], 0x272u) << "the reference TSC page with an invariant TSC";
    // Switched off again so that the next 0x272 can come only from the VCPU count.
    MonState.Tsc.bInvariantTsc = 0;
    MonState.SmpData.uVcpuCount = 1;
    EXPECT_EQ(leaf(0x40000003)[0], 0x272u) << "and with one VCPU";
    EXPECT_EQ(leaf(0x40000004), (std::vector<uint64_t>{0x2F, 0, 0, 0}));
    EXPECT_EQ(leaf(0x40000005), (std::vector<uint64_t>{0x20, 0, 0, 0}));
    EXPECT_EQ(leaf(0x40000006), (std::vector<uint64_t>{1, 0, 0, 0}));

    // Nested paging drops the address-space and TLB-flush recommendations.
    NestedPagingHooks = &VtxNestedPagingOps.Hooks;
    // 0x2E without bits 1 and 2 (0x06) is 0x28. Bit 0 is already clear in the input, so this shows
    // nothing about it.
    g_uHvLeaf4Features = 0x2E;
    EXPECT_EQ(leaf(0x40000004)[0], 0x28u);
    uint32_t words[2];
    g_uHvLeaf6Features = 0;
    EXPECT_EQ(HvtGetHypervFeatureBits(words), 0u);
    // The feature words carry the filtered value, the same as leaf 0x40000004 gives, not the raw
    // 0x2E.
    EXPECT_EQ(words[0], 0x28u);
}

} // namespace
