// The monitor debugger's back end: breakpoints and single steps in the
// monitor's own code, with the trap frame of the exception that stopped a
// VCPU as its registers, and the entry points of the exception path.
#include "Dbg/MonitorDebugger.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "Dbg/MemDump.h"
#include "Core/Diag/Backtrace.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorState.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Std/Runtime.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Dbg\\MonitorDebugger"

namespace Mon {

namespace {

constexpr u32 EXEC_READ_REGISTERS = 1;
constexpr u64 RFLAGS_TF_BIT = 1ull << 8;
constexpr u64 RFLAGS_RF_BIT = 1ull << 16;
constexpr u64 DR6_B0 = 0x1, DR6_B1 = 0x2, DR6_B2 = 0x4, DR6_B3 = 0x8, DR6_BS = 0x4000;
constexpr u64 DR7_NONE = 0x400;
// Hardware breakpoints blocked, on a VCPU that runs outside VT-x and AMD-V.
constexpr u32 VCPU_BP_BLOCK_BITS = 0x5;
// The first address past the lower canonical half, and the last before the
// upper one.
constexpr u64 NONCANONICAL_FIRST = 0x800000000000ull;
constexpr u64 NONCANONICAL_LAST = 0xFFFF7FFFFFFFFFFFull;

Debugger* const D = &MonitorDebugger;

volatile u32 g_MonDbgInitOnce;
u64 MonDbgDr7[MAX_VCPUS];

GuestSwitchStack* Frame(u32 vcpu)
{
    return vcpu < MAX_VCPUS ? static_cast<GuestSwitchStack*>(DebuggerVcpuContextGet(D, vcpu)) : nullptr;
}

void Put64(u8* b, u32 off, u64 v) { memcpy(b + off, &v, 8); }

// Every page of the range is the monitor's: mapped by its page tables, or
// its own code.
bool Mapped(u64 address, u32 size)
{
    const u64 last = address + (size ? size - 1 : 0);
    if (last < address)
        return false;
    for (u64 page = address & ~(u64)(PAGE_SIZE - 1);; page += PAGE_SIZE) {
        const u64 at = page < address ? address : page;
        if (!MonLinAddrIfMapped(at) && !MonCodeAddress(at))
            return false;
        if (page + PAGE_SIZE > last)
            return true;
    }
}

bool Canonical(u64 address, u32 size)
{
    const u64 last = address + (size ? size - 1 : 0);
    return !(address <= NONCANONICAL_LAST && last >= NONCANONICAL_FIRST);
}

u32 MonitorDebuggerArchGet() { return 3; }

i32 MonitorDebuggerReadRegisters(void* block, u32 vcpu) { return DebuggerVcpuExec(D, EXEC_READ_REGISTERS, vcpu, block); }

i32 MonitorDebuggerReadMemory(u64 address, void* buffer, u32 size)
{
    if (!Canonical(address, size)) {
        DLOG(DLOG_ERROR, "%s Address %p not canonical in x64 mode\n", "MonitorDebuggerReadMemory", (void*)(uptr)address);
        return (i32)size;
    }
    if (!Mapped(address, size)) {
        DLOG(DLOG_DETAIL, "%s Address %p not mapped\n", "MonitorDebuggerReadMemory", (void*)(uptr)address);
        return (i32)size;
    }
    memcpy(buffer, (const void*)(uptr)address, size);
    return 0;
}

i32 MonitorDebuggerWriteMemory(u64 address, const void* source, u32 size)
{
    if (!Canonical(address, size) || !Mapped(address, size)) {
        DLOG(DLOG_DETAIL, "%s Address %p not mapped\n", "MonitorDebuggerWriteMemory", (void*)(uptr)address);
        return (i32)size;
    }
    // Code pages are write-protected; the breakpoints go there.
    if (MonCodeAddress(address))
        HwCodeWrite((void*)(uptr)address, source, size);
    else
        memcpy((void*)(uptr)address, source, size);
    return 0;
}

i32 MonitorDebuggerExecDispatcher(u32 task, u32 vcpu, void* context)
{
    DLOG(DLOG_DETAIL, "exec %x cpu %d, ctx %p", task, (int)vcpu, context);
    if (task != EXEC_READ_REGISTERS) {
        DLOG(DLOG_ERROR, "Guest Unknown exec type %d", (int)task);
        return 2;
    }
    MonDbgVcpuReadRegisters(context, vcpu);
    const u8* b = static_cast<const u8*>(context);
    u64 rbp, rsp, rip, fl;
    memcpy(&rbp, b + 48, 8);
    memcpy(&rsp, b + 56, 8);
    memcpy(&rip, b + 128, 8);
    memcpy(&fl, b + 136, 8);
    DLOG(DLOG_DETAIL, "%s cpu %d rbp %p rsp %p rip %p eflags %p", "MonDbgVcpuReadRegisters", (int)vcpu,
         (void*)(uptr)rbp, (void*)(uptr)rsp, (void*)(uptr)rip, (void*)(uptr)fl);
    return 0;
}

void FlagSet(u32 vcpu, u64 bit, u32 enable)
{
    if (GuestSwitchStack* f = Frame(vcpu))
        f->Eflags = enable ? f->Eflags | bit : f->Eflags & ~bit;
}

void MonitorDebuggerVcpuTfSet(u32 vcpu, u32 enable)
{
    DLOG(DLOG_DETAIL, "%s vcpu %d benable %d", "MonitorDebuggerVcpuTfSet", (int)vcpu, (int)enable);
    FlagSet(vcpu, RFLAGS_TF_BIT, enable);
}

void MonitorDebuggerVcpuRfSet(u32 vcpu, u32 enable)
{
    DLOG(DLOG_DETAIL, "%s vcpu %d benable %d", "MonitorDebuggerVcpuRfSet", (int)vcpu, (int)enable);
    FlagSet(vcpu, RFLAGS_RF_BIT, enable);
}

void MonitorDebuggerAttach() { DLOG(DLOG_DETAIL, "MonitorDebuggerAttach"); }
void MonitorDebuggerDetach() { DLOG(DLOG_DETAIL, "MonitorDebuggerDetach"); }

void MonitorDebuggerVcpuAttach(u32 vcpu) { AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_MON_DEBUGGER); }
void MonitorDebuggerVcpuDetach(u32 vcpu) { AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_MON_DEBUGGER); }

