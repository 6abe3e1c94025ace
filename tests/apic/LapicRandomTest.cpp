// A seeded random sequence of guest accesses to the local APIC: loads and
// stores of every width at any offset of the APIC page, through the guest
// physical memory dispatch to the page handler, and x2APIC MSR reads and
// writes, with the mode switched by the base MSR now and then. The
// register file's invariants hold throughout; the sanitizers watch the
// monitor's side.
#include <cstring>
#include <random>

#include "Core/HostLink/Dpc.h"
#include "Core/MonitorOpen.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "phymem/PhyMemFixture.h"
#include "support/GuestRegs.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

class LapicRandom : public PhyMemFixture {
protected:
    SysTimer keepAlive_{};

    void TearDown() override
    {
        StopTimer(&keepAlive_);
        for (LOCALAPIC_STATE& apic : g_Lapic) {
            if (TimerIsQueued(&apic.Timer))
                StopTimer(&apic.Timer);
            apic = {};
        }
        MonState.System.Vcpu[0] = {};
        PhyMemFixture::TearDown();
    }
};

TEST_F(LapicRandom, GuestAccessesKeepTheRegisterFileConsistent)
{
    Guest g;
    g.platformFlags = PLATFORM_FLAG_X2APIC;
    g.settings = "devices.x2apic.enable=1";
    Start(g);
    TestRegs::Scope regs;
    DpcInitQueues();
    VirtTimeInit();
    // Virtual time runs from now, with one timer that keeps the list from
    // running empty, as the CMOS clock's alarm does.
    MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
    InitTimer(&keepAlive_, [](u64, u64) { return 0u; }, 0, 0, "KeepAlive");
    StartTimer(&keepAlive_, 1000000, SYSTIMER_PERIODIC);
    MonState.Param.uBusSpeed = 100;
    MonState.Param.bX2ApicEnable = 1;
    APICInit();

    std::mt19937_64 rng(0x1A91C5EED);
    const APIC_REGISTERS& r = g_Lapic[0].Registers;
    const u32 sizes[] = {1, 2, 4, 8};
    for (int i = 0; i < 20000; i++) {
        const u64 pick = rng();
        const u64 value = rng();
        switch (pick % 16) {
        case 0: {
            // The base MSR: xAPIC or x2APIC mode, sometimes refused.
            const u64 base = APIC_DEFAULT_BASE | (value & (APIC_BASE_ENABLE | APIC_BASE_X2APIC));
            APICWriteBaseMsr(0, base);
            break;
        }
        case 1:
        case 2:
        case 3: {
            u64 msr = value;
            X2APICReadMsr((u32)(pick >> 8) % 0x40, &msr);
            break;
        }
        case 4:
        case 5: {
            // A STARTUP or INIT of the only VCPU, a SMI, and the others.
            X2APICWriteMsr((u32)(pick >> 8) % 0x40, value);
            break;
        }
        default: {
            const u32 size = sizes[(pick >> 8) % 4];
            const u32 offset = (u32)(pick >> 16) % (0x1000 - size + 1);
            // Mostly the registers' dwords, sometimes anywhere.
            const u32 at = (pick & 0x100000) ? offset : (offset & 0x3F0) | (u32)(pick >> 32) % 4;
            if (pick & 0x200000)
                PhyMemWrite(APIC_DEFAULT_BASE + at, size, &value);
            else {
                u64 read = 0;
                PhyMemRead(APIC_DEFAULT_BASE + at, size, &read);
            }
            break;
        }
        }
        ASSERT_EQ(r.Version, 0x00050014u) << i;
        ASSERT_EQ(r.SVR & ~0x1FFu, 0u) << i;
        ASSERT_EQ(r.DCR & ~0xBu, 0u) << i;
        ASSERT_EQ(r.DFR & 0x0FFFFFFFu, 0x0FFFFFFFu) << i;
        ASSERT_EQ(r.IRR[0] & 0xFFFF, 0u) << "no vector below 16 is requested, " << i;
        ASSERT_LE(APICGetTpr(0), 0xFFu) << i;
        // The run loop takes what is deliverable now and then.
        if (pick % 7 == 0 && APICAcknowledgeInterrupt(0) >= 0 && (value & 1))
            APICEoi(0);
        DpcProcessQueue();
    }
    // The sequence went through the page handler all along.
    const u32 ldr = 0x5A000000;
    PhyMemWrite(APIC_DEFAULT_BASE + XAPIC_LDR, sizeof ldr, &ldr);
    EXPECT_EQ(r.LDR, ldr);
}

} // namespace
