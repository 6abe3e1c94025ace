// The tools gate's entries: the RDPMC commands, the request block's
// processing and its chunked transfers, and the port gate. A request block
// is the VCPU's own; so is its chunked transfer, so that two guest
// processes on two VCPUs never see each other's answers.
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Diag/TestStat.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/ToolsGate/OtgHandlers.h"
#include "Std/Runtime.h"

// Carries guest requests from registers to the monitor's handlers or the host and brings the
// answers back. OtgRdpmcCommand picks the path from EAX; one-shot and chunked commands fill the
// VCPU's OtgRequest block, and OtgProcessRequest then copies the input in, lets OtgDispatch answer
// or forwards the block, and copies the output to the guest. A one-shot makes one such pass at
// position 0, while Chunked repeats passes and keeps its progress in g_OtgTransfer. The host
// writes its answer into the same block, so the fields must be complete before a pass and are read
// back after it.
#define MON_SOURCE_FILE "Emulation\\ToolsGate\\OpenToolsGate"

namespace Mon {

// Chunked clears bActive at its exits, so an entry found active on entry belongs to a transfer cut
// off in mid loop.
OtgTransfer g_OtgTransfer[MAX_VCPUS];

namespace {

u32 Reg(u32 vcpu, u32 gpr) { return (u32)GetGuestGprOf(vcpu, gpr, 4); }
// The zero-extended value is written as 8 bytes, so the upper half of the guest register is
// cleared.
void SetReg(u32 vcpu, u32 gpr, u32 value) { SetGuestGprOf(vcpu, gpr, 8, value); }

// The linear address of an ES-relative guest buffer.
u64 EsBase(u32 vcpu) { return GuestIn64BitCode(vcpu) ? 0 : SegCacheGet(vcpu, SEG_ES)->uBase; }

bool Handshake(u32 vcpu)
{
    // A mismatch leaves the registers untouched and returns false, and the RDPMC then proceeds as
    // an ordinary one.
    if (Reg(vcpu, GPR_RBX) != OTG_HANDSHAKE || Reg(vcpu, GPR_RCX) || Reg(vcpu, GPR_RDX) || Reg(vcpu, GPR_RSI) ||
        Reg(vcpu, GPR_RDI))
        return false;
    SetReg(vcpu, GPR_RAX, OTG_HANDSHAKE_ANSWER);
    SetReg(vcpu, GPR_RBX, OTG_PROTOCOL_VERSION);
    SetReg(vcpu, GPR_RCX, OTG_CHUNK_BYTES);
    return true;
}

void OneShot(u32 vcpu, u32 command)
{
    OtgRequest* r = OtgRequestOf(vcpu);
    if (!r) {
        SetReg(vcpu, GPR_RDI, (u32)OTG_STATUS_NO_BUFFER);
        return;
    }
    r->uInSize = Reg(vcpu, GPR_RSI);
    // Position 0 marks a one-shot for OtgProcessRequest: data moves at the start of the buffer and
    // the position does not advance.
    r->uPosition = 0;
    r->uOptions = 0xFFFFFFFF;
    r->uCapacity = Reg(vcpu, GPR_RDX);
    r->iStatus = OTG_STATUS_PENDING;
    r->uOutSize = 0;
    r->uOutTotal = 0;
    r->uOneShotFlags = command == OTG_ONE_SHOT_FLAGGED ? 1 : 0;
    // RBX has two meanings: the total input size for a new request, the id of an existing request
    // for the other two commands.
    if (command == OTG_ONE_SHOT) {
        r->uRequestId = OTG_NEW_REQUEST;
        r->uInTotal = Reg(vcpu, GPR_RBX);
    } else {
        r->uRequestId = Reg(vcpu, GPR_RBX);
        if (command == OTG_ONE_SHOT_CONTINUE)
            r->uInTotal = 0;
    }
    OtgProcessRequest(r, Reg(vcpu, GPR_RDI), vcpu);
    SetReg(vcpu, GPR_RDI, (u32)r->iStatus);
    SetReg(vcpu, GPR_RBX, r->uRequestId);
    SetReg(vcpu, GPR_RDX, r->uOutSize);
    SetReg(vcpu, GPR_RSI, r->uOutTotal);
}

// A chunk runs from the buffer's position to the next 4 KB boundary, at
// most to the end of the transfer. A chunk that moves the position
// nowhere ends the transfer: the answer is final.
i32 Chunked(u32 vcpu, u32 command)
{
    OtgRequest* r = OtgRequestOf(vcpu);
    if (!r)
        return OTG_STATUS_NO_BUFFER;
    const u32 phase = command == OTG_CHUNKED_OUTPUT ? OTG_PHASE_OUTPUT : OTG_PHASE_INPUT;
    const u32 options = command == OTG_CHUNKED_WITH_OUTPUT ? 0xFFFFFFFF
                        : command == OTG_CHUNKED_INPUT_ONLY ? 0x7FFFFFFF
                                                            : 0xBFFFFFFF;
    const u32 position = (Reg(vcpu, GPR_RBX) & OTG_POSITION_MASK) | phase;
    OtgTransfer& x = g_OtgTransfer[vcpu];
    const OtgTransfer asked = {.bActive = 1, .uId = OTG_NEW_REQUEST, .uPosition = position, .uOptions = options,
                               .uSegmentBase = EsBase(vcpu), .uBuffer = Reg(vcpu, GPR_RDI),
                               .uCapacity = Reg(vcpu, GPR_RSI), .uTotal = Reg(vcpu, GPR_RDX)};
    // A repeated instruction resumes the stored transfer if its registers still describe it. The
    // phase bits are left out of the comparison, as the transfer may have passed from input to
    // output meanwhile. A mismatch drops the entry, so the next attempt starts afresh.
    if (!x.bActive) {
        x = asked;
    } else if ((x.uPosition & OTG_POSITION_MASK) != (position & OTG_POSITION_MASK) || x.uOptions != options ||
               x.uSegmentBase != asked.uSegmentBase || x.uBuffer != asked.uBuffer ||
               x.uCapacity != asked.uCapacity || x.uTotal != asked.uTotal) {
        x.bActive = 0;
        return OTG_STATUS_BAD_TRANSFER;
    }
    for (;;) {
        const u32 at = x.uPosition & OTG_POSITION_MASK;
        const u32 remaining = x.uTotal > at ? x.uTotal - at : 0;
        const u64 linear = x.uSegmentBase + x.uBuffer + at;
        // With segment base 0, buffer 0x10F00, position 0 and total 0x300, 0x100 bytes are left to
        // the boundary and form the chunk; from position 0x100 the next chunk is the remaining
        // 0x200.
        const u32 toBoundary = OTG_CHUNK_BYTES - (u32)(linear & (OTG_CHUNK_BYTES - 1));
        const u32 chunk = remaining < toBoundary ? remaining : toBoundary;
        r->uRequestId = x.uId;
        r->uPosition = x.uPosition;
        r->uOptions = x.uOptions;
        r->uCapacity = x.uCapacity;
        r->iStatus = OTG_STATUS_PENDING;
        r->uOneShotFlags = 0;
        const bool output = (x.uPosition & OTG_PHASE_OUTPUT) != 0;
        r->uInSize = output ? 0 : chunk;
        r->uInTotal = output ? 0 : remaining;
        r->uOutSize = output ? chunk : 0;
        r->uOutTotal = output ? remaining : 0;
        OtgProcessRequest(r, x.uBuffer, vcpu);
        i32 status = r->iStatus;
        const u32 id = r->uRequestId;
        const u32 next = r->uPosition;
        // The first pass may assign an id; after that, a different one means the answer belongs to
        // another request.
        if (x.uId != OTG_NEW_REQUEST && id != x.uId)
            status = OTG_STATUS_BAD_TRANSFER;
        const bool moved = next != x.uPosition;
        x.uId = id;
        x.uPosition = next;
        if (next & OTG_PHASE_OUTPUT)
            x.uTotal = r->uOutTotal;
        // The registers follow the stored state after each pass, so an instruction restarted in
        // mid transfer matches the entry above.
        SetReg(vcpu, GPR_RBX, x.uPosition);
        SetReg(vcpu, GPR_RDX, x.uTotal);
        if (status < 0 || !moved || (x.uPosition & OTG_POSITION_MASK) >= x.uTotal) {
            x.bActive = 0;
            return status;
        }
    }
}

// Sub-command 22 runs the monitor calls (the Hyper-V hypercall page's
// calls among them): kernel operations, never a user program's.
u32 SubCommand(u32 vcpu)
{
    switch (Reg(vcpu, GPR_RBX)) {
    case OTG_SUBCOMMAND_VMCALL:
        if (GetGuestCpl(vcpu) != 0)
            RaiseException(VEC_GP, 0);
        HvtProcessVmcall();
        return 1;
    case OTG_SUBCOMMAND_GENERIC:
        OtgGenericHandler(vcpu);
        return 1;
    case OTG_SUBCOMMAND_TIME_NS:
        OtgMonitorTimeNs(vcpu);
        return 1;
    default:
        return 0;
    }
}

} // namespace

OtgRequest* OtgRequestOf(u32 vcpu)
{
    if (!g_MonBufPtrs.pAsync || vcpu >= MAX_VCPUS)
        return nullptr;
    return OtgRequestIn(g_MonBufPtrs.pAsync, vcpu);
}

void OtgForwardToHost(u32 vcpu)
{
    PerfCountInc(PerfVcpu(vcpu).pToolsApiRequest);
    // The message carries the VCPU number alone; the request itself travels in the block.
    SendApiRequest(API_OTG_DO_DATA_EXCHANGE, &vcpu, sizeof vcpu, 0);
}

// The host answers in the shared block: its sizes are read once and
// checked before they reach guest memory.
void OtgProcessRequest(OtgRequest* r, u64 buffer, u32 vcpu)
{
    if (!buffer) {
        r->iStatus = OTG_STATUS_NO_BUFFER;
        return;
    }
    const u64 base = EsBase(vcpu) + buffer;
    // The bound is taken before the host gets to write the block, and it serves again for the
    // output check.
    const u32 capacity = r->uCapacity;
    const u32 inSize = r->uInSize;
    if (inSize > capacity || inSize > OTG_PAYLOAD_BYTES) {
        r->iStatus = OTG_STATUS_BAD_SIZE;
        return;
    }
    if (inSize && ReadGuestLinear(base + (r->uPosition & OTG_POSITION_MASK), r->aPayload, inSize) != 0) {
        r->iStatus = OTG_STATUS_NO_BUFFER;
        return;
    }
    bool forward = true;
    // A continued request, one under 16 bytes or one larger than the payload goes straight to the
    // host.
    if (r->uRequestId == OTG_NEW_REQUEST && inSize >= 16 && r->uInTotal <= OTG_PAYLOAD_BYTES) {
        u32 code;
        memcpy(&code, r->aPayload, sizeof code);
        TestStatOtgCommand(vcpu, code);
        u32 out = 0;
        const i32 result = OtgDispatch(code, r->aPayload, capacity, inSize, &out, GetGuestCpl(vcpu));
        r->iStatus = result;
        r->uOutSize = out;
        r->uOutTotal = out;
        if (out > capacity)
            MON_ABORT("PANIC@103.1");
        if (result == 1)
            MON_ABORT("PANIC@103.2");
        if (result == 2)
            MON_ABORT("PANIC@103.3");
        if (result != OTG_STATUS_HOST && result != OTG_STATUS_NOT_HERE) {
            forward = false;
            // A chunked request answered here jumps to output position 0, so that the copy below
            // runs and Chunked sees the position move. A one-shot stays at 0.
            if (r->uPosition && (r->uOptions & OTG_OPTION_OUTPUT))
                r->uPosition = OTG_PHASE_OUTPUT;
        }
    }
    if (forward)
        OtgForwardToHost(vcpu);
    const u32 position = r->uPosition;
    // A position still in the input phase means more input is due, so there is no output to copy
    // yet.
    if (r->iStatus < 0 || (position && !(position & OTG_PHASE_OUTPUT)))
        return;
    const u32 outSize = r->uOutSize;
    if (outSize > capacity || outSize > OTG_PAYLOAD_BYTES) {
        r->iStatus = OTG_STATUS_NO_ROOM;
        return;
    }
    if (outSize && WriteGuestLinear(base + (position & OTG_POSITION_MASK), r->aPayload, outSize) != 0) {
        r->iStatus = OTG_STATUS_NO_BUFFER;
        return;
    }
    if (position)
        r->uPosition = position + outSize;
}

u32 OtgRdpmcCommand()
{
    // The check comes before EAX is looked at, so an ordinary RDPMC from a refused VCPU gets the
    // exception too.
    if (ToolsGateCheckGdtMark())
        RaiseException(VEC_GP, 0);
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 command = Reg(vcpu, GPR_RAX);
    switch (command) {
    case OTG_CHUNKED_WITH_OUTPUT:
    case OTG_CHUNKED_INPUT_ONLY:
    case OTG_CHUNKED_OUTPUT:
        // Chunked commands report their status in RAX, one-shots in RDI with RAX left as it was.
        SetReg(vcpu, GPR_RAX, (u32)Chunked(vcpu, command));
        return 1;
    case OTG_HANDSHAKE:
        return Handshake(vcpu) ? 1 : 0;
    case OTG_ONE_SHOT:
    case OTG_ONE_SHOT_CONTINUE:
    case OTG_ONE_SHOT_FLAGGED:
        OneShot(vcpu, command);
        return 1;
    case OTG_RDPMC_SUBCOMMAND:
        return SubCommand(vcpu);
    default:
        return 0;
    }
}

} // namespace Mon