u64 MonitorDebuggerVcpuIpGet(u32 vcpu)
{
    const GuestSwitchStack* f = Frame(vcpu);
    return f ? f->Rip : 0;
}

void MonitorDebuggerVcpuIpSet(u32 vcpu, u64 value)
{
    if (GuestSwitchStack* f = Frame(vcpu))
        f->Rip = value;
}

void MonitorDebuggerVcpuDrStateRead(u32, DebuggerDrState* out)
{
    for (u32 i = 0; i < 4; i++)
        out->Dr[i] = HwReadDr(i);
    out->Dr6 = HwReadDr(6);
    out->Dr7 = HwReadDr(7);
}

void MonitorDebuggerVcpuDrStateWrite(u32 vcpu, const DebuggerDrState* in)
{
    for (u32 i = 0; i < 4; i++)
        HwWriteDr(i, in->Dr[i]);
    HwWriteDr(6, in->Dr6);
    HwWriteDr(7, in->Dr7);
    if (vcpu >= MAX_VCPUS)
        return;
    MonDbgDr7[vcpu] = in->Dr7;
    // The guest's debug registers stay off the processor while the monitor's
    // breakpoints are in it.
    if (in->Dr7 != 0 && in->Dr7 != DR7_NONE) {
        if (!D->DrIsolated[vcpu] && VcpuGuestDrIsolationEnable(vcpu))
            D->DrIsolated[vcpu] = 1;
    } else if (D->DrIsolated[vcpu] && VcpuGuestDrIsolationDisable(vcpu)) {
        D->DrIsolated[vcpu] = 0;
    }
}

void MonitorDebuggerForceEnter(u32 mask)
{
    DLOG(DLOG_DETAIL, "MonitorDebuggerForceEnter vcpu %d mask %x", (int)GetCurrentVcpuNumber(), mask);
    SendMonIPI(mask, MON_IPI_KICK, RUN_STATES_ALL);
}

u32 MonitorDebuggerBpSwPatchClb(u32, DebuggerBpEntry*) { return 1; }

