// A machine with network cards for tests (NE2000 ones unless a test asks
// for virtio-net or e1000): guest RAM, a local APIC, the chipset's bus, the virtio
// ring windows, and cards whose record and network buffer the test owns
// (each exactly its size, so that the sanitizers see a step past them).
// The host's side is the test's: the monitor's requests are recorded with
// their slot, the transmit kicks counted, and the receive ring filled by
// hand. The guest's side is a scripted driver on the card's ports.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/HostLink/CheckAsyncState.h"
#include "Emulation/Network/NetCards.h"
#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "virtio/GuestVring.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonitorOpenState.h"
#include "Core/HostLink/AppCallState.h"

class Ne2kMachine : public GuestMachine {
public:
    static constexpr uint16_t kBase = 0xC100;
    static constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    struct Request {
        uint32_t card;
        uint32_t code;
        uint64_t argument;
    };

protected:
    void SetUp() override;
    void TearDown() override;
    // Cards 0..count-1 as NE2000 cards; card 0's ports at kBase.
    void Start(uint32_t count = 1);
    // Card n of model models[n]; an NE2000 card 0 at kBase, a virtio card
    // n's ports at VirtioBase(n), bus master on.
    void StartModels(const std::vector<uint8_t>& models);
    static uint16_t VirtioBase(uint32_t n) { return uint16_t(0xC200 + 0x40 * n); }
    // An e1000 card n's BAR0, BAR3 and MSI-X table (BAR4), all decoding on.
    static uint64_t E1000Bar0(uint32_t n) { return 0xFE800000u + 0x40000u * n; }
    static uint64_t E1000Msix(uint32_t n) { return E1000Bar0(n) + 0x20000u; }
    static uint16_t E1000Ports(uint32_t n) { return uint16_t(0xC400 + 0x20 * n); }
    uint8_t* E1000Shared(uint32_t n = 0) { return e1000Buffers_[n].get(); }
    // The virtio card's queue set up at `ring` in guest memory, the
    // features acknowledged first; DRIVER_OK once all are up (Ready).
    GuestVring VirtioQueue(uint32_t n, uint32_t queue, uint64_t ring);
    void VirtioFeatures(uint32_t n, uint32_t features);
    void VirtioReady(uint32_t n);
    uint32_t VirtioReg(uint32_t n, uint32_t offset, uint32_t size) { return PortIn(uint16_t(VirtioBase(n) + offset), size); }
    void SetVirtioReg(uint32_t n, uint32_t offset, uint32_t value, uint32_t size)
    {
        PortOut(uint16_t(VirtioBase(n) + offset), value, size);
    }

    Mon::NETCARDS_STATE& Card(uint32_t n = 0) { return *reinterpret_cast<Mon::NETCARDS_STATE*>(states_[n].get()); }
    Mon::NetBuffHeader& Buf(uint32_t n = 0) { return *reinterpret_cast<Mon::NetBuffHeader*>(buffers_[n].get()); }
    Mon::Ne2kRegs& Regs(uint32_t n = 0) { return Card(n).ne2k; }

    // --- the driver ---
    void Out(uint32_t reg, uint32_t value, uint32_t size = 1);
    uint32_t In(uint32_t reg, uint32_t size = 1);
    void Page(uint32_t page) { Out(0, (page << 6) | 0x22); }
    // Reset, stop, word mode, ring from pstart to pstop, the station
    // address, broadcasts accepted, started.
    void Init(uint8_t pstart = 0x46, uint8_t pstop = 0x80);
    // Remote DMA of bytes into card memory at address (a string of words).
    void DmaWrite(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> DmaRead(uint32_t address, uint32_t length);
    void Transmit(uint8_t page, uint16_t length);

    // --- the host ---
    // A frame into the card's receive ring as the host adds it, then the
    // card's notify pass.
    void HostReceive(const std::vector<uint8_t>& frame, uint32_t n = 0);
    void Notify(uint32_t n = 0);
    // The transmit ring's entries from send_head on, taken.
    std::vector<std::vector<uint8_t>> HostTake(uint32_t n = 0);
    bool IntxAsserted(uint32_t n = 0) const;
    static std::vector<uint8_t> Frame(const uint8_t dst[6], const uint8_t src[6], uint32_t length, uint8_t seed);

    PciBoard board_;
    std::vector<Request> requests_;
    uint32_t activations_ = 0;
    // Called on each wait for the request slot (another VCPU's request).
    std::function<void()> onWaitLock_;

private:
    std::vector<std::unique_ptr<uint8_t[]>> states_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<std::unique_ptr<uint8_t[]>> e1000Buffers_;
    std::vector<uint8_t> models_;
    std::vector<uint8_t> monevInfo_;
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::NetLayerState> net_{Mon::g_NetLayer};
    Saved<Mon::E1000ModuleState> e1000Module_{Mon::g_E1000Module};
    Saved<Mon::AsyncEventsState> events_{Mon::MonState.AsyncEvents};
    Saved<void*> monevPointer_{Mon::MonState.AppCall.pMonEventSharedInfo};
};
