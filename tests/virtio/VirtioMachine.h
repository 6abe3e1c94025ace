// A machine with a virtio function for tests: guest RAM, a local APIC with
// its page, the 965 chipset's bus and a test device on the virtio
// transport at 00:09.0 (INTA, two MSI-X vectors) whose one queue answers
// each request by writing the complement of its readable bytes into its
// writable buffers. The ring windows lie in the monitor area, so that the
// transport's mappings take effect as the monitor's page tables say.
#pragma once

#include <cstdint>
#include <vector>

#include "Emulation/VirtIO/PciVirtIO.h"
#include "virtio/GuestVring.h"
#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"

struct TestVirtioDevice {
    static constexpr uint32_t kBdf = Mon::PciBdf(0, 9, 0);
    static constexpr uint32_t kQueueSize = 8;
    static constexpr uint32_t kDeviceFeatures = 0x1 | Mon::VIRTIO_F_EVENT_IDX;
    static constexpr uint32_t kConfigBytes = 8;

    Mon::PciVirtIODevice vdev{};
    Mon::VIRTIO_QUEUE* queue = nullptr;
    uint8_t config[kConfigBytes] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // What the notify callback saw of each pop: a head, -1 or -2.
    std::vector<int32_t> pops;
    uint32_t resets = 0;
    uint32_t configWrites = 0;

    void Start();
};

class VirtioMachine : public GuestMachine {
public:
    static constexpr uint16_t kIoBase = 0xD000;
    static constexpr uint32_t kMsixBase = 0xFEB00000;
    static constexpr uint32_t kApicVector = 0x50;

protected:
    void SetUp() override;
    void TearDown() override;

    // BAR 0 at kIoBase, BAR 1 (the MSI-X table) at kMsixBase, I/O, memory
    // and bus master on.
    void EnableFunction();
    // MSI-X on with vector n delivering kApicVector + n to APIC 0.
    void EnableMsix();
    uint32_t Reg(uint32_t offset, uint32_t size) { return PortIn(uint16_t(kIoBase + offset), size); }
    void SetReg(uint32_t offset, uint32_t value, uint32_t size) { PortOut(uint16_t(kIoBase + offset), value, size); }
    bool IntxAsserted() const;

    // The ring of the device's queue in guest memory, as the driver lays
    // it out.
    using Ring = GuestVring;
    // Sets the queue up at `base` with `features` accepted and DRIVER_OK.
    Ring StartQueue(uint64_t base, uint32_t features = 0);

    // The chipset and its switches, set before SetUp.
    PciBoard board_;
    TestVirtioDevice device_;

private:
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<Mon::u32> platformFlags_{Mon::MonState.Param.uPlatformFlags};
    Saved<Mon::u32> mpState0_{MonStateShare[0].uVcpuMpState};
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
};
