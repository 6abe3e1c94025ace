// Host and guest MSR switching on the simulated processor's MSR file: what
// the monitor replaces while a VCPU is away from the host comes back
// across a host round trip; and the MSR names of traces and statistics.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "Core/Guest/FastSysctl.h"
#include "Core/HostMsr.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Core/Vcpu/FpuState.h"
#include "Hw.h"
#include "MsrDefs.h"
#include "Platform.h"
#include "support/GuestRegs.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// Not 0, so that an offset computed from the VCPU number, such as the GS base, differs from that
// of the first VCPU.
constexpr u32 kVcpu = 1;

constexpr u32 kSwitched[] = {MSR_IA32_SYSENTER_CS, MSR_IA32_SYSENTER_ESP, MSR_IA32_SYSENTER_EIP, MSR_IA32_EFER,
                             MSR_IA32_STAR,        MSR_IA32_LSTAR,        MSR_IA32_CSTAR,        MSR_IA32_FMASK,
                             MSR_IA32_KernelGSBase, MSR_IA32_CR_PAT,      MSR_IA32_TSC_AUX,      MSR_IA32_FSBASE};

// The host's values of the switched MSRs and XCR0 (index 0 of the map).
std::map<u32, u64> Snapshot()
{
    std::map<u32, u64> s;
    for (u32 msr : kSwitched)
        s[msr] = HwReadMsr(msr);
    // Key 0 is free because none of the switched MSRs has that number.
    s[0] = HwReadXcr(0);
    return s;
}

// Prepares a simulated processor with host values that differ from the monitor's, so a missed
// switch in either direction shows up. The Saved members take their arguments at construction,
// before SetUp changes the globals.
class HostMsrs : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(kVcpu);
        SetTscFrequency(1024000000);
        Plat::TscSetVirtual(7000000000ull);
        // Runs at the moment a request has reached the host, which lets a test look at the
        // processor as the host would see it. Tests that leave onHost empty skip the check.
        TestHost::SetRequestHandler([this](uint32_t, uint32_t) {
            if (onHost)
                onHost();
        });
        HwIrqDisable();

        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uLeaf1Edx = CPUID1_EDX_SEP | CPUID1_EDX_PAT;
        f.uLeaf1Ecx = CPUID1_ECX_XSAVE;
        f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_NX | CPUIDX_EDX_FFXSR;
        f.Masks.uExtEdxMask = CPUIDX_EDX_RDTSCP;
        MonState.Param.uPatParam = 1;
        // Has to follow the feature setup above; the test that changes the features calls it again
        // for that reason.
        GuestMsrInitVcpu(kVcpu);

        // A host that leaves SCE and NXE off, FFXSR on, all of XCR0 on.
        Plat::WriteMsr(MSR_IA32_EFER, 0x4500);
        Plat::WriteMsr(MSR_IA32_KernelGSBase, 0xFFFF888000001000);
        Plat::WriteMsr(MSR_IA32_CR_PAT, 0x0007010600070106);
        Plat::WriteMsr(MSR_IA32_TSC_AUX, 5);
        Plat::WriteMsr(MSR_IA32_FSBASE, 0x7F0000001000);

        GUEST_MSR_STORE& g = MonState.Vcpu[kVcpu].MsrState.Guest;
        // The fields are the code segment, the entry point and the stack, in that order, as the
        // expectations on the SYSENTER MSRs show.
        g_FastSysctl.aImages[kVcpu] = {0x60, 0xFFFF800000456000, 0xFFFF800000123000};
        g.IA32_TSC_AUX = 9;
        HOST_MSR_SWITCH& sw = Sw();
        sw.uMonStar = 0x0033006000000000;
        sw.uMonLstar = 0xFFFF800000789000;
        sw.uMonCstar = 0xFFFF80000078A000;
        sw.uMonFmask = 0x700;
    }

    void TearDown() override
    {
        TestHost::Install();
        Plat::TscUseReal();
        Plat::ResetCurrentCpu();
        // These globals have no Saved member, so they are cleared by hand to keep the next test
        // from starting with this VCPU's state.
        MonState.SmpData = {};
        MonState.Emulate = {};
        MonStateShare[kVcpu] = {};
        g_FpuGuestStateLoaded[kVcpu] = 0;
    }

    // Returns a reference, so assigning {} to the result clears the switch record itself.
    HOST_MSR_SWITCH& Sw() { return MonState.Vcpu[kVcpu].MsrState.Switch; }

    // What the processor holds while the VCPU is in the monitor.
    void ExpectMonitorValues()
    {
        EXPECT_EQ(HwReadMsr(MSR_IA32_SYSENTER_CS), 0x60u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_SYSENTER_ESP), 0xFFFF800000123000u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_SYSENTER_EIP), 0xFFFF800000456000u);
        // From the host's 0x4500, bit 14 (FFXSR) is removed and bits 0 (SCE) and 11 (NXE) are
        // added, which gives 0x0D01.
        EXPECT_EQ(HwReadMsr(MSR_IA32_EFER), 0x0D01u) << "SCE and NXE set, FFXSR kept clear";
        EXPECT_EQ(HwReadXcr(0), 3u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_STAR), 0x0033006000000000u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_LSTAR), 0xFFFF800000789000u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_CSTAR), 0xFFFF80000078A000u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_FMASK), 0x700u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_FSBASE), 0u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_GSBASE), kVcpu * MON_STATE_SHARE_SIZE);
        // Only entries 1 and 5 of the table differ from the host's, with type 4 in place of 1.
        EXPECT_EQ(HwReadMsr(MSR_IA32_CR_PAT), 0x0007040600070406u);
        EXPECT_EQ(HwReadMsr(MSR_IA32_TSC_AUX), 9u);
    }

    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<MonParamData> param{MonState.Param};
    Saved<VCPU_MSR_STATE> msrs{MonState.Vcpu[kVcpu].MsrState};
    Saved<FastSysctlState> sysctl{g_FastSysctl};
    TestRegs::Scope regs;
    Saved<RegsVTable> table{TestRegs::Table};
    Saved<TscRateInfo> tscRate{MonState.TscRate};
    std::function<void()> onHost;
};

