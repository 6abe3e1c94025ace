// The guest-state and devices-state dumps of the problem report and the
// abort report: what a VCPU's guest was doing and every device's registers.
#include "Diag.h"
#include "Core/Diag/Dumps.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dbg/MemDump.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Input/KbdMou.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pic.h"
#include "Hw.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// Writes a VCPU's guest registers and the state of the emulated devices as log text, and fills the
// binary per-VCPU context record. A guest's registers come from three places: the general
// registers from the frame saved at the guest switch, the system registers through g_pRegsVTable,
// and segment selectors and descriptors from MonStateShare. SegCacheGet therefore has to run for
// each segment before the shared descriptors are used for the code width, linear address and
// operand bases. DumpGuestState does this before it calls PrintInstruction, which relies on it.
constexpr u64 RFLAGS_V86 = 1ull << 17;
constexpr u32 CODE_BYTES_AROUND = 15;
constexpr u32 INSTRUCTION_TEXT = 121;

// The names of the set bits of a register, each followed by a blank; a
// null name is a bit that is not shown.
struct BitNames {
    // The longest list here, every CR4 name with its blank, takes 72 characters, so all the tables
    // in use fit with room to spare.
    char text[160];

    // Walks names and bits in parallel, so entry i of both must describe the same bit. For RFLAGS
    // 0x246 the set bits 1, 2, 6 and 9 give "PF ZF IF ", as bit 1 is in no table. The trailing
    // blank closes the "[ %s]" format evenly.
    BitNames(u64 value, const char* const* names, const u8* bits, u32 count)
    {
        char* pos = text;
        size_t room = sizeof text;
        // Keeps the text a valid empty string when none of the listed bits is set.
        text[0] = 0;
        for (u32 i = 0; i < count; i++)
            if (value & (1ull << bits[i]))
                snprintf_advance(&pos, &room, "%s ", names[i]);
    }
};

const char* const kFlagNames[] = {"CF", "PF", "AF", "ZF", "SF", "TF", "IF", "DF",
                                  "OF", "NT", "RF", "VM", "AC", "VIF", "VIP", "ID"};
// Elements are u8, so sizeof of a bits table is also its entry count, which the callers pass as
// count. Widening the type would break those calls. IOPL is a two-bit field and is printed apart.
const u8 kFlagBits[] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 14, 16, 17, 18, 19, 20, 21};
const char* const kCr0Names[] = {"PE", "MP", "EM", "TS", "ET", "NE", "WP", "AM", "NW", "CD", "PG"};
const u8 kCr0Bits[] = {0, 1, 2, 3, 4, 5, 16, 18, 29, 30, 31};
const char* const kCr4Names[] = {"VME", "PVI", "TSD", "DE", "PSE", "PAE", "MCE",
                                 "PGE", "PCE", "OSFXSR", "OSXMMEXCPT", "VMXE", "PCIDE", "OSXSAVE"};
const u8 kCr4Bits[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 17, 18};
const char* const kEferNames[] = {"SCE", "LME", "LMA", "NXE"};
const u8 kEferBits[] = {0, 8, 10, 11};
const char* const kIntrNames[] = {"STI", "SS", "NMI"};
const u8 kIntrBits[] = {0, 1, 2};
// Indexed by the same SEG_ values as aSegRegSels and aSegRegDescrs, so the order must follow that
// enumeration.
const char* const kSegNames[SEG_COUNT] = {"es", "cs", "ss", "ds", "fs", "gs"};

// Guest bytes from a linear address up to the first unmapped page.
u32 ReadGuestCode(u64 address, u8* out, u32 count)
{
    // Translates once per page, because neighbouring linear pages need not be adjacent in the
    // monitor's mapping. With 4 KB pages, 16 bytes from an address ending in FFA are read as 6 and
    // then 10. If the second page is unmapped the result is 6, and 0 means not even the first byte
    // was readable.
    u32 n = 0;
    while (n < count) {
        const volatile u8* p = (const volatile u8*)GuestLinToMonPtr(address + n);
        if (!p)
            break;
        const u32 inPage = PAGE_SIZE - (u32)((address + n) & (PAGE_SIZE - 1));
        for (u32 i = 0; i < inPage && n < count; i++)
            out[n++] = p[i];
    }
    return n;
}

