// IN, OUT, INS and OUTS: the I/O privilege rule and the TSS permission
// bitmap, then the access through the port table.
//
// A repeated INS or OUTS with DF clear moves one slice per emulation: the
// elements that fit the scratch buffer and the guest page of the string
// operand. The memory side of the slice is checked before the port is
// touched, so that a fault leaves the device as it was. A handler that takes
// blocks receives the whole slice in one call; any other gets one element a
// call from the port table. I/O breakpoints are checked in every engine.
#include "Emulation/Cpu-64/PortIo.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/IoPorts.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\InOutOps"

namespace Mon {

namespace {

constexpr u64 TSS_IO_MAP_BASE_OFFSET = 0x66;
constexpr u64 TSS_MIN_LIMIT = 0x67;

// Bytes of one slice of a string transfer.
constexpr u32 STRING_IO_SLICE_BYTES = 512;

// 8-byte operands move 4 bytes.
u32 ElementSize(const DcOperand* op) { return op->uSize == 8 ? 4 : op->uSize; }

u16 PortOf(u32 vcpu, const DcOperand* op)
{
    if (op->uKind == DC_OPERAND_REGISTER)
        return (u16)GetGuestGprOf(vcpu, GPR_RDX, 2);
    return (u16)(op->uValue & 0xFF);
}

// The TSS of a 32-bit guest sits in 32-bit linear space.
u64 TssLinear(u32 vcpu, u64 base, u64 offset)
{
    const u64 linear = base + offset;
    return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) ? linear : (u32)linear;
}

u16 ReadTssWord(u32 vcpu, u64 base, u64 offset)
{
    u16 word = 0;
    DirectMemRead(TssLinear(vcpu, base, offset), sizeof word, 0, &word, nullptr);
    return word;
}

// Raises #GP(0) (or #TS(0)) when the access is refused.
void CheckAccess(u32 vcpu, u16 port, u32 size)
{
    if (g_DcContext[vcpu].uFlags & DC_FLAG_NO_CHECKS)
        return;
    const RegsVTable* r = g_pRegsVTable;
    if (!(r->GetCr0(vcpu) & CR0_PE))
        return;
    const u64 rflags = r->GetRflags(vcpu);
    const u32 iopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    if (!(rflags & RFLAGS_VM) && GetGuestCpl(vcpu) <= iopl)
        return;
    if ((port == OTG_PORT_LOW || port == OTG_PORT_HIGH) && OtgPortsOpenToAll())
        return;
    IoCheckPermissions(port, size);
}

void CompleteRepeat(u32 vcpu, bool done) { g_DcContext[vcpu].uRepeatDone = done ? 1 : 0; }

// One INS or OUTS execution: the operands as the registers give them.
struct StringIo {
    u32 uVcpu;
    u16 uPort;
    u32 uSize;
    u32 uSeg;
    u32 uIndexReg;       // rDI for INS, rSI for OUTS
    u32 uAddrBytes;
    u32 uCountBytes;     // 0 without a repeat prefix
    u64 uIndex;
    u64 uCount;
    bool bDown;
};

// Elements of the next slice: one unless the string goes up, then as many
// as stay within the buffer, the operand's guest page and the index width.
u32 SliceElements(const StringIo* s)
{
    if (s->bDown || !s->uCountBytes)
        return 1;
    u64 bytes = STRING_IO_SLICE_BYTES;
    const u64 linear = SegOffsetLinear(s->uVcpu, s->uSeg, s->uIndex);
    const u64 toPageEnd = PAGE_SIZE - (linear & (PAGE_SIZE - 1));
    if (bytes > toPageEnd)
        bytes = toPageEnd;
    if (s->uAddrBytes < 8) {
        const u64 toWrap = WidthMask(s->uAddrBytes) - s->uIndex + 1;
        if (bytes > toWrap)
            bytes = toWrap;
    }
    u64 n = bytes / s->uSize;
    if (n > s->uCount)
        n = s->uCount;
    return n ? (u32)n : 1;
}

// Reads the registers; false when a repeat count of 0 leaves nothing to do.
bool StringIoBegin(DcInstruction* instr, StringIo* s, bool in)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    s->uVcpu = vcpu;
    s->uSize = ElementSize(&instr->aOperands[0]);
    s->uPort = (u16)GetGuestGprOf(vcpu, GPR_RDX, 2);
    s->uSeg = in ? (u32)SEG_ES : instr->aOperands[0].uSegment;
    s->uIndexReg = in ? GPR_RDI : GPR_RSI;
    s->uAddrBytes = DcCodeBytes(instr->uAddrSize);
    s->uCountBytes = (instr->uRepeat & 0x0F) ? instr->uRepeat >> 4 : 0;
    s->bDown = (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_DF) != 0;
    CheckAccess(vcpu, s->uPort, s->uSize);
    s->uCount = 1;
    if (s->uCountBytes) {
        s->uCount = GetGuestGprOf(vcpu, GPR_RCX, s->uCountBytes);
        if (!s->uCount) {
            CompleteRepeat(vcpu, true);
            return false;
        }
    }
    s->uIndex = GetGuestGprOf(vcpu, s->uIndexReg, s->uAddrBytes);
    return true;
}

