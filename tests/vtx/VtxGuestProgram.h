// A guest program that runs under VT-x on the simulated processor, its
// exits handled by the monitor's own handlers: the VT-x VCPU over guest RAM
// with an Intel processor (CPUID and VMX profiles), the PC's interrupt
// controllers, timers and CMOS, the program loaded at the reset vector.
// The run loop is the monitor's: VtxStart while the guest's mode allows
// VT-x, the emulator otherwise (real mode without unrestricted guests).
// The test plays the host: a halt waits while virtual time follows the
// host's clock, and a halt with interrupts off ends the program.
// Checkpoints are writes to kCheckPort (EAX the step, EBX what it saw):
// port 0x80 passes through to the host under VT-x.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/MonitorState.h"
#include "support/DebugPort.h"
#include "support/Saved.h"
#include "vtx/VtxVcpu.h"

namespace VtxTest {

class VtxGuestProgram : public VtxMemoryVcpu {
protected:
    // The monitor's shadow tables keep offsets into the monitor area, so
    // its page pool lies inside it.
    VtxGuestProgram() { physicalArea_ = true; }
    static constexpr uint16_t kCheckPort = 0xE0;

    void SetUp() override;
    void TearDown() override;

    // The program as the 64 KB segment F000, started at F000:FFF0.
    void Load(const uint8_t* program, const uint8_t* end);

    struct Result {
        std::vector<DebugPort::Checkpoint> stream;
        bool ended = false;          // halted with interrupts off
        std::string abortMessage;    // the monitor aborted
        uint64_t vtxEntries = 0;     // entries of the simulated VMX
    };
    // Runs the program to its end, or until the monitor aborts or stays
    // in the emulator for `steps` instructions.
    Result RunToEnd(uint32_t steps = 1000);

    // Whether the simulated processor follows the guest's paging (the
    // monitor's shadow tables when VT-x runs a guest without EPT).
    static bool ProcessorFollowsPaging();

private:
    Mon::SysTimer keepAlive_{};
    bool ended_ = false;
    uint32_t halts_ = 0;
    Saved<Mon::u32> platformFlags_{Mon::MonState.Param.uPlatformFlags};
    Saved<Mon::u32> busSpeed_{Mon::MonState.Param.uBusSpeed};
    Saved<Mon::u32> mpState0_{MonStateShare[0].uVcpuMpState};
};

} // namespace VtxTest
