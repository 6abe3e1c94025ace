/*
 * Puts one VCPU on a simulated AMD host and runs its guest through scripted exits. SetUp lays out
 * physical pages and permission maps, StartSvm detects and starts AMD-V on them,
 * GuestInProtectedMode fills the guest registers, and RunScript queues exits and runs until the
 * closing abort. Most of the state is global to the monitor or the simulated platform, so ResetSvm
 * clears it between the cases of a table and again in TearDown, while the pages stay allocated
 * until TearDown.
 */
#include "svm/SvmRunVcpu.h"

#include <cstring>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Core/Vcpu/FpuState.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/ExceptionEngineState.h"

namespace SvmTest {

using namespace Mon;

namespace {

// The guest trap frame's offset in the VCPU's monitor stack, as monitor
// init places it.
constexpr uint32_t kTrapFrameOffset = 0x3EF8;
// Three pages in a row per VCPU: HostSavePa finds the second page of a triple at hvtPages_ + 3 *
// VCPU + 1, so the block must stay contiguous.
constexpr uint32_t kHvtPages = 3 * MAX_VCPUS;

} // namespace

template <class Base>
void SvmVcpuOn<Base>::SetUp()
{
    Base::SetUp();
    Plat::SvmScriptReset();
    Plat::SetSvmProfile(nullptr);
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    ASSERT_TRUE(Plat::PhysMemInit());
    hvtPages_ = Plat::PhysMemAllocContiguous(kHvtPages);
    msrpmPages_ = Plat::PhysMemAllocContiguous(2);
    iopmPages_ = Plat::PhysMemAllocContiguous(3);
    ASSERT_NE(hvtPages_, Plat::PHYS_NO_PAGE);
    ASSERT_NE(msrpmPages_, Plat::PHYS_NO_PAGE);
    ASSERT_NE(iopmPages_, Plat::PHYS_NO_PAGE);
    // The monitor gets the same block twice, as a pointer here and as page numbers in the loop
    // below; both must name the same pages.
    g_MonBufPtrs.pPhyPagesHvt = Plat::PhysMemPtr(hvtPages_);
    for (uint32_t k = 0; k < kHvtPages; k++)
        g_PhyPagesHvtPhyPages[k] = hvtPages_ + k;
    msrpm_ = static_cast<uint8_t*>(Plat::PhysMemPtr(msrpmPages_));
    for (uint32_t i = 0; i < HVT_MSR_PAGES; i++)
        g_HvtMsrPhyPages[i] = msrpmPages_ + i;
    // 0x2000 bytes are the two 4 KB pages allocated above; the I/O map below has three, hence
    // 0x3000.
    TestHost::ProvideBuffer(HVT_MSR_MEM, 0, msrpm_, 0x2000);
    SvmInitMsrBitmap();
    for (uint32_t i = 0; i < HVT_IOPM_PAGES; i++)
        g_HvtIopmPhyPages[i] = iopmPages_ + i;
    TestHost::ProvideBuffer(HVT_IOPM_MEM, 0, Plat::PhysMemPtr(iopmPages_), 0x3000);

    auto* stack = static_cast<uint8_t*>(MonBufGetAddr(MONITOR_STACK_MEMORY, VCPU));
    this->Vs().pGuestFrame = reinterpret_cast<GuestSwitchStack*>(stack + kTrapFrameOffset);
    std::memset(this->Vs().pGuestFrame, 0, sizeof(GuestSwitchStack));
    g_FpuGuestStateLoaded[VCPU] = 1;
    MonState.CpuFeatures.uVendorCode = CPU_VENDOR_AMD;
    SvmStatistics = {};
}

template <class Base>
void SvmVcpuOn<Base>::ResetSvm()
{
    Plat::SvmScriptReset();
    Plat::SetSvmProfile(nullptr);
    // Only SVME is cleared; the other EFER bits keep their values.
    Plat::WriteMsr(Plat::MSR_EFER, Plat::ReadMsr(Plat::MSR_EFER) & ~Plat::EFER_SVME);
    Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, 0);
    // With the table null again, the check at the end of StartSvm proves that this start chose it,
    // not an earlier one.
    g_HvtOps = nullptr;
    NestedPagingHooks = nullptr;
    GuestTlbFlushOps = nullptr;
    VcpuExecFlags[VCPU] = {};
    for (uint32_t v = 0; v < MAX_VCPUS; v++) {
        SvmVcpu[v] = {};
        g_apVmcb[v] = nullptr;
    }
    VmcsRegCache[VCPU] = {};
    SvmStatistics = {};
    std::memset(this->Vs().pGuestFrame, 0, sizeof(GuestSwitchStack));
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
    cpu.Interruptibility = 0;
    cpu.Efer = 0;
    this->Vs().uModeCheckReq = 0;
    g_FpuGuestStateLoaded[VCPU] = 1;
}

