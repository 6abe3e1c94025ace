// The periodic statistics dump: every tenth second of the service timer the
// statistics of the last ten seconds go to the log in a fixed order of
// sections, and are cleared. The dump reads the other VCPUs' records as
// they stand while those VCPUs keep counting.
#include "Core/Diag/TestStat.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Diag/MonSym.h"
#include "Core/Guest/FastMonCall.h"
#include "Core/Guest/HyperV.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/HostMsr.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/InstrTable.h"
#include "Emulation/IoPorts.h"
#include "Re/ReStat.h"
#include "SpinLock.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// The value is both the modulus in TestStatTick and the divisor of the throughput in
// PrintTransitions, so the rate stays per second when the period is changed here.
constexpr u32 DUMP_PERIOD_SECONDS = 10;
// Sizes an array of pointers on the stack of PrintInstructions. The limit can be reached: as many
// as 200 entries can each hold 0.5% of the hits, and with fewer than 200 instructions counted each
// entry passes the threshold.
constexpr u32 INSTR_SORT_MAX = 100;
// This kind has a null slot in kIpiNames, so PrintIpis has to branch off before it hands the name
// to a %s.
constexpr u32 MON_IPI_KIND_WITHOUT_ROW = 2;

// Pairs a number with its text, for code ranges with too many gaps for an array indexed by the
// code itself.
struct CodeName {
    u32 uCode;
    const char* pszName;
};

// Linear search in which the first match wins. The fallback comes back exactly as passed in, so a
// caller may pass nullptr to learn that the code is not in the table, as PrintProtectedAreas does.
const char* NameOf(const CodeName* table, u32 count, u32 code, const char* other)
{
    for (u32 i = 0; i < count; i++)
        if (table[i].uCode == code)
            return table[i].pszName;
    return other;
}

// The codes have gaps. One that is counted but not listed here still gets its row in
// PrintTransitions, under the fallback text, so a new command has to be added here to be told
// apart from others.
const CodeName kAppCmdNames[] = {
    {0, "APP_CMD_EMPTY"}, {1, "APP_CMD_HALT"}, {2, "APP_CMD_RESET"}, {7, "APP_CMD_IRQ_REDIRECT"},
    {8, "APP_CMD_CLI_HALT"}, {9, "APP_CMD_HIBERNATE"}, {17, "APP_CMD_LOG_FLUSH"}, {18, "APP_CMD_ABORT"},
    {32, "APP_CMD_PAUSE"}, {33, "APP_CMD_STOP"}, {35, "APP_CMD_SEND_MONDATA"}, {38, "APP_CMD_WAIT_LOCK"},
    {39, "APP_CMD_DISABLE_TIMER_THREAD"}, {40, "APP_CMD_WAKEUP_TIMER_THREAD"}, {49, "APP_CMD_API_REQUEST"},
    {53, "APP_CMD_API_ACTIVATE3"}, {64, "APP_CMD_DBG_REQUEST"}, {96, "APP_CMD_VCPU_SIGNAL"},
    {112, "APP_CMD_SERIALIZATION"}, {113, "APP_CMD_VCPU_GUEST_CTX"},
};

// Looked up by the code stored beside each API counter, not by position, so the order of the
// entries has no effect on the output.
const CodeName kApiNames[] = {
    {101, "API_GET_LOCAL_TIME"}, {102, "API_GET_SYSTEM_TIME"}, {103, "API_GET_TIME_SETTINGS"},
    {105, "API_READ_BOOT_DESC"}, {106, "API_GET_TIMEZONE_SETTINGS"}, {107, "API_GET_TIME_SETTINGS_V2"},
    {108, "API_SET_TIME"}, {213, "API_KBD_COMMAND"}, {215, "API_EFI_VAR_REQUEST"}, {224, "API_GET_VM_CONFIG"},
    {230, "API_SOUND_AC97_MIXER_WRITE"}, {231, "API_SOUND_AC97_MIXER_RESET"}, {237, "API_SOUND_ICH_PO_FORMAT"},
    {307, "API_WAIT_RESULT_IDE"}, {309, "API_SCSI_SYNCH_REQUEST"}, {501, "API_FDC_DISK_CHECK"},
    {502, "API_CD_DISK_CHECK"}, {512, "API_WAIT_LPT"}, {600, "API_PMM_LOCK_PAGE"}, {601, "API_PMM_UNLOCK_PAGE"},
    {602, "API_PMM_LOCK_BLOCK"}, {606, "API_PMM_DISCARD_PAGE"}, {630, "API_DYN_BUF_ALLOC"},
    {631, "API_DYN_BUF_FREE"}, {700, "API_PROCESS_NETEVENT"}, {800, "API_GUI_MESSAGE"}, {801, "API_GUEST_SLEEP"},
    {804, "API_CONTINUE_PAGES_MIGRATION"}, {900, "API_READY_TO_BOOT"}, {1000, "API_PCITG_SUBMIT"},
    {1001, "API_PCITG_CANCEL"}, {1200, "API_VTD_MAP_DEVICE"}, {1300, "API_PCIVID_SUBMIT"},
    {1301, "API_PCIVID_CANCEL"}, {1350, "API_VESA_SWITCH_MODE"}, {1398, "API_READ_SMC_KEY_DATA"},
    {1399, "API_READ_IOREG_NODE_PROP"}, {1401, "API_OTG_DO_DATA_EXCHANGE"}, {1501, "API_GET_MON_SYM"},
    {1601, "API_AHCI_SYNC_REQ"}, {1800, "API_HOT_PLUG_CPU"},
};

// A type not listed here is not lost from the dump: PrintProtectedAreas prints it by number in its
// unnamed form.
const CodeName kProtectedTypeNames[] = {
    {1, "IOMEM_TYPE_PAGINGELEM_LEVEL1"}, {2, "IOMEM_TYPE_PAGINGELEM_LEVEL2"}, {3, "IOMEM_TYPE_PAGINGELEM_LEVEL3"},
    {4, "IOMEM_TYPE_PAGINGELEM_LEVEL4"}, {8, "IOMEM_TYPE_ANAL_CODE"}, {9, "IOMEM_TYPE_IO_AREA"},
    {10, "IOMEM_TYPE_READ_ONLY"}, {11, "IOMEM_TYPE_DESCR_TABLE"}, {12, "IOMEM_TYPE_APIC"},
    {13, "IOMEM_TYPE_IOAPIC"}, {39, "IOMEM_TYPE_RE_CODE"}, {40, "IOMEM_TYPE_RE_DATA"}, {44, "IOMEM_TYPE_MONITOR"},
};

