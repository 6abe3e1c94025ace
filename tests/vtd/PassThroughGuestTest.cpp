// The pass-through guest program (tests/guest/PassThrough.s) against the
// host program's own device, run by emulation alone: it finds the function
// on bus 1, moves its I/O BAR, reads the device's memory through its memory
// BAR, turns bus mastering on, takes two INTx interrupts through the IOAPIC
// with its EOIs between, and one MSI. The test plays the halted processor,
// the event processing that forwards the host's requests, and the VCPU
// that serves the DPC queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/BufferHost.h"
#include "support/DebugPort.h"
#include "vtd/PassThroughMachine.h"

extern "C" const uint8_t GuestPassThrough[], GuestPassThroughEnd[];

using namespace Mon;

namespace {

using Stream = std::vector<std::pair<uint32_t, uint32_t>>;

class PassThroughGuest : public PassThroughMachine {
protected:
    void SetUp() override
    {
        PassThroughMachine::SetUp();
        StartAtResetVector(GuestPassThrough, GuestPassThroughEnd, 0x7000);
    }

    Stream Run()
    {
        Stream stream;
        RunProgram(
            400000,
            [&](uint32_t step, uint32_t ebx) {
                stream.push_back({step, ebx});
                if (step == 0x16)
                    RunMapDpc();
            },
            [&] {
                // The host's interrupt is in; the next event pass forwards it.
                Device(0).Settle();
                VTdSetIntRequest();
            });
        return stream;
    }
};

TEST_F(PassThroughGuest, DrivesTheDeviceThroughBarsAndInterrupts)
{
    Start();
    // The port table starts empty with the chipset.
    DebugPort::Claim();
    const uint32_t marker = 0x600DF00D;
    std::memcpy(Device(0).Memory() + 8, &marker, 4);
    uint32_t mapRequests = 0;
    SetApiHook([&](uint32_t, uint32_t api, uint8_t*) {
        mapRequests += api == API_VTD_MAP_DEVICE;
        return false;
    });

    const Stream expected = {
        {0x10, GuestBdf(0)},          // 01:01.0
        {0x11, 0x11800001},           // the real device's class and revision
        {0x12, 0x040A},               // INTD, routed to IRQ 10
        {0x13, 0xB0},                 // the device's port 0x10 at 0xC010
        {0x14, 0xFF},                 // moved away: unclaimed
        {0x15, 0xB0},                 // at 0xD010
        {0x16, 0xB0},                 // cue only (EBX as step 0x15 left it)
        {0x17, marker},               // the device's memory through the window
        {0x20, 1},                    // the INTx interrupt taken
        {0x21, 8},                    // Interrupt Status while the line was held
        {0x22, 0},                    // and gone after the EOI
        {0x23, 2},                    // the EOI unmasked the device: a second one
        {0x30, 1},                    // MSI
        {0x31, 2},                    // and no INTx with it
    };
    EXPECT_EQ(Run(), expected);
    EXPECT_TRUE(AtHlt());
    EXPECT_EQ(mapRequests, 0u) << "no RAM index buffer: nothing sent";
    EXPECT_EQ(VTd.bRamIndexSent[0], 1u) << "and never tried again";
    EXPECT_EQ(Device(0).Interrupts(), 3u);
    SetApiHook(nullptr);
}

} // namespace