template <class Base>
void SvmVcpuOn<Base>::TearDown()
{
    // Comes before the pages are freed, so that the host save MSR no longer holds the address of a
    // page given back.
    ResetSvm();
    Plat::SetCpuidProfile(nullptr);
    for (uint32_t k = 0; k < kHvtPages; k++)
        Plat::PhysMemFreePage(hvtPages_ + k);
    for (uint32_t i = 0; i < 2; i++)
        Plat::PhysMemFreePage(msrpmPages_ + i);
    for (uint32_t i = 0; i < 3; i++)
        Plat::PhysMemFreePage(iopmPages_ + i);
    TestHost::ProvideBuffer(HVT_MSR_MEM, 0, nullptr, 0);
    TestHost::ProvideBuffer(HVT_IOPM_MEM, 0, nullptr, 0);
    Base::TearDown();
}

template <class Base>
void SvmVcpuOn<Base>::StartSvm(const SvmConfig& config)
{
    // A reference to the live parameters, so what detection writes to bSvmUsed is seen through it.
    // The capability word has to be in place before HvtDetectSupport.
    MonParamData& p = MonState.Param;
    p.uHvtCapabilityWord = config.capability;
    p.uVpidParam = config.taggedTlbSlot;
    HvtDetectSupport();
    ASSERT_TRUE(p.bSvmUsed);
    Plat::SetSvmProfile(config.profile);
    SystemFlagsSet(config.settings, static_cast<uint32_t>(std::strlen(config.settings)));
    nestedTables_ = std::make_unique<TestHost::NestedTableBuffer>(config.growRamPages);
    HvtInit();
    ASSERT_EQ(g_HvtOps, &HvtOpsSvm);
    g_pRegsVTable = &RegsVTableAmd;
}

template <class Base>
void SvmVcpuOn<Base>::GuestInProtectedMode()
{
    // Needs StartSvm first, as the writes below go to the VMCB. They name the AMD table directly
    // and so do not depend on which table is current.
    this->EnterProtectedMode(0);
    RegsVTable& t = RegsVTableAmd;
    t.SetCr0(VCPU, this->R().cr0 | CR0_ET | CR0_NE);
    t.SetCr3(VCPU, 0x5000);
    t.SetCr4(VCPU, 0);
    t.SetRip(VCPU, 0x401000);
    t.SetRsp(VCPU, 0x7FF0);
    // Bit 1 is fixed to one on x86. IF is clear, so the guest starts with maskable interrupts off.
    t.SetRflags(VCPU, 0x2);
    t.SetGdtrBase(VCPU, 0x10000);
    t.SetGdtrLimit(VCPU, 0xFF);
    t.SetIdtrBase(VCPU, 0x11000);
    // 0x7FF is the last valid byte: 2048 bytes hold 256 gates of 8 bytes. The GDT limit 0xFF
    // likewise leaves room for 32 descriptors.
    t.SetIdtrLimit(VCPU, 0x7FF);
    t.SetLdtrSel(VCPU, 0);
    t.SetLdtrAttr(VCPU, 0, 0);
    t.SetTrSel(VCPU, 0);
    t.SetTrAttr(VCPU, 0, 0);
    t.SetDr7(VCPU, 0x400);
    g_pRegsVTable = &RegsVTableAmd;
    this->Vs().uModeCheckReq = 0;
}

template <class Base>
EventTest::Outcome SvmVcpuOn<Base>::RunGuest()
{
    return this->Run([] { SvmInitMonitor(); });
}

template <class Base>
std::vector<Plat::SvmEntryRecord> SvmVcpuOn<Base>::RunScript(const std::vector<Plat::SvmExitStep>& steps)
{
    for (const Plat::SvmExitStep& s : steps)
        Plat::SvmScriptAppend(VCPU, s);
    // Queued last, so a script of two steps holds three exits and the third one stops the run.
    Plat::SvmScriptAppend(VCPU, Exit(kEndExit));
    EventTest::Outcome out = RunGuest();
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. An abort for another reason fails on the next line and prints its message and the
    // log.
    EXPECT_TRUE(out.aborted);
    EXPECT_NE(out.abortMessage.find(kEndMessage), std::string::npos) << out.abortMessage << "\n" << this->log.Text();
    return Plat::SvmEntries(VCPU);
}

// The member bodies are visible only here, so another base class needs its own line here and an
// extern one in the header.
template class SvmVcpuOn<RunLoopTest::RunLoopVcpu>;
template class SvmVcpuOn<RunLoopTest::RunLoopMemoryVcpu>;

Plat::SvmExitStep Exit(uint64_t code, uint64_t info1, uint64_t info2, Plat::SvmGuestRun run)
{
    Plat::SvmExitStep s = Plat::SvmExit(code, std::move(run));
    s.exitInfo1 = info1;
    s.exitInfo2 = info2;
    return s;
}

} // namespace SvmTest