// Indexed by exception vector. The table ends at vector 19, so each user tests for a vector below
// 20 first and chooses another text for the rest.
const char* const kExceptionNames[20] = {
    "#DE (Divide Error)", "#DB (Debug Exception)", "#NMI", "#BP (Breakpoint)", "#OF (Overflow)",
    "#BR (BOUND Range)", "#UD (Invalid Opcode)", "#NM (Device Not Available)", "#DF (Double Fault)",
    "Coprocessor Seg. Overrun (RESERVED)", "#TS (Invalid TSS)", "#NP (Segment Not Present)", "#SS (Stack Fault)",
    "#GP (General Protection)", "#PF (Page Fault)", "#15 (RESERVED)", "#MF (x87 FPU Error)",
    "#AC (Alignment Check)", "#MC (Machine-Check)", "#XF (SIMD Floating-Point)",
};

// Indexed by the uSource of an injected vector from 20 up. Slot 0 also serves source values
// outside the table.
const char* const kSourceNames[6] = {"Unknown", "LAPIC Timer", "IPI", "LINT0", "IRQ", "shared"};

// Indexed by the low four bits of an entry's mode. Slots 6 and 7 hold strings and not null
// pointers, because PrintInstructions passes whatever slot it hits straight to a %s.
const char* const kCpuModeNames[16] = {
    "PM0", "PM1", "PM2", "PM3", "RM", "V86", "", "", "CM0", "CM1", "CM2", "CM3", "LM0", "LM1", "LM2", "LM3",
};

// Slots 6 and 7 may be null because TestStatPrintModeSwitches walks a list of modes that leaves
// both out. A loop over the whole table would need a null check.
const char* const kModeSwitchLabels[16] = {
    "P0", "P1", "P2", "P3", "RM", "V86", nullptr, nullptr, "CM0", "CM1", "CM2", "CM3", "64B0", "64B1", "64B2", "64B3",
};

// Indexed by reason code. Position 4, GENERATE_EXC, is the one PrintPageFaults breaks down
// further, so moving the entries means changing the test there too.
const char* const kPfReasonNames[9] = {
    "SUCCESSFUL", "WAS_MAPPED", "MONITOR_SPACE", "INVALID_PHY_MEM", "GENERATE_EXC",
    "PROT_AREA", "RESTART", "RESTART_MAP_PAGE", "FRAME",
};

const char* const kIpiNames[TS_IPI_KINDS] = {
    "IPI_FLUSH_TLB_GUEST", "IPI_FLUSH_TLB_MONITOR", nullptr, "IPI_ASYNC_REQUEST",
    "IPI_PAUSE_VCPUS", "IPI_ABORT", "IPI_INVEPT",
};

// The names are padded with blanks to one width, since PrintHyperV prints them with a plain %s and
// the counts would otherwise not line up.
const char* const kHvFlushNames[4] = {
    "FLUSH_VCPUS_AND_CR3        ", "FLUSH_ALL_VCPUS            ", "FLUSH_ALL_CR3              ",
    "FLUSH_ALL_VCPUS_AND_ALL_CR3",
};

// Indexed by VMCALL number. The hypervisor call stands last because TestStatPrintVmcalls prints
// the hypercall breakdown right after the last row.
const char* const kVmcallNames[TS_VMCALLS] = {
    "VMCALL unknown", "VMCALL_WRITE_CR3_OLD", "VMCALL_ABORT", "VMCALL_WRITE_TPR_IN_THUNK", "VMCALL_HYPERV_OLD",
    "VMCALL_WRITE_TPR_IN_THUNK_INLINE_OLD", "VMCALL_WRITE_CR3", "VMCALL_WRITE_TPR_IN_THUNK_INLINE", "VMCALL_HYPERV",
};

const char* const kHypercallNames[TS_HV_HYPERCALLS] = {
    "Unknown - 0", "SWITCH VA", "FLUSH VA", "FLUSH VA LIST", "Unknown - 4", "Unknown - 5", "Unknown - 6",
    "CPU PWR STATE",
};

// Bounds the per-VCPU loops of the dump and of the reset: a count above MAX_VCPUS in the shared
// state is cut to MAX_VCPUS, so that no loop runs past that many VCPUs.
u32 VcpuCount()
{
    const u32 n = MonState.SmpData.uVcpuCount;
    return n < MAX_VCPUS ? n : MAX_VCPUS;
}

void VcpuBanner(u32 v)
{
    OutputToLog(0, " ");
    OutputToLog(0, "==== VCPU %u ====", v);
    OutputToLog(0, " ");
}

// Rounds down, so 1 of 3 gives 33, and an empty whole gives 0 instead of a division by zero. The
// 64-bit parameters matter: a 32-bit count above about 42.9 million would overflow when multiplied
// by 100.
u32 Percent(u64 part, u64 whole) { return whole ? (u32)(part * 100 / whole) : 0; }

// Divides by whole ticks per millisecond and drops the fraction. At 2.4 GHz that is 2,400,000
// ticks, so 6,000,000 ticks give 2 ms. A frequency below 1000 makes the divisor zero, and the
// result is then 0.
u64 TicksToMs(u64 ticks)
{
    const u64 perMs = GetTscFrequency() / 1000;
    return perMs ? ticks / perMs : 0;
}

// Each pass of the inner loop clears the lowest set bit, so it runs once per set bit: 0x2C becomes
// 0x28, then 0x20, then 0, which counts 3.
u32 BitsSet(const u8* bitmap, u32 bytes)
{
    u32 n = 0;
    for (u32 i = 0; i < bytes; i++)
        for (u32 b = bitmap[i]; b; b &= b - 1)
            n++;
    return n;
}

// Ranks the entry with more hits as the greater, which is why PrintInstructions reads the sorted
// array from its end. The values are compared and not subtracted, as an unsigned difference would
// wrap and give the wrong sign.
int CompareHits(const void* a, const void* b)
{
    const u32 x = ((const InstrStatEntry*)a)->uHits, y = ((const InstrStatEntry*)b)->uHits;
    return x > y ? 1 : x < y ? -1 : 0;
}

// How the VCPUs run: the back end chosen at open, or the current VCPU's
// flags (which the back end clears while it is switched off).
u32 HardwareAssist()
{
    // Masking the VCPU number keeps the index inside the array as long as MAX_VCPUS is a power of
    // two. The second mask drops the flags that have nothing to do with hardware assist.
    u32 flags = VcpuExecFlags[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)].uFlags & VCPU_EXEC_HW_ASSIST;
    // The choice made at open is added to the live flags, so the dump still names the back end and
    // prints its section while the VCPU's own flag is cleared.
    if (MonState.Param.bVtxUsed)
        flags |= VCPU_EXEC_VTX;
    if (MonState.Param.bSvmUsed)
        flags |= VCPU_EXEC_SVM;
    return flags;
}

