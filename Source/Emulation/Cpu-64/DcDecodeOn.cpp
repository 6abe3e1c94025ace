// The byte decoder on a VCPU: its fetch window from guest code (the kept code
// page first), the decodes kept per VCPU, and the decoder's start-up.
#include "Dbg/MemDump.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Cpu-64/DcCodePage.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/DcKept.h"
#include "Dc/InstrTable.h"
#include "Emulation/Cpu-64/Media.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Std/Runtime.h"

namespace Mon {

u32 g_DcPrintInstr;

// The address of the last "[Dc] FAILED" report, shared by all VCPUs: it only
// keeps a repeated failure from flooding the log.
static volatile u64 g_DcLastFailAddr;

void DcDecodeBytes(DcInstruction* instr, u64 address, u32 source)
{
    DcDecodeBytesOn(instr, address, source, GetCurrentVcpuNumber());
}

DcDecodedEntry g_DcDecoded[MAX_VCPUS][DC_DECODED_ENTRIES];
DcDecodedEntry* g_DcDecodedLast[MAX_VCPUS];

namespace {

// The record filled from the entry, when it holds this decode, its operands
// cleared as DcClearRecord does. The copies have fixed sizes, so that they
// need no call.
bool TakeDecoded(DcInstruction* instr, DcContext* ctx, u64 address, u32 mode, u32 vcpu)
{
    DcDecodedEntry* e = DecodedEntryOf(vcpu, address);
    if (e->uMode != mode || e->uAddress != address || e->uLength > ctx->uCount || !SameKeptBytes(e, ctx->abFetch))
        return false;
    __builtin_memcpy(instr, e->abHeader, DC_RECORD_HEADER);
    __builtin_memcpy(instr->abBytes, e->abBytes, DC_FETCH_WINDOW);
    for (DcOperand& op : instr->aOperands)
        op.uKind = 0;
    ctx->uPos = e->uLength;
    ctx->uFetchAddr = address;
    g_DcDecodedLast[vcpu] = e;
    return true;
}

void KeepDecoded(const DcInstruction* instr, u32 mode, u32 vcpu)
{
    DcDecodedEntry* e = DecodedEntryOf(vcpu, instr->uAddress);
    __builtin_memcpy(e->abHeader, instr, DC_RECORD_HEADER);
    __builtin_memcpy(e->abBytes, instr->abBytes, DC_FETCH_WINDOW);
    e->uAddress = instr->uAddress;
    e->uLength = instr->uLength;
    e->uMode = (u8)mode;
    e->uResolvedMode = 0;
    const u32 length = instr->uLength;
    e->auByteMask[0] = length >= 8 ? ~0ull : (1ull << length * 8) - 1;
    e->auByteMask[1] = length >= 16 ? ~0ull : length <= 8 ? 0 : (1ull << (length - 8) * 8) - 1;
    g_DcDecodedLast[vcpu] = e;
}

} // namespace

// The record is cleared (DcClearRecord) and filled from the fetched bytes.
void DcDecodeBytesOn(DcInstruction* instr, u64 address, u32 source, u32 vcpu)
{
    DcContext* ctx = &g_DcContext[vcpu];
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    const u32 is64 = (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (cs->Descr64[0] & DESCR_L_BIT) ? 1 : 0;
    if (is64 != ctx->b64BitCode)
        DcSetCodeMode(is64, vcpu);
    const u32 mode = is64 ? DC_CODE_64 : (cs->Descr64[0] & DESCR_DB_BIT) ? DC_CODE_32 : DC_CODE_16;

    // Guest code runs again and again, mostly from the kept code page; the
    // other sources seldom repeat.
    const bool keep = source == DC_FETCH_GUEST;
    if (keep && DcFetchFromCodePage(ctx, ctx->abFetch, address, DC_FETCH_WINDOW, DcFetchAccess(vcpu)))
        ctx->uCount = DC_FETCH_WINDOW;
    else
        ctx->uCount = (u8)DcFetchBytesOn(ctx->abFetch, address, DC_FETCH_WINDOW, source, &ctx->Fault, vcpu);
    if (keep && TakeDecoded(instr, ctx, address, mode, vcpu))
        return;
    g_DcDecodedLast[vcpu] = nullptr;
    DcClearRecord(instr);
    DcDecodeWindow(instr, ctx, address, mode);
    if (keep && instr->uStatus >= DC_STATUS_DECODED)
        KeepDecoded(instr, mode, vcpu);

    if (instr->uStatus < DC_STATUS_DECODED && instr->uStatus != DC_STATUS_NO_BYTES &&
        (address != g_DcLastFailAddr || LogLevelOn(2))) {
        g_DcLastFailAddr = address;
        OutputToLog(0, "[Dc] FAILED(%u), exec_addr=0x%p, cAddr=%u, cOp=%u", instr->uStatus, (void*)address,
                    instr->uAddrSize, instr->uOpSize);
        // The bytes as fetched: the address is the guest's, not the monitor's.
        DumpBytes(address, ctx->abFetch, ctx->uCount);
    }
}

void DcResolveDecodedOn(DcInstruction* instr, u32 vcpu)
{
    DcDecodedEntry* e = g_DcDecodedLast[vcpu];
    if (!e || instr != &g_DcContext[vcpu].Instr) {
        DcResolveOperandsOn(instr, vcpu);
        return;
    }
    if (!e->uResolvedMode) {
        DcResolveOperandsOn(instr, vcpu);
        instr->bModeFree = DcChecksPassInAnyMode(instr, e->uMode == DC_CODE_64);
        __builtin_memcpy(&e->Resolved, instr, sizeof *instr);
        bool addresses = (instr->pOpcodeEntry->uFlags & DC_OPF_MODRM) && DcModRmMod(instr) != 3;
        for (const DcOperand& op : instr->aOperands)
            addresses |= op.uKind == DC_OPERAND_MEMORY;
        if (!addresses)
            e->uAddresses = DC_KEPT_ADDR_NONE;
        else if (DcDescribeAddress(instr, e->uMode == DC_CODE_64, &e->Address))
            e->uAddresses = DC_KEPT_ADDR_FORM;
        else
            e->uAddresses = DC_KEPT_ADDR_FULL;
        e->uResolvedMode = e->uMode;
        return;
    }
    __builtin_memcpy(instr, &e->Resolved, sizeof *instr);
    if (e->uAddresses)
        DcFormKeptAddresses(e, instr, vcpu);
}

u32 DcInit()
{
    g_DcPrintInstr = SystemFlagGetU32("kernel.emu_instr_print", 0);
    for (u32 vcpu = 0; vcpu < MonState.SmpData.uVcpuCount; vcpu++) {
        DcOpcodeEntry* t = (DcOpcodeEntry*)MonBufGetAddr(DECODE_TABLE_MEMORY, vcpu);
        g_DcContext[vcpu].pOpcodeTable = t;
        memcpy(t, g_DcStaticOpcodeTable.a, sizeof g_DcStaticOpcodeTable.a);
        DcSetCodeMode(0, vcpu);
    }
    // The kept records point into the opcode tables just made.
    memset(g_DcDecoded, 0, sizeof g_DcDecoded);
    memset(g_DcDecodedLast, 0, sizeof g_DcDecodedLast);
    for (DcContext& ctx : g_DcContext) {
        ctx.ppReContext = nullptr;
        ctx.pCurInstr = nullptr;
        ctx.uCodeTag = DC_NO_CODE_PAGE;
    }
    DcFastDecodeInit();
    return 1;
}

const char* DcInstrName(const DcInstruction* instr)
{
    if (!instr)
        instr = g_DcContext[GetCurrentVcpuNumber()].pCurInstr;
    if (!instr || instr->uInstrId >= DC_INSTR_COUNT)
        return "";
    switch (instr->uInstrId) {
    case DC_ID_MEDIA:
    case DC_ID_SSSE3_SSE4:
    case DC_ID_SSE4_3A:
        return MediaInstrName(instr);
    default:
        return g_DcInstrIdTable[instr->uInstrId].pszMnemonic;
    }
}

} // namespace Mon
