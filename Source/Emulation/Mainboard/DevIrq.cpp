// Interrupt sources: registration of their bits on the shared lines, the
// registered-source list, the resume steps and the route dump. Raising and
// lowering a source belong to the PIC's file.
#include "Emulation/Mainboard/DevIrq.h"
#include "Diag.h"
#include "Emulation/Mainboard/Pic.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\DevIrq"

namespace Mon {

u32 IrqLine[IRQ_LINES];

namespace {

// In registration order; walked by the resume steps and the dumps.
ListLink g_DevIrqSources = {&g_DevIrqSources, &g_DevIrqSources};

constexpr u32 ALL_BITS = 0xFFFFFFFF;
// Characters of one line of the route dump.
constexpr u32 ROUTE_LINE_CHARS = 128;

DevIrqInfo* SourceOf(ListLink* link) { return LIST_ELEMENT(link, DevIrqInfo, Link); }

// The lowest free bit of the IRQ's line, now taken; 0 when all 32 are.
u32 TakeLineBit(u32 irq)
{
    if (irq >= IRQ_LINES)
        MON_ABORT("panic@88.3 IRQ=%u(%u)", irq, IRQ_LINES - 1);
    const u32 free = ~IrqLine[irq];
    if (!free)
        return 0;
    const u32 bit = free & (0u - free);
    IrqLine[irq] |= bit;
    return bit;
}

void FreeLineBits(u32 irq, u32 bits)
{
    if (irq >= IRQ_LINES)
        MON_ABORT("panic@88.4 IRQ=%u(%u)", irq, IRQ_LINES - 1);
    IrqLine[irq] &= ~bits;
}

// Registration's allocation: a PIC bit, and an IOAPIC bit of its own when
// the source drives another IRQ's pin.
void AllocateBits(DevIrqInfo* s)
{
    if (s->PicMask == 0)
        s->PicMask = TakeLineBit(s->PicInt);
    if (s->ApicMask == 0)
        s->ApicMask = s->ApicInt == s->PicInt ? s->PicMask : TakeLineBit(s->ApicInt);
}

void RefuseLoaded(DevIrqInfo& s)
{
    OutputToLog(0, "Interrupt source %s: IRQ %u bit 0x%x, IOAPIC IRQ %u bit 0x%x cannot be taken", s.name, s.PicInt,
                s.PicMask, s.ApicInt, s.ApicMask);
    s.PicMask = s.ApicMask = 0;
}

} // namespace

void DevIrqInitSource(DevIrqInfo* source, u32 irq, const char* name)
{
    source->PicInt = source->ApicInt = irq;
    source->PicMask = source->ApicMask = 0;
    memset(source->name, 0, sizeof source->name);
    strncpy(source->name, name, sizeof source->name - 1);
    ListInit(&source->Link);
    source->uLevelFlag = DEVIRQ_EDGE;
}

void DevIrqLinesReset()
{
    memset(IrqLine, 0, sizeof IrqLine);
    ListInit(&g_DevIrqSources);
}

void DevIrqRegister(DevIrqInfo* source, u16 levelFlag)
{
    source->uLevelFlag = levelFlag;
    if (source->ApicInt == DEVIRQ_SAME_IRQ)
        source->ApicInt = source->PicInt;
    AllocateBits(source);
    PicSetTriggerMode(source->PicInt, (levelFlag & DEVIRQ_LEVEL) != 0);
    ListInsertTail(&g_DevIrqSources, &source->Link);
}

void DevIrqUnregister(DevIrqInfo* source)
{
    if (source->name[0] == 0)
        MON_ABORT("panic@88.5 IRQ=%u", source->PicInt);
    if (source->PicMask) {
        PicLowerIrq(source);
        FreeLineBits(source->PicInt, source->PicMask);
    }
    if (source->ApicInt != source->PicInt)
        FreeLineBits(source->ApicInt, source->ApicMask);
    source->PicMask = source->ApicMask = 0;
    ListRemove(&source->Link);
    ListInit(&source->Link);
}

// The sources that exist only while the guest configured them (the ACPI
// SCI, the HPET comparators) join the list here once those devices are
// emulated; until then the list holds every source there is.
void DevIrqBeforeResume()
{
    for (ListLink* l = g_DevIrqSources.pNext; l != &g_DevIrqSources; l = l->pNext) {
        DevIrqInfo* s = SourceOf(l);
        s->PicMask = ALL_BITS;
        s->ApicMask = 0;
        s->ApicInt = DEVIRQ_SAME_IRQ;
    }
}

// The image's lines and bits come from outside: a line that does not exist
// or a bit another source holds fails the resume instead of stopping the
// monitor, and the source is left out of the lines.
bool DevIrqAfterResume()
{
    memset(IrqLine, 0, sizeof IrqLine);
    bool taken = true;
    for (ListLink* l = g_DevIrqSources.pNext, *next; l != &g_DevIrqSources; l = next) {
        next = l->pNext;
        DevIrqInfo* s = SourceOf(l);
        if (s->PicMask == 0) {
            ListRemove(l);
            ListInit(l);
        } else if (s->PicMask == ALL_BITS) {
            s->PicMask = 0;
        } else {
            const bool sameIrq = s->ApicInt == DEVIRQ_SAME_IRQ || s->ApicInt == s->PicInt;
            if (s->PicInt >= IRQ_LINES || (IrqLine[s->PicInt] & s->PicMask) ||
                (!sameIrq && (s->ApicInt >= IRQ_LINES || (IrqLine[s->ApicInt] & s->ApicMask)))) {
                RefuseLoaded(*s);
                taken = false;
                continue;
            }
            IrqLine[s->PicInt] |= s->PicMask;
            if (s->ApicInt != DEVIRQ_SAME_IRQ)
                IrqLine[s->ApicInt] |= s->ApicMask;
        }
    }
    for (ListLink* l = g_DevIrqSources.pNext; l != &g_DevIrqSources; l = l->pNext) {
        DevIrqInfo* s = SourceOf(l);
        if (s->ApicInt == DEVIRQ_SAME_IRQ)
            s->ApicInt = s->PicInt;
        if (taken && (!s->PicMask || !s->ApicMask))
            AllocateBits(s);
    }
    return taken;
}

void DevIrqReleaseForLoad(DevIrqInfo* source)
{
    if (source->PicMask)
        DevIrqUnregister(source);
}

bool DevIrqRejoinLoaded(DevIrqInfo* source)
{
    DevIrqInfo& s = *source;
    if (!s.PicMask) {
        s.ApicMask = 0;
        return true;
    }
    const bool shared = s.ApicInt == s.PicInt;
    const bool single = (s.PicMask & (s.PicMask - 1)) == 0 && s.ApicMask && (s.ApicMask & (s.ApicMask - 1)) == 0;
    if (s.PicInt >= IRQ_LINES || s.ApicInt >= IRQ_LINES || !single || (shared && s.ApicMask != s.PicMask) ||
        (IrqLine[s.PicInt] & s.PicMask) || (!shared && (IrqLine[s.ApicInt] & s.ApicMask))) {
        RefuseLoaded(s);
        return false;
    }
    IrqLine[s.PicInt] |= s.PicMask;
    IrqLine[s.ApicInt] |= s.ApicMask;
    ListInsertTail(&g_DevIrqSources, &s.Link);
    return true;
}

i32 DevIrqListSources(char* buffer, i32 length, DevIrqPredicate predicate, u64 key)
{
    if (length <= 0)
        return -1;
    char* pos = buffer;
    size_t room = (size_t)length;
    bool any = false;
    for (ListLink* l = g_DevIrqSources.pNext; l != &g_DevIrqSources; l = l->pNext) {
        const DevIrqInfo* s = SourceOf(l);
        if (!predicate(key, s))
            continue;
        if (snprintf_advance(&pos, &room, ":%s", s->name) < 0)
            return -1;
        any = true;
    }
    if (!any && snprintf_advance(&pos, &room, ":none") < 0)
        return -1;
    return (i32)(pos - buffer);
}

void AllDevicesDumpIrqRoutes()
{
    char line[ROUTE_LINE_CHARS];
    char* pos = line;
    size_t room = sizeof line;
    line[0] = 0;
    u32 inLine = 0;
    for (ListLink* l = g_DevIrqSources.pNext; l != &g_DevIrqSources; l = l->pNext) {
        const DevIrqInfo* s = SourceOf(l);
        snprintf_advance(&pos, &room, " %-10s= %02u:%02u(%08x:%08x)", s->name, s->PicInt, s->ApicInt, s->PicMask,
                         s->ApicMask);
        if (++inLine == 2) {
            OutputToLog(0, "irq.route%s", line);
            pos = line;
            room = sizeof line;
            line[0] = 0;
            inLine = 0;
        }
    }
    if (inLine)
        OutputToLog(0, "irq.route%s", line);
}

} // namespace Mon