// The mode text describes the VCPU that runs the dump, not all of them. The seconds in the title
// are the running count, which TestStatReset carries over, so successive periodic dumps show 10,
// 20, 30 and not the length of the period.
void PrintHeader()
{
    const u32 flags = HardwareAssist();
    const bool analysis = MonState.Vcpu[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)].bReActive != 0;
    OutputToLogWithTime(0, "========================= Statistic (%s%s%s) %u sec. =========================",
                        (flags & VCPU_EXEC_VTX) ? " Intel VT-x " : "", (flags & VCPU_EXEC_SVM) ? " AMD SVM " : "",
                        analysis ? "Controlled native execution mode" : "No code analysis mode",
                        TestStatGlobal.uSeconds);
    OutputToLog(0, "Virt time: %llu usec", (unsigned long long)GetVirtTime());
    OutputToLog(0, "Real time: %llu usec", (unsigned long long)RTimeSinceStart());
}

// For each VCPU it walks the linked cache entries from the tail, keeps those with at least 0.5% of
// the hits, sorts the pointers and prints them from most to least hit. The entries themselves stay
// where they are, as the VCPU goes on using them.
void PrintInstructions()
{
    OutputToLog(0, "           -= Instruction statistics =-             ");
    for (u32 v = 0; v < VcpuCount(); v++) {
        TestStatVcpu* s = TestStatOf(v);
        InstrStatCache* c = TestStatInstrCacheOf(v);
        // The first VCPU without a record, a cache or a counted instruction ends the section, so
        // the VCPUs after it are not listed. This test also keeps a zero total away from the
        // divisions below.
        if (!s || !c || !s->uInstructions)
            break;
        VcpuBanner(v);
        OutputToLog(0, "   Count     Proc(i)      LinAddress Mode  Mnemonic  Where");
        // One copy of the counter serves the threshold and the shares, so they agree with each
        // other although the VCPU may raise the counter meanwhile.
        const u32 total = s->uInstructions;
        // Rounds down: 10,000 instructions give a threshold of 50, and fewer than 200 give 0,
        // which lets every entry through. The cast keeps the product from overflowing 32 bits.
        const u64 threshold = (u64)total * 5 / 1000;
        const InstrStatEntry* sorted[INSTR_SORT_MAX];
        u32 n = 0;
        // The index is checked against the array size as well as the end mark, because the links
        // are read while the VCPU may be changing them and a bad one must not lead outside
        // aEntries.
        for (u16 i = c->uTail; i != TS_INSTR_NONE && i < TS_INSTR_ENTRIES; i = c->aEntries[i].uPrev) {
            const InstrStatEntry* e = &c->aEntries[i];
            if (e->uHits < threshold)
                continue;
            sorted[n++] = e;
            // Stops as soon as the array is full, before another store could run past it. The
            // entries kept are then the first 100 met from the tail, not the 100 with the most
            // hits, hence the message.
            if (n == INSTR_SORT_MAX) {
                OutputToLog(0, "Test stat output may be wrong due to small size of sorting array");
                break;
            }
        }
        HeapSortPtrs((void**)sorted, n, CompareHits);
        // The test comes before the decrement, so an unsigned index can count down to 0: with n =
        // 3 it visits 2, 1, 0, and with n = 0 the body does not run.
        for (u32 k = n; k-- > 0;) {
            const InstrStatEntry* e = sorted[k];
            // The share in thousandths of a percent; adding half the total rounds it to the
            // nearest. One hit of 3 gives (100000 + 1) / 3 = 33333, printed as 33.333.
            const u64 p = ((u64)e->uHits * 100000 + total / 2) / total;
            char share[32];
            // The whole part and the three decimals are joined into one text first, so that the
            // row can pad the number as a single column. %03u keeps leading zeros: 5 thousandths
            // print as 0.005.
            snprintf(share, sizeof share, "%u.%03u", (u32)(p / 1000), (u32)(p % 1000));
            // An id outside the decoder's table gives an empty text instead of a read past its
            // end. A null mnemonic inside the table is caught separately when the row is printed.
            const char* mnemonic = e->uInstrId < DC_INSTR_COUNT ? g_DcInstrIdTable[e->uInstrId].pszMnemonic : "";
            OutputToLog(0, " %8u %8s%% %16p %3s %10s %6u", e->uHits, share, (void*)(uptr)e->uKey,
                        kCpuModeNames[e->uMode & 0xF], mnemonic ? mnemonic : "", (u32)e->uWhere);
        }
        OutputToLog(0, "   ... Dropped %u instructions with emulation count < 0.5%% of total", total - n);
        OutputToLog(0, "Instruction statitics cache: total=%u, evicted=%u, cleanuped=%u", c->uLive, c->uDropped,
                    c->uCleaned);
        OutputToLog(0, "\t\t\t\t\tevict cycle on insertion=%u of %u", c->uDisplaced, total);
        // Slot 0 holds the number of attempts. When it is zero the whole breakdown by code is left
        // out for this VCPU.
        if (!s->auZpCount[0])
            continue;
        OutputToLog(0, "ZP attempts count: %llu", (unsigned long long)s->auZpCount[0]);
        static const char* const kZpErrors[4] = {"ZP_ERROR_READING", "ZP_ERROR_SIGN", "ZP_ERROR_NOT_ZERO",
                                                 "ZP_ERROR_INCOHERENCE"};
        // The code carries both the outcome and an index: 1 to 4 are the errors, 5 to 20 are
        // writes with index 0 to 15, and from 21 on they are reads starting again at index 0. Code
        // 7, for example, prints as success[write](2).
        for (u32 code = 1; code < TS_ZP_CODES; code++) {
            if (!s->auZpCount[code])
                continue;
            const char* name = code <= 4 ? kZpErrors[code - 1] : code <= 20 ? "success[write]" : "success[read]";
            const u32 index = code <= 4 ? 0 : code <= 20 ? code - 5 : code - 21;
            OutputToLog(0, "%s(%u) access %llu tries: %llu", name, index, (unsigned long long)s->auZpCount[code],
                        (unsigned long long)s->auZpTries[code]);
        }
    }
}

