// The problem-report lines of the local APICs: one block of lines per VCPU
// with every register, decoded.
#include "Emulation/Cpu-64/Apic.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Std/Runtime.h"

// Formats the APIC state in g_Lapic into tagged log lines and writes nothing back to it. APICDump
// selects the VCPUs whose TPR access is set up and passes each to DumpOne, which prints most
// registers itself and leaves the LVT entries, error words and vector bitmaps to helpers. The
// state is read without locks, so lines written while other VCPUs run need not agree with each
// other.
#define MON_SOURCE_FILE "Emulation\\Cpu-64\\LocalAPIC"

namespace Mon {

namespace {

// Indexed by the three-bit delivery mode, hence eight entries. Lowest priority (1) and STARTUP (6)
// print as "..." like the reserved mode 3; the number printed before the name tells them apart.
constexpr const char* DELIVERY_MODE_NAMES[8] = {"Fixed", "...", "SMI", "...", "NMI", "INIT", "...", "ExtINT"};
constexpr const char* SHORTHAND_NAMES[4] = {"no", "self", "all-self", "all"};
constexpr u32 INTERRUPT_LINE_LIMIT = 80;

char Flag(u64 word, u32 bit, char set, char clear) { return (word >> bit) & 1 ? set : clear; }

// Bit 17 is decoded for the timer alone, as periodic or single-shot. A LINT0 entry of 00010700
// prints int=00, the flags ".H.EM." and delmod=7:ExtINT.
void DumpLvt(u32 vcpu, const char* name, u32 entry, bool timer)
{
    const u32 mode = ApicDeliveryModeOf(entry);
    OutputToLogNoFlags("apic.lvt\t#%02u %-7s %08x int=%02x %c%c%c%c%c%c delmod=%x:%s", vcpu, name, entry,
                       ApicVectorOf(entry), Flag(entry, 12, 'P', '.'), Flag(entry, 13, 'L', 'H'),
                       Flag(entry, 14, 'R', '.'), Flag(entry, 15, 'L', 'E'), Flag(entry, 16, 'M', '.'),
                       timer ? Flag(entry, 17, 'P', 'S') : '.', mode, DELIVERY_MODE_NAMES[mode]);
}

// Groups the ESR bits by direction, S for sent and R for received, each as checksum, accept and
// illegal vector; the last flag is the illegal register address. 00000040 gives "S:... R:..I .".
void AppendError(char** buffer, size_t* room, const char* name, u32 esr)
{
    snprintf_advance(buffer, room, "%s %08x S:%c%c%c R:%c%c%c %c", name, esr, Flag(esr, 0, 'C', '.'),
                     Flag(esr, 2, 'A', '.'), Flag(esr, 5, 'I', '.'), Flag(esr, 1, 'C', '.'), Flag(esr, 3, 'A', '.'),
                     Flag(esr, 6, 'I', '.'), Flag(esr, 7, 'R', '.'));
}

void DumpInterrupts(u32 vcpu, const APIC_REGISTERS* r)
{
    char line[INTERRUPT_LINE_LIMIT + 16];
    char* at = line;
    size_t room = sizeof line;
    line[0] = '\0';
    for (u32 v = 0; v < 256; v++) {
        const u32 word = v / 32, bit = 1u << (v % 32);
        const bool irr = (r->IRR[word] & bit) != 0, isr = (r->ISR[word] & bit) != 0;
        if (!irr && !isr)
            continue;
        // Vector 49, requested and edge triggered, prints as " 049:R.E".
        snprintf_advance(&at, &room, " %03d:%c%c%c", v, irr ? 'R' : '.', isr ? 'S' : '.',
                         (r->TMR[word] & bit) ? 'L' : 'E');
        // The limit is tested after the append. Entries are 8 characters long, so the eleventh
        // brings the line to 88 and flushes it, which with the terminator still fits the 96-byte
        // buffer.
        if ((size_t)(at - line) > INTERRUPT_LINE_LIMIT) {
            OutputToLogNoFlags("apic.interrupt\t#%02u%s", vcpu, line);
            at = line;
            room = sizeof line;
            line[0] = '\0';
        }
    }
    // Writes the last, partly filled line; a VCPU with no vector requested or in service gets no
    // line at all.
    if (line[0])
        OutputToLogNoFlags("apic.interrupt\t#%02u%s", vcpu, line);
}

void DumpOne(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    const APIC_REGISTERS* r = &apic->Registers;
    // irrs shows the bIrrPending flag, not the IRR bits, which DumpInterrupts prints.
    OutputToLogNoFlags("apic\t#%02u ID=%08x VER=%08x(ver=%02x max=%02x) irrs=%08x", vcpu, r->ID, r->Version,
                       r->Version & 0xFF, (r->Version >> 16) & 0xFF, apic->bIrrPending);
    const u64 msr = apic->APICMSR;
    // The page number comes from the low 32 bits: fee00900 prints base=fee00 and "EB", enabled and
    // boot processor.
    OutputToLogNoFlags("apic.msr\t#%02u %016llx(base=%05x %c%c)", vcpu, (unsigned long long)msr, (u32)msr / 4096,
                       Flag(msr, 11, 'E', 'D'), Flag(msr, 8, 'B', '.'));
    DumpLvt(vcpu, "timer", r->Timer, true);
    DumpLvt(vcpu, "thermal", r->Thermal, false);
    DumpLvt(vcpu, "perfmon", r->PerfMon, false);
    DumpLvt(vcpu, "LINT0", r->LINT0, false);
    DumpLvt(vcpu, "LINT1", r->LINT1, false);
    DumpLvt(vcpu, "Error", r->Error, false);

    char errors[96];
    // Both calls advance the same position and room, so the shadow text follows the ESR text.
    char* at = errors;
    size_t room = sizeof errors;
    AppendError(&at, &room, "esr", r->ESR);
    AppendError(&at, &room, "\tshadow", r->EsrShadow);
    OutputToLogNoFlags("apic.error\t#%02u %s", vcpu, errors);

    OutputToLogNoFlags("apic.timer\t#%02u DCR=%08x(%x) initial_count=%d", vcpu, r->DCR, r->DCR & 0xF,
                       (i32)r->InitialCount);
    const u64 icr = r->ICR;
    const u32 mode = ApicDeliveryModeOf(icr), shorthand = (u32)(icr >> APIC_ICR_SHORTHAND_SHIFT) & 3;
    // A logical destination keeps its whole byte, a physical one only four bits, so a physical ff
    // prints as f; the raw ICR stands earlier on the line.
    const u32 destination = (u32)(icr >> APIC_ICR_DEST_SHIFT) & ((icr & APIC_ICR_LOGICAL) ? 0xFF : 0xF);
    OutputToLogNoFlags("apic.icr\t#%02u %016llx: int=%02x delmod=%x:%s %c%c%c%c shorthand=%x:%s dest=%x", vcpu,
                       (unsigned long long)icr, ApicVectorOf(icr), mode, DELIVERY_MODE_NAMES[mode],
                       Flag(icr, 11, 'L', 'P'), Flag(icr, 12, 'P', '.'), Flag(icr, 14, 'A', '.'),
                       Flag(icr, 15, 'L', 'E'), shorthand, SHORTHAND_NAMES[shorthand], destination);
    // Read through the access block, because the register block's own TPR word need not hold the
    // current value.
    const u32 tpr = APICGetTpr(vcpu);
    OutputToLogNoFlags("apic.prio\t#%02u apr=%08x(%x:%x) tpr=%08x(%x:%x) ppr=%08x(%x:%x)", vcpu, r->APR,
                       (r->APR >> 4) & 0xF, r->APR & 0xF, tpr, (tpr >> 4) & 0xF, tpr & 0xF, r->PPR, (r->PPR >> 4) & 0xF,
                       r->PPR & 0xF);

    char ldr[8];
    // The DFR model decides how the LDR reads. With 21000000, flat prints "21" and cluster prints
    // "1:2", members before cluster number.
    switch (r->DFR >> 28) {
    case 0x0: snprintf(ldr, sizeof ldr, "%x:%x", (r->LDR >> 24) & 0xF, r->LDR >> 28); break;
    case 0xF: snprintf(ldr, sizeof ldr, "%02x", r->LDR >> 24); break;
    default: snprintf(ldr, sizeof ldr, "BAD"); break;
    }
    OutputToLogNoFlags("apic.dest\t#%02u dfr=%08x(%x) ldr=%08x(%s)", vcpu, r->DFR, r->DFR >> 28, r->LDR, ldr);
    OutputToLogNoFlags("apic.svr\t#%02u %08x vec=%02x %s focus=%s", vcpu, r->SVR, r->SVR & 0xFF,
                       (r->SVR & APIC_SVR_ENABLE) ? "on" : "off", (r->SVR & APIC_SVR_FOCUS) ? "on" : "off");
    DumpInterrupts(vcpu, r);
}

} // namespace

void APICDump()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        // An abort early in the first start comes before the APICs exist.
        const TprAccess& t = g_Lapic[v].Tpr;
        // Without a TPR word or getter, the APICGetTpr call in DumpOne would go through a null
        // pointer.
        if (!t.pTpr && !t.pfnGetTpr)
            continue;
        DumpOne(v);
    }
}

} // namespace Mon
