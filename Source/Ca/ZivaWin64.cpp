// The 64-bit PM-timer relocation: the kernel's RIP-relative PM-timer read
// is moved into a slot of the driver's stub page, the site becoming a call
// of that slot; the read left in the slot is then an ordinary candidate.
#include "Ca/ZivaInternal.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Std/Runtime.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

// Turns a 64-bit kernel's PM-timer read, when its IN exits, into a call of a slot in the stub
// page. ZivaWin64Reset comes first; kernel addresses noted after it bound the search for the stub
// page, which runs when a read matches and no page is known yet. One element list serves twice:
// Matches compares the guest code with it, and ZivaApplyWin64Template walks it again to build the
// slot. Separately, the exit queues its IN as a patch candidate when state and features allow.
// Window bounds, stub page and next slot are shared by the VCPUs; the work buffers are per VCPU.
#define MON_SOURCE_FILE "Ca\\CaParavirt"

namespace Mon {

namespace {

constexpr u32 DEADLINE_CLOSED = 500;
// The head of the stub page holds the signature FindStubPage compares, so slots start past it. A
// 4096-byte page has room for 15 of them, at 0x100 to 0xF00.
constexpr u32 FIRST_SLOT = 0x100;
constexpr u32 SLOT_SIZE = 0x100;
constexpr u32 SEQUENCE_BEFORE_EXIT = 14;     // from the sequence start to the RIP after its IN
constexpr u32 KERNEL_HIGH = 0xFFFFF800;
constexpr u32 TEMPL_MODE_OFF = 2;
constexpr u32 IN_EAX_DX_LENGTH = 1;
// Pages scanned per window at most (a window spans up to 32 GB of space).
constexpr u64 SCAN_LIMIT_PAGES = 0xC800000;
constexpr u8 STUB_SIGNATURE[16] = {'v', 'a', 'n', 't', 'o', 'r', 'e', 'l', 'l', '-', 'p', 'v', 0xDA, 0xDE, 0xBA, 0xBA};

// The high half of an element is the operation, the low half its argument: 0xBAB60003 is
// EL_LITERAL with 3, a plain 0x4C is EL_BYTE with 0x4C. EL_LITERAL is followed by that many raw
// bytes, which must match but stay at the site. EL_BYTE and EL_COPY move site bytes into the slot;
// the others before EL_END change only the slot.
enum ElementOp : u32 {
    EL_BYTE = 0x0000,
    EL_COPY = 0xBAB1,
    EL_END = 0xBAB2,
    EL_NOPS = 0xBAB3,
    EL_ADD_LAST = 0xBAB4,
    EL_EMIT = 0xBAB5,
    EL_LITERAL = 0xBAB6,
    EL_ABSOLUTE = 0xBAB7,
};

// Both bounds are inclusive and are compared with the upper 32 bits of a linear address.
struct Window {
    u32 uFrom;
    u32 uTo;
};
constexpr Window WINDOWS[ZIVA_WIN64_WINDOWS] = {
    {0xFFFFFAC0, 0xFFFFFAE0},
    {0xFFFFF980, 0xFFFFF981},
    {0xFFFFFA60, 0xFFFFFA61},
    {0xFFFFF880, 0xFFFFF881},
};

// mov r8, [rip+X]; mov edx, [rip+Y]; in eax, dx; mov r10d, eax; and the
// start of mov rcx, [rip+Z], rebuilt with absolute addresses.
constexpr u32 PM_TIMER_LIST[] = {
    0xBAB5009C, 0xBAB500FA, 0xBAB50050, 0xBAB50048, 0xBAB500B8, 0xBAB60003, 0x4C,       0x8B,       0x05,
    0xBAB10004, 0xBAB70000, 0xBAB5004C, 0xBAB5008B, 0xBAB50000, 0xBAB50048, 0xBAB500B8, 0xBAB60002, 0x8B,
    0x15,       0xBAB10004, 0xBAB70000, 0xBAB5008B, 0xBAB50010, 0xBAB50058, 0xED,       0xBAB60006, 0x44,
    0x8B,       0xD0,       0x48,       0x8B,       0x0D,       0xBAB30030, 0xBAB5009D, 0xBAB500C3, 0xBAB20003,
};

ZivaWin64Search& S() { return g_ZivaState.Win64; }

u32 Op(u32 element) { return element >> 16; }
u32 Arg(u32 element) { return element & 0xFFFF; }

// The guest bytes [0, count) against the list; true when no element
// differs (bytes that end early decide nothing).
bool Matches(const u8* code, u32 count, const u32* list)
{
    u32 at = 0;
    for (u32 i = 0;; i++) {
        const u32 el = list[i];
        switch (Op(el)) {
        case EL_BYTE:
            if (at < count && code[at] != Arg(el))
                return false;
            at++;
            break;
        // Copied bytes, such as the RIP displacements, may hold any value, so they are stepped
        // over uncompared.
        case EL_COPY:
            at += Arg(el);
            break;
        case EL_END:
            return true;
        case EL_NOPS:
        case EL_ADD_LAST:
        case EL_EMIT:
        case EL_ABSOLUTE:
            break;
        case EL_LITERAL:
            for (u32 k = 0; k < Arg(el); k++, at++)
                if (at < count && code[at] != list[i + 1 + k])
                    return false;
            i += Arg(el);
            break;
        default:
            MON_ABORT("PANIC @7.10.2");
        }
    }
}

u32 ReadUpToPageEnd(u64 linear, u8* dst)
{
    // Stopping at the page end keeps the read within one page: an address ending in 0xFF0 gives 16
    // bytes.
    const u32 count = PAGE_SIZE - (u32)(linear & (PAGE_SIZE - 1));
    const u32 left = ZivaReadGuest(linear, dst, count);
    if (left) {
        OutputToLog(0, "Ziva: read(%p, %u) failed: rem %u err %x", (void*)linear, count, left, 0xEu);
        return 0;
    }
    return count;
}

void FindStubPage()
{
    for (u32 w = 0; w < ZIVA_WIN64_WINDOWS; w++) {
        const u64 min = S().auWindowMin[w];
        u64 max = S().auWindowMax[w];
        // A window with no noted address still has its reset bounds, ~0 and 0, and is passed over.
        if (min > max)
            continue;
        if ((max - min) / PAGE_SIZE > SCAN_LIMIT_PAGES)
            max = min + SCAN_LIMIT_PAGES * PAGE_SIZE;
        for (u64 page = min; page <= max; page += PAGE_SIZE) {
            u8 head[sizeof STUB_SIGNATURE];
            // An unreadable page in the range is no error. If no page matches, uStubPage stays 0
            // and the next matching timer read searches again.
            if (ReadGuestLinear(page, head, sizeof head) != 0 || memcmp(head, STUB_SIGNATURE, sizeof head) != 0)
                continue;
            S().uStubPage = page;
            OutputToLog(0, "Ziva_Win64: Paravirt stub location = 0x%p", (void*)page);
            return;
        }
    }
}

// Per VCPU: the guest code being matched and the slot being built.
u8 g_WorkCode[MAX_VCPUS][PAGE_SIZE];
u8 g_WorkSlot[MAX_VCPUS][SLOT_SIZE];

} // namespace

// Zero means no stub page is known; without that test, addresses in page 0 would count as inside
// it.
bool ZivaInStubPage(u64 linear) { return S().uStubPage && (linear & ~(u64)(PAGE_SIZE - 1)) == S().uStubPage; }

bool ZivaWin64Excluded(i32 osType) { return (osType >= 0x801 && osType <= 0x804) || osType == 0x8FF; }

void ZivaWin64Reset()
{
    for (u32 w = 0; w < ZIVA_WIN64_WINDOWS; w++) {
        S().auWindowMin[w] = ~0ull;
        S().auWindowMax[w] = 0;
    }
    S().uStubPage = 0;
    S().uNextSlot = FIRST_SLOT;
    S().uWin64Mode = SystemFlagGetU32("kernel.paravirt.win64mode", 2);
    // The default 0 leaves the relocation on; TEMPL_MODE_OFF stops it.
    S().uTemplMode = SystemFlagGetU32("kernel.paravirt.win64templ_mode", 0);
}

void ZivaNoteWin64KernelAddress(u64 linear)
{
    const u32 high = (u32)(linear >> 32);
    for (u32 w = 0; w < ZIVA_WIN64_WINDOWS; w++) {
        if (high < WINDOWS[w].uFrom || high > WINDOWS[w].uTo)
            continue;
        const u64 page = linear & ~(u64)(PAGE_SIZE - 1);
        // The first address in a window has to set both bounds, hence two separate tests:
        // 0xFFFFF88001234567 makes both 0xFFFFF88001234000.
        if (page < S().auWindowMin[w])
            S().auWindowMin[w] = page;
        if (page > S().auWindowMax[w])
            S().auWindowMax[w] = page;
        return;
    }
}

// Relocation needs a deadline below DEADLINE_CLOSED, so this ends it; the queuing of candidates
// goes on.
void CaWin64EndPatchWindow() { g_ZivaState.CaWin64_uPatchDeadline = DEADLINE_CLOSED; }

void Ziva_Win64Patch_PmTimer()
{
    const i32 os = MonState.Param.iOsType;
    if (!ZivaIsWindowsType((u32)os) || ZivaWin64Excluded(os))
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 rip = ZivaLinearRip(vcpu);
    // The stub page is left out because a slot's own IN also arrives here and must not be moved
    // again.
    if (GuestLongMode(vcpu) && g_ZivaState.CaWin64_uPatchDeadline < DEADLINE_CLOSED && (u32)(rip >> 32) == KERNEL_HIGH &&
        !ZivaInStubPage(rip) && S().uTemplMode != TEMPL_MODE_OFF) {
        const u64 start = rip - SEQUENCE_BEFORE_EXIT;
        const u32 count = ReadUpToPageEnd(start, g_WorkCode[vcpu]);
        if (count && Matches(g_WorkCode[vcpu], count, PM_TIMER_LIST)) {
            if (!S().uStubPage)
                FindStubPage();
            if (S().uStubPage)
                ZivaApplyWin64Template(start, PM_TIMER_LIST);
        }
    }
    // A slot's IN skips the relocation but still reaches this test. RIP is already past the IN, so
    // its length is taken off; without a decoded length the one-byte form is assumed.
    if (g_ZivaState.uState == ZIVA_STATE_REGISTERED && (g_ZivaState.uFeatures & ZIVA_FEATURE_PMT)) {
        const DcInstruction* in = g_DcContext[vcpu].pCurInstr;
        ZivaQueuePatchCandidate(rip - (in && in->uLength ? in->uLength : IN_EAX_DX_LENGTH), ZIVA_KIND_PMT, 0);
    }
}

// The caller must have matched the list at source, as nothing is compared again here. Returns 0
// with no slot used when the page is full or the source cannot be read, and 1 once the slot is
// built, whatever the guest writes returned.
u32 ZivaApplyWin64Template(u64 source, const u32* list)
{
    if (!S().uStubPage)
        MON_ABORT("PANIC @7.10.3");
    const u64 slot = S().uStubPage + S().uNextSlot;
    // After the 15th slot uNextSlot is 0x1000, and the address falls into the next page.
    if ((slot & ~(u64)(PAGE_SIZE - 1)) != S().uStubPage)
        return 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    u8* code = g_WorkCode[vcpu];
    u8* out = g_WorkSlot[vcpu];
    const u32 count = ReadUpToPageEnd(source, code);
    if (!count)
        return 0;
    S().uNextSlot += SLOT_SIZE;
    OutputToLog(0, "Ziva_Win64: applying template [src=0x%p, dst=0x%p, ip=0x%p]", (void*)source, (void*)slot,
                (void*)ZivaLinearRip(vcpu));
    memset(out, 0xCC, SLOT_SIZE);
    u32 at = 0;
    u32 pos = 0;
    u32 reg = 0;
    auto emit = [&](u8 v) {
        if (pos >= SLOT_SIZE)
            MON_ABORT("PANIC @7.13.3");
        out[pos++] = v;
    };
    auto take = [&]() {
        const u8 v = at < count ? code[at] : 0;
        if (at < count)
            code[at] = 0x90;
        at++;
        return v;
    };
    for (u32 i = 0;; i++) {
        const u32 el = list[i];
        const u32 arg = Arg(el);
        if (Op(el) == EL_END) {
            reg = arg;
            break;
        }
        switch (Op(el)) {
        case EL_BYTE:
            emit(take());
            break;
        case EL_COPY:
            for (u32 k = 0; k < arg; k++)
                emit(take());
            break;
        // The 48 NOPs after the moved IN cover the 40 that the 41-byte stub pattern expects, so
        // its replacement ends before the closing popf and ret.
        case EL_NOPS:
            for (u32 k = 0; k < arg; k++)
                emit(0x90);
            break;
        case EL_ADD_LAST:
            if (pos)
                out[pos - 1] = (u8)(out[pos - 1] + arg);
            break;
        case EL_EMIT:
            emit((u8)arg);
            break;
        // Literals stay in the site copy. The last six bytes of the PM-timer list, mov r10d, eax
        // and the start of mov rcx, thus still run at the site after the call.
        case EL_LITERAL:
            i += arg;
            at += arg;
            break;
        // Widens the displacement just copied into the 8-byte operand of the mov already emitted.
        // RIP-relative operands count from the end of their instruction, where at now stands:
        // source 0xFFFFF80000001000, at 7 and displacement 0x200 give 0xFFFFF80000001207.
        case EL_ABSOLUTE: {
            if (pos < 4 || pos + 4 > SLOT_SIZE)
                MON_ABORT("PANIC @7.13.3");
            i32 disp;
            memcpy(&disp, out + pos - 4, 4);
            const u64 target = source + at + (i64)disp;
            memcpy(out + pos - 4, &target, 8);
            pos += 4;
            break;
        }
        default:
            MON_ABORT("PANIC @7.10.4");
        }
    }
    // push r; mov r, slot; call r; pop r
    u8 call[SEQUENCE_BEFORE_EXIT] = {(u8)(0x50 + reg), 0x48, (u8)(0xB8 + reg)};
    // With reg 3 the call is 53, 48 BB and the address, FF D3, 5B: 14 bytes, ending exactly at the
    // current RIP, so the guest resumes on an instruction boundary. The encoding has no bit for r8
    // to r15, so reg must be 0 to 7.
    memcpy(call + 3, &slot, 8);
    call[11] = 0xFF;
    call[12] = (u8)(0xD0 + reg);
    call[13] = (u8)(0x58 + reg);
    memcpy(code, call, sizeof call);
    // The slot first: the site never calls a slot not yet there.
    if (ZivaWriteGuestLogged(slot, out, pos) == 0)
        ZivaWriteGuestLogged(source, code, at);
    DcDropCodePages();
    return 1;
}

} // namespace Mon