// One command of the guest instance answered at once, the guest VCPUs
// running on.
void MonDbgGuestQueryClb()
{
    Debugger* g = &GuestDebugger;
    if (!AtomicRead32(&g->Initialised))
        return;
    DebuggerCmd* cmd = DebuggerUserCmdSendRcv(g, nullptr, 1);
    if (!cmd)
        return;
    DebuggerCmdBody* b = &cmd->Body;
    switch (b->Type) {
    case DBG_CMD_BREAK:
        DebuggerCheckAsyncRequest(g);
        DbgMsgSet<u32>(b, 12, g->Ops.ArchGet());
        b->Status = GuestDbgVcpuReadRegisters(DbgMsgAt(b, DBG_REGS_OFFSET), 0);
        break;
    case DBG_CMD_CONTINUE:
        b->Status = 0;
        break;
    case DBG_CMD_READ_REGISTERS:
        b->Status = GuestDbgVcpuReadRegisters(DbgMsgAt(b, DBG_REGS_OFFSET), b->Vcpu);
        break;
    case DBG_CMD_READ_MEMORY: {
        const u64 address = DbgMsgGet<u64>(b, 12);
        const u32 size = DbgMsgGet<u32>(b, 20);
        if (size > DBG_MEM_MAX) {
            DFATAL("MonDbgGuestCmdReadMemory invalid sz");
            b->Status = 1;
            break;
        }
        const u32 r = DirectMemRead(address, size, 0, DbgMsgAt(b, DBG_REGS_OFFSET), nullptr);
        if (r) {
            DLOG(DLOG_DETAIL, "GuestDebuggerReadMemory addr %p bytes %d res %d", (void*)(uptr)address, (int)size,
                 (int)r);
            b->Status = 1;
        } else {
            DbgMsgSet<u32>(b, 24, size);
            b->Status = 0;
        }
        break;
    }
    default:
        b->Status = 2;
        break;
    }
    DebuggerUserCmdSendRcv(g, cmd, 0);
    DebuggerCmdRelease(g, cmd);
}

u32 EnterGuarded(GuestSwitchStack* frame, u32 reason)
{
    return DebuggerEnterOnce(D, GetCurrentVcpuNumber(), reason, frame);
}

} // namespace

void MonDbgVcpuReadRegisters(void* block, u32 vcpu)
{
    u8* b = static_cast<u8*>(block);
    memset(b, 0, DBG_REGS_SIZE);
    const GuestSwitchStack* f = Frame(vcpu);
    if (!f)
        return;
    const u64 gprs[16] = {f->uEax, f->uEbx, f->uEcx, f->uEdx, f->uEsi, f->uEdi, f->uEbp, f->Rsp,
                          f->uR8,  f->uR9,  f->uR10, f->uR11, f->uR12, f->uR13, f->uR14, f->uR15};
    for (u32 i = 0; i < 16; i++)
        Put64(b, 8 * i, gprs[i]);
    Put64(b, 128, f->Rip);
    Put64(b, 136, f->Eflags);
}

u32 MonitorDebuggerHandleDBException(GuestSwitchStack* frame)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 dr6 = HwReadDr(6);
    DLOG(DLOG_DETAIL, "%s %d Dr6 %p vcpu %d", "MonitorDebuggerHandleDBException", __LINE__, (void*)(uptr)dr6,
         (int)vcpu);
    u32 reason = 0;
    if (dr6 & DR6_BS)
        reason = DBG_REASON_SS;
    else if (dr6 & DR6_B0)
        reason = 0x12;
    else if (dr6 & DR6_B1)
        reason = 0x22;
    else if (dr6 & DR6_B2)
        reason = 0x42;
    else if (dr6 & DR6_B3)
        reason = 0x82;
    if (!reason)
        return 0;
    // The processor never clears these: a later #DB would read this one's.
    HwWriteDr(6, dr6 & ~(DR6_BS | DR6_B0 | DR6_B1 | DR6_B2 | DR6_B3));
    return EnterGuarded(frame, reason);
}

