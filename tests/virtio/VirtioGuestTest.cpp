// The virtio guest program (tests/guest/VirtioQueue.s), run by emulation
// alone from the reset vector: it finds the test device on the bus, places
// its BARs, enables MSI-X, brings the device up, runs a request of a
// three-descriptor chain end to end and takes the completion's message
// through its IDT; then the same request through the ISR with MSI-X off,
// and a looping chain that the device refuses without hanging. The test
// plays the halted processor as the run loop would.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/DebugPort.h"
#include "virtio/VirtioMachine.h"

extern "C" const uint8_t GuestVirtioQueue[], GuestVirtioQueueEnd[];

using namespace Mon;

namespace {

class VirtioGuest : public VirtioMachine {
protected:
    void SetUp() override
    {
        VirtioMachine::SetUp();
        StartAtResetVector(GuestVirtioQueue, GuestVirtioQueueEnd, 0x7000);
        DebugPort::Claim();
    }

    std::map<uint32_t, uint32_t> Run()
    {
        // The completion's message is pending already at each halt: no
        // time passes.
        std::map<uint32_t, uint32_t> stream;
        RunProgram(200000, [&](uint32_t step, uint32_t ebx) { stream[step] = ebx; });
        return stream;
    }
};

TEST_F(VirtioGuest, TheDriverRunsARequestEndToEnd)
{
    const std::map<uint32_t, uint32_t> expected = {
        {1, 9u << 16 | 0x1009},                          // 00:09.0, device 1009h
        {2, 0xFFFFFFE1},                                 // BAR 0: 32 ports
        {3, VIRTIO_MSIX_CAP_OFFSET},
        {4, TestVirtioDevice::kDeviceFeatures | VIRTIO_F_NOTIFY_ON_EMPTY | VIRTIO_F_BAD_FEATURE},
        {5, TestVirtioDevice::kQueueSize},
        {6, 1},                                          // the queue's vector
        {7, 7},                                          // DRIVER_OK
        {8, 1},                                          // one completion message
        {9, 8u << 16 | 1},                               // used idx 1, 8 bytes written
        {10, 0xBBBCBDBE},                                // "ABCD" complemented
        {11, 0xB7B8B9BA},                                // "EFGH" complemented
        {12, VIRTIO_ISR_QUEUE},                          // with MSI-X off: the ISR
        {13, 0},                                         // read once
        {14, 2},
        {15, 2},                                         // the loop published nothing
        {16, 0},                                         // reset: the ring is gone
    };
    EXPECT_EQ(Run(), expected);
    EXPECT_TRUE(AtHlt());
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(device_.pops, (std::vector<int32_t>{0, -2, 0, -2, -1}));
    EXPECT_EQ(g_Lapic[VCPU].Registers.ISR[0x51 / 32], 0u) << "the handler's EOI retired it";
}

} // namespace