// Ends at the first VCPU that has counted no instructions, by the same rule as the instruction
// section.
void PrintGuestReturns()
{
    OutputToLog(0, "\nTotal guest returns");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s || !s->uInstructions)
            break;
        const u32 full = s->auGuestReturns[1], fast = s->auGuestReturns[2];
        // With no returns at all the divisor becomes 1, which avoids a division by zero. Both
        // percentages round down, so 1 fast and 2 full returns show 33% and 66%.
        const u32 all = full + fast ? full + fast : 1;
        OutputToLog(0, "VCPU%u: All %9u\tfast%3u%%\tfull%3u%%", v, all, fast * 100 / all, full * 100 / all);
    }
}

// Types with a zero count are left out, but each VCPU with a record gets its banner even when no
// row follows.
void PrintProtectedAreas()
{
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>>>> Protected Areas <<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        VcpuBanner(v);
        for (u32 t = 0; t < TS_PROTECTED_TYPES; t++) {
            if (!s->auProtectedArea[t])
                continue;
            // The null fallback tells a type without a name from a named one, and so selects
            // between the two row formats.
            const char* name = NameOf(kProtectedTypeNames, sizeof kProtectedTypeNames / sizeof kProtectedTypeNames[0],
                                      t, nullptr);
            if (name)
                OutputToLog(0, "   %30s (%.2u) = %7u", name, t, s->auProtectedArea[t]);
            else
                OutputToLog(0, " Unnamed 0x%x : %10u", t, s->auProtectedArea[t]);
        }
    }
}

// Prints three tables per VCPU from the same vector range: exceptions intercepted from guest code,
// those injected into the guest and those raised in the monitor. A VCPU without a record is
// skipped and the rest still follow.
void PrintExceptions()
{
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>> Exceptions <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        OutputToLog(0, " ");
        OutputToLog(0, "==== VCPU %u ====", v);
        // The totals have to be known before the first row, because each row prints its share of
        // them. The rows read the counters again, so on a VCPU that keeps counting the shares are
        // approximate.
        u32 intercepted = 0, injected = 0, monitor = 0;
        for (u32 i = 0; i < TS_VECTORS; i++) {
            intercepted += s->aExceptions[i].uIntercepted;
            injected += s->aExceptions[i].uInjected;
            monitor += s->auMonitorExceptions[i];
        }
        OutputToLog(0, " ");
        OutputToLog(0, "  >>>>>>>> Guest code break exceptions (total=%u)", intercepted);
        for (u32 i = 0; i < TS_VECTORS; i++) {
            const u32 n = s->aExceptions[i].uIntercepted;
            if (n)
                OutputToLog(0, "%6x    %-25s %8u (%2u%%)", i, i < 20 ? kExceptionNames[i] : "Interrupt", n,
                            Percent(n, intercepted));
        }
        OutputToLog(0, " ");
        OutputToLog(0, "  >>>>>>>> Emulated guest exceptions (total=%u)", injected);
        OutputToLog(0, "  NO   NAME                         COUNT  FROM.OTHER.CPU  LATENCY (ms)");
        OutputToLog(0, "                                           By IPI  No IPI  total  avg  max");
        for (u32 i = 0; i < TS_VECTORS; i++) {
            const TestStatException& e = s->aExceptions[i];
            if (!e.uInjected)
                continue;
            // The latency is turned into whole milliseconds before it is divided by the count, so
            // short latencies average to 0: 5 ms over 10 injections prints 0. The skip of zero
            // counts above also protects this division.
            const u64 total = TicksToMs(e.uLatencyTotal);
            // Vectors below 20 show the exception's name; higher ones show where the interrupt
            // came from, with an out-of-range source shown as unknown.
            OutputToLog(0, "  %2x  %-25s %8u (%2u%%) %7u %7u  %6lld %4d %4d", i,
                        i < 20 ? kExceptionNames[i] : kSourceNames[e.uSource < 6 ? e.uSource : 0], e.uInjected,
                        Percent(e.uInjected, injected), e.uByIpi, e.uNoIpi, (long long)total,
                        (int)(total / e.uInjected), (int)TicksToMs(e.uLatencyMax));
        }
        OutputToLog(0, " ");
        OutputToLog(0, "  >>>>>>>> Monitor exceptions (total=%u)", monitor);
        // Without the shared data block the vector is taken as 0. That cannot mislabel a row,
        // since vectors below 20 get their exception name before this value is compared.
        const u32 ipiVector = MonState.pHypmonData ? MonState.pHypmonData->uIpiVector : 0;
        for (u32 i = 0; i < TS_VECTORS; i++) {
            const u32 n = s->auMonitorExceptions[i];
            if (n)
                OutputToLog(0, "%6x    %-25s %8u (%2u%%)", i,
                            i < 20 ? kExceptionNames[i] : i == ipiVector ? "internal IPI" : "Interrupt", n,
                            Percent(n, monitor));
        }
    }
}

// Serves both directions; the flag only selects which handler lookup is used, so it has to match
// the table passed in. Keys and counts are parallel arrays, and the walk is bounded by the array
// size as well as by the used count.
void PrintPortTable(const TestStatSorted<TS_PORTS>& t, bool reads)
{
    for (u32 i = 0; i < t.uUsed && i < TS_PORTS; i++) {
        const u16 port = (u16)t.auKey[i];
        // The handler is looked up now, at dump time, so a port whose handler was replaced during
        // the period is shown with the new one beside counts the old one may have taken.
        const IoPortHandler h = reads ? IoPortGetReadHandler(port) : IoPortGetWriteHandler(port);
        char name[128];
        GetMonSymByAddr((u64)(uptr)h, name, sizeof name);
        OutputToLog(0, "    %8x    %7u         %8p %s", (u32)port, t.auCount[i], (void*)(uptr)h, name);
    }
}

void PrintPorts()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Ports <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        OutputToLog(0, "\n==== VCPU %u ====\n", v);
        OutputToLog(0, "     In Port    Counter         Callback");
        PrintPortTable(s->PortReads, true);
        OutputToLog(0, " ");
        OutputToLog(0, "    Out Port    Counter         Callback");
        PrintPortTable(s->PortWrites, false);
    }
}

