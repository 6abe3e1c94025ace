// AMD-V start-up on the simulated SVM: the VMCB a VCPU first enters with
// (intercept words by configuration, the MSR permission map, ASID, TLB
// control, EFER), the segment state the start fixes up, and SVM enablement
// around stays at the host (the guest's TLB kept or flushed).
#include <gtest/gtest.h>

#include <algorithm>

#include "Core/Guest/Kvm.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "svm/SvmRunVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/HostRetState.h"

namespace {

using namespace Mon;
using namespace SvmTest;
namespace Off = Plat::VmcbOffset;

class SvmInitT : public SvmRunVcpu {
protected:
    // Runs an empty script, which yields a single entry, and returns what the VCPU entered with. A
    // function with a return value cannot use ASSERT, so an empty list gives a blank record and
    // the caller's checks fail instead of reading past the end.
    Plat::SvmEntryRecord FirstEntry()
    {
        auto entries = RunScript({});
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? Plat::SvmEntryRecord{} : entries[0];
    }

    // Tests write these two globals directly; the saved copies put them back when the fixture goes
    // away.
    Saved<TscState> tsc_{MonState.Tsc};
    Saved<KvmState> kvm_{g_Kvm};
};

TEST_F(SvmInitT, InterceptWordsFollowTheConfiguration)
{
    // A guest in protected mode without paging runs CR0 with exits, so the
    // selective CR0 write intercept (bit 5) is off.
    constexpr uint32_t kMisc1 = 0xFF4CC03F & ~0x20u;
    // The exception word has one bit per vector. 0x66003 less #GP (bit 13) is 0x64003, and #UD
    // (bit 6) makes that 0x64043. Native TSC drops RDTSC, bit 14 of the first word, and RDTSCP,
    // bit 7 of the second, so 0x21FF becomes 0x217F. The pause intercept (0x800000) and its count
    // appear only when a limit and capability bit 0x20000 come together.
    struct Case {
        const char* name;
        uint64_t capability;
        const char* settings;
        int32_t osType;
        uint32_t compatLevel;
        bool kvm;
        bool nativeTsc;
        uint32_t pauseLimit;
        uint32_t dr, exceptions, misc1, misc2;
        uint16_t pauseCount;
    } cases[] = {
        {"defaults", kCapSvm, "", 0, 0, false, false, 0, 0, 0x66003, kMisc1, 0x21FF, 0},
        {"a later compatibility level drops #GP", kCapSvm, "", 0, 2, false, false, 0, 0, 0x64003, kMisc1, 0x21FF, 0},
        {"guest OS type with #UD and #GP", kCapSvm, "", 0x803, 2, false, false, 0, 0, 0x66043, kMisc1, 0x21FF, 0},
        {"KVM interface adds #UD", kCapSvm, "", 0, 2, true, false, 0, 0, 0x64043, kMisc1, 0x21FF, 0},
        {"MOV DR emulated", kCapSvm, "kernel.hvt.mov_dr.emulate=1", 0, 2, false, false, 0, 0xFFFFFFFF, 0x64003,
         kMisc1, 0x21FF, 0},
        {"native TSC", kCapSvm, "", 0, 2, false, true, 0, 0, 0x64003, kMisc1 & ~0x4000u, 0x217F, 0},
        {"pause filter", kCapSvm | 0x20000, "", 0, 2, false, false, 3000, 0, 0x64003, kMisc1 | 0x800000, 0x21FF,
         3000},
        {"pause limit without the capability", kCapSvm, "", 0, 2, false, false, 3000, 0, 0x64003, kMisc1, 0x21FF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSvm();
        // Set before StartSvm and the first entry, so that both work with the values of this case.
        MonState.Param.iOsType = c.osType;
        MonState.Param.uVmCompatLevel = c.compatLevel;
        MonState.Param.uPauseCountLimit = c.pauseLimit;
        g_Kvm.bEnabled = c.kvm;
        MonState.Tsc.bNativeRdtscEnabled = c.nativeTsc;
        MonState.Tsc.bInvariantTsc = 0;
        StartSvm({c.capability, c.settings});
        GuestInProtectedMode();
        const Plat::SvmEntryRecord e = FirstEntry();
        EXPECT_EQ(e.vmcbPa, VmcbPa());
        // Reads are in the low half and writes in the high half. Bits 2 and 8 are clear in both,
        // so CR2 and CR8 accesses do not exit.
        EXPECT_EQ(e.Field(Off::INTERCEPT_CR, 4), 0xFEFBFEFBu);
        EXPECT_EQ(e.Field(Off::INTERCEPT_DR, 4), c.dr);
        EXPECT_EQ(e.Field(Off::INTERCEPT_EXCEPTIONS, 4), c.exceptions);
        EXPECT_EQ(e.Field(Off::INTERCEPT_MISC1, 4), c.misc1);
        EXPECT_EQ(e.Field(Off::INTERCEPT_MISC2, 4), c.misc2);
        EXPECT_EQ(e.Field(Off::PAUSE_FILTER_COUNT, 2), c.pauseCount);
        EXPECT_EQ(e.Field(Off::IOPM_BASE_PA), IopmPa());
        EXPECT_EQ(e.Field(Off::MSRPM_BASE_PA), MsrpmPa());
        // ASID 0 is reserved for the host, so a VCPU without a tagged-TLB slot uses 1.
        EXPECT_EQ(e.Field(Off::GUEST_ASID, 4), 1u);
        EXPECT_EQ(e.Field(Off::TLB_CONTROL, 1), 1u) << "the first VMRUN flushes the guest's TLB entries";
        EXPECT_EQ(e.Field(Off::VINTR) & (1ull << 24), 1ull << 24) << "V_INTR_MASKING";
        EXPECT_EQ(e.Field(Off::NP_ENABLE), 0u);
        EXPECT_EQ(e.Field(Off::EVENT_INJ), 0u);
        EXPECT_EQ(e.Field(Off::EFER) & Plat::EFER_SVME, Plat::EFER_SVME);
        EXPECT_FALSE(e.invalid);
    }
}

TEST_F(SvmInitT, NativeTscWithInvariantTscRunsTheGuestAtItsOffset)
{
    MonState.Tsc.bNativeRdtscEnabled = 1;
    MonState.Tsc.bInvariantTsc = 1;
    // Stored before the start; with both TSC flags on it must reach the VMCB unchanged.
    MonStateShare[VCPU].TscGuestOffset = 0x123456789ull;
    StartSvm();
    GuestInProtectedMode();
    EXPECT_EQ(FirstEntry().Field(Off::TSC_OFFSET), 0x123456789ull);
}

TEST_F(SvmInitT, MsrPermissionMapPassesOnlyTheSystemCallAndSegmentBaseMsrs)
{
    StartSvm();
    GuestInProtectedMode();
    FirstEntry();
    const std::vector<uint32_t> passed = {0x174,      0x175,      0x176,      0xC0000081, 0xC0000082,
                                          0xC0000083, 0xC0000084, 0xC0000100, 0xC0000101, 0xC0000102};
    // Each range covers 0x2000 MSRs at two bits each, which takes 0x800 bytes, hence the spacing
    // of the offsets.
    struct Range {
        uint32_t first;
        uint32_t byteOffset;
    } ranges[] = {{0, 0}, {0xC0000000, 0x800}, {0xC0010000, 0x1000}};
    for (const Range& r : ranges) {
        for (uint32_t i = 0; i < 0x2000; i++) {
            const uint32_t msr = r.first + i;
            const uint32_t bit = 2 * i;
            // The lower bit of a pair intercepts reads and the upper one writes. For 0xC0000082, i
            // is 0x82 and bit is 260, so the pair sits in byte 0x800 + 32, shifted by 4.
            const uint32_t bits = (Msrpm()[r.byteOffset + bit / 8] >> (bit % 8)) & 3;
            const bool through = std::find(passed.begin(), passed.end(), msr) != passed.end();
            // ASSERT stops at the first wrong MSR; with EXPECT a misplaced map could print
            // thousands of failures.
            ASSERT_EQ(bits, through ? 0u : 3u) << std::hex << "MSR 0x" << msr;
        }
    }
}

TEST_F(SvmInitT, StartFixesTheSegmentsTheProcessorWouldRefuse)
{
    StartSvm();
    GuestInProtectedMode();
    // CS cached as a data segment, DS loaded with RPL 3 over a DPL 0
    // descriptor, and no TR ever loaded.
    DESCRIPTOR_INFO& cs = Share().aSegRegDescrs[SEG_CS];
    // Replaces the type in bits 40-43 with 3, writable data and accessed. The start has to add the
    // code bit, giving 0xB.
    cs.Descr64[0] = (cs.Descr64[0] & ~(0xFull << 40)) | (0x3ull << 40);
    // 0x13 is descriptor 2 with RPL 3. The start must bring the RPL down to 0, which gives 0x10.
    Share().aSegRegSels[SEG_DS] = 0x13;
    const Plat::SvmEntryRecord e = FirstEntry();
    EXPECT_EQ(e.Field(Off::CS + Off::SEG_ATTRIB, 2) & 0xF, 0xBu) << "code, readable, accessed";
    EXPECT_EQ(e.Field(Off::DS + Off::SEG_SELECTOR, 2), 0x10u);
    // 0x8B is a present, busy 32-bit TSS, and 0x67 is the limit of the smallest one, 104 bytes
    // less one. VMRUN needs a usable TR even though this guest loaded none.
    EXPECT_EQ(e.Field(Off::TR + Off::SEG_ATTRIB, 2) & 0xFF, 0x8Bu);
    EXPECT_EQ(e.Field(Off::TR + Off::SEG_LIMIT, 4), 0x67u);
    EXPECT_EQ(e.Field(Off::CPL, 1), 0u);
}

TEST_F(SvmInitT, SixtyFourBitCodeEntersWithZeroBasesButFsAndGs)
{
    StartSvm();
    GuestInProtectedMode();
    MonState.Emulate.Cpu[VCPU].Efer = EFER_LME | EFER_LMA;
    // Gives each segment its own nonzero base, so a base that is wrongly kept or taken from a
    // neighbour shows. The CS descriptor has the L bit, which together with LMA makes this 64-bit
    // code.
    for (uint32_t seg = 0; seg < SEG_COUNT; seg++) {
        DESCRIPTOR_INFO& d = Share().aSegRegDescrs[seg];
        d.Descr64[0] = seg == SEG_CS ? 0x00AF9B000000FFFFull : 0x00CF93000000FFFFull;
        d.uBase = 0x1000 * (seg + 1);
        d.bValid = 1;
        Share().aSegRegSels[seg] = seg == SEG_CS ? 0x08 : 0x10;
    }
    const Plat::SvmEntryRecord e = FirstEntry();
    const uint32_t offsets[] = {Off::ES, Off::CS, Off::SS, Off::DS, Off::FS, Off::GS};
    // The offsets stand in the order of the segment numbers, with FS and GS last, so the
    // comparison with SEG_FS picks those two: FS must have 0x5000 and GS 0x6000.
    for (uint32_t seg = 0; seg < SEG_COUNT; seg++)
        EXPECT_EQ(e.Field(offsets[seg] + Off::SEG_BASE), seg >= SEG_FS ? 0x1000u * (seg + 1) : 0u) << seg;
    EXPECT_EQ(e.Field(Off::EFER) & (EFER_LME | EFER_LMA), EFER_LME | EFER_LMA);
}

TEST_F(SvmInitT, EnablementKeepsSvmeWhenTheHostHadItOn)
{
    for (bool wasOn : {false, true}) {
        SCOPED_TRACE(wasOn ? "SVME on before" : "SVME off before");
        ResetSvm();
        StartSvm();
        // The start may have left SVME either way, so the bit is removed first and then set as the
        // host is meant to have had it.
        const uint64_t efer = Plat::ReadMsr(Plat::MSR_EFER) & ~Plat::EFER_SVME;
        Plat::WriteMsr(Plat::MSR_EFER, wasOn ? efer | Plat::EFER_SVME : efer);
        // A recognisable address for the host's own save area: activation must replace it and
        // SvmFree must bring it back.
        Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, 0x7000);
        VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_SVM;
        EventTest::Outcome out = Run([] { SvmActivate(); });
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        EXPECT_TRUE(Plat::ReadMsr(Plat::MSR_EFER) & Plat::EFER_SVME);
        EXPECT_EQ(Plat::ReadMsr(Plat::MSR_VM_HSAVE_PA), HostSavePa());
        EXPECT_EQ(SvmStatistics.uAllocCpu, 1u);
        out = Run([] { SvmFree(); });
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        // SVME may be switched off only if activation switched it on, or a host that uses SVM
        // itself would lose it.
        EXPECT_EQ((Plat::ReadMsr(Plat::MSR_EFER) & Plat::EFER_SVME) != 0, wasOn);
        EXPECT_EQ(Plat::ReadMsr(Plat::MSR_VM_HSAVE_PA), 0x7000u) << "the host's save area back";
        EXPECT_EQ(SvmVcpu[VCPU].bSvmEnabled, 0u);
    }
}

// With a tagged-TLB slot each VCPU runs with an ASID of its own, so its
// translations outlive a stay at the host as long as it comes back to the
// host CPU it left; on another CPU, or sharing ASID 1, it flushes.
TEST_F(SvmInitT, TheGuestTlbOutlivesAStayAtTheHostOnTheSameHostCpu)
{
    // A slot stands for a block of 32 ASIDs, one for each VCPU, so slot 2 gives 2 * 32 + VCPU,
    // which is 64 for VCPU 0. A TLB control of 1 asks for a flush and 0 keeps the entries.
    const struct {
        const char* name;
        uint16_t slot;
        bool otherCpu;
        uint32_t asid;
        uint8_t tlbControl;
    } cases[] = {
        {"own ASID, same host CPU", 2, false, 2 * 32 + VCPU, 0},
        {"own ASID, another host CPU", 2, true, 2 * 32 + VCPU, 1},
        {"no slot: ASID 1 for all", 0, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSvm();
        SvmConfig config;
        config.taggedTlbSlot = c.slot;
        StartSvm(config);
        // The tagged flushes as start-up installs them when nested paging
        // is allowed too.
        Saved<const GUEST_TLB_FLUSH_OPS*> ops(GuestTlbFlushOps);
        GuestTlbFlushOps = c.slot ? &SvmGuestTlbFlushOps : nullptr;
        GuestInProtectedMode();
        const Plat::SvmEntryRecord e = FirstEntry();
        EXPECT_EQ(e.Field(Off::GUEST_ASID, 4), c.asid);
        EXPECT_EQ(e.Field(Off::TLB_CONTROL, 1), 1u) << "the first VMRUN flushes";
        // Takes away the flush of the first entry, so a 1 seen after the activation was requested
        // by the activation.
        Vmcb()->Ctrl.uTlbControl = 0;
        u32& hostCpu = MonState.pHypmonData->Vcpu[VCPU].uHostCpuIndex;
        // Saved before the increment, and restored at the end of each pass, so the next case
        // starts from the true host CPU.
        Saved<u32> savedCpu(hostCpu);
        if (c.otherCpu)
            hostCpu++;
        VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_SVM;
        // Stands for the return from the host: it has to compare the CPU the VCPU left with the
        // one it is on now.
        const EventTest::Outcome out = Run([] { SvmActivate(); });
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        EXPECT_EQ(Vmcb()->Ctrl.uTlbControl, c.tlbControl);
    }
}

TEST_F(SvmInitT, FreeOutsideSvmAborts)
{
    StartSvm();
    // StartSvm alone does not switch SVM on for the CPU; without SvmActivate before it, the
    // release must abort and not restore a host state that was never saved.
    EventTest::Outcome out = Run([] { SvmFree(); });
    EXPECT_TRUE(out.aborted);
    EXPECT_NE(out.abortMessage.find("PANIC@50.2"), std::string::npos) << out.abortMessage;
}

} // namespace
