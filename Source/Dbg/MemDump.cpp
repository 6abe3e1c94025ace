// Least form: the callers so far pass monitor memory that is mapped, so the
// bytes are read in place; the translation of guest-linear addresses and
// the report of unmapped pages come with the diagnostics module.
#include "Dbg/MemDump.h"
#include "Core/Diag/Diag.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
u32 g_uDumpNumber;
}

void DumpMemory(u64 begin, u64 end) { DumpBytes(begin, (const volatile u8*)(uptr)begin, (u32)(end - begin)); }

void DumpBytes(u64 begin, const volatile u8* bytes, u32 count)
{
    const u64 end = begin + count;
    u32 number = ++g_uDumpNumber;
    OutputToLog(0, "++++++++++++++++++++ Dump Memory Begin %u-%p ++++++++++++++++++", number, (void*)begin);
    OutputToLog(0, "uLinAddrBeg=0x%p, uLinAddrEnd=0x%p byte_count=0x%08x", (void*)begin, (void*)end, count);
    char line[128];
    char* pos = line;
    size_t room = sizeof line;
    u32 inLine = 0;
    for (u64 a = begin; a < end; a++) {
        if (inLine == 0) {
            pos = line;
            room = sizeof line;
            snprintf_advance(&pos, &room, "%p:", (void*)a);
        }
        snprintf_advance(&pos, &room, " %02x", bytes[a - begin]);
        if (++inLine == 16) {
            OutputToLog(0, "%s", line);
            inLine = 0;
        }
    }
    if (inLine)
        OutputToLog(0, "%s", line);
    OutputToLog(0, "++++++++++++++++++++ Dump Memory End %u-%p ++++++++++++++++++++", g_uDumpNumber, (void*)begin);
}

} // namespace Mon
