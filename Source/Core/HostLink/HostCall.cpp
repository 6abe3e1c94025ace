// The host-call channel. Host calls never overlap, so its state is a few
// plain globals.
#include "Core/HostLink/HostCall.h"
#include "Diag.h"
#include "Core/MonitorInit.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Hw.h"

namespace Mon {

namespace {

HpcContext* g_HpcContext;   // non-null exactly while a host call is in progress
HpcParams* g_HpcParams;     // the last accepted call's request block
u64 g_HpcCallback;          // from the latest open

constexpr u32 HPC_STACK_SCAN_MAX_VALUES = 16;

// 9 (coprocessor segment overrun) and 15 (reserved) are the host's.
constexpr u32 HPC_INSTALLED_VECTORS = ((1u << HPC_IDT_VECTORS) - 1) & ~((1u << 9) | (1u << 15));

// Without a callback (no open yet) there is nobody to call: a call-out then
// fails instead of jumping to address 0.
bool HpcIssueCallOut(HpcContext* ctx, u32 code)
{
    if (!ctx || !g_HpcCallback)
        return false;
    g_HpcParams->uCommand = code;
    CallHostWithContext(g_HpcCallback, (u64)(uptr)ctx);
    return true;
}

u32 HpcDispatch(u64 command)
{
    switch (command) {
    case HPC_CMD_OPEN:
        return HpcMonitorOpen();
    case HPC_CMD_INIT:
        return HpcMonitorInit();
    case HPC_CMD_CLOSE:
        return HpcMonitorClose();
    default:
        return HPC_STATUS_BAD_COMMAND;
    }
}

struct MON_PACKED UnalignedU64 {
    u64 v;
};

// The scan reads the stack a byte at a time: every frame's locals, guard
// zones included, are data to it.
__attribute__((no_sanitize("address", "undefined"))) void HpcScanStack(uptr position)
{
    uptr last = position | (PAGE_SIZE - 1);
    OutputToLog(0, "Hpc Stack: %p..%p", (void*)position, (void*)last);

    u64 base = MonState.Param.uMonBase;
    u64 span = MonState.Param.uMonAreaPages * PAGE_SIZE;
    u32 logged = 0;
    for (uptr p = position; p + sizeof(u64) - 1 <= last && logged < HPC_STACK_SCAN_MAX_VALUES; p++) {
        u64 v = reinterpret_cast<const volatile UnalignedU64*>(p)->v;
        if (v - base < span) {
            OutputToLog(0, "mon.stack: <%16p> [<%.8x>]", (void*)v, (u32)(v - base));
            logged++;
        }
    }
}

} // namespace

bool HpcIsActive() { return g_HpcContext != nullptr; }
HpcParams* HpcGetParams() { return g_HpcParams; }
HpcContext* HpcGetContext() { return g_HpcContext; }
void HpcSetCallback(u64 callback) { g_HpcCallback = callback; }

u8* HpcParamsBlock() { return reinterpret_cast<u8*>(g_HpcParams); }

u32 HpcCallHost(u32 code)
{
    if (!HpcIssueCallOut(g_HpcContext, code))
        return HPC_STATUS_BAD_COMMAND;
    return (u32)g_HpcParams->uResult;
}

// The host ends the call inside the report and need not come back through
// ProcessRemoteHPCCall: the call is over for the monitor before it goes
// out, so that nothing later takes the host's context, freed by then, for
// a call in progress.
void HpcReportFatal()
{
    HpcContext* ctx = g_HpcContext;
    if (!ctx)
        return;
    g_HpcContext = nullptr;
    ctx->uFatalWord = HpcFatalMarker;
    HpcIssueCallOut(ctx, HPC_CALLOUT_UNLOCK_MEM);
}

void HpcSetIdtGate(HpcIdtArea* area, u32 vector, u64 handler)
{
    HpcIdtGate& g = area->Gates[vector];
    g.uOffsetLow = (u16)handler;
    g.uSelector = HPC_IDT_CODE_SELECTOR;
    g.uIst = vector == 8 ? 1 : 0;   // a double fault gets a known-good stack
    g.uTypeAttr = HPC_IDT_GATE_TYPE;
    g.uOffsetMid = (u16)(handler >> 16);
    g.uOffsetHigh = (u32)(handler >> 32);
    g.uReserved = 0;
}

void HpcSetupIdt(HpcIdtArea* area)
{
    for (u32 v = 0; v < HPC_IDT_VECTORS; v++)
        if (HPC_INSTALLED_VECTORS & (1u << v))
            HpcSetIdtGate(area, v, (u64)(uptr)(HpcExceptionVectors + v * HPC_EXCEPTION_VECTOR_STRIDE));
}

void HpcDumpStack() { HpcScanStack((uptr)__builtin_frame_address(0)); }

extern "C" void HpcExceptionReport(u32 vector, u64 errorCode, u64 faultAddress)
{
    OutputToLog(0, "Exception %u (error %#zx) on HPC @%p", vector, (size_t)errorCode, (void*)faultAddress);
    HpcScanStack((uptr)__builtin_frame_address(0));
    HpcReportFatal();
}

// Where an exception entry ends when the host returns from the fatal report.
extern "C" MON_NORETURN void HpcExceptionHalt()
{
    for (;;) {
        HwIrqDisable();
        HwHalt();
    }
}

} // namespace Mon

using namespace Mon;

MON_EXPORT void ProcessRemoteHPCCall(void* context)
{
    auto* ctx = static_cast<HpcContext*>(context);
    if (ctx->uMagic != HPC_CONTEXT_MAGIC)
        return;
    g_HpcContext = ctx;
    g_HpcParams = reinterpret_cast<HpcParams*>(ctx->uParams);
    g_HpcParams->uResult = HpcDispatch(g_HpcParams->uCommand);
    g_HpcContext = nullptr;
}
