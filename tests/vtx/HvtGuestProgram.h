// A guest program that runs under hardware-assisted execution on the
// simulated processor, its exits handled by the monitor's own handlers:
// the back end's VCPU over guest RAM (VT-x with an Intel processor, AMD-V
// with an AMD one, each with its CPUID and capability profiles), the PC's
// interrupt controllers, timers and CMOS, the program loaded at the reset
// vector. The run loop is the monitor's: under VT-x VtxStart while the
// guest's mode allows VT-x and the emulator otherwise (real mode without
// unrestricted guests); under AMD-V SvmInitMonitor in every mode.
// The test plays the host: a halt waits while virtual time follows the
// host's clock, and a halt with interrupts off ends the program.
// Checkpoints are writes to kCheckPort (EAX the step, EBX what it saw):
// port 0x80 passes through to the host under VT-x.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "support/DebugPort.h"
#include "support/GuestBoard.h"
#include "support/Saved.h"
#include "support/TestHost.h"
#include "svm/SvmRunVcpu.h"
#include "vtx/VtxVcpu.h"

namespace HvtTest {

// The back ends a guest program runs under: the VCPU fixture and how the
// host sets the back end up.
struct VtxBackEnd {
    using Vcpu = VtxTest::VtxMemoryVcpu;
    static constexpr const char* kName = "Vtx";
    static constexpr uint64_t kCapability = VtxTest::kCapVtx;
};
// VT-x with EPT, unrestricted guests and a tagged-TLB slot, as the host
// program runs it: every mode runs under VT-x, and the guest-physical space
// is the monitor's EPT tables, mapped as the guest touches it.
struct VtxEptBackEnd : VtxBackEnd {
    static constexpr const char* kName = "VtxEpt";
    static constexpr uint64_t kCapability =
        VtxTest::kCapVtx | VtxTest::kCapNested | 1ull << Mon::HVT_CAP_UNRESTRICTED_BIT;
};
struct SvmBackEnd {
    using Vcpu = SvmTest::SvmMemoryVcpu;
    static constexpr const char* kName = "AmdV";
    static constexpr uint64_t kCapability = SvmTest::kCapSvm;
    static constexpr uint16_t kTaggedTlbSlot = 0;
};
// AMD-V with RVI: the guest-physical space is the monitor's nested tables
// while the guest pages; with a tagged-TLB slot, as the host program
// gives, the guest's translations stay across VMRUNs unless flushed.
struct RviBackEnd : SvmBackEnd {
    static constexpr const char* kName = "AmdVRvi";
    static constexpr uint64_t kCapability = SvmTest::kCapSvm | SvmTest::kCapNested;
    static constexpr uint16_t kTaggedTlbSlot = 1;
};

template <class BackEnd>
class HvtGuestProgram : public BackEnd::Vcpu {
protected:
    static constexpr bool kSvm = std::is_base_of_v<SvmBackEnd, BackEnd>;
    static constexpr uint32_t VCPU = RunLoopTest::VCPU;

    // The monitor's shadow tables keep offsets into the monitor area, so
    // its page pool lies inside it.
    HvtGuestProgram() { this->physicalArea_ = true; }
    static constexpr uint16_t kCheckPort = 0xE0;

    void SetUp() override;
    void TearDown() override;

    // The program as the 64 KB segment F000, started at F000:FFF0.
    void Load(const uint8_t* program, const uint8_t* end);

    struct Result {
        std::vector<DebugPort::Checkpoint> stream;
        bool ended = false;          // halted with interrupts off
        std::string abortMessage;    // the monitor aborted
        uint64_t entries = 0;        // entries of the simulated VMX or SVM
        uint32_t loopSteps = 0;      // instructions loop emulation ran
    };
    // Runs the program to its end, or until the monitor aborts or stays
    // in the emulator for `steps` instructions. While loop emulation is on
    // it runs first, as in the monitor's run loop.
    Result RunToEnd(uint32_t steps = 1000);

    // Whether the simulated processor follows the guest's paging (the
    // monitor's shadow tables when the back end runs a guest without
    // nested paging).
    static bool ProcessorFollowsPaging();

private:
    TestHost::RequestHandler previous_;   // the guest memory's host
    GuestBoard board_;
    bool ended_ = false;
    bool cliHalted_ = false;     // the host was told of a halt with interrupts off
    uint32_t halts_ = 0;
    // VT-x: the VCPU's virtual-APIC page, which is also the APIC-access
    // page (page 0 of the monitor's shadow APIC buffer).
    Saved<Mon::u64> shadowApicPage_{Mon::g_ShadowApicPhyPages[VCPU]};
    uint64_t shadowApic_ = Plat::PHYS_NO_PAGE;
};

extern template class HvtGuestProgram<VtxBackEnd>;
extern template class HvtGuestProgram<VtxEptBackEnd>;
extern template class HvtGuestProgram<SvmBackEnd>;
extern template class HvtGuestProgram<RviBackEnd>;

} // namespace HvtTest
