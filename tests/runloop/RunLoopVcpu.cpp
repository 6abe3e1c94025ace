/*
 * Builds one VCPU's monitor environment on top of an event-test base and dismantles it afterwards.
 * Setup lends zeroed buffers to the test host, starts paging, initialises the descriptor tables
 * and first-start state, and finishes with a mode check in real mode. A test then edits the
 * guest's registers and cached segments and asks for another check. The monitor's state is global
 * and outlives the fixture, so teardown clears or restores it.
 */
#include "runloop/RunLoopVcpu.h"

#include <type_traits>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Hw.h"
#include "support/BufferHost.h"
#include "support/MonitorPaging.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"

namespace RunLoopTest {

using namespace Mon;

namespace {

constexpr uint32_t kTableBytes = 5 * 0x20000;
constexpr uint32_t kNativeBytes = 0x21000;
constexpr uint32_t kStackBytes = 0x4000;
// Both flat descriptors have base 0, a 4 GB limit and DPL 0, so a privilege level can simply be
// ORed in.
constexpr uint64_t kFlatData = 0x00CF93000000FFFFull;
constexpr uint64_t kFlatCode32 = 0x00CF9B000000FFFFull;
// The segment cache's model of a null segment: present, DPL 3, read-only
// expand-down data of limit 0xFFFF, which no access can use.
constexpr uint64_t kNullSegmentModel = 0x0000F5000000FFFFull;

} // namespace

template <class Base>
void RunLoopVcpuOn<Base>::SetUp()
{
    Base::SetUp();
    tables_.assign(kTableBytes, 0);
    native_.assign(kNativeBytes, 0);
    stack_.assign(kStackBytes, 0);
    TestHost::ProvideBuffer(DESCR_TAB_MEMORY, VCPU, tables_.data(), kTableBytes);
    TestHost::ProvideBuffer(NATIVE_DESCR_MEMORY, VCPU, native_.data(), kNativeBytes);
    TestHost::ProvideBuffer(TSS_MEMORY, VCPU, tss_, sizeof tss_);
    TestHost::ProvideBuffer(MONITOR_STACK_MEMORY, VCPU, stack_.data(), kStackBytes);
    savedVcpuCount_ = MonState.SmpData.uVcpuCount;
    MonState.SmpData.uVcpuCount = 1;
    // A VCPU with guest RAM has its monitor area already.
    if constexpr (std::is_same_v<Base, EventTest::GuestEvents>)
        area_ = std::make_unique<TestHost::MonitorArea>();
    TestHost::StartMonitorPaging(1);
    // Set before the assertion below, which leaves SetUp on failure; TearDown still runs then and
    // must know to stop paging.
    pagingStarted_ = true;
    ASSERT_EQ(InitDescriptorsInfo(), 1u);
    InitVcpuFirstStartState(VCPU);
    monContext.Gdtr = Vs().aMonGdtImage[0];
    monContext.uLdtr = MON_LDT_SELECTOR | 3;
    g_apMonContext[VCPU] = &monContext;
    HwLoadGdt(&monContext.Gdtr);
    ResetToRealMode();
}

template <class Base>
void RunLoopVcpuOn<Base>::TearDown()
{
    if (pagingStarted_) {
        TestHost::StopMonitorPaging();
        pagingStarted_ = false;
    }
    area_.reset();
    // The pointer refers to a member of this fixture and would dangle once the test object is
    // gone.
    g_apMonContext[VCPU] = nullptr;
    // Its lists live in the descriptor-table buffer that goes with the test.
    if (DESCR_TAB_STATE* dts = g_apDescrTabState[VCPU])
        for (Lookaside* list : {&dts->ShadowDescrPool, &dts->DescrPageInfoPool, &dts->DescrPageCtxPool})
            TestHost::ForgetLookaside(list);
    g_apDescrTabState[VCPU] = nullptr;
    Vs() = {};
    MonState.SmpData.uVcpuCount = savedVcpuCount_;
    MonState.Param.uReRingComp = 0;
    MonState.Param.uSmartAppAccel = 0;
    MonState.Emulate.Cpu[VCPU] = {};
    // The buffers are members too, so the host must let go of them before they are destroyed.
    for (uint32_t type : {DESCR_TAB_MEMORY, NATIVE_DESCR_MEMORY, TSS_MEMORY, MONITOR_STACK_MEMORY})
        TestHost::ProvideBuffer(type, VCPU, nullptr, 0);
    Base::TearDown();
}

template <class Base>
uint64_t* RunLoopVcpuOn<Base>::MonGdt(uint32_t gdt) { return g_apDescrTabState[VCPU]->aMonTables[gdt].pGdt; }

template <class Base>
const EventTraceRecord& RunLoopVcpuOn<Base>::LastTrace()
{
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    // The count runs on past the ring size, so the modulo finds the newest slot: at
    // EVENT_TRACE_RECORDS + 1 it is slot 0. At least one record must have been traced.
    return ring.aRecords[(ring.uCount - 1) % EVENT_TRACE_RECORDS];
}

template <class Base>
void RunLoopVcpuOn<Base>::ResetToRealMode()
{
    this->env.SetMode(DcTest::Mode::Real);
    Vs().uMonGdtIndex = 0;
    Vs().SregMod.uModelNo = SEG_MODEL_EMULATED;
    ModeInitRealMode(VCPU);
    CheckMode();
}

template <class Base>
void RunLoopVcpuOn<Base>::EnterProtectedMode(uint32_t cpl)
{
    this->R().cr0 |= CR0_PE;
    // The DPL field is bits 45-46: CPL 3 turns the code descriptor into 0x00CFFB000000FFFF.
    const uint64_t dpl = uint64_t{cpl} << 45;
    struct Seg {
        uint32_t seg;
        uint16_t sel;
        uint64_t descr;
    } segs[] = {
        {SEG_CS, uint16_t(0x08 | cpl), kFlatCode32 | dpl},
        {SEG_SS, uint16_t(0x10 | cpl), kFlatData | dpl},
        {SEG_DS, uint16_t(0x10 | cpl), kFlatData | dpl},
        {SEG_ES, 0, kNullSegmentModel},
        {SEG_FS, 0, kNullSegmentModel},
        {SEG_GS, 0, kNullSegmentModel},
    };
    for (const Seg& s : segs) {
        // Only selector 0 counts as null; its cache entry is marked invalid. Nothing here runs the
        // mode check, so the caller follows with CheckModeAfter.
        const bool null = s.sel == 0;
        this->env.SetSegment(s.seg, s.sel, 0, null ? 0xFFFF : 0xFFFFFFFF);
        Share().aSegRegDescrs[s.seg].Descr64[0] = s.descr;
        Share().aSegRegDescrs[s.seg].bValid = !null;
    }
}

template <class Base>
void RunLoopVcpuOn<Base>::CheckModeAfter(uint32_t requests)
{
    // ORed in, so requests already pending are kept for the same check.
    Vs().uModeCheckReq |= requests;
    CheckMode();
}

// The member definitions are visible only here, so another base needs an instantiation here and an
// extern declaration in the header.
template class RunLoopVcpuOn<EventTest::GuestEvents>;
template class RunLoopVcpuOn<EventTest::GuestMemoryEvents>;

} // namespace RunLoopTest