// Adds up the CR3 counters of the VCPUs that have a record and prints one set of figures. The
// numbers of current and total CR3 values are the set bits of two bitmaps in the shared area, so
// they are not summed per VCPU.
void PrintCr3()
{
    u32 equal = 0, change = 0, cr4 = 0, elements = 0, dirty = 0, hits = 0;
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (const TestStatVcpu* s = TestStatOf(v)) {
            equal += s->uCr3Equal;
            change += s->uCr3Change;
            cr4 += s->uCr4GlobalChanges;
            elements += s->uPagingElementsResets;
            dirty += s->uDirtyElementsResets;
            hits += s->uCr3CacheHits;
        }
    }
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>>>>>>> Guest CR3 Usage <<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    OutputToLog(0, " ");
    OutputToLog(0, "  CR3 equal  %3u times", equal);
    OutputToLog(0, "  CR3 change %3u times", change);
    OutputToLog(0, "  CR4 Global flag changed %3u times", cr4);
    OutputToLog(0, "  Paging elements resets = %u", elements);
    OutputToLog(0, "  DirtyElements reset = %u", dirty);
    OutputToLog(0, "  Cr3 cache hit (4 elements) = %u", hits);
    OutputToLog(0, "  --> Total CR3 values    Current=%u   Total=%u",
                BitsSet(TestStatGlobal.abCr3Current, TS_CR3_BITMAP_BYTES),
                BitsSet(TestStatGlobal.abCr3Total, TS_CR3_BITMAP_BYTES));
}

// Each counter stands for 8 bytes of register space, so the index times 8 is the register offset:
// index 22 prints as b0, the EOI register. A register neither read nor written gets no row.
void PrintApic()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>> Local APIC read/write <<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        VcpuBanner(v);
        for (u32 i = 0; i < TS_APIC_REGS; i++)
            if (s->auApicReads[i] || s->auApicWrites[i])
                OutputToLog(0, "  read[%3x]=%8u    write[%3x]=%8u", i * 8, s->auApicReads[i], i * 8,
                            s->auApicWrites[i]);
    }
}

void PrintOtg()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>> OTG commands <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    // Summed over the VCPUs before printing, so a command issued on several of them appears as a
    // single row.
    u32 generic[TS_OTG_GENERIC] = {}, complex[TS_OTG_COMPLEX] = {};
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (const TestStatVcpu* s = TestStatOf(v)) {
            for (u32 i = 0; i < TS_OTG_GENERIC; i++)
                generic[i] += s->auOtgGeneric[i];
            for (u32 i = 0; i < TS_OTG_COMPLEX; i++)
                complex[i] += s->auOtgComplex[i];
        }
    }
    for (u32 i = 0; i < TS_OTG_GENERIC; i++)
        if (generic[i])
            OutputToLog(0, "  generic CMD #%2d = %6u", (int)i, generic[i]);
    for (u32 i = 0; i < TS_OTG_COMPLEX; i++)
        if (complex[i])
            OutputToLog(0, "  complex CMD #%2d = %6u", (int)i, complex[i]);
}

// Sums each reason over the VCPUs and prints those that occurred; with none, the heading stands
// alone.
void PrintIrqWindow()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>> IRQ Window reason stats <<<<<<<<<<<<<<<<<<<<<<<\n");
    u32 ifFlag = 0, ss = 0, sti = 0;
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (const TestStatVcpu* s = TestStatOf(v)) {
            ifFlag += s->uIrqWindowIf;
            ss += s->uIrqWindowSs;
            sti += s->uIrqWindowSti;
        }
    }
    if (ifFlag)
        OutputToLog(0, "  IF flag    = %6u", ifFlag);
    if (ss)
        OutputToLog(0, "  Ignore SS  = %6u", ss);
    if (sti)
        OutputToLog(0, "  Ignore STI = %6u", sti);
}

void PrintPageFaults()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>> #PF Exceptions Reasons <<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        VcpuBanner(v);
        // The total runs over all TS_PF_REASONS, while the rows below stop at the nine reasons
        // that have a name.
        u32 total = 0;
        for (u32 r = 0; r < TS_PF_REASONS; r++)
            total += s->auPfReason[r];
        OutputToLog(0, "     Total = %u", total);
        for (u32 r = 0; r < 9; r++) {
            if (s->auPfReason[r])
                OutputToLog(0, "  %20s = %7u", kPfReasonNames[r], s->auPfReason[r]);
            // The four fault classes detail reason 4, GENERATE_EXC, so they are printed directly
            // under its row. This test does not depend on the count of that reason: classes with
            // hits appear even if the row itself was left out.
            if (r != 4)
                continue;
            const u32 classes[4] = {s->uPfNotPresent, s->uPfNotAllowed, s->uPfReserved, s->uPfNotExecutable};
            static const char* const kClassNames[4] = {"not_present", "not_allowed", "reserved", "not_executable"};
            for (u32 k = 0; k < 4; k++)
                if (classes[k])
                    OutputToLog(0, "\t\t%15s = %7u", kClassNames[k], classes[k]);
        }
    }
}

void PrintDmm()
{
    const TestStatGlobalArea& g = TestStatGlobal;
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>> DMM Manager <<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    if (g.uDmmHardGc || g.uDmmSoftGc)
        OutputToLog(0, "GarbageCollector: %u (hard), %u (soft). %u destructed", g.uDmmHardGc, g.uDmmSoftGc,
                    g.uDmmDestructed);
    // Free pages are kept in two lists, the common one and the one below 4 GB, and the free figure
    // is the sum of both.
    const u32 common = DMM.uFreeCount[0], low = DMM.uFreeCount[1];
    const u32 all = DMM.uTotalPages;
    const u32 free = common + low;
    // The three counters are read one after another and may change in between, so the free sum can
    // briefly exceed the total. Clamping to 0 avoids an unsigned wrap: 1000 pages with 1200 seen
    // as free would otherwise show about 4.29 billion locked.
    const u32 locked = all > free ? all - free : 0;
    OutputToLog(0, "Elements : lck=%u (%u%%) + + free=%u(%u%%) = %u", locked, Percent(locked, all), free,
                Percent(free, all), all);
    OutputToLog(0, "Elements free: common=%u, l4gb=%u", common, low);
    OutputToLog(0, "Alloced = %u times, Free = %u times", g.uDmmAllocated, g.uDmmFreed);
}

