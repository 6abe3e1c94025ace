#include "vtx/VtxVcpu.h"

#include <cstring>

#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Std/List.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/FpuState.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/HostCpuState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/VcpuStateTypes.h"

namespace VtxTest {

using namespace Mon;

namespace {

// The guest trap frame sits at this offset of the VCPU's monitor stack, as
// monitor init places it; its register part ends where the host RSP is.
constexpr uint32_t kTrapFrameOffset = 0x3EF8;
// The VMXON regions of host CPU slots 0 to 2 follow the 32 VMCS pages.
constexpr uint32_t kHvtPages = MAX_VCPUS + 3;
constexpr uint64_t kTscHz = 2400000000ull;
// The TSC rate and the timer list SetUp replaces, given back by TearDown to
// the next test of the process.
TscRateInfo g_TscRateBefore;
SystemTimersState g_TimersBefore;

} // namespace

template <class Base>
void VtxVcpuOn<Base>::SetUp()
{
    Base::SetUp();
    Plat::VmxReset();
    // The guest has no tables an event's delivery could reach: the tests
    // look at what the monitor arms for the entry.
    Plat::VmxScriptSetDelivery(VCPU, false);
    Plat::SetVmxProfile(nullptr);
    ASSERT_TRUE(Plat::PhysMemInit());
    hvtPages_ = Plat::PhysMemAllocContiguous(kHvtPages);
    msrBitmapPage_ = Plat::PhysMemAllocPage();
    iopmPages_ = Plat::PhysMemAllocContiguous(3);
    ASSERT_NE(hvtPages_, Plat::PHYS_NO_PAGE);
    ASSERT_NE(msrBitmapPage_, Plat::PHYS_NO_PAGE);
    ASSERT_NE(iopmPages_, Plat::PHYS_NO_PAGE);
    g_MonBufPtrs.pPhyPagesHvt = Plat::PhysMemPtr(hvtPages_);
    for (uint32_t k = 0; k < kHvtPages; k++)
        g_PhyPagesHvtPhyPages[k] = hvtPages_ + k;
    msrBitmap_ = static_cast<uint8_t*>(Plat::PhysMemPtr(msrBitmapPage_));
    g_MonBufPtrs.pMsrBitmaps[VCPU] = msrBitmap_;
    g_MsrBitmapsPhyPages[VCPU] = msrBitmapPage_;
    for (uint32_t i = 0; i < HVT_IOPM_PAGES; i++)
        g_HvtIopmPhyPages[i] = iopmPages_ + i;
    TestHost::ProvideBuffer(HVT_IOPM_MEM, 0, Plat::PhysMemPtr(iopmPages_), 0x3000);
    // EPT start-up builds its tables there when the host allows nested paging.
    nestedTables_ = std::make_unique<TestHost::NestedTableBuffer>();
    g_MonBufPtrs.pTss[VCPU] = MonBufGetAddr(TSS_MEMORY, VCPU);

    auto* stack = static_cast<uint8_t*>(MonBufGetAddr(MONITOR_STACK_MEMORY, VCPU));
    this->Vs().pGuestFrame = reinterpret_cast<GuestSwitchStack*>(stack + kTrapFrameOffset);
    std::memset(this->Vs().pGuestFrame, 0, sizeof(GuestSwitchStack));
    g_FpuGuestStateLoaded[VCPU] = 1;
    Plat::CurrentCpu().cr[4] &= ~CR4_VMXE;
    SetHostCpu(0);
    g_TscRateBefore = MonState.TscRate;
    g_TimersBefore = MonState.SystemTimers;
    SetTscFrequency(kTscHz);
    // The VMX-preemption timer counts to the next timer deadline.
    ListInit(&MonState.SystemTimers.TimerList);
    MonState.CpuFeatures.uVendorCode = CPU_VENDOR_INTEL;
    // The CPUID answer another test chose (a minimal guest's, another
    // vendor's) would answer the exits here.
    MonState.Param.iOsType = 0;
    CpuidInit();
}

template <class Base>
void VtxVcpuOn<Base>::TearDown()
{
    Plat::VmxReset();
    Plat::SetVmxProfile(nullptr);
    Plat::PhysMemFreePage(msrBitmapPage_);
    for (uint32_t k = 0; k < kHvtPages; k++)
        Plat::PhysMemFreePage(hvtPages_ + k);
    for (uint32_t i = 0; i < HVT_IOPM_PAGES; i++)
        Plat::PhysMemFreePage(iopmPages_ + i);
    TestHost::ProvideBuffer(HVT_IOPM_MEM, 0, nullptr, 0);
    nestedTables_.reset();
    g_HvtOps = nullptr;
    NestedPagingHooks = nullptr;
    GuestTlbFlushOps = nullptr;
    VcpuExecFlags[VCPU] = {};
    VtxVcpuControls[VCPU] = {};
    VmcsRegCache[VCPU] = {};
    g_HvtVcpuStatistics[VCPU] = {};
    MonState.TscRate = g_TscRateBefore;
    MonState.SystemTimers = g_TimersBefore;
    Base::TearDown();
}

template <class Base>
void VtxVcpuOn<Base>::StartVtx(const VtxConfig& config)
{
    MonParamData& p = MonState.Param;
    p.uHvtCapabilityWord = config.capability;
    p.uVpidParam = config.taggedTlbSlot;
    HvtDetectSupport();
    ASSERT_TRUE(p.bVtxUsed);
    Plat::SetVmxProfile(config.profile);
    SystemFlagsSet(config.settings, static_cast<uint32_t>(std::strlen(config.settings)));
    HvtInit();
    ASSERT_EQ(g_HvtOps, &HvtOpsVtx);
}

template <class Base>
void VtxVcpuOn<Base>::GuestInProtectedMode()
{
    this->EnterProtectedMode(0);
    const TestRegs::Regs& r = this->R();
    RegsVTable& t = RegsVTableIntel;
    t.SetCr0(VCPU, r.cr0 | CR0_ET | CR0_NE);
    t.SetCr3(VCPU, 0x5000);
    t.SetCr4(VCPU, 0);
    t.SetRip(VCPU, 0x401000);
    t.SetRsp(VCPU, 0x7FF0);
    t.SetRflags(VCPU, 0x2);
    t.SetGdtrBase(VCPU, 0x10000);
    t.SetGdtrLimit(VCPU, 0xFF);
    t.SetIdtrBase(VCPU, 0x11000);
    t.SetIdtrLimit(VCPU, 0x7FF);
    t.SetLdtrSel(VCPU, 0);
    t.SetLdtrAttr(VCPU, 0, 0);
    t.SetTrSel(VCPU, 0);
    t.SetTrAttr(VCPU, 0, 0);
    t.SetDr7(VCPU, 0x400);
    g_pRegsVTable = &RegsVTableIntel;
    this->Vs().uModeCheckReq = 0;
}

template <class Base>
void VtxVcpuOn<Base>::ActivateVtx(const VtxConfig& config)
{
    Plat::VmxReset();
    Plat::VmxScriptSetDelivery(VCPU, false);
    g_Vtx = {};
    VcpuExecFlags[VCPU] = {};
    VtxVcpuControls[VCPU] = {};
    g_FpuGuestStateLoaded[VCPU] = 1;
    StartVtx(config);
    GuestInProtectedMode();
    g_pRegsVTable->SetTrAttr(VCPU, 0x8B0000000067ull, 1);
    EventTest::Outcome out = this->Run([] {
        VtxActivate();
        VtxLoadShadowCr3();
    });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
}

template <class Base>
EventTest::Outcome VtxVcpuOn<Base>::RunGuest()
{
    return this->Run([] { VtxStart(); });
}

template <class Base>
void VtxVcpuOn<Base>::SetHostCpu(uint32_t c) { MonState.pHypmonData->Vcpu[VCPU].uHostCpuIndex = c; }

template <class Base>
uint64_t VtxVcpuOn<Base>::MonitorStackTop() const { return GetVcpuMonStackTop(VCPU, 0); }

template class VtxVcpuOn<RunLoopTest::RunLoopVcpu>;
template class VtxVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

Plat::VmxExitStep LeaveProtectedModeExit()
{
    // As the emulated MOV to CR0 would: the new CR0 and the mode re-check.
    return Plat::VmxExit(VMX_EXIT_PREEMPTION_TIMER, [](Plat::VmxGuestState&) {
        g_pRegsVTable->SetCr0(VCPU, g_pRegsVTable->GetCr0(VCPU) & ~CR0_PE);
        MonState.Vcpu[VCPU].uModeCheckReq |= MODE_CHECK_RECOMPUTE;
    });
}

void ScriptExits(const std::vector<Plat::VmxExitStep>& steps, bool end)
{
    for (const Plat::VmxExitStep& s : steps)
        Plat::VmxScriptAppend(VCPU, s);
    if (end)
        Plat::VmxScriptAppend(VCPU, LeaveProtectedModeExit());
}

} // namespace VtxTest
