// A machine with the AC'97 controller at 00:1f.4 for tests: guest RAM, the
// chipset's bus and the controller's two port ranges placed at kNam and
// kNabm, with the host's sample rings in test memory and the clock a
// test-driven TSC. The guest's side is a scripted driver: port accesses
// and descriptor lists and sample buffers in guest RAM. Kicks and the host
// requests the controller sends are recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulation/MultiMedia/Ac97.h"
#include "SoundEnd.h"
#include "mainboard/PciMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

class Ac97Machine : public PciMachine {
protected:
    static constexpr uint16_t kNam = 0xD000;
    static constexpr uint16_t kNabm = 0xD100;
    static constexpr uint64_t kList = 0x100000;      // descriptor lists
    static constexpr uint64_t kSamples = 0x200000;   // sample buffers
    static constexpr uint32_t kRingElements = 4096;

    void TearDown() override;
    // The controller's start-up with these settings and host capabilities,
    // and its ranges placed; the clock is the host's unless settings say.
    void Start(const std::string& settings = "", uint32_t pvFlags = 0);

    uint32_t Nam(uint32_t offset, uint32_t size = 2) { return PortIn(uint16_t(kNam + offset), size); }
    void SetNam(uint32_t offset, uint32_t value, uint32_t size = 2) { PortOut(uint16_t(kNam + offset), value, size); }
    uint32_t Nabm(uint32_t offset, uint32_t size = 4) { return PortIn(uint16_t(kNabm + offset), size); }
    void SetNabm(uint32_t offset, uint32_t value, uint32_t size = 4) { PortOut(uint16_t(kNabm + offset), value, size); }

    // The channel's run timer expiring, as the timer list would run it.
    void Expire(uint32_t channel);
    // A descriptor of list `channel` at index i.
    void Descriptor(uint32_t channel, uint32_t i, uint32_t address, uint16_t samples, uint16_t control = 0);
    // The host's stream of a channel: its ring in the channel's buffer.
    Mon::ElementRing* Ring(uint32_t channel);
    void Attach(uint32_t channel, uint32_t elements = kRingElements, uint32_t elementSize = 4);
    Mon::Ac97ChannelRegs& Regs(uint32_t channel) { return Mon::g_SndCard.pShared->ch[channel]; }
    Mon::Ac97SharedArea& Shared() { return *Mon::g_SndCard.pShared; }
    uint32_t Kicks(uint32_t instance) const { return kicks_[instance]; }
    // The sound requests the host was sent: API code and first input word.
    struct Request {
        uint32_t api, input;
    };
    std::vector<Request> Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }

    // The host's sound end serves the kicks from here on, on the test's
    // thread, as the host program's back ends would.
    void ServeWith(Host::SoundEnd* end);

private:
    std::vector<uint8_t> rings_[2];
    uint32_t kicks_[2] = {};
    std::vector<Request> requests_;
    Host::SoundEnd* end_ = nullptr;
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
};