void PrintTransitions()
{
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>> Monitor-Host Transitions <<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        OutputToLog(0, " ");
        OutputToLog(0, "==== VCPU %u ====", v);
        OutputToLog(0, "   ");
        // The VCPU counts on while its record is read.
        const u32 transitions = AtomicReadRelaxed(&s->uTransitions);
        OutputToLog(0, "  Transitions = %u", transitions);
        // Holds when the record was cleared one full period ago, as it is between periodic dumps:
        // 25,000 transitions print as 2500 / sec.
        OutputToLog(0, "  Throughput  = %u / sec", transitions / DUMP_PERIOD_SECONDS);
        OutputToLog(0, "   ");
        OutputToLog(0, "  Detailed:");
        // The counter is read once into a local, so the value tested against zero is the one
        // printed.
        for (u32 c = 0; c < TS_APP_COMMANDS; c++)
            if (const u32 count = AtomicReadRelaxed(&s->auPerCommand[c]))
                OutputToLog(0, " %30s : %u",
                            NameOf(kAppCmdNames, sizeof kAppCmdNames / sizeof kAppCmdNames[0], c,
                                   "unknown APP_CMD (!)"),
                            count);
        OutputToLog(0, " ");
        OutputToLog(0, "  API Calls:");
        // The used count is read anew on each pass, so a code added during the printing can still
        // get its row; the second bound keeps the walk inside the table. Each row is a pair, the
        // code in column 0 and its count in column 1.
        for (u32 i = 0; i < AtomicReadRelaxed(&s->uApiCallsUsed) && i < TS_API_CODES; i++)
            OutputToLog(0, " %30s : %u",
                        NameOf(kApiNames, sizeof kApiNames / sizeof kApiNames[0],
                               AtomicReadRelaxed(&s->aauApiCalls[i][0]), "unknown API request"),
                        AtomicReadRelaxed(&s->aauApiCalls[i][1]));
        OutputToLog(0, "  Fast Monitor Calls:");
        // Names go on one line and counts on the next, so both loops must skip the same nameless
        // kinds. Each column is 16 characters wide in both: 15 and a blank here, 5 blanks, 10
        // digits and a blank there.
        for (u32 c = 0; c < TS_FAST_MON_CALLS; c++)
            if (const char* name = FastMonCallKindName(c))
                OutputToLog(LOG_NO_LINE_END, "%15s ", name);
        OutputToLog(LOG_NO_LINE_END, "\n");
        u32 overall = 0;
        for (u32 c = 0; c < TS_FAST_MON_CALLS; c++) {
            if (FastMonCallKindName(c))
                OutputToLog(LOG_NO_LINE_END, "     %10u ", AtomicReadRelaxed(&s->auFastMonCalls[c]));
            // Added outside the name test, so calls of kinds without a name count in the overall
            // figure although they have no column.
            overall += AtomicReadRelaxed(&s->auFastMonCalls[c]);
        }
        OutputToLog(0, "\n Overall: %u", overall);
    }
}

void PrintTimings()
{
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Timings <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        OutputToLog(0, "\n==== VCPU %u ====\n", v);
        MON_STATE_SHARE& sh = MonStateShare[v];
        // In the same order as kNames below; a new accumulator has to go into both at the same
        // position, and the loop bounds of 5 have to grow with them.
        u64* acc[5] = {&sh.TscHost, &sh.TscHostHlt, &sh.TscGuest, &sh.TscMonitor, &sh.TscMonitorHlt};
        static const char* const kNames[5] = {"Host", "Host HLT", "Native guest", "Monitor", "Monitor HLT"};
        // The VCPU keeps adding while the period's sums are taken.
        u64 taken[5];
        // Each accumulator is read and zeroed in one atomic exchange, so ticks added by the VCPU
        // fall either into this period or into the next and are not lost between a read and a
        // clear. TestStatReset therefore does not touch these fields.
        u64 total = 0;
        for (u32 i = 0; i < 5; i++)
            total += taken[i] = AtomicXchg64(acc[i], 0);
        // Guards the divisions below, here and in the timer rows, when nothing was accumulated in
        // the period.
        if (!total)
            total = 1;
        for (u32 i = 0; i < 5; i++)
            OutputToLog(0, "    %-20s  = (%2I64u%%) %18I64u", kNames[i], (unsigned long long)(taken[i] * 100 / total),
                        (unsigned long long)taken[i]);
        OutputToLog(0, "  Accumulation counters:");
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        for (u32 t = 0; t < TS_TIMERS; t++) {
            // Count and sum are two separate reads, so a timer hit between them makes the average
            // slightly off. Skipping a zero count keeps the average from dividing by zero.
            const u64 count = AtomicReadRelaxed(&s->aTimers[t].uCount);
            const u64 sum = AtomicReadRelaxed(&s->aTimers[t].uTotal);
            if (!count)
                continue;
            // The last figure is the timer's share of the five accumulators together, rounded to
            // the nearest percent: a sum of 15 against a total of 1000 gives (1500 + 500) / 1000 =
            // 2.
            OutputToLog(0, "  %3d %7llu %12llu ~%8llu (%2llu%%)", (int)t, (unsigned long long)count,
                        (unsigned long long)sum, (unsigned long long)(sum / count),
                        (unsigned long long)((sum * 100 + total / 2) / total));
        }
    }
}

// An MSR without a known name is printed by number. Both formats fill 30 characters, since 0x
// takes two and the number 28, so the counts stay in one column.
void PrintMsrTable(const TestStatSorted<TS_MSRS>& t)
{
    for (u32 i = 0; i < t.uUsed && i < TS_MSRS; i++) {
        if (const char* name = GetMsrName(t.auKey[i]))
            OutputToLog(0, " %-30s %9u", name, t.auCount[i]);
        else
            OutputToLog(0, " 0x%-28x %9u", t.auKey[i], t.auCount[i]);
    }
}

void PrintMsrs()
{
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>>> Emulated MSRs access <<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        VcpuBanner(v);
        OutputToLog(0, " > Reads:");
        PrintMsrTable(s->MsrReads);
        OutputToLog(0, " ");
        OutputToLog(0, " > Writes:");
        PrintMsrTable(s->MsrWrites);
    }
}

// Prints nothing when all three are zero; the caller's heading then stands alone.
void PrintHvCounts(u64 a, u64 b, u64 c)
{
    if (a || b || c)
        OutputToLog(0, "  EOI=%llu, ICR=%llu, TPR=%llu", (unsigned long long)a, (unsigned long long)b,
                    (unsigned long long)c);
}

