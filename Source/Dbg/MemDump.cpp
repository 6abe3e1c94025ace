// Memory dumps for the error paths: the bytes between numbered banners,
// each page translated before it is read.
#include "Dbg/MemDump.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Hw.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\Dumps"

namespace Mon {

namespace {

u32 g_uDumpNumber;

constexpr u32 SEGMENT_DUMP_MAX = 0x1000000;
constexpr u64 RFLAGS_V86 = 1ull << 17;
constexpr u32 GUEST_LINE_ROOM = 127;
constexpr u32 GUEST_LINE_MIN_LEFT = 6;

using PageLookupFn = const volatile u8* (*)(u64 address);

const volatile u8* GuestPage(u64 address) { return (const volatile u8*)GuestLinToMonPtr(address); }
const volatile u8* MonitorPage(u64 address) { return (const volatile u8*)(uptr)MonLinAddrIfMapped(address); }

struct Line {
    char text[128];
    char* pos;
    size_t room;
    u32 count;

    void Start(u64 address)
    {
        pos = text;
        room = sizeof text;
        count = 0;
        snprintf_advance(&pos, &room, "%p:", (void*)(uptr)address);
    }
};

// Bytes are counted from begin: every 16th completes a line. A page is
// looked up at the first address and at each page boundary.
void Dump(u64 begin, u64 end, PageLookupFn lookup, const volatile u8* bytes)
{
    const u32 number = ++g_uDumpNumber;
    OutputToLog(0, "++++++++++++++++++++ Dump Memory Begin %u-%p ++++++++++++++++++", number, (void*)(uptr)begin);
    OutputToLog(0, "uLinAddrBeg=0x%p, uLinAddrEnd=0x%p byte_count=0x%08x", (void*)(uptr)begin, (void*)(uptr)end,
                (u32)(end - begin));
    Line line = {};
    const volatile u8* page = nullptr;
    for (u64 a = begin; a < end && a >= begin; a++) {
        if (!bytes && (a == begin || (a & (PAGE_SIZE - 1)) == 0)) {
            page = lookup(a);
            if (!page)
                OutputToLog(0, "\t0x%p - not mapped", (void*)(uptr)a);
        }
        if (line.count == 0)
            line.Start(a);
        const u8 b = bytes ? bytes[a - begin] : page ? *page : 0;
        if (page)
            page++;
        snprintf_advance(&line.pos, &line.room, " %02x", b);
        if (++line.count == 16) {
            OutputToLog(0, "%s", line.text);
            line.count = 0;
        }
        if (a == ~0ull)
            break;
    }
    if (line.count)
        OutputToLog(0, "%s", line.text);
    OutputToLog(0, "++++++++++++++++++++ Dump Memory End %u-%p ++++++++++++++++++++", g_uDumpNumber,
                (void*)(uptr)begin);
}

} // namespace

void DumpMemory(u64 begin, u64 end) { Dump(begin, end, GuestPage, nullptr); }
void DumpMonitorMemory(u64 begin, u64 end) { Dump(begin, end, MonitorPage, nullptr); }
void DumpBytes(u64 begin, const volatile u8* bytes, u32 count) { Dump(begin, begin + count, nullptr, bytes); }

u64 MonLinAddrIfMapped(u64 address)
{
    // Before the monitor's own tables exist it runs in the address space
    // it was loaded into, where its memory is mapped.
    if (!MonLayout.pMonitorMad)
        return address;
    return PagingMonitorTranslate(address, 0, 0) ? address : 0;
}

void DumpSegmentMemory(u16 selector, u32 monitor)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 descr;
    if (monitor) {
        DescTableReg gdtr;
        HwStoreGdt(&gdtr);
        u64 table = gdtr.uBase;
        if (selector & 4) {
            const u16 ldt = HwStoreLdt();
            u64 d = 0;
            memcpy(&d, (const void*)(uptr)(gdtr.uBase + (ldt & ~7u)), 8);
            table = ((d >> 16) & 0xFFFFFF) | ((d >> 32) & 0xFF000000);
        }
        memcpy(&descr, (const void*)(uptr)(table + (selector & ~7u)), 8);
    } else if ((g_pRegsVTable->GetCr0(vcpu) & 1) && !(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_V86)) {
        u32 guestPage;
        GuestFaultInfo fault;
        if (!ReadGuestDescriptor(selector, &descr, &guestPage, &fault))
            MON_ABORT("PANIC@23.1");
    } else {
        DumpMemory((u64)selector * 16, (u64)selector * 16 + 0xFFFF);
        return;
    }
    const u64 base = ((descr >> 16) & 0xFFFFFF) | ((descr >> 32) & 0xFF000000);
    u64 count = (descr & 0xFFFF) | ((descr >> 32) & 0xF0000);
    if (descr & (1ull << 55))
        count *= PAGE_SIZE;
    if (count > SEGMENT_DUMP_MAX)
        MON_ABORT("PANIC@23.2(0x%x,0x%x)", (u32)count, SEGMENT_DUMP_MAX);
    DumpMemory(base, base + count);
}

void DumpGuestBytes(u64 address, u32 radius)
{
    const u64 start = address > radius ? address - radius : 0;
    const u64 end = address + radius < address ? ~0ull : address + radius;
    char text[128];
    char* pos = text;
    size_t room = GUEST_LINE_ROOM;
    text[0] = 0;
    const volatile u8* page = nullptr;
    for (u64 a = start; a < end; a++) {
        if (a == start || (a & (PAGE_SIZE - 1)) == 0) {
            page = (const volatile u8*)GuestLinToMonPtr(a);
            if (!page) {
                if (pos != text)
                    OutputToLogNoFlags("%s", text);
                OutputToLogNoFlags("Can't read guest memory: ");
                PagingPrintLinearInfo(a);
                return;
            }
        }
        const u8 b = *page++;
        if (a == address)
            snprintf_advance(&pos, &room, " <%02x>", b);
        else
            snprintf_advance(&pos, &room, " %02x", b);
        if (room < GUEST_LINE_MIN_LEFT) {
            OutputToLogNoFlags("%s", text);
            pos = text;
            room = GUEST_LINE_ROOM;
            text[0] = 0;
        }
    }
    if (pos != text)
        OutputToLogNoFlags("%s", text);
}

} // namespace Mon
