// A VCPU of the run-loop tests that runs under AMD-V on the simulated SVM:
// an AMD host (CPUID profile, capability word), AMD-V started as monitor
// init starts it (HvtInit), its three hardware-virtualisation pages, the
// MSR and I/O permission maps in simulated physical memory, the register
// frame of the guest, and a guest in 32-bit protected mode at CPL 0 whose
// registers live in the VMCB register table. SvmMemoryVcpu is the same
// VCPU over a GuestMachine's RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/FpuState.h"
#include "Platform.h"
#include "runloop/RunLoopVcpu.h"
#include "support/LogCapture.h"
#include "support/NestedTableBuffer.h"
#include "support/Saved.h"

namespace SvmTest {

using RunLoopTest::VCPU;

// The host's capability word: hardware virtualisation on (bits 0-1 = 1),
// with NRIP save and decode assists, or without them.
constexpr uint64_t kCapSvm = 0x1 | 0x200 | 0x10000;
constexpr uint64_t kCapSvmPlain = 0x1;
// Nested paging allowed (RVI).
constexpr uint64_t kCapNested = 0x4;

struct SvmConfig {
    uint64_t capability = kCapSvm;
    const char* settings = "";
    const Plat::SvmProfile* profile = &Plat::kSvmProfileRecent;
    // RAM pages a memory hot-add may grow the guest to: the nested tables'
    // buffer has room for their space (0: the space of the settings).
    uint32_t growRamPages = 0;
    // The host's tagged-TLB slot: with nested paging, translations are
    // kept across VMRUNs unless the monitor asks for a flush.
    uint16_t taggedTlbSlot = 0;
};

// The exit code no row of the dispatch table takes: the run ends in the
// abort it causes.
constexpr uint64_t kEndExit = 0x90;
constexpr const char* kEndMessage = "PANIC@50.5(0x90)";

template <class Base>
class SvmVcpuOn : public Base {
protected:
    void SetUp() override;
    void TearDown() override;

    // Back to the state before StartSvm, for the next case of a table.
    void ResetSvm();
    // Monitor open's and init's part: the flags of open, then HvtInit.
    void StartSvm(const SvmConfig& config = {});
    // The guest is in protected mode at CPL 0 with flat segments.
    void GuestInProtectedMode();
    // Runs the VCPU under AMD-V from its start (SvmInitMonitor) until the
    // monitor aborts or leaves.
    EventTest::Outcome RunGuest();
    // The script's exits, then the end exit; the run must end there.
    std::vector<Plat::SvmEntryRecord> RunScript(const std::vector<Plat::SvmExitStep>& steps);

    Mon::VMCB* Vmcb() const { return Mon::SvmVcpu[VCPU].pVmcb; }
    uint64_t VmcbPa() const { return Mon::SvmVcpu[VCPU].uVmcbPa; }
    const uint8_t* Msrpm() const { return msrpm_; }
    uint64_t MsrpmPa() const { return msrpmPages_ << 12; }
    uint64_t IopmPa() const { return iopmPages_ << 12; }
    uint64_t HostSavePa() const { return (hvtPages_ + 3 * VCPU + 1) << 12; }

    LogCapture log;

private:
    // RVI start-up builds its tables there when the host allows nested paging.
    std::unique_ptr<TestHost::NestedTableBuffer> nestedTables_;
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::CPU_FEATURES_INFO> cpu_{Mon::MonState.CpuFeatures};
    Saved<Mon::MonBufPointers> bufPtrs_{Mon::g_MonBufPtrs};
    Saved<Mon::RegsVTable*> regs_{Mon::g_pRegsVTable};
    Saved<volatile Mon::u32[Mon::MAX_VCPUS]> fpuLoaded_{Mon::g_FpuGuestStateLoaded};
    uint64_t hvtPages_ = 0;
    uint64_t msrpmPages_ = 0;
    uint64_t iopmPages_ = 0;
    uint8_t* msrpm_ = nullptr;
};

extern template class SvmVcpuOn<RunLoopTest::RunLoopVcpu>;
extern template class SvmVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

using SvmRunVcpu = SvmVcpuOn<RunLoopTest::RunLoopVcpu>;
using SvmMemoryVcpu = SvmVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

// An exit of the guest whose guest code first runs `run`.
Plat::SvmExitStep Exit(uint64_t code, uint64_t info1 = 0, uint64_t info2 = 0, Plat::SvmGuestRun run = {});

} // namespace SvmTest