void PrintHyperV()
{
    // Returns before the heading, so the section is absent from the log when the interface is off.
    if (!g_bHvEnabled)
        return;
    // The first feature word is filled through the pointer and the second is the return value,
    // stored after the call. These words, not the counters, decide which groups are printed: a
    // group whose feature bit is clear is left out even if it has counts.
    u32 words[2] = {};
    words[1] = HvtGetHypervFeatureBits(words);
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>> HyperV <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        OutputToLog(0, " ");
        OutputToLog(0, "==== VCPU %u ====", v);
        if (words[0] & 0x8) {
            OutputToLog(0, " LAPIC MSR Write:");
            PrintHvCounts(s->auHvLapicMsrWrite[0], s->auHvLapicMsrWrite[1], s->auHvLapicMsrWrite[2]);
            OutputToLog(0, " LAPIC MSR Read:");
            PrintHvCounts(s->auHvLapicMsrRead[0], s->auHvLapicMsrRead[1], s->auHvLapicMsrRead[2]);
        }
        if (words[0] & 0x4) {
            OutputToLog(0, " HvFlushVA calls:");
            for (u32 i = 0; i < 4; i++)
                if (s->auHvFlushSpace[i])
                    OutputToLog(0, "   %s = %llu", kHvFlushNames[i], (unsigned long long)s->auHvFlushSpace[i]);
            OutputToLog(0, " HvFlushVAList calls:");
            for (u32 i = 0; i < 4; i++)
                if (s->auHvFlushList[i])
                    OutputToLog(0, "   %s = %llu", kHvFlushNames[i], (unsigned long long)s->auHvFlushList[i]);
        }
        if ((words[1] & 0x1) && (s->uHvApicAssistSet || s->uHvApicAssistClear))
            OutputToLog(0, " APIC assist: SetNoEOI=%llu, LazyEOI=%llu", (unsigned long long)s->uHvApicAssistSet,
                        (unsigned long long)s->uHvApicAssistClear);
    }
    OutputToLog(0, " ");
}

void PrintDpcs()
{
    const TestStatGlobalArea& g = TestStatGlobal;
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>> DPC statistics <<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    // The heading has already gone out, so an idle period still shows the section, just without
    // the table.
    if (!g.uDpcSimpleCount && !g.uDpcBlockCount && !g.uDpcOtherCount)
        return;
    OutputToLog(0, "\t\t%10s%22s%22s", "Count", "Wait Tot/Avr(mcsec)", "Exec Tot/Avr(mcsec)");
    // Each row is printed under its own nonzero count, which is also what makes its averages
    // valid. The simple kind has no wait time, so zeros fill those two columns to keep the
    // execution times in place.
    if (g.uDpcSimpleCount)
        OutputToLog(0, "Simple DPC  %10u %10I64u %10I64u %10I64u %10I64u", g.uDpcSimpleCount, 0ull, 0ull,
                    (unsigned long long)g.uDpcSimpleExec, (unsigned long long)(g.uDpcSimpleExec / g.uDpcSimpleCount));
    if (g.uDpcBlockCount)
        OutputToLog(0, "Block  DPC  %10u %10I64u %10I64u %10I64u %10I64u", g.uDpcBlockCount,
                    (unsigned long long)g.uDpcBlockWait, (unsigned long long)(g.uDpcBlockWait / g.uDpcBlockCount),
                    (unsigned long long)g.uDpcBlockExec, (unsigned long long)(g.uDpcBlockExec / g.uDpcBlockCount));
    if (g.uDpcOtherCount)
        OutputToLog(0, "Unknown DPC %10u %s", g.uDpcOtherCount, "ATTENTION!!!");
}

// First adds up the counters of the VCPUs that have a record, then prints the general counts and
// one row per kind with the place where the IPIs were received: in the guest, in the monitor or at
// the host.
void PrintIpis()
{
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>> Internal Monitor IPI's stats (real IPI's) <<<<<<<<<<<<<<");
    OutputToLog(0, " ");
    OutputToLog(0, "All VCPUs :");
    u32 total = 0, lost = 0, mergedSend = 0, mergedReceive = 0, broadcast = 0, multicast = 0, single = 0;
    TestStatIpiKind sum[TS_IPI_KINDS] = {};
    for (u32 v = 0; v < VcpuCount(); v++) {
        const TestStatVcpu* s = TestStatOf(v);
        if (!s)
            continue;
        total += s->uIpiReceivedTotal;
        lost += s->uIpiLost;
        mergedSend += s->uIpiMergedOnSend;
        mergedReceive += s->uIpiMergedOnReceive;
        broadcast += s->uIpiBroadcast;
        multicast += s->uIpiMulticast;
        single += s->uIpiToSingle;
        for (u32 k = 0; k < TS_IPI_KINDS; k++) {
            sum[k].uSent += s->aIpi[k].uSent;
            for (u32 p = 0; p < 3; p++)
                sum[k].auReceived[p] += s->aIpi[k].auReceived[p];
            sum[k].uLatencyTotal += s->aIpi[k].uLatencyTotal;
            sum[k].uLatencyMax += s->aIpi[k].uLatencyMax;
        }
    }
    OutputToLog(0, " Total:         %8u", total);
    OutputToLog(0, " Lost:          %8u", lost);
    OutputToLog(0, " Merged on snd: %8u", mergedSend);
    OutputToLog(0, " Merged on rcv: %8u", mergedReceive);
    OutputToLog(0, " Broadcast:     %8u", broadcast);
    OutputToLog(0, " Multicast:     %8u", multicast);
    OutputToLog(0, " To single CPU: %8u", single);
    OutputToLog(0, " IPI type             |   Sent   |       Received in       |  Latency (ms)   ");
    OutputToLog(0, "----------------------+----------+-------------------------+-----------------");
    OutputToLog(0, "                      |          |   guest monitor    host | total  avg  max ");
    for (u32 k = 0; k < TS_IPI_KINDS; k++) {
        // Has to come before the row is formatted, because the name of this kind is null. Its line
        // appears in each dump, whatever was counted.
        if (k == MON_IPI_KIND_WITHOUT_ROW) {
            OutputToLog(0, "Unknown type of IPI command(%u)", k);
            continue;
        }
        const TestStatIpiKind& c = sum[k];
        // A kind that was not sent gets no row, and the average latency below can divide by the
        // sent count.
        if (!c.uSent)
            continue;
        const u64 ms = TicksToMs(c.uLatencyTotal);
        OutputToLog(0, "%-21s   %8u   %7u %7u %7u   %5u %4u %4u", kIpiNames[k], c.uSent,
                    c.auReceived[TS_IPI_IN_GUEST], c.auReceived[TS_IPI_IN_MONITOR], c.auReceived[TS_IPI_AT_HOST],
                    (u32)ms, (u32)(ms / c.uSent), (u32)TicksToMs(c.uLatencyMax));
    }
}

// VT-x is tested first, so if both bits were set the VT-x section alone would be printed. With
// neither set the section is left out, and the VMCALL counts with it.
void PrintHardwareAssist()
{
    const u32 flags = HardwareAssist();
    if (flags & VCPU_EXEC_VTX) {
        OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> VTx statistics <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        SvmPrintVcpuStatistics();
        TestStatPrintVmcalls();
    } else if (flags & VCPU_EXEC_SVM) {
        OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> SVM statistics <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        SvmPrintStatistics();
        SvmPrintVcpuStatistics();
        TestStatPrintVmcalls();
    }
}

} // namespace

