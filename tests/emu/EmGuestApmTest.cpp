// The APM BIOS service: the guest program tests/guest/ApmCalls.s calls the
// interface through its own INT 15h handler, run by EmulateInstruction from
// the reset vector, and each call's registers and carry flag are compared
// with the interface's answers; the calls a program cannot show well (the
// service switched off, a call without the guard value, switching the
// machine off) go to the port handler with the registers set by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Power/ApmBios.h"
#include "support/GuestMachine.h"
#include "support/TestHost.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/Devices.h"

// Drives the APM service by two routes and checks what it leaves in registers, flags and
// g_PowerManState. The fixture loads the guest program, switches the service on in the device
// configuration, claims its ports and wraps the host's request handler to count stop requests. One
// test steps the guest until HLT and then reads the records it stored in memory; the others set
// the registers themselves, calling ApmBiosCall directly or writing to the port through
// IoPortWrite. Connection, engagement and power management state carry over from call to call, so
// the order of calls within a test decides the expected answers.
extern "C" const uint8_t GuestApmCalls[], GuestApmCallsEnd[];

using namespace Mon;

namespace {

// The guest stores one 16-byte record per call from here on, so record 11 lies at 600h + B0h =
// 6B0h.
constexpr uint64_t kResults = 0x600;
constexpr uint16_t CF = 0x1;

class ApmGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestApmCalls, GuestApmCallsEnd, 0x7000);
        const uint32_t on = 1;
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_APM_SERVICE, &on, sizeof on);
        // The table is emptied before the claim; a reset afterwards would drop the ports just
        // claimed.
        IoPortTableReset();
        DeviceClaimPorts(POWERMAN_ROW);
        ApmBiosInit();
        // SetRequestHandler hands back the handler it replaces, and the lambda passes each request
        // on to that one, so stops are counted without taking requests away from the host. The
        // lambda holds this, so it must not stay installed longer than the fixture lives.
        previous_ = TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            if (AppMessageOf(vcpu)->uCommand == APP_CMD_STOP)
                stops_++;
            previous_(vcpu, reason);
        });
    }

    void TearDown() override
    {
        TestHost::SetRequestHandler(previous_);
        IoPortTableReset();
        std::memset(MonState.DeviceConfig.Bytes + DEVCFG_APM_SERVICE, 0, 4);
        GuestMachine::TearDown();
    }

    // Steps until the next instruction is HLT. The check comes before each step, so HLT has to be
    // reached within limit - 1 instructions; otherwise the result is false, as it is after a fatal
    // test failure. An exception the guest raises does not end the run.
    bool Run(uint32_t limit)
    {
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                return true;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (HasFatalFailure())
                return false;
        }
        return false;
    }

    // A call straight to the port, as the firmware's handler makes it.
    IoPortStatus Call(uint16_t ax, uint16_t bx, uint16_t cx, uint32_t edx = APM_BIOS_GUARD)
    {
        // The 16-bit arguments are widened with zeros, so the upper bits of RAX, RBX and RCX are
        // clear before the call.
        GuestGprWrite(VCPU, GPR_RAX, ax);
        GuestGprWrite(VCPU, GPR_RBX, bx);
        GuestGprWrite(VCPU, GPR_RCX, cx);
        GuestGprWrite(VCPU, GPR_RDX, edx);
        // Carry starts clear, so a set carry afterwards comes from the call.
        R().rflags = 0x2;
        // The byte written to the port is AL, the function number: 05h for AX 5305h.
        uint8_t data = (uint8_t)ax;
        return ApmBiosCall(APM_BIOS_PORT, 1, 1, &data, nullptr);
    }
    static uint16_t Ax() { return (uint16_t)GuestGprRead(VCPU, GPR_RAX); }
    bool Carry() { return (R().rflags & CF) != 0; }

    // These three are changed by the calls: the connection state, the speed set by busy and idle,
    // and the halt flag. They are captured when the fixture is constructed, before SetUp runs.
    Saved<PowerManState> pm_{g_PowerManState};
    Saved<u32> speed_{MonState.System.CpuSpeed};
    Saved<u32> debugFlags_{MonState.Emulate.Cpu[VCPU].uDebugFlags};
    uint32_t stops_ = 0;
    TestHost::RequestHandler previous_;
};