// Needs g_pRegsVTable to be set, which the caller checks. The steps are ordered: decode from the
// bytes, resolve operands with the register values, then print, since the printer takes a resolved
// record.
void PrintInstruction(u32 vcpu, u64 linear, u32 width, const GuestSwitchStack* f)
{
    u8 bytes[DC_FETCH_WINDOW];
    const u32 n = ReadGuestCode(linear, bytes, sizeof bytes);
    const u32 mode = width == 64 ? DC_CODE_64 : width == 32 ? DC_CODE_32 : DC_CODE_16;
    DcInstruction instr;
    char text[INSTRUCTION_TEXT];
    // A short read is not an error in itself: an instruction that fits in the n bytes still
    // decodes, and one that needs more ends with a status other than DC_STATUS_DECODED.
    if (!n || DcDecodeCode(bytes, n, linear, mode, &instr) != DC_STATUS_DECODED) {
        OutputToLogNoFlags("Instruction: can't parse.");
        return;
    }
    // The order is the processor's register numbering, RAX, RCX, RDX, RBX, RSP and so on, because
    // the resolver indexes the array by register number. RSP is number 4 and is taken from the
    // register table, not from the frame.
    const u64 gprs[16] = {f->uEax, f->uEcx, f->uEdx, f->uEbx, g_pRegsVTable->GetRsp(vcpu), f->uEbp, f->uEsi,
                          f->uEdi, f->uR8, f->uR9, f->uR10, f->uR11, f->uR12, f->uR13, f->uR14, f->uR15};
    DcResolveOperandsWith(&instr, mode, gprs);
    u64 bases[SEG_COUNT];
    for (u32 s = 0; s < SEG_COUNT; s++)
        bases[s] = MonStateShare[vcpu].aSegRegDescrs[s].uBase;
    DcPrintCode(&instr, mode, bases, text, sizeof text);
    OutputToLogNoFlags("Instruction: %s", text);
}

} // namespace