TEST_F(HostMsrs, EveryReplacedMsrComesBackAcrossAHostRoundTrip)
{
    // Taken before the first switch, this is the reference for both the stay on the host and the
    // final restore.
    const std::map<u32, u64> host = Snapshot();
    SaveHostMsrs(kVcpu);   // as at first start
    ExpectMonitorValues();
    EXPECT_EQ(Sw().bSysenterReplaced, 1u);
    EXPECT_EQ(Sw().bSyscallReplaced, 1u);
    EXPECT_EQ(Sw().bEferReplaced, 1u);
    // The host's 7 differs from the monitor's 3, so it is kept here for the way back.
    EXPECT_EQ(Sw().uHostXcr0, 7u);

    int stays = 0;
    onHost = [&] {
        stays++;
        std::map<u32, u64> now = Snapshot();
        // FS base is still the monitor's at this point, so it is taken out of the comparison by
        // giving it the expected value.
        now[MSR_IA32_FSBASE] = host.at(MSR_IA32_FSBASE);   // the host switcher's to reload
        EXPECT_EQ(now, host);
    };
    HostRet(4);
    // Proves that the callback ran; otherwise its comparison would be skipped without notice.
    EXPECT_EQ(stays, 1);
    ExpectMonitorValues();

    // Under VT-x the guest's kernel GS base in the processor is kept before
    // the host's comes back.
    HwWriteMsr(MSR_IA32_KernelGSBase, 0xFFFF880000002000);
    // The getter reads the live MSR, so the guest's value is obtained only if it is fetched before
    // the host's is written back. In the reverse order the record would hold 0xFFFF888000001000.
    TestRegs::Table.GetKernelGSBase = [](u32) { return HwReadMsr(MSR_IA32_KernelGSBase); };
    Saved<VCPU_EXEC_FLAGS> exec{VcpuExecFlags[kVcpu]};
    VcpuExecFlags[kVcpu].uFlags = VcpuExecFlags[kVcpu].uFlags | VCPU_EXEC_VTX;
    RestoreHostMsrs(kVcpu);
    EXPECT_EQ(TestRegs::Of(kVcpu).kernelGsBase, 0xFFFF880000002000u);
    std::map<u32, u64> now = Snapshot();
    now[MSR_IA32_FSBASE] = host.at(MSR_IA32_FSBASE);
    EXPECT_EQ(now, host);
    // Cleared flags and a zero XCR0 mean that nothing is left to restore, so the record is ready
    // for the next save.
    EXPECT_EQ(Sw().bSysenterReplaced | Sw().bSyscallReplaced | Sw().bEferReplaced, 0u);
    EXPECT_EQ(Sw().uHostXcr0, 0u);
}