TEST_F(ApmGuest, AGuestProgramCallsTheInterfaceThroughItsInt15Handler)
{
    ASSERT_TRUE(Run(20000));
    struct Result {
        uint16_t ax, bx, cx, dx, si, di;
        bool carry;
        uint16_t ebxHigh;
        const char* what;
    };
    constexpr uint16_t G = APM_BIOS_GUARD & 0xFFFF;
    // One row per guest call, in program order, since each answer depends on the calls before it.
    // A refusal sets carry and usually puts its error code in AH with the function left in AL:
    // 0305h is error 03h from function 05h. DX keeps the guard's low word unless the call returns
    // something there, and SI and DI keep 1111h and 2222h except in the 32-bit connect.
    const Result expected[] = {
        {0x0101, 0x504D, 0x0007, G, 0x1111, 0x2222, false, 0, "installation check: version 1.1, \"PM\""},
        {0x0900, 0x0001, 0x0000, G, 0x1111, 0x2222, true, 0, "not a device of the BIOS"},
        {0x0305, 0x0000, 0x0000, G, 0x1111, 0x2222, true, 0, "CPU idle before a connect"},
        {0x5301, 0x0000, 0x0000, G, 0x1111, 0x2222, false, 0, "real-mode connect"},
        {0x0203, 0x0000, 0x0000, G, 0x1111, 0x2222, true, 0, "the real-mode connection exists"},
        {0x530A, 0x01FF, 0x80FF, 0xFFFF, 0x1111, 0x2222, false, 0, "on line, nothing reported"},
        {0x800B, 0x0000, 0x0000, G, 0x1111, 0x2222, true, 0, "no event"},
        {0x0101, 0x0000, 0x0101, G, 0x1111, 0x2222, false, 0, "driver version"},
        {0x5307, 0x0001, 0x0001, G, 0x1111, 0x2222, true, 0, "standby refused, AH as it was"},
        {0x0A07, 0x0001, 0x0004, G, 0x1111, 0x2222, true, 0, "power state 4"},
        {0x5304, 0x0000, 0x0000, G, 0x1111, 0x2222, false, 0, "disconnect"},
        {0xF000, 0x4F00, 0xF000, 0xF000, 0xFFFF, 0xFFFF, false, 0, "32-bit connect: its entry point"},
        {0x5308, 0xFFFF, 0x0000, G, 0x1111, 0x2222, false, 0, "power management off"},
        {0x0108, 0x0001, 0x0001, G, 0x1111, 0x2222, true, 0, "cannot come back on"},
        {0x5310, 0x0000, 0x0000, G, 0x1111, 0x2222, true, 0, "no function 10h"},
    };
    for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; i++) {
        const Result& e = expected[i];
        const uint64_t at = kResults + 16 * i;
        EXPECT_EQ(Peek<uint16_t>(at), e.ax) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 2), e.bx) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 4), e.cx) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 6), e.dx) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 8), e.si) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 10), e.di) << e.what;
        EXPECT_EQ((Peek<uint16_t>(at + 12) & CF) != 0, e.carry) << e.what;
        EXPECT_EQ(Peek<uint16_t>(at + 14), e.ebxHigh) << e.what;
    }
    // State 3 is what the 32-bit connect left; no disconnect follows it in the table.
    EXPECT_EQ(g_PowerManState.State, 3u);
    EXPECT_EQ(g_PowerManState.bAPMEnabled, 0u);
}

TEST_F(ApmGuest, WithoutTheServiceOrTheGuardTheCallFails)
{
    std::memset(MonState.DeviceConfig.Bytes + DEVCFG_APM_SERVICE, 0, 4);
    EXPECT_EQ(Call(0x5300, 0, 0), IOPORT_FAILED);
    EXPECT_EQ(Ax(), 0x8600) << "APM not present";
    EXPECT_TRUE(Carry());

    // The service is on again, so the wrong guard alone makes the next call fail. Unlike the
    // service being off, which answers with 8600h and carry, it leaves the registers and carry
    // untouched.
    const uint32_t on = 1;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_APM_SERVICE, &on, sizeof on);
    EXPECT_EQ(Call(0x5300, 0, 0, 0x12345678), IOPORT_FAILED);
    EXPECT_EQ(Ax(), 0x5300) << "no register changes";
    EXPECT_EQ(GuestGprRead(VCPU, GPR_RBX), 0u);
    EXPECT_FALSE(Carry());
}

