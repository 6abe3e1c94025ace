// A guest machine with the VGA started: its register file and planes in
// host-provided buffers, the planes also behind the legacy window as the
// host's pages of VGA_MEMORY, and the mode-switch requests to the host
// recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/Time/RealTime.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Video/Vga.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Emulation/Video/VideoState.h"
#include "Emulation/Mainboard/CmosState.h"

class VgaMachine : public GuestMachine {
protected:
    // Video memory: four banks, unless a test's constructor takes it away.
    static constexpr uint32_t kVideoPages = 64;
    uint32_t videoPages_ = kVideoPages;

    void SetUp() override;
    void TearDown() override;

    Mon::VgaState& S() { return *state_; }
    uint8_t* Plane(uint32_t p) { return planes_ + p * Mon::VGA_PLANE_BYTES; }
    uint8_t* Planes() { return planes_; }

    // Port accesses through the port table.
    void Out(uint16_t port, uint32_t value, uint32_t size = 1);
    uint32_t In(uint16_t port, uint32_t size = 1);
    // An index register, then its data port.
    void OutIndexed(uint16_t index, uint8_t reg, uint32_t value, uint32_t size = 1);
    uint32_t InIndexed(uint16_t index, uint8_t reg, uint32_t size = 1);

    // The mode words the monitor sent with its switch requests.
    std::vector<uint32_t> switches_;

private:
    Saved<Mon::MonVideoState> video_{Mon::g_VideoState};
    Saved<Mon::CMOS_STATE> cmos_{Mon::g_CmosState};
    Saved<Mon::RTimer> scan_{Mon::g_VideoScanTimer};
    std::vector<uint64_t> stateBytes_;
    Mon::VgaState* state_ = nullptr;
    uint64_t firstPage_ = 0;
    uint8_t* planes_ = nullptr;
};