// Seconds are counted even while the statistics are off, so the dumps stay on multiples of ten:
// switched on at second 57, the first comes at 60. The increment is not atomic, so one caller at a
// time must drive the tick.
void TestStatTick()
{
    const u32 seconds = ++TestStatGlobal.uSeconds;
    if (g_bTestStatOn && seconds % DUMP_PERIOD_SECONDS == 0)
        TestStatDump();
}

// The reset has to come last, because the sections before it read the records it clears. A call
// from outside the tick thus also starts a new period. PrintTimings is the exception and takes its
// accumulators to zero by itself.
void TestStatDump()
{
    PrintHeader();
    PrintInstructions();
    PrintGuestReturns();
    PrintProtectedAreas();
    PrintExceptions();
    PrintPorts();
    PrintCr3();
    PrintApic();
    PrintOtg();
    PrintIrqWindow();
    PrintPageFaults();
    PrintDmm();
    PrintTransitions();
    PrintTimings();
    PrintMsrs();
    SpinLockStatDump();
    PrintHyperV();
    PrintDpcs();
    PrintIpis();
    PreemptionStatsPrint();
    TestStatPrintMigration();
    PrintHardwareAssist();
    ReStatDump();
    TestStatReset();
}

namespace {

// Clears a record other VCPUs may be counting into, word by word; bytes is
// a multiple of 8 from an aligned start.
void ClearWhileCounted(void* p, u64 bytes)
{
    // One store per whole word through a volatile pointer, so another VCPU sees a counter word
    // either old or zero and not half cleared. A remainder below 8 bytes would be left as it is:
    // 20 bytes clear just 16.
    volatile u64* w = (volatile u64*)p;
    for (u64 i = 0; i < bytes / 8; i++)
        AtomicWriteRelaxed(w + i, (u64)0);
}

} // namespace

// Starts a new period: moves and clears the VCPU records, clears the shared area except its second
// count, and asks for the instruction caches to be reset. Without the statistics buffer the
// records are skipped and the rest is still done.
void TestStatReset()
{
    const u32 n = VcpuCount();
    u8* records = (u8*)g_MonBufPtrs.pStatsPerCpu;
    if (records) {
        // Two placements in turn: a VCPU that is counting while its record
        // is cleared loses only counts of this period.
        const u32 shift = n > 1 && (u8*)TestStatOf(0) == records ? 1 : 0;
        // Runs from the last VCPU down. When two VCPUs move up, VCPU 1 goes to the unused slot 2
        // first, which frees slot 1 for VCPU 0.
        for (u32 v = n; v-- > 0;) {
            auto* r = (TestStatVcpu*)(records + (uptr)(v + shift) * TEST_STAT_VCPU_BYTES);
            ClearWhileCounted(r, sizeof *r);
            // The pointer is switched after the clearing; in the other order the clearing would
            // wipe counts the VCPU had already made in its new place.
            AtomicWriteRelaxed(&g_pTestStatVcpu[v], r);
        }
    }
    // The second count lives in the area being cleared, so it is saved and put back. Otherwise the
    // title of each periodic dump would show 10 seconds instead of the running time.
    const u32 seconds = TestStatGlobal.uSeconds;
    ClearWhileCounted(&TestStatGlobal, sizeof TestStatGlobal);
    TestStatGlobal.uSeconds = seconds;
    PreemptionStatsReset();
    // The cache is a linked structure its VCPU may be walking, so it is not wiped from here. The
    // flag just requests the reset, and the old entries stay until it is carried out.
    for (u32 v = 0; v < n; v++)
        if (InstrStatCache* c = TestStatInstrCacheOf(v))
            c->bResetRequested = 1;
}

// Prints a matrix with the mode left as the row and the mode entered as the column.
void TestStatPrintModeSwitches()
{
    // Modes 6 and 7 have no label and are left out. The order must match the column heading and
    // the list of row elements in the print call, which skips from 5 to 8 in the same way.
    static const u32 kShown[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
    OutputToLog(0, "\n>>>>>>>>>>>>>>>>>>>>>>>>> Mode Switches <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    OutputToLog(0, "    P0   P1   P2   P3   RM   V86  CM0  CM1  CM2  CM3  64B0 64B1 64B2 64B3");
    for (u32 from : kShown) {
        // The VCPUs count on while the table is read.
        u32 row[TS_MODES];
        for (u32 to = 0; to < TS_MODES; to++)
            row[to] = AtomicReadRelaxed(&TestStatGlobal.aauModeSwitch[from][to]);
        OutputToLog(0, "%4s %4u %4u %4u %4u %4u %4u %4u %4u %4u %4u %4u %4u %4u %4u", kModeSwitchLabels[from], row[0],
                    row[1], row[2], row[3], row[4], row[5], row[8], row[9], row[10], row[11], row[12], row[13],
                    row[14], row[15]);
    }
}

// Sums both sets of counters over the VCPUs and prints the nonzero ones, the hypercalls indented
// as detail of the last VMCALL.
void TestStatPrintVmcalls()
{
    u32 calls[TS_VMCALLS] = {}, hypercalls[TS_HV_HYPERCALLS] = {};
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (const TestStatVcpu* s = TestStatOf(v)) {
            for (u32 i = 0; i < TS_VMCALLS; i++)
                calls[i] += s->auVmcalls[i];
            for (u32 i = 0; i < TS_HV_HYPERCALLS; i++)
                hypercalls[i] += s->auHypercalls[i];
        }
    }
    for (u32 i = 0; i < TS_VMCALLS; i++) {
        if (calls[i])
            OutputToLog(0, "| * %-36s %7u", kVmcallNames[i], calls[i]);
        // The hypercall detail follows the last VMCALL row, VMCALL_HYPERV. It does not depend on
        // that row having been printed.
        if (i != TS_VMCALLS - 1)
            continue;
        for (u32 k = 0; k < TS_HV_HYPERCALLS; k++)
            if (hypercalls[k])
                OutputToLog(0, "|       >  %-17s = %6u", kHypercallNames[k], hypercalls[k]);
    }
}

// Shows the state at the moment of the dump and not a sum over the period. With a page total of
// zero the percentage is 0.
void TestStatPrintMigration()
{
    const u32 pages = MonState.Param.uGuestMemTotalPages;
    const u32 prot = TestStatMigrationProtected();
    OutputToLog(0, " ");
    OutputToLog(0, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>> Live Migration <<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    OutputToLog(0, " ");
    OutputToLog(0, " Currently protected pages: %u of %u (%u%%)", prot, pages, Percent(prot, pages));
}

} // namespace Mon