TEST_F(ApmGuest, ConnectsEngagingCpuCallsAndSwitchingTheMachineOff)
{
    MonState.Emulate.Cpu[VCPU].uDebugFlags = 0;
    // IOPORT_DONE only means that the port took the call; the refusal itself shows in AX and
    // carry.
    EXPECT_EQ(Call(0x5305, 0, 0), IOPORT_DONE);
    EXPECT_EQ(Ax(), 0x0305) << "idle before a connect is refused";
    EXPECT_TRUE(MonState.Emulate.Cpu[VCPU].uDebugFlags & DEBUG_FLAGS_HALT) << "and halts all the same";
    MonState.Emulate.Cpu[VCPU].uDebugFlags = 0;

    // The first 16-bit connect keeps the caller's BX as its entry point.
    EXPECT_EQ(Call(0x5302, 0x1234, 0), IOPORT_DONE);
    EXPECT_FALSE(Carry());
    EXPECT_EQ(Ax(), 0xF000);
    EXPECT_EQ(g_PowerManState.APMEntry16, 0x1234u);
    EXPECT_EQ(Call(0x5301, 0, 0), IOPORT_DONE);
    EXPECT_EQ(Ax(), 0x0501) << "the 16-bit connection exists";
    EXPECT_EQ(Call(0x5304, 0, 0), IOPORT_DONE);
    EXPECT_EQ(Call(0x5302, 0x9999, 0), IOPORT_DONE);
    EXPECT_EQ(GuestGprRead(VCPU, GPR_RBX) & 0xFFFF, 0x1234u) << "the entry point stays";

    struct Case {
        uint16_t ax, bx, cx;
        uint16_t ax2;
        bool carry;
        u32 speed;
    };
    // The rows run in order on the connection made above. Busy sets the speed to 1 and idle to 2,
    // and the later rows leave it at 2. The second busy call is refused with 0Bh because the row
    // before it disengaged, and the valid engage must come before the power state query.
    const Case cases[] = {
        {0x5306, 0, 0, 0x5306, false, 1},      // busy
        {0x5305, 0, 0, 0x5305, false, 2},      // idle
        {0x530F, 1, 0, 0x530F, false, 2},      // disengage
        {0x5306, 0, 0, 0x0B06, true, 2},       // not engaged
        {0x530F, 1, 2, 0x0A0F, true, 2},       // CX above 1
        {0x530F, 0, 1, 0x090F, true, 2},       // not a device
        {0x530F, 1, 1, 0x530F, false, 2},      // engage
        {0x530C, 1, 0, 0x530C, false, 2},      // power state 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call(c.ax, c.bx, c.cx), IOPORT_DONE);
        EXPECT_EQ(Ax(), c.ax2) << std::hex << c.ax;
        EXPECT_EQ(Carry(), c.carry) << std::hex << c.ax;
        EXPECT_EQ(MonState.System.CpuSpeed, c.speed) << std::hex << c.ax;
    }

    EXPECT_EQ(Call(0x5307, 0xFFFF, 3), IOPORT_DONE);
    EXPECT_FALSE(Carry());
    EXPECT_EQ(stops_, 1u) << "off ends guest execution";
}

// A seeded random sequence of calls through the port dispatch: functions
// around the table's end, the device IDs and counts each function checks
// and values beside them, a missing guard now and then, and the service
// switched off for a stretch. The connection state and the flags stay
// within their values, and power management, once off, stays off.
TEST_F(ApmGuest, RandomCallsThroughThePortKeepTheServiceState)
{
    // The standard fixes the output of mt19937 for a given seed, so a failing call number n names
    // the same call on each run.
    std::mt19937 rng(20261215);
    const uint16_t devices[] = {0x0000, 0x0001, 0x00FF, 0xFFFF, 0x1234};
    bool everOff = false;
    for (uint32_t n = 0; n < 20000; n++) {
        // About 15 in 16 calls use AH 53h with a function from 00h to 13h; the rest take any
        // 16-bit value.
        const uint16_t ax = (uint16_t)(rng() % 16 ? 0x5300 | rng() % 0x14 : rng());
        const uint16_t bx = rng() % 4 ? devices[rng() % 5] : (uint16_t)rng();
        const uint16_t cx = (uint16_t)(rng() % 4 ? rng() % 5 : rng());
        const uint32_t edx = rng() % 16 ? APM_BIOS_GUARD : (uint32_t)rng();
        uint32_t service = rng() % 64 ? 1 : 0;
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_APM_SERVICE, &service, sizeof service);
        GuestGprWrite(VCPU, GPR_RAX, ax);
        GuestGprWrite(VCPU, GPR_RBX, bx);
        GuestGprWrite(VCPU, GPR_RCX, cx);
        GuestGprWrite(VCPU, GPR_RDX, edx);
        R().rflags = 0x2;
        // Four bytes wide, because the write below may have a size of 1, 2 or 4.
        uint32_t data = ax & 0xFF;
        const uint32_t sizes[] = {1, 2, 4};
        IoPortWrite(APM_BIOS_PORT, sizes[rng() % 3], &data, 1);

        const PowerManState& pm = g_PowerManState;
        ASSERT_LE(pm.State, 3u) << n;
        ASSERT_LE(pm.bAPMEnabled, 1u) << n;
        ASSERT_LE(pm.bAPMEngaged, 1u) << n;
        ASSERT_LE(pm.PState, 3u) << n;
        if (everOff) {
            ASSERT_EQ(pm.bAPMEnabled, 0u) << "off for good, call " << n;
        }
        // Latches on the first call that leaves power management off; if a later call turned it
        // back on, the check above would fail.
        everOff = everOff || !pm.bAPMEnabled;
        // An idle call sets the halt flag here, so it is cleared before the next call.
        MonState.Emulate.Cpu[VCPU].uDebugFlags = 0;
    }
    // Without this, a sequence that never switched power management off would pass with the check
    // in the loop never having run.
    EXPECT_TRUE(everOff) << "the sequence reached the switch";
}

} // namespace