// An invalid VCPU number prints nothing; a missing frame or register table leaves just the
// heading.
void DumpGuestState(u32 vcpu)
{
    if (vcpu >= MonState.SmpData.uVcpuCount || vcpu >= MAX_VCPUS)
        return;
    OutputToLogNoFlags("");
    OutputToLogNoFlags("------------ Guest State [VCPU %u] ------------", vcpu);
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    if (!f || !g_pRegsVTable)
        return;
    const RegsVTable& r = *g_pRegsVTable;
    MON_STATE_SHARE& sh = MonStateShare[vcpu];
    // Must come before the first use of sh.aSegRegDescrs and sh.aSegRegSels below.
    for (u32 s = 0; s < SEG_COUNT; s++)
        SegCacheGet(vcpu, s);
    const DESCRIPTOR_INFO& cs = sh.aSegRegDescrs[SEG_CS];
    const u64 efer = GuestEfer(vcpu);
    const u64 cr0 = r.GetCr0(vcpu);
    const u64 rflags = r.GetRflags(vcpu);
    const u64 rip = r.GetRip(vcpu);
    // Both bits are needed: with LMA set but L clear the guest runs compatibility code, whose
    // width the D bit then selects as 32 or 16.
    const bool longCode = (efer & EFER_LMA) && (cs.Descr64[0] & DESCR_L_BIT);
    const u32 width = longCode ? 64 : (cs.Descr64[0] & DESCR_DB_BIT) ? 32 : 16;
    // In 64-bit code the processor ignores the CS base, so RIP is already linear. Otherwise the
    // base is added: base F0000 with RIP FFF0 gives FFFF0.
    const u64 linear = longCode ? rip : cs.uBase + rip;
    // LMA is tested first, so compatibility code shows as 32@LM or 16@LM. The VM flag counts as
    // V86 only with CR0.PE set; without PE the mode is RM.
    const char* mode = (efer & EFER_LMA) ? "LM" : (cr0 & 1) && (rflags & RFLAGS_V86) ? "V86" : (cr0 & 1) ? "PM" : "RM";

    OutputToLogNoFlags("cs:eip  %.4hx:%zx (%zx) %d@%s", (u16)sh.aSegRegSels[SEG_CS], (size_t)rip, (size_t)linear,
                       (int)width, mode);
    PrintInstruction(vcpu, linear, width, f);
    OutputToLogNoFlags("Guest Code:");
    DumpGuestBytes(linear, CODE_BYTES_AROUND);
    OutputToLogNoFlags("");

    // Starts with RIP and must stay in step with kGprNames, unlike the array in PrintInstruction,
    // which follows register numbers.
    const u64 gprs[] = {rip, f->uEax, f->uEcx, f->uEdx, f->uEbx, r.GetRsp(vcpu), f->uEbp, f->uEsi, f->uEdi,
                        f->uR8, f->uR9, f->uR10, f->uR11, f->uR12, f->uR13, f->uR14, f->uR15};
    static const char* const kGprNames[] = {"rip", "rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                            "r8 ", "r9 ", "r10", "r11", "r12", "r13", "r14", "r15"};
    for (u32 i = 0; i < sizeof gprs / sizeof gprs[0]; i++)
        OutputToLogNoFlags("%s %.16p", kGprNames[i], (void*)(uptr)gprs[i]);

    // The temporary BitNames lives until the end of the full statement, so its text stays valid
    // for the call. Shifting by 12 and masking with 3 extracts IOPL: RFLAGS 0x3202 gives 3.
    OutputToLogNoFlags("efl %.8p  [ %s] IOPL=%u", (void*)(uptr)rflags,
                       BitNames(rflags, kFlagNames, kFlagBits, sizeof kFlagBits).text, (u32)(rflags >> 12) & 3);
    OutputToLogNoFlags("cr0 %p  [ %s]", (void*)(uptr)cr0, BitNames(cr0, kCr0Names, kCr0Bits, sizeof kCr0Bits).text);
    OutputToLogNoFlags("cr2 %p", (void*)(uptr)r.GetCr2(vcpu));
    OutputToLogNoFlags("cr3 %p", (void*)(uptr)r.GetCr3(vcpu));
    const u64 cr4 = r.GetCr4(vcpu);
    OutputToLogNoFlags("cr4 %p  [ %s]", (void*)(uptr)cr4, BitNames(cr4, kCr4Names, kCr4Bits, sizeof kCr4Bits).text);
    OutputToLogNoFlags("efer %p  [ %s]", (void*)(uptr)efer,
                       BitNames(efer, kEferNames, kEferBits, sizeof kEferBits).text);
    OutputToLogNoFlags("");

    OutputToLogNoFlags("dr0 %p", (void*)(uptr)r.GetDr0(vcpu));
    OutputToLogNoFlags("dr1 %p", (void*)(uptr)r.GetDr1(vcpu));
    OutputToLogNoFlags("dr2 %p", (void*)(uptr)r.GetDr2(vcpu));
    OutputToLogNoFlags("dr3 %p", (void*)(uptr)r.GetDr3(vcpu));
    OutputToLogNoFlags("dr6 %p", (void*)(uptr)r.GetDr6(vcpu));
    OutputToLogNoFlags("dr7 %p", (void*)(uptr)r.GetDr7(vcpu));
    OutputToLogNoFlags("");

    OutputToLogNoFlags("gdtr  base %.*p  limit %.4x", 16, (void*)(uptr)r.GetGdtrBase(vcpu), (u32)r.GetGdtrLimit(vcpu));
    OutputToLogNoFlags("idtr  base %.*p  limit %.4x", 16, (void*)(uptr)r.GetIdtrBase(vcpu), (u32)r.GetIdtrLimit(vcpu));
    OutputToLogNoFlags("tr    %.4hx", (u16)r.GetTrSel(vcpu));
    OutputToLogNoFlags("ldtr  %.4hx", (u16)r.GetLdtrSel(vcpu));
    OutputToLogNoFlags("");

    for (u32 s = 0; s < SEG_COUNT; s++) {
        const DESCRIPTOR_INFO& d = sh.aSegRegDescrs[s];
        OutputToLogNoFlags("%s:  sel %.4x  descr %.16I64x  base %.*p  limit %.*p ", kSegNames[s],
                           (u32)sh.aSegRegSels[s], (unsigned long long)d.Descr64[0], 16, (void*)(uptr)d.uBase, 16,
                           (void*)(uptr)d.uLimitInBytes);
    }
    OutputToLogNoFlags("");

    // The syscall MSRs are read from the monitor's stored guest values, while kernel_gs_base and
    // the sysenter MSRs go through the register table.
    const GUEST_MSR_STORE& m = MonState.Vcpu[vcpu].MsrState.Guest;
    OutputToLogNoFlags("msr.kernel_gs_base   = %.16I64x", (unsigned long long)r.GetKernelGSBase(vcpu));
    OutputToLogNoFlags("msr.syscall.star     = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_STAR);
    OutputToLogNoFlags("msr.syscall.cstar    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_CSTAR);
    OutputToLogNoFlags("msr.syscall.lstar    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_LSTAR);
    OutputToLogNoFlags("msr.syscall.fmask    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_FMASK);
    OutputToLogNoFlags("msr.syseneter.cs     = %.16x", (u32)r.GetSysenterCs(vcpu));
    OutputToLogNoFlags("msr.syseneter.eip    = %.16zx", (size_t)r.GetSysenterEip(vcpu));
    OutputToLogNoFlags("msr.syseneter.esp    = %.16zx", (size_t)r.GetSysenterEsp(vcpu));
    OutputToLogNoFlags("");

    const u32 intr = MonState.Emulate.Cpu[vcpu].Interruptibility;
    OutputToLogNoFlags("interruptibility     = %08x [ %s]", intr,
                       BitNames(intr, kIntrNames, kIntrBits, sizeof kIntrBits).text);
    OutputToLogNoFlags("");
}

// Fills the record at index vcpu in the pCpuState buffer, so that buffer needs room for one record
// per VCPU. Without the buffer or a guest frame nothing is written and any earlier record stays as
// it was.
void SaveVcpuContext(u32 vcpu)
{
    if (vcpu >= MonState.SmpData.uVcpuCount || vcpu >= MAX_VCPUS) {
        OutputToLog(0, "SaveVcpuContext: failed. Invalid vcpu number");
        return;
    }
    auto* records = (VcpuContextRecord*)g_MonBufPtrs.pCpuState;
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    if (!records || !f)
        return;
    VcpuContextRecord& c = records[vcpu];
    MON_STATE_SHARE& sh = MonStateShare[vcpu];
    // The register table is used just for the VCPU this code runs on. For another VCPU, or before
    // the table is set, the values come from the saved frame and the shared CR3 and CR4.
    if (vcpu == GetCurrentVcpuNumber() && g_pRegsVTable) {
        for (u32 s = 0; s < SEG_COUNT; s++)
            SegCacheGet(vcpu, s);
        c.uRip = g_pRegsVTable->GetRip(vcpu);
        c.uRsp = g_pRegsVTable->GetRsp(vcpu);
        c.uRflags = g_pRegsVTable->GetRflags(vcpu);
        c.uCr3 = g_pRegsVTable->GetCr3(vcpu);
        c.uCr4 = g_pRegsVTable->GetCr4(vcpu);
        c.uCs = sh.aSegRegSels[SEG_CS];
        c.uDs = sh.aSegRegSels[SEG_DS];
        c.uEs = sh.aSegRegSels[SEG_ES];
        c.uFs = sh.aSegRegSels[SEG_FS];
        c.uGs = sh.aSegRegSels[SEG_GS];
        c.uSs = sh.aSegRegSels[SEG_SS];
    } else {
        c.uRip = f->Rip;
        c.uRsp = f->Rsp;
        c.uRflags = f->Eflags;
        c.uCr3 = sh.uGuestCr3;
        c.uCr4 = sh.uGuestCr4;
        c.uCs = (u16)f->Cs;
        c.uDs = (u16)f->uDs;
        c.uEs = (u16)f->uEs;
        c.uFs = (u16)f->uFs;
        c.uGs = (u16)f->uGs;
        c.uSs = (u16)f->Ss;
    }
    // Both branches share these cached bases. They are refreshed just above for the current VCPU;
    // for another they are whatever was last cached.
    c.uFsBase = sh.aSegRegDescrs[SEG_FS].uBase;
    c.uGsBase = sh.aSegRegDescrs[SEG_GS].uBase;
    c.uRax = f->uEax;
    c.uRcx = f->uEcx;
    c.uRdx = f->uEdx;
    c.uRbx = f->uEbx;
    c.uRbp = f->uEbp;
    c.uRsi = f->uEsi;
    c.uRdi = f->uEdi;
    const u64 high[8] = {f->uR8, f->uR9, f->uR10, f->uR11, f->uR12, f->uR13, f->uR14, f->uR15};
    memcpy(c.auR8ToR15, high, sizeof high);
    // Tests the L bit alone, so 32 covers all code without it, 16-bit code included.
    c.uCodeBits = (sh.aSegRegDescrs[SEG_CS].Descr64[0] & DESCR_L_BIT) ? 64 : 32;
}

// The valid argument changes just the wording of the heading; the same dumps run either way. Both
// timer dumps come before that heading.
void DumpDevicesState(u32 valid)
{
    DumpRTimers();
    DumpTimers();
    OutputToLogNoFlags("------ Devices state (%s) ------", valid ? "valid" : "may be wrong");
    AllDevicesDumpIrqRoutes();
    PicDump();
    IOAPICDump();
    APICDump();
    DumpIrqAffinityTable();
    pci_dump_devices();
    KbdMouPrintState();
}

} // namespace Mon
