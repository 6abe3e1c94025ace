// The PS/2 controller, the serial ports and the parallel ports started as
// the platform starts them, on the PIC and IOAPIC, under the simulated
// clock, with the host's ASYNC_MEMORY, async-device entries for every COM
// and LPT instance, and the host's side of the shared queues and rings.
// Guest accesses go through the port table's dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/HostLink/MonitorBuffers.h"
#include "Emulation/Comm/ParPort.h"
#include "Emulation/Comm/Serial.h"
#include "Emulation/Input/KbdMou.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

class LegacyPortsFixture : public GuestTimeFixture {
protected:
    struct ApiRequest {
        uint32_t code;
        std::vector<uint8_t> payload;
    };

    void SetUp() override;
    void TearDown() override;
    // Before SetUp's device start-up: the settings and the configured ports.
    std::string settings_;
    uint32_t comPresent_[Mon::UART_COUNT] = {1, 1, 0, 0};
    uint32_t lptPresent_[Mon::LPT_COUNT] = {1, 1, 0};

    static void Out(uint16_t port, uint8_t value);
    static uint8_t In(uint16_t port);
    static bool Asserted(const Mon::DevIrqInfo& source);

    uint8_t* Async() { return reinterpret_cast<uint8_t*>(async_.get()); }
    Mon::KbdReq& Keys() { return *Mon::KbdMouKeyboardQueue(); }
    Mon::MouReq& Moves() { return *Mon::KbdMouMouseQueue(); }
    Mon::UartSharedBlock& Block(uint32_t uart) { return *Mon::SerialSharedBlock(Async(), uart); }
    Mon::LptSharedSlot& Slot(uint32_t lpt) { return *Mon::ParPortSharedSlot(Async(), lpt); }

    // The host posts bytes into its keyboard queue or its mouse queue.
    void HostKeys(const std::vector<uint8_t>& bytes);
    void HostMouse(const std::vector<uint8_t>& bytes);
    // What the host's end of a ring holds; the bytes are taken.
    std::vector<uint8_t> Drain(Mon::ElementRing& ring);
    void Fill(Mon::ElementRing& ring, const std::vector<uint8_t>& bytes);

    // The async-device entry of (type, instance) and the activations the
    // monitor sent for it; the host takes each activation at once.
    int32_t AsyncIndex(uint16_t type, uint16_t instance);
    uint32_t Activations(uint16_t type, uint16_t instance);
    std::vector<ApiRequest> ApiRequests();

private:
    std::unique_ptr<uint64_t[]> async_;
    Saved<void*> savedAsync_{Mon::g_MonBufPtrs.pAsync};
    Saved<Mon::MonitorDeviceConfig> savedConfig_{Mon::MonState.DeviceConfig};
    std::vector<ApiRequest> api_;
    std::vector<uint32_t> activations_;
};
