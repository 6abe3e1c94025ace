// A VCPU of the run-loop tests that runs under VT-x on the simulated VMX:
// VT-x started as monitor init starts it (capability profile, settings,
// VtxInit), the hardware-virtualisation pages of the monitor buffers in
// simulated physical memory, the register frame at the top of the monitor
// stack where the host RSP points, the guest's registers in the VMCS
// register table, and a guest in 32-bit protected mode at CPL 0.
// VtxMemoryVcpu is the same VCPU over a GuestMachine's RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Vcpu/FpuState.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "runloop/RunLoopVcpu.h"
#include "support/LogCapture.h"
#include "support/NestedTableBuffer.h"
#include "support/Saved.h"

namespace VtxTest {

using RunLoopTest::VCPU;

// What the host's capability word grants: bits 0-1 = 1 enable hardware
// virtualisation; 0x4 nested paging, 0x40 its capability MSR.
constexpr uint64_t kCapVtx = 0x1;
constexpr uint64_t kCapNested = 0x4 | 0x40;

struct VtxConfig {
    const Plat::VmxProfile* profile = &Plat::kVmxProfileRecent;
    uint64_t capability = kCapVtx;
    uint16_t taggedTlbSlot = 0;
    const char* settings = "";
};

template <class Base>
class VtxVcpuOn : public Base {
protected:
    void SetUp() override;
    void TearDown() override;

    // Monitor init's part: the flags of open, then VtxInit and the table.
    void StartVtx(const VtxConfig& config = {});
    // The guest registers move into the VMCS register table; the guest is
    // in protected mode at CPL 0 with flat segments and a never-loaded TR.
    void GuestInProtectedMode();
    // VT-x active from scratch with the VCPU's VMCS current, as between two
    // entries: built from a guest whose TR is loaded, with the shadow root
    // in it.
    void ActivateVtx(const VtxConfig& config = {});
    // Runs the VCPU under VT-x until the monitor leaves VT-x (the run loop
    // restarts) or aborts; the script of the simulated VMX says how each
    // stay in the guest ends.
    EventTest::Outcome RunGuest();

    uint64_t Vmcs() const { return Mon::VtxVcpuControls[VCPU].uVmcsPa; }
    uint64_t Field(uint32_t encoding) const { return Plat::VmcsPeek(Vmcs(), encoding); }
    uint8_t* MsrBitmap() { return msrBitmap_; }
    uint64_t MsrBitmapPa() const { return msrBitmapPage_ << 12; }
    // The VMXON region page of host CPU slot c.
    uint64_t VmxonRegionPa(uint32_t c) const { return (hvtPages_ + Mon::MAX_VCPUS + c) << 12; }
    // The host CPU slot the VCPU's thread runs on.
    void SetHostCpu(uint32_t c);
    uint64_t MonitorStackTop() const;

    LogCapture log;

private:
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::CPU_FEATURES_INFO> cpu_{Mon::MonState.CpuFeatures};
    Saved<Mon::VTX_STATE> vtx_{Mon::g_Vtx};
    Saved<Mon::MonBufPointers> bufPtrs_{Mon::g_MonBufPtrs};
    Saved<Mon::RegsVTable*> regs_{Mon::g_pRegsVTable};
    Saved<volatile Mon::u32[Mon::MAX_VCPUS]> fpuLoaded_{Mon::g_FpuGuestStateLoaded};
    uint64_t hvtPages_ = 0;
    uint64_t msrBitmapPage_ = 0;
    uint64_t iopmPages_ = 0;
    uint8_t* msrBitmap_ = nullptr;
    std::unique_ptr<TestHost::NestedTableBuffer> nestedTables_;
};

extern template class VtxVcpuOn<RunLoopTest::RunLoopVcpu>;
extern template class VtxVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

using VtxVcpu = VtxVcpuOn<RunLoopTest::RunLoopVcpu>;
using VtxMemoryVcpu = VtxVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

// Each of the script's exits, then (with end) one whose guest code leaves
// protected mode: the next VtxStart leaves VT-x and the run loop restarts.
void ScriptExits(const std::vector<Plat::VmxExitStep>& steps, bool end = true);
Plat::VmxExitStep LeaveProtectedModeExit();

} // namespace VtxTest
