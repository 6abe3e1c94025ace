#include "runloop/RunLoopVcpu.h"

#include "Core/MonitorBuffers.h"
#include "Core/RegsVTable.h"
#include "Emulation/Cpu-64/DescrTab.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Hw.h"
#include "support/BufferHost.h"
#include "support/MonitorPaging.h"

namespace RunLoopTest {

using namespace Mon;

namespace {

constexpr uint32_t kTableBytes = 5 * 0x20000;
constexpr uint32_t kNativeBytes = 0x21000;
constexpr uint32_t kStackBytes = 0x4000;
constexpr uint64_t kFlatData = 0x00CF93000000FFFFull;
constexpr uint64_t kFlatCode32 = 0x00CF9B000000FFFFull;
// The segment cache's model of a null segment: present, DPL 3, read-only
// expand-down data of limit 0xFFFF, which no access can use.
constexpr uint64_t kNullSegmentModel = 0x0000F5000000FFFFull;

} // namespace

void RunLoopVcpu::SetUp()
{
    EventTest::GuestEvents::SetUp();
    tables_.assign(kTableBytes, 0);
    native_.assign(kNativeBytes, 0);
    stack_.assign(kStackBytes, 0);
    TestHost::ProvideBuffer(DESCR_TAB_MEMORY, VCPU, tables_.data(), kTableBytes);
    TestHost::ProvideBuffer(NATIVE_DESCR_MEMORY, VCPU, native_.data(), kNativeBytes);
    TestHost::ProvideBuffer(TSS_MEMORY, VCPU, tss_, sizeof tss_);
    TestHost::ProvideBuffer(MONITOR_STACK_MEMORY, VCPU, stack_.data(), kStackBytes);
    savedVcpuCount_ = MonState.SmpData.uVcpuCount;
    MonState.SmpData.uVcpuCount = 1;
    area_ = std::make_unique<TestHost::MonitorArea>();
    TestHost::StartMonitorPaging(1);
    ASSERT_EQ(InitDescriptorsInfo(), 1u);
    InitVcpuFirstStartState(VCPU);
    monContext.Gdtr = Vs().aMonGdtImage[0];
    monContext.uLdtr = MON_LDT_SELECTOR | 3;
    g_apMonContext[VCPU] = &monContext;
    HwLoadGdt(&monContext.Gdtr);
    ResetToRealMode();
}

void RunLoopVcpu::TearDown()
{
    if (area_) {
        TestHost::StopMonitorPaging();
        area_.reset();
    }
    g_apMonContext[VCPU] = nullptr;
    g_apDescrTabState[VCPU] = nullptr;
    Vs() = {};
    MonState.SmpData.uVcpuCount = savedVcpuCount_;
    MonState.Param.uReRingComp = 0;
    MonState.Param.uSmartAppAccel = 0;
    MonState.Emulate.Cpu[VCPU] = {};
    for (uint32_t type : {DESCR_TAB_MEMORY, NATIVE_DESCR_MEMORY, TSS_MEMORY, MONITOR_STACK_MEMORY})
        TestHost::ProvideBuffer(type, VCPU, nullptr, 0);
    EventTest::GuestEvents::TearDown();
}

uint64_t* RunLoopVcpu::MonGdt(uint32_t gdt) { return g_apDescrTabState[VCPU]->aMonTables[gdt].pGdt; }

const EventTraceRecord& RunLoopVcpu::LastTrace()
{
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    return ring.aRecords[(ring.uCount - 1) % EVENT_TRACE_RECORDS];
}

void RunLoopVcpu::ResetToRealMode()
{
    env.SetMode(DcTest::Mode::Real);
    Vs().uMonGdtIndex = 0;
    Vs().SregMod.uModelNo = SEG_MODEL_EMULATED;
    ModeInitRealMode(VCPU);
    CheckMode();
}

void RunLoopVcpu::EnterProtectedMode(uint32_t cpl)
{
    R().cr0 |= CR0_PE;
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
        const bool null = s.sel == 0;
        env.SetSegment(s.seg, s.sel, 0, null ? 0xFFFF : 0xFFFFFFFF);
        Share().aSegRegDescrs[s.seg].Descr64[0] = s.descr;
        Share().aSegRegDescrs[s.seg].bValid = !null;
    }
}

void RunLoopVcpu::CheckModeAfter(uint32_t requests)
{
    Vs().uModeCheckReq |= requests;
    CheckMode();
}

} // namespace RunLoopTest