TEST_F(HostMsrs, WhatNeedsNoSwitchIsLeftAlone)
{
    // A case gives the host's registers and what the save should make of them. A saved XCR0 of 0
    // stands for no replacement: it is expected where the host already has 3, while 7 is recorded.
    struct {
        const char* name;
        u32 extEdx;
        u64 hostEfer, hostXcr0;
        u64 eferInMonitor;
        u32 eferReplaced;
        u64 savedXcr0;
    } const cases[] = {
        {"without NX EFER is never touched", CPUIDX_EDX_SYSCALL, 0x500, 7, 0x500, 0, 7},
        {"a host EFER with SCE and NXE and no FFXSR", CPUIDX_EDX_SYSCALL | CPUIDX_EDX_NX, 0xD01, 7, 0xD01, 0, 7},
        {"a host XCR0 equal to the monitor's", CPUIDX_EDX_SYSCALL | CPUIDX_EDX_NX, 0x500, 3, 0xD01, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonState.CpuFeatures.uExtEdx = c.extEdx;
        // Flags from the previous case would otherwise make the restore write back registers that
        // this case did not replace.
        Sw() = {};
        GuestMsrInitVcpu(kVcpu);
        Plat::WriteMsr(MSR_IA32_EFER, c.hostEfer);
        Plat::WriteXcr(0, c.hostXcr0);
        SaveHostMsrs(kVcpu);
        EXPECT_EQ(HwReadMsr(MSR_IA32_EFER), c.eferInMonitor);
        EXPECT_EQ(Sw().bEferReplaced, c.eferReplaced);
        EXPECT_EQ(Sw().uHostXcr0, c.savedXcr0);
        EXPECT_EQ(HwReadXcr(0), 3u);
        // The host's values must be there afterwards whether the save replaced them or left them
        // alone.
        RestoreHostMsrs(kVcpu);
        EXPECT_EQ(HwReadMsr(MSR_IA32_EFER), c.hostEfer);
        EXPECT_EQ(HwReadXcr(0), c.hostXcr0);
    }
}

TEST_F(HostMsrs, SyscallMsrsFollowTheWayTheVcpuRuns)
{
    GUEST_MSR_STORE& g = MonState.Vcpu[kVcpu].MsrState.Guest;
    // Differs from the monitor's entry point set in SetUp, so the value read back tells which of
    // the two was loaded.
    g.SYSCALL_SYSRET_LSTAR = 0xFFFFFFFF81000000;
    Saved<VCPU_EXEC_FLAGS> exec{VcpuExecFlags[kVcpu]};
    // With the VT-x flag set the guest's entry point goes into the processor, and with it cleared
    // the monitor's own does. The flag is read on each call, so a change of mode needs another
    // LoadSyscallMsrs.
    VcpuExecFlags[kVcpu].uFlags = VcpuExecFlags[kVcpu].uFlags | VCPU_EXEC_VTX;
    LoadSyscallMsrs(kVcpu);
    EXPECT_EQ(HwReadMsr(MSR_IA32_LSTAR), 0xFFFFFFFF81000000u);
    VcpuExecFlags[kVcpu].uFlags = VcpuExecFlags[kVcpu].uFlags & ~VCPU_EXEC_VTX;
    LoadSyscallMsrs(kVcpu);
    EXPECT_EQ(HwReadMsr(MSR_IA32_LSTAR), 0xFFFF800000789000u);
}

// Numbered families are tested at their ends and strides. The variable MTRRs alternate base and
// mask from 0x200, so pair 7 is 0x20E and 0x20F. The machine check banks take four numbers each
// from 0x400, so 0x417 is bank 5, register 3, and 0x421 is bank 8, register 1.
TEST(MsrNames, NamesOfTheTable)
{
    struct {
        u32 msr;
        const char* name;
    } const cases[] = {
        {0x0, "MSR_IA32_P5_MC_ADDR"},
        {0x8, nullptr},
        {0x40, "MSR_LASTBRANCH_0"},
        {0x47, "MSR_LASTBRANCH_7"},
        {0x197, "MSR_MCG_R15"},
        {0x20E, "MSR_IA32_MTRR_PHYS_BASE7"},
        {0x20F, "MSR_IA32_MTRR_PHYS_MASK7"},
        {0x26D, "MSR_IA32_MTRR_FIX4K_E8000"},
        {0x288, "MSR_IA32_MC8_CTL2"},
        {0x30B, "MSR_IA32_FIXED_CTR2"},
        {0x417, "MSR_MC5_MISC"},
        {0x418, nullptr},
        {0x421, "MSR_MC8_STATUS"},
        {0xC0000102, "MSR_IA32_KernelGSBase"},
        {0xC0000103, nullptr},
        {0xC0010141, "MSR_AMD64_OSVW_STATUS"},
        {0x40000073, "MSR_HV_APIC_ASSIST_PAGE"},
    };
    for (const auto& c : cases) {
        const char* name = GetMsrName(c.msr);
        // A number without a name gives null, not a placeholder text, so callers have to test the
        // result before printing it.
        if (!c.name) {
            EXPECT_EQ(name, nullptr) << std::hex << c.msr;
        } else {
            EXPECT_STREQ(name, c.name) << std::hex << c.msr;
        }
    }
}

} // namespace