u32 MonitorDebuggerHandleBPException(GuestSwitchStack* frame)
{
    DLOG(DLOG_DETAIL, "%s: vcpu %d exception at %p", "MonitorDebuggerHandleBPException", (int)GetCurrentVcpuNumber(),
         (void*)(uptr)frame->Rip);
    if (!DebuggerBpLookupExecByAddr(D, frame->Rip - 1))
        return 0;
    return EnterGuarded(frame, DBG_REASON_SWBP);
}

u32 MonitorDebuggerHandleBreak(GuestSwitchStack* frame)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vcpu >= MAX_VCPUS)
        return 0;
    volatile u32* words[] = {&MonState.HostSwitch.Vcpu[vcpu].uBreakFlag, &MonitorDebugger.InterruptBreak[vcpu]};
    for (volatile u32* word : words) {
        if (!AtomicRead32(word))
            continue;
        EnterGuarded(frame, DBG_REASON_CHECK);
        AtomicCmpXchg32(word, 1, 0);
        return 1;
    }
    return 0;
}

u32 MonitorDebuggerJoinStop(GuestSwitchStack* frame)
{
    if (!AtomicRead32(&D->StopRequested))
        return 0;
    return EnterGuarded(frame, DBG_REASON_CHECK);
}

u32 MonitorDebuggerEnterGuarded(GuestSwitchStack* frame, u32 reason) { return EnterGuarded(frame, reason); }

void MonitorDebuggerDr7Load(u32 vcpu)
{
    if (vcpu < MAX_VCPUS)
        HwWriteDr(7, MonDbgDr7[vcpu]);
}

void MonitorDebuggerVcpuBpBlockUpdate(u32 vcpu)
{
    if (vcpu >= MAX_VCPUS)
        return;
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST)
        DebuggerVcpuFlagsClear(D, vcpu, VCPU_BP_BLOCK_BITS);
    else
        DebuggerVcpuFlagsSet(D, vcpu, VCPU_BP_BLOCK_BITS);
}

// Once per instance, as the guest debugger's: a VCPU that finds another
// setting it up waits until it is ready.
void MonitorDebuggerInit()
{
    if (AtomicRead32(&D->Initialised))
        return;
    if (AtomicCmpXchg32(&g_MonDbgInitOnce, 0, 1) != 0) {
        while (!AtomicRead32(&D->Initialised))
            DebuggerVcpuSleep();
        return;
    }
    for (u64& dr7 : MonDbgDr7)
        dr7 = DR7_NONE;
    DebuggerBackendDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.Kind = 1;
    desc.AsyncMask = ASYNC_EVENT_MON_DEBUGGER;
    desc.HostSlot = 1;
    DebuggerBackendOps& o = desc.Ops;
    o.ArchGet = MonitorDebuggerArchGet;
    o.ReadRegisters = MonitorDebuggerReadRegisters;
    o.ReadMemory = MonitorDebuggerReadMemory;
    o.ExecDispatcher = MonitorDebuggerExecDispatcher;
    o.TfSet = MonitorDebuggerVcpuTfSet;
    o.RfSet = MonitorDebuggerVcpuRfSet;
    o.Attach = MonitorDebuggerAttach;
    o.Detach = MonitorDebuggerDetach;
    o.VcpuAttach = MonitorDebuggerVcpuAttach;
    o.VcpuDetach = MonitorDebuggerVcpuDetach;
    o.IpGet = MonitorDebuggerVcpuIpGet;
    o.IpSet = MonitorDebuggerVcpuIpSet;
    o.DrStateRead = MonitorDebuggerVcpuDrStateRead;
    o.DrStateWrite = MonitorDebuggerVcpuDrStateWrite;
    o.ReadMempatch = MonitorDebuggerReadMemory;
    o.WriteMempatch = MonitorDebuggerWriteMemory;
    o.ForceEnter = MonitorDebuggerForceEnter;
    o.QueryClb = MonDbgGuestQueryClb;
    o.BpSwPatchClb = MonitorDebuggerBpSwPatchClb;
    DebuggerInit(D, &desc);
    AtomicWrite32(&g_MonDbgInitOnce, 0);
}

void MonitorDebuggerVcpuInit(u32 vcpu)
{
    MonitorDebuggerInit();
    DebuggerVcpuAdd(D, vcpu);
}

} // namespace Mon
