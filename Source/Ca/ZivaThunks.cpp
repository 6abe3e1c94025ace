// The thunks: short guest code assembled into a 256-byte slot, entered
// from a patched site and returning past it. Every store is checked
// against the slot; labels mark where an event may be taken back.
#include <stddef.h>
#include "Ca/ZivaInternal.h"
#include "Diag.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Ca\\CaParavirt"

namespace Mon {

namespace {

constexpr u8 OP_PUSH_EAX = 0x50;
constexpr u8 OP_PUSH_ECX = 0x51;
constexpr u8 OP_PUSH_EDX = 0x52;
constexpr u8 OP_PUSH_EBX = 0x53;
constexpr u8 OP_POP_EAX = 0x58;
constexpr u8 OP_POP_ECX = 0x59;
constexpr u8 OP_POP_EDX = 0x5A;
constexpr u8 OP_POP_EBX = 0x5B;
constexpr u8 OP_PUSHF = 0x9C;
constexpr u8 OP_POPF = 0x9D;
constexpr u8 OP_CLI = 0xFA;
constexpr u8 OP_LOCK = 0xF0;
constexpr u8 OP_RET = 0xC3;
constexpr u8 REG_EAX = 0;
constexpr u8 REG_ECX = 1;
constexpr u32 SHARE_TPR = ZIVA_SHARED_TPR;
constexpr u32 SHARE_THRESHOLD = ZIVA_SHARED_TPR_THRESHOLD;
// The tools-gate call of the TPR-write slow path: RDPMC with this magic,
// sub-command 22, monitor call 7.
constexpr u32 GATE_MAGIC = 0x7B6AF8E;
constexpr u32 GATE_SUBCOMMAND_VMCALL = 22;
constexpr u32 VMCALL_WRITE_TPR_IN_THUNK_INLINE = 7;

void Byte(ZivaThunkBuild* b, u8 v)
{
    if (b->uPos >= ZIVA_THUNK_SIZE)
        MON_ABORT("PANIC @7.13.3");
    b->abThunk[b->uPos++] = v;
}

template <u32 N> void Bytes(ZivaThunkBuild* b, const u8 (&bytes)[N])
{
    for (u8 v : bytes)
        Byte(b, v);
}

void Dword(ZivaThunkBuild* b, u32 v)
{
    if (b->uPos >= ZIVA_THUNK_SIZE - 4)
        MON_ABORT("PANIC @7.13.3");
    memcpy(b->abThunk + b->uPos, &v, 4);
    b->uPos += 4;
}

void Qword(ZivaThunkBuild* b, u64 v)
{
    if (b->uPos >= ZIVA_THUNK_SIZE - 8)
        MON_ABORT("PANIC @7.13.3");
    memcpy(b->abThunk + b->uPos, &v, 8);
    b->uPos += 8;
}

void Label(ZivaThunkBuild* b, ZivaLabelKind kind)
{
    ZivaParavirtEntry* e = b->pEntry;
    if (e->uLabelCount >= ZIVA_MAX_LABELS)
        MON_ABORT("PANIC@7.16");
    e->aLabels[e->uLabelCount++] = {(u16)b->uPos, kind};
}

u32 Share(u32 offset) { return (u32)(g_ZivaState.Pv.uGuestReservedBufLinAddr + offset); }

// inc or dec dword [nest], locked when processors share it.
void Nest(ZivaThunkBuild* b, bool inc, bool lockable = true)
{
    if (lockable && b->bLock)
        Byte(b, OP_LOCK);
    Bytes(b, {0xFF, (u8)(inc ? 0x05 : 0x0D)});
    Dword(b, (u32)b->uNest);
}

// mov rbx, nest; [lock] inc or dec dword [rbx]: rbx is the caller's to keep.
void Nest64(ZivaThunkBuild* b, bool inc)
{
    Bytes(b, {0x48, 0xBB});
    Qword(b, b->uNest);
    if (b->bLock)
        Byte(b, OP_LOCK);
    Bytes(b, {0xFF, (u8)(inc ? 0x03 : 0x0B)});
}

// Counted out, flags back, and the return of the 64-bit thunks.
void Return64(ZivaThunkBuild* b)
{
    Nest64(b, false);
    Bytes(b, {OP_POP_EBX, OP_POPF});
    Label(b, ZIVA_LABEL_RET64);
    Byte(b, OP_RET);
}

void CallRel32(ZivaThunkBuild* b, u64 target)
{
    Byte(b, 0xE8);
    Dword(b, (u32)(target - (b->uThunk + b->uPos + 4)));
}

void JumpBack(ZivaThunkBuild* b)
{
    Byte(b, 0xE9);
    Dword(b, (u32)(b->uReturn - (b->uThunk + b->uPos + 4)));
}

// Entry with the flags saved: an event before the push or just after it
// goes back to the site.
void EnterSavingFlags(ZivaThunkBuild* b)
{
    Label(b, ZIVA_LABEL_ENTRY);
    Byte(b, OP_PUSHF);
    Label(b, ZIVA_LABEL_PUSHED);
}

// The prologue of every counting 32-bit thunk.
void EnterCounting(ZivaThunkBuild* b)
{
    EnterSavingFlags(b);
    Byte(b, OP_CLI);
    Nest(b, true);
}

// Flags back, then on past the site.
void LeaveToSite(ZivaThunkBuild* b)
{
    Byte(b, OP_POPF);
    Label(b, ZIVA_LABEL_BEFORE_JUMP);
    JumpBack(b);
}

// eax := the monitor's TPR word of the current processor, found by its
// number in the byte at fs:[0x51].
void CurrentRecord(ZivaThunkBuild* b)
{
    Bytes(b, {0x64, 0xA0, 0x51, 0x00, 0x00, 0x00});    // mov al, fs:[0x51]
    Bytes(b, {0x0F, 0xB6, 0xC0});                      // movzx eax, al
    Bytes(b, {0xC1, 0xE0, 0x07});                      // shl eax, 7
    Byte(b, 0x05);                                     // add eax, share + TPR
    Dword(b, Share(SHARE_TPR));
}

void ApplyCr3(ZivaThunkBuild* b)
{
    EnterCounting(b);
    Bytes(b, {OP_PUSH_EAX, OP_PUSH_EBX, OP_PUSH_ECX, OP_PUSH_EDX});
    // The row's own first instruction: the store of the new CR3 it makes.
    for (u32 i = 0; i < b->pTemplate->uTrapOffset; i++)
        Byte(b, b->pTemplate->pPattern[i]);
    Byte(b, OP_PUSH_EAX);
    CallRel32(b, ZivaRoutine(b->pTemplate));
    Bytes(b, {OP_POP_EDX, OP_POP_ECX, OP_POP_EBX, OP_POP_EAX});
    Nest(b, false);
    LeaveToSite(b);
}

void ApplyReadPortUlong(ZivaThunkBuild* b)
{
    EnterCounting(b);
    Bytes(b, {0x8B, 0x54, 0x24, 0x08, OP_PUSH_EDX});    // the port, past the pushed flags
    CallRel32(b, ZivaRoutine(b->pTemplate));
    Nest(b, false);
    Label(b, ZIVA_LABEL_DONE_FLAGS);
    LeaveToSite(b);
}

void ApplyPmTimer(ZivaThunkBuild* b)
{
    EnterCounting(b);
    Bytes(b, {OP_PUSH_EBX, OP_PUSH_ECX, OP_PUSH_EDX});
    CallRel32(b, ZivaRoutine(b->pTemplate));
    Bytes(b, {OP_POP_EDX, OP_POP_ECX, OP_POP_EBX});
    Nest(b, false);
    LeaveToSite(b);
}

// The TPR-write slow path: the monitor restores the registers this frame
// holds and delivers what the lower TPR unmasked; the thunk never
// continues past the RDPMC.
void SlowTail(ZivaThunkBuild* b)
{
    Bytes(b, {OP_PUSH_EBX, OP_PUSH_EDX, 0x68});
    Dword(b, (u32)b->uReturn);
    Bytes(b, {0x31, 0xC9, 0xB8});                      // xor ecx, ecx; mov eax, magic
    Dword(b, GATE_MAGIC);
    Byte(b, 0xBB);
    Dword(b, GATE_SUBCOMMAND_VMCALL);
    Byte(b, 0xBA);
    Dword(b, VMCALL_WRITE_TPR_IN_THUNK_INLINE);
    Bytes(b, {0x0F, 0x33});                            // rdpmc
}

void FixJa(ZivaThunkBuild* b, u32 at)
{
    const u32 distance = b->uPos - (at + 1);
    if (distance > 127)
        MON_ABORT("PANIC @7.13.4 0x%x", distance);
    b->abThunk[at] = (u8)distance;
}

constexpr u8 XP_SWAP_CONTEXT[] = {0x89, 0x45, 0x1C, 0x0F, 0x22, 0xD8};
constexpr u8 XP_KI_SWAP_PROCESS[] = {0x89, 0x41, 0x1C, 0x0F, 0x22, 0xD8};
constexpr u8 W2003_SWAP_CONTEXT[] = {0x8B, 0x45, 0x18, 0x0F, 0x22, 0xD8};
constexpr u8 W2003_KI_SWAP_PROCESS[] = {0x8B, 0x42, 0x18, 0x0F, 0x22, 0xD8};
constexpr u8 READ_PORT_ULONG[] = {0x8B, 0x54, 0x24, 0x04, 0xED, 0xC2, 0x04, 0x00};
constexpr u8 XP_SP3_PM_TIMER[] = {0x8B, 0x15, 0xA8, 0xB0, 0x6F, 0x80, 0xED, 0x8B, 0x0D, 0xB8, 0xB0, 0x6F, 0x80};
constexpr u8 XP_SP3_PM_TIMER2[] = {0x8B, 0x15, 0xB8, 0x12, 0x6F, 0x80, 0xED, 0x8B, 0x0D, 0xC8, 0x12, 0x6F, 0x80};
constexpr u8 XP_SP2_PM_TIMER[] = {0x8B, 0x15, 0xA8, 0x90, 0x6F, 0x80, 0xED, 0x8B, 0x0D, 0xB8, 0x90, 0x6F, 0x80};
constexpr u8 WIN64_PM_TIMER_STUB[] = {
    0xED, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
};
static_assert(sizeof WIN64_PM_TIMER_STUB == 41);

#define ZIVA_ROUTINE(field) (u32) offsetof(ZivaPvBlock, field)

} // namespace

const ZivaTemplate g_ZivaTemplates[ZIVA_TEMPLATE_ROWS] = {
    {"XP_SwapContext", XP_SWAP_CONTEXT, nullptr, 6, 3, 6, ZIVA_ROUTINE(uGuestHelper_PvWriteCr3_3264), ApplyCr3},
    {"XP_KiSwapProcess", XP_KI_SWAP_PROCESS, nullptr, 6, 3, 6, ZIVA_ROUTINE(uGuestHelper_PvWriteCr3_3264), ApplyCr3},
    {"Win2003_SwapContext", W2003_SWAP_CONTEXT, nullptr, 6, 3, 6, ZIVA_ROUTINE(uGuestHelper_PvWriteCr3_3264),
     ApplyCr3},
    {"Win2003_KiSwapProcess", W2003_KI_SWAP_PROCESS, nullptr, 6, 3, 6, ZIVA_ROUTINE(uGuestHelper_PvWriteCr3_3264),
     ApplyCr3},
    {"ReadPortUlong", READ_PORT_ULONG, nullptr, 8, 4, 5, ZIVA_ROUTINE(uGuestHelper_ReadPortUlong), ApplyReadPortUlong},
    {"WinXP_SP3_PMTimer", XP_SP3_PM_TIMER, nullptr, 13, 6, 7, ZIVA_ROUTINE(uGuestHelper_WinXP_PMTimer), ApplyPmTimer},
    {"WinXP_SP3_PMTimer2", XP_SP3_PM_TIMER2, nullptr, 13, 6, 7, ZIVA_ROUTINE(uGuestHelper_WinXP_PMTimer),
     ApplyPmTimer},
    {"WinXP_SP2_PMTimer", XP_SP2_PM_TIMER, nullptr, 13, 6, 7, ZIVA_ROUTINE(uGuestHelper_WinXP_PMTimer), ApplyPmTimer},
};

const ZivaTemplate g_ZivaWin64StubTemplate = {
    "Win64Patch_PMTimerStub", WIN64_PM_TIMER_STUB, nullptr, sizeof WIN64_PM_TIMER_STUB, 0, sizeof WIN64_PM_TIMER_STUB,
    ZIVA_ROUTINE(uGuestHelper_PvPMTimer_64), ZivaApplyWin64PmTimerStub,
};

u64 ZivaRoutine(const ZivaTemplate* t)
{
    u64 routine;
    memcpy(&routine, (const u8*)&g_ZivaState.Pv + t->uRoutine, 8);
    return routine;
}

void ZivaBuildTprRead(ZivaThunkBuild* b, u32 reg)
{
    if (!b->bLock) {
        Label(b, ZIVA_LABEL_ENTRY);
        Bytes(b, {0x8B, (u8)(reg << 3 | 5)});           // mov r, [share + TPR]
        Dword(b, Share(SHARE_TPR));
        Label(b, ZIVA_LABEL_BEFORE_JUMP);
        JumpBack(b);
        return;
    }
    if (g_ZivaState.Pv.uGetCpuNumberFuncType != 1)
        return;
    EnterSavingFlags(b);
    Byte(b, OP_CLI);
    if (reg != REG_EAX)
        Byte(b, OP_PUSH_EAX);
    CurrentRecord(b);
    Bytes(b, {0x8B, (u8)(0x40 | reg << 3), 0x00});     // mov r, [eax + 0]
    if (reg != REG_EAX)
        Byte(b, OP_POP_EAX);
    LeaveToSite(b);
}

void ZivaBuildTprWrite(ZivaThunkBuild* b, u32 reg, u32 immediate)
{
    if (!b->bLock) {
        EnterSavingFlags(b);
        Nest(b, true, false);
        if (reg != ZIVA_NO_REG) {
            Bytes(b, {0x39, (u8)(reg << 3 | 5)});       // cmp [share + threshold], r
            Dword(b, Share(SHARE_THRESHOLD));
            Bytes(b, {0x89, (u8)(reg << 3 | 5)});       // mov [share + TPR], r
            Dword(b, Share(SHARE_TPR));
        } else {
            Bytes(b, {0x81, 0x3D});
            Dword(b, Share(SHARE_THRESHOLD));
            Dword(b, immediate);
            Bytes(b, {0xC7, 0x05});
            Dword(b, Share(SHARE_TPR));
            Dword(b, immediate);
        }
        Bytes(b, {0x77, 0x00});
        const u32 ja = b->uPos - 1;
        Nest(b, false, false);
        Label(b, ZIVA_LABEL_DONE_FLAGS);
        LeaveToSite(b);
        FixJa(b, ja);
        Bytes(b, {OP_PUSH_EAX, OP_PUSH_ECX});
        SlowTail(b);
        return;
    }
    if (g_ZivaState.Pv.uGetCpuNumberFuncType != 1)
        return;
    EnterSavingFlags(b);
    Bytes(b, {OP_CLI, OP_PUSH_EAX, OP_PUSH_ECX});
    if (reg == ZIVA_NO_REG) {
        Byte(b, 0xB9);                                 // mov ecx, imm32
        Dword(b, immediate);
    } else if (reg != REG_ECX) {
        Bytes(b, {0x89, (u8)(0xC0 | reg << 3 | REG_ECX)});
    }
    CurrentRecord(b);
    Bytes(b, {0x89, 0x48, 0x00});                      // mov [eax + 0], ecx
    Bytes(b, {0x39, 0x48, 0x04});                      // cmp [eax + 4], ecx
    Bytes(b, {0x77, 0x00});
    const u32 ja = b->uPos - 1;
    Bytes(b, {OP_POP_ECX, OP_POP_EAX});
    Label(b, ZIVA_LABEL_DONE_FLAGS);
    LeaveToSite(b);
    FixJa(b, ja);
    SlowTail(b);
}

void ZivaBuildIcrPoll(ZivaThunkBuild* b)
{
    Label(b, ZIVA_LABEL_ENTRY);
    Byte(b, OP_PUSH_EAX);
    Label(b, ZIVA_LABEL_PUSHED);
    Bytes(b, {0x31, 0xC0});         // ZF set: the delivery status reads idle
    Label(b, ZIVA_LABEL_ICR_EAX);
    Byte(b, OP_POP_EAX);
    Label(b, ZIVA_LABEL_BEFORE_JUMP);
    JumpBack(b);
}

void ZivaBuildHypercall(ZivaThunkBuild* b, bool wide)
{
    const u64 routine = g_ZivaState.Pv.uGuestHelper_HvHypercall;
    if (!routine)
        return;
    Label(b, ZIVA_LABEL_ENTRY);
    Byte(b, OP_PUSHF);
    if (!wide) {
        Label(b, ZIVA_LABEL_PUSHED);
        Byte(b, OP_CLI);
        Nest(b, true);
        Bytes(b, {0xFF, 0xF7, 0xFF, 0xF6, OP_PUSH_EBX, OP_PUSH_ECX, OP_PUSH_EDX, OP_PUSH_EAX});
        Byte(b, 0xB8);
        Dword(b, (u32)routine);
        Bytes(b, {0xFF, 0xD0});
        Nest(b, false);
        Byte(b, OP_POPF);
        Label(b, ZIVA_LABEL_RET32);
        Byte(b, OP_RET);
        return;
    }
    Label(b, ZIVA_LABEL_PUSHFQ);
    Bytes(b, {OP_CLI, OP_PUSH_EBX});
    Nest64(b, true);
    Bytes(b, {0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8});
    Qword(b, routine);
    Bytes(b, {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x20});
    Return64(b);
}

void ZivaApplyWin64PmTimerStub(ZivaThunkBuild* b)
{
    Label(b, ZIVA_LABEL_CALLED_ENTRY);
    Byte(b, OP_PUSHF);
    Label(b, ZIVA_LABEL_CALLED_PUSHFQ);
    Bytes(b, {OP_CLI, OP_PUSH_EBX});
    Nest64(b, true);
    Byte(b, OP_POP_EBX);
    // rbx, rcx, rdx, rbp, rsi, rdi, r8-r15: what the kernel's caller keeps.
    Bytes(b, {0x53, 0x51, 0x52, 0x55, 0x56, 0x57});
    for (u8 r = 0; r < 8; r++)
        Bytes(b, {0x41, (u8)(0x50 + r)});
    Bytes(b, {0x48, 0x83, 0xEC, 0x20, 0x48, 0xBB});
    Qword(b, ZivaRoutine(b->pTemplate));
    Bytes(b, {0xFF, 0xD3, 0x48, 0x83, 0xC4, 0x20});
    for (u8 r = 8; r-- > 0;)
        Bytes(b, {0x41, (u8)(0x58 + r)});
    Bytes(b, {0x5F, 0x5E, 0x5D, 0x5A, 0x59, 0x5B});
    Byte(b, OP_PUSH_EBX);
    Return64(b);
}

} // namespace Mon