// Moves the index and the count over the elements of a finished slice.
void StringIoEnd(StringIo* s, u32 elements)
{
    const u64 delta = (u64)elements * s->uSize;
    const u64 index = (s->bDown ? s->uIndex - delta : s->uIndex + delta) & WidthMask(s->uAddrBytes);
    SetGuestGprOf(s->uVcpu, s->uIndexReg, s->uAddrBytes, index);
    if (s->uCountBytes) {
        s->uCount -= elements;
        SetGuestGprOf(s->uVcpu, GPR_RCX, s->uCountBytes, s->uCount);
    }
    CheckIoBreakpoints(s->uPort, s->uSize);
    CompleteRepeat(s->uVcpu, !s->uCountBytes || !s->uCount);
}

} // namespace

void IoCheckPermissions(u16 port, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    // Without a usable task register there is no bitmap to grant the port.
    if (!r->GetTrValid(vcpu)) {
        OutputToLog(0, "PANIC@74.1");
        RaiseException(VEC_GP, 0);
    }
    const u64 limit = r->GetTrLimit(vcpu);
    const u64 base = r->GetTrBase(vcpu);
    // The map base word itself lies at 66h-67h: a shorter TSS has no map.
    if (limit < TSS_MIN_LIMIT) {
        OutputToLog(0, "PANIC@74.2(%x)", (u32)limit);
        RaiseException(VEC_GP, 0);
    }
    // Any map base is legal, even one inside the TSS's own fields: the
    // processor reads the bitmap wherever it points and checks only the limit.
    const u16 mapBase = ReadTssWord(vcpu, base, TSS_IO_MAP_BASE_OFFSET);
    if (mapBase >= limit) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IoCheckPermissions]\tCPL > IOPL, IO bitmap NOT defined -> EXCEPTION_GP!(%x,%x)", mapBase,
                        (u32)limit);
        RaiseException(VEC_GP, 0);
    }
    const u64 offset = (u64)mapBase + port / 8;
    if (offset >= limit) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IoCheckPermissions]\tPort is out from TSS IO map bound (0x%x>0x%x)", (u32)offset,
                        (u32)limit);
        RaiseException(VEC_GP, 0);
    }
    const u32 bits = (u32)ReadTssWord(vcpu, base, offset) >> (port & 7);
    if (bits & ((1u << size) - 1)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IoCheckPermissions] GP due to not allowed access");
        RaiseException(VEC_GP, 0);
    }
}

void Em_IN_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = ElementSize(&instr->aOperands[0]);
    const u16 port = PortOf(vcpu, &instr->aOperands[1]);
    CheckAccess(vcpu, port, size);
    u32 value = 0;
    IoPortRead(port, size, &value, 1);
    CheckIoBreakpoints(port, size);
    SetGuestGprOf(vcpu, GPR_RAX, size, value);
}

void Em_OUT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = ElementSize(&instr->aOperands[1]);
    const u16 port = PortOf(vcpu, &instr->aOperands[0]);
    u32 value = (u32)GetGuestGprOf(vcpu, GPR_RAX, size);
    CheckAccess(vcpu, port, size);
    IoPortWrite(port, size, &value, 1);
    CheckIoBreakpoints(port, size);
}

void Em_INS_func(DcInstruction* instr)
{
    StringIo s;
    if (!StringIoBegin(instr, &s, true))
        return;
    const u32 n = SliceElements(&s);
    const u32 bytes = n * s.uSize;
    ProbeSegMemWrite(s.uSeg, s.uIndex, bytes);
    u8 buffer[STRING_IO_SLICE_BYTES];
    IoPortRead(s.uPort, s.uSize, buffer, n);
    WriteSegMem(s.uSeg, s.uIndex, buffer, bytes);
    StringIoEnd(&s, n);
}

void Em_OUTS_func(DcInstruction* instr)
{
    StringIo s;
    if (!StringIoBegin(instr, &s, false))
        return;
    const u32 n = SliceElements(&s);
    const u32 bytes = n * s.uSize;
    u8 buffer[STRING_IO_SLICE_BYTES];
    ReadSegMem(s.uSeg, s.uIndex, buffer, bytes);
    IoPortWriteString(s.uPort, s.uSize, buffer, n, s.uCountBytes ? s.uCount : n);
    StringIoEnd(&s, n);
}

void IoInFromStub(u16 port, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    const u32 iopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    if ((rflags & RFLAGS_VM) || GetGuestCpl(vcpu) > iopl)
        MON_ABORT("PANIC@74.4");
    u32 value = 0;
    IoPortRead(port, size, &value, 1);
    CheckIoBreakpoints(port, size);
    u64* rax = GuestGprSlot(vcpu, GPR_RAX);
    const u64 mask = WidthMask(size);
    *rax = (*rax & ~mask) | (value & mask);
}

} // namespace Mon
