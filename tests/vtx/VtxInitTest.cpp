// VT-x start-up: the control words fitted to each capability profile, the
// VMX-preemption timer and its errata, the settings VtxInit keeps, and the
// feature line.
#include <gtest/gtest.h>

#include <string>

#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "vtx/VtxVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"

namespace {

using namespace Mon;
using namespace VtxTest;

// A processor that allows every control and forces none: the fitted words
// are exactly the ones VtxInit asks for.
Plat::VmxProfile Permissive()
{
    Plat::VmxProfile p = Plat::kVmxProfileRecent;
    p.name = "permissive";
    // The low half of a capability word holds the bits that must be 1, the high half those that
    // may be 1, so this value forces nothing and allows all 32.
    p.pinBased = p.procBased = p.exit = p.entry = p.procBased2 = 0xFFFFFFFF00000000ull;
    return p;
}

// Start runs the set-up; the tests then read g_Vtx and the log, and no guest is entered.
class VtxInitT : public VtxVcpu {
protected:
    // The defaults offer VT-x without nested paging, in tagged TLB slot 0. Settings are name=value
    // pairs parted by semicolons.
    void Start(const Plat::VmxProfile* profile, const char* settings = "", uint64_t capability = kCapVtx,
               uint16_t slot = 0)
    {
        StartVtx({profile, capability, slot, settings});
    }
};

TEST_F(VtxInitT, TheControlWordsAreTheOnesAskedForWhereTheProcessorAllowsThem)
{
    const Plat::VmxProfile permissive = Permissive();
    const struct Case {
        const char* name;
        const Plat::VmxProfile* profile;
        const char* settings;
        uint64_t capability;
        uint16_t slot;
        uint32_t x2apic, pauseLimit, rdtscp;
        uint32_t pin, proc, proc2, exit, entry;
    } cases[] = {
        // The words the monitor asks for.
        {"none of the options", &permissive, "kernel.vtpr=0", kCapVtx, 0, 0, 0, 0,
         0x69, 0xB3199E88, 0, 0x408204, 0},
        {"TPR shadow", &permissive, "", kCapVtx, 0, 0, 0, 0, 0x69, 0xB3399E88, 0x1, 0x408204, 0},
        {"MOV-DR exiting", &permissive, "kernel.vtpr=0;kernel.hvt.mov_dr.emulate=1", kCapVtx, 0, 0, 0, 0,
         0x69, 0xB3999E88, 0, 0x408204, 0},
        {"every option", &permissive, "kernel.hvt.mov_dr.emulate=1", kCapVtx | kCapNested, 2, 1, 10, 1,
         0x69, 0xB3B99E88, 0x439, 0x408204, 0},
        {"a slot without nested paging gives no VPID", &permissive, "", kCapVtx, 2, 0, 0, 0,
         0x69, 0xB3399E88, 0x1, 0x408204, 0},
        // Fitted to real processors: must-be-one bits added.
        {"recent processor", &Plat::kVmxProfileRecent, "", kCapVtx | kCapNested, 2, 0, 0, 0,
         0x7F, 0xB739FFFA, 0x21, 0x43EFFF, 0x11FF},
        {"no secondary controls", &Plat::kVmxProfileNoSecondary, "", kCapVtx | kCapNested, 2, 1, 10, 1,
         0x7F, 0x3739FFFA, 0, 0x43EFFF, 0x11FF},
        {"no VPID", &Plat::kVmxProfileNoVpid, "", kCapVtx | kCapNested, 2, 0, 0, 0,
         0x7F, 0xB739FFFA, 0x1, 0x43EFFF, 0x11FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Start, which reads them, and on every pass, so that no case inherits an
        // option from the one before.
        MonState.Param.bX2ApicEnable = c.x2apic;
        MonState.Param.uPauseCountLimit = c.pauseLimit;
        MonState.CpuFeatures.uExtEdx = c.rdtscp ? 1u << 27 : 0;
        Start(c.profile, c.settings, c.capability, c.slot);
        EXPECT_EQ(g_Vtx.uPinControls, c.pin);
        // Against the first case's 0xB3199E88, the TPR shadow adds 0x200000 and MOV-DR exiting
        // 0x800000; both together give 0xB3B99E88. Without secondary controls bit 31 is gone:
        // 0x3739FFFA instead of 0xB739FFFA.
        EXPECT_EQ(g_Vtx.uProcControls, c.proc);
        // With every option, 0x439 is APIC access (0x1), RDTSCP (0x8), virtual x2APIC mode (0x10),
        // VPID (0x20) and PAUSE-loop exiting (0x400). VPID needs nested paging as well as the
        // slot: slot 2 alone leaves 0x1.
        EXPECT_EQ(g_Vtx.uProc2Controls, c.proc2);
        EXPECT_EQ(g_Vtx.uExitControls, c.exit);
        EXPECT_EQ(g_Vtx.uEntryControls, c.entry);
        EXPECT_EQ(g_Vtx.uRevisionId, c.profile->basic & 0xFFFFFFFF);
        EXPECT_EQ(g_Vtx.uCr0Fixed0, c.profile->cr0Fixed0);
        EXPECT_EQ(g_Vtx.uCr4Fixed1, c.profile->cr4Fixed1);
    }
}

TEST_F(VtxInitT, ThePreemptionTimerIsLeftOffWhereItCannotServe)
{
    Plat::VmxProfile slow = Plat::kVmxProfileRecent;
    // The low five bits are the timer's shift, so OR with 0x1F gives 31 whatever the profile held.
    slow.misc |= 0x1F;   // TSC >> 31: about 1 Hz
    // The usable case has to stay last: the checks after the loop read the g_Vtx it leaves.
    const struct Case {
        const char* name;
        const Plat::VmxProfile* profile;
        uint32_t signature;
        const char* line;
        bool on;
    } cases[] = {
        {"erratum", &Plat::kVmxProfilePreemptionErratum, 0x206E6,
         "Don't use VMX-preepmtion timer because it's broken on this CPU (cpuid=0x206e6).", false},
        {"another erratum processor", &Plat::kVmxProfileRecent, 0x106A5,
         "Don't use VMX-preepmtion timer because it's broken on this CPU (cpuid=0x106a5).", false},
        {"too slow", &slow, 0x906EA, "Don't use VMX-preemption timer because rate=1 is less than 1000 Hz.", false},
        {"usable", &Plat::kVmxProfileRecent, 0x906EA,
         "VMX-preemption timer: rate=75000000 Hz (X=5), period=13333 picosec", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonState.CpuFeatures.uLeaf1Eax = c.signature;
        Start(c.profile);
        // In the usable case 2.4 GHz / 32 is 75,000,000 Hz, and a second of 10^12 picoseconds
        // divided by that is 13333, rounded down.
        EXPECT_TRUE(log.Contains(std::string(c.line) + "\n")) << log.Text();
        EXPECT_EQ(VtxPreemptionTimerActive(), c.on);
        // The exit control that saves the timer's value has to go with the timer, on or off.
        EXPECT_EQ((g_Vtx.uExitControls & VMX_EXIT_SAVE_PREEMPTION_TIMER) != 0, c.on);
    }
    // 2.4 GHz with X = 5: 75 timer ticks to the microsecond.
    EXPECT_EQ((1000 * g_Vtx.uPreemptionTimerScale) >> 32, 75000u);
    // The timer is a 32-bit count of 32 TSC ticks each, so its longest wait at 2.4 GHz is about 57
    // seconds, or 57 million microseconds, which fits the 32-bit field.
    EXPECT_EQ(g_Vtx.uPreemptionTimerLimitUsec, static_cast<uint32_t>(TscToUsec(0xFFFFFFFFull << 5)));
}

TEST_F(VtxInitT, TheSettingsAndCapabilitiesItKeeps)
{
    Start(&Plat::kVmxProfileRecent, "kernel.vtpr=0");
    EXPECT_EQ(g_Vtx.uVtpr, 0u);
    EXPECT_EQ(g_Vtx.uEptVpidCap, 0u) << "the host did not allow reading it";
    EXPECT_EQ(g_Vtx.uCr3Targets, 4u);

    Start(&Plat::kVmxProfileRecent, "", kCapVtx | kCapNested);
    EXPECT_EQ(g_Vtx.uEptVpidCap, Plat::kVmxProfileRecent.eptVpidCap);

    // Follows the start that filled the field, so a value kept from it would show too.
    Start(&Plat::kVmxProfileNoSecondary, "", kCapVtx | kCapNested);
    EXPECT_EQ(g_Vtx.uEptVpidCap, 0u) << "no secondary controls, no such MSR";
}

TEST_F(VtxInitT, TheFeatureLineNamesWhatTheProcessorOffers)
{
    // Started without nested paging, yet EPT and VPID are named: the line tells what the processor
    // offers, not what the monitor turned on.
    Start(&Plat::kVmxProfileRecent);
    VtxPrintFeatures();
    EXPECT_TRUE(log.Contains("mon.info.vtx_features: virtual NMIs, preemption timer, MWAIT exiting, TPR shadow, "
                             "monitor trap flag, MSR bitmaps, MONITOR exiting, PAUSE exiting, virtual APIC, EPT, "
                             "descr table exiting, RDTSCP, x2APIC, VPID, WBINVD exiting, unrestricted, "
                             "PAUSE-loop exiting\n"))
        << log.Text();
    // The newline expected right after PAUSE exiting pins the end of the list; the longer line
    // above goes on with a comma there and cannot match.
    Start(&Plat::kVmxProfileNoSecondary);
    VtxPrintFeatures();
    EXPECT_TRUE(log.Contains("mon.info.vtx_features: virtual NMIs, preemption timer, MWAIT exiting, TPR shadow, "
                             "monitor trap flag, MSR bitmaps, MONITOR exiting, PAUSE exiting\n"));
}

} // namespace
