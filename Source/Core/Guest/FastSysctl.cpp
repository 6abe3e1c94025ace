// Fast system calls: the per-CPL registration of the guest's system-call
// instruction, the MSR images that point the host's SYSENTER at the gates,
// the gate handlers with their SYSENTER, SYSEXIT and IRETD simulations, the
// int 0x80 shortcut, and the cells of patched sites a state image brings.
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/FastMonCall.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Core/HostCpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonSmp.h"
#include "Core/MonitorStructures.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/SysctlCalls.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"
#include "HwAsmCommon.h"
#include "MsrDefs.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\FastSysctl"

namespace Mon {

u32 bReSysctlOpt;
u32 bReSysctlOptAllowed;
FastSysctlState g_FastSysctl;
SYSCTL_PATCHED g_FastSysPatched[FAST_SYSCTL_CELLS];

namespace {

constexpr u32 STAT_ENTRY = 0x13, STAT_EXIT = 0x14;
constexpr u32 CACHE_BITS_SYSENTER = REGCACHE_ALL;                    // 0x33
constexpr u32 CACHE_BITS_SYSCALL = REGCACHE_CS | REGCACHE_SS;         // 0x30
constexpr u32 RFLAGS_KEPT_BY_IRETD = 0x1A0000;      // VM, VIF, VIP
constexpr u32 RFLAGS_TAKEN_BY_IRETD = 0x257FD5;
constexpr u32 MON_STACK_CLASS_PROTECTED = 0;

bool HostUsesSyscall() { return HostIsAmd() && HostHasSyscall(); }

void EmulateSysenter(u32) { SysenterEmulate(); }
void EmulateSyscall(u32) { SyscallEmulate(); }

// SYSEXIT on a host whose SYSCALL stands in for it: the guest bytes before
// the instruction say where its ECX (destroyed by the host's SYSCALL) is.
struct SysexitPattern {
    u8 uLength;
    u8 abBytes[15];
    i32 iEcxOffset;             // from ESP
};
const SysexitPattern kSysexitPatterns[] = {
    {3, {0x9D, 0x59, 0xFB}, -4},
    {15, {0x8B, 0x4C, 0x24, 0x3C, 0x31, 0xED, 0x8E, 0x64, 0x24, 0x24, 0x8E, 0x6C, 0x24, 0x28, 0xFB}, 0x3C},
};
constexpr u32 SYSEXIT_PATTERN_MAX = 16;

// The pattern that ends just before `end`, or -2.
i32 MatchSysexitPattern(u64 end)
{
    for (u32 i = 0; i < sizeof kSysexitPatterns / sizeof kSysexitPatterns[0]; i++) {
        const SysexitPattern& p = kSysexitPatterns[i];
        if (p.uLength > SYSEXIT_PATTERN_MAX)
            MON_ABORT("PANIC@51.4");
        u8 bytes[SYSEXIT_PATTERN_MAX];
        if (ReadGuestLinear(end - p.uLength, bytes, p.uLength) == 0 && memcmp(bytes, p.abBytes, p.uLength) == 0)
            return (i32)i;
    }
    return -2;
}

u32 SysexitCanPatch(u64 linear)
{
    const i32 match = MatchSysexitPattern(linear);
    if (g_FastSysctl.iSysexitPattern == -1 || match >= 0)
        g_FastSysctl.iSysexitPattern = match;
    if (match < 0) {
        if (LogLevelOn(1))
            OutputToLog(1, "Couldn't patch SYSEXIT 0x%zx (it will be emulated by using slow path)", (size_t)linear);
        return 0;
    }
    return 1;
}

// Guest bytes that no longer match, or a stack that cannot be read, leave
// ECX as it is: the emulation then returns to whatever ECX holds, as a
// SYSEXIT with that ECX would.
void SysexitFixEcx(u32 vcpu)
{
    if (g_FastSysctl.iSysexitPattern == -2)
        MON_ABORT("PANIC@51.6");
    const i32 match = MatchSysexitPattern(GuestLinearRip(vcpu) - 2);
    if (match < 0)
        return;
    const u64 esp = SegCacheGet(vcpu, SEG_SS)->uBase + (u32)g_pRegsVTable->GetRsp(vcpu);
    u32 ecx;
    if (ReadGuestLinear(esp + kSysexitPatterns[match].iEcxOffset, &ecx, 4) == 0)
        GuestGprWrite(vcpu, GPR_RCX, ecx);
}

u32 NeverPatch(u64) { return 0; }
void NoFix(u32) {}

const FastSysctlNotifier kSysenterFamilyNotifier = {NeverPatch, NoFix};
const FastSysctlNotifier kSysexitNotifier = {SysexitCanPatch, SysexitFixEcx};

// The ring translated code runs the guest's CPL at.
u32 TranslatedRing(u32 vcpu)
{
    if (MonState.Param.uReRingComp)
        return 3;
    const u32 cpl = GetGuestCpl(vcpu);
    return cpl ? cpl : 1;
}

FastCallWords& Words(u32 vcpu) { return FastCallWordsOf(vcpu); }

void SysctlTraceSyscall(u64 re, u64 address)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: VM-exit: syscall (addr=0x%x)", re ? "RE" : "SD", (u32)address);
}
void SysctlTraceSysenter(u64 re, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: VM-exit: sysenter", re ? "RE" : "SD");
}
void SysctlTraceFastSysenter(u64 re, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: FastSysenter simulation", re ? "RE" : "SD");
}
void SysctlTraceFastIretd(u64 re, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: FastIretd simulation", re ? "RE" : "SD");
}

u64 ReActive(u32 vcpu) { return MonState.Vcpu[vcpu].bReActive; }

SYSCTL_PATCHED* FindCell(u64 linear)
{
    if (!linear)
        return nullptr;
    for (SYSCTL_PATCHED& c : g_FastSysPatched)
        if (c.lin_addr == linear)
            return &c;
    return nullptr;
}

// The values recorded for the cache bits let a fault inside the emulation
// put the gate's state back.
void EmulateThrough(u32 vcpu, const FastSysctlEntry& e)
{
    GuestRegCache* cache = &MonState.Emulate.Cpu[vcpu].RegCache;
    if (e.uCacheBits & REGCACHE_RIP)
        RegCacheLoadRip(cache, vcpu);
    if (e.uCacheBits & REGCACHE_RSP)
        RegCacheLoadRsp(cache, vcpu);
    if (e.uCacheBits & REGCACHE_CS)
        RegCacheLoadCs(cache, vcpu);
    if (e.uCacheBits & REGCACHE_SS)
        RegCacheLoadSs(cache, vcpu);
    ReStatIncStub(e.uStatKind, RE_STAT_EXEC);
    if (e.pNotifier)
        e.pNotifier->pFixRegs(vcpu);
    e.pEmulate(0);
}

// Registration and emulation shared by the four instruction handlers.
u32 RegisterFromHandler(DcInstruction*, u8 op1)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    FastSysctlCheckRegistered(GetGuestCpl(vcpu), op1);
    if (const SYSCTL_PATCHED* cell = FindCell(GuestLinearRip(vcpu))) {
        if (const FastSysctlEntry* e = FastSysctlFindEntry(cell->emu_op1)) {
            EmulateThrough(vcpu, *e);
            return 1;
        }
    }
    const bool entry = op1 == SYSCTL_SYSENTER || op1 == SYSCTL_SYSCALL;
    ReStatIncStub(entry ? STAT_ENTRY : STAT_EXIT, RE_STAT_EXEC);
    if (op1 == SYSCTL_SYSENTER || op1 == SYSCTL_SYSEXIT)
        ReStatIncStub(entry ? STAT_ENTRY : STAT_EXIT, RE_STAT_ROLL);
    return 0;
}

void LoadCurrentMsrs(u32 vcpu)
{
    if (FastSysctlHostUsesSysenter())
        HwWriteMsr(MSR_IA32_SYSENTER_EIP, g_FastSysctl.aImages[vcpu].uSysenterEip);
    else if (HostUsesSyscall()) {
        const HOST_MSR_SWITCH& sw = MonState.Vcpu[vcpu].MsrState.Switch;
        HwWriteMsr(MSR_IA32_CSTAR, sw.uMonCstar);
        HwWriteMsr(MSR_IA32_STAR, sw.uMonStar);
    }
}

void SwitchOptimisation(u32 on)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    bReSysctlOpt = on;
    if (on)
        OutputToLog(0, "RE: Enable optimizations");
    else
        OutputToLog(0, "RE: Disable optimizations");
    FastSysctlSetupMsrs(1, 0);
    LoadCurrentMsrs(vcpu);
}

// Translated code goes on at the new RIP when a block has an entry for it.
u32 ContinueTranslated(u32 vcpu)
{
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    if (MonState.Vcpu[vcpu].uModeCheckReq)
        return RESUME_PREPARE_START_GUEST;
    if (!MonState.Vcpu[vcpu].bReActive)
        return RESUME_FAST_RESTART;
    const u64 linear = GuestLinearRip(vcpu);
    if (!ReResumeTranslated(vcpu, f, 1))
        return RESUME_PREPARE_START_GUEST;
    f->Ss = RE_DATA_SELECTOR | TranslatedRing(vcpu);
    if (!g_FastSysctl.uCachedKernelEntry && bReSysctlOptAllowed)
        g_FastSysctl.uCachedKernelEntry = linear;
    return RESUME_FAST_RESTART;
}

// The kernel's entry in translated code: the frame gets the cache's
// address of the guest's new RIP and the translator's selectors at the
// kernel's ring, for exit code 2. Without a translation the guest's first
// instruction there has been emulated and the full path goes on.
u32 EnterKernelTranslated(u32 vcpu)
{
    if (!ReStartTranslated(GuestLinearRip(vcpu)))
        return RESUME_PREPARE_START_GUEST;
    MonState.Vcpu[vcpu].pGuestFrame->Ss = RE_DATA_SELECTOR | TranslatedRing(vcpu);
    SyncGuestSegsToMonGdt();
    LoadGuestFrameFromRegs(vcpu);
    return RESUME_TRANSLATED_WITH_SEGS;
}

// User code runs directly after SYSEXIT and IRETD, with the user model's
// native segments read from the frame: CS and SS as the instruction loads
// them, and GS as the guest has it (translated code ran with the
// translator's). Set before the model changes.
void UserFrameSegs(u32 vcpu, u16 cs, u16 ss)
{
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    share->aSegRegSels[SEG_CS] = cs;
    share->aSegRegSels[SEG_SS] = ss;
    f->Cs = cs;
    f->Ss = ss;
    f->uGs = share->aSegRegSels[SEG_GS];
}

// The frame's registers for exit code 3, which loads FS, DS and ES from
// the frame (the guest's already); the gate wrappers load GS.
u32 EnterUserDirect(u32 vcpu)
{
    LoadGuestFrameFromRegs(vcpu);
    return RESUME_TRANSLATED_FS_DS_ES;
}

// SYSENTER at CPL 3 into the kernel entry the monitor has seen. DS, ES
// and FS stay the guest's, as SYSENTER leaves them.
u32 FastSysenterSimulation(u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    ReStatIncStub(STAT_ENTRY, RE_STAT_ROLL);
    EventTraceAdd(vcpu, SysctlTraceFastSysenter, ReActive(vcpu), 0);
    const u32 old = SetFastSyscallSegs(0, 1);
    r->SetRsp(vcpu, (u32)r->GetSysenterEsp(vcpu));
    r->SetRip(vcpu, g_FastSysctl.uCachedKernelEntry);
    u64 clear = RFLAGS_IF | RFLAGS_VM;
    if (!HostIsAmd())
        clear |= RFLAGS_RF;
    r->SetRflags(vcpu, r->GetRflags(vcpu) & ~clear);
    FastSwitchSegModel(0, old);
    return EnterKernelTranslated(vcpu);
}

// The cached entry stands for the guest's SYSENTER only while the guest's
// IA32_SYSENTER_EIP still names it (SYSENTER's code segment is flat).
bool KnownKernelEntry(u32 vcpu)
{
    const u64 entry = g_FastSysctl.uCachedKernelEntry;
    return entry && entry == (u32)g_pRegsVTable->GetSysenterEip(vcpu);
}

// CS and SS of the guest's user code after a SYSEXIT or IRETD.
u16 UserCs(u32 vcpu) { return (u16)(g_pRegsVTable->GetSysenterCs(vcpu) + 0x13); }
u16 UserSs(u32 vcpu) { return (u16)(g_pRegsVTable->GetSysenterCs(vcpu) + 0x1B); }

u32 FastSysexitSimulation(u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    if (!FastSysctlHostUsesSysenter())
        SysexitFixEcx(vcpu);
    ReStatIncStub(STAT_EXIT, RE_STAT_ROLL);
    UserFrameSegs(vcpu, UserCs(vcpu), UserSs(vcpu));
    r->SetRsp(vcpu, (u32)GuestGprRead(vcpu, GPR_RCX));
    r->SetRip(vcpu, (u32)GuestGprRead(vcpu, GPR_RDX));
    const u32 old = SetFastSyscallSegs(3, 1);
    FastSwitchSegModel(3, old);
    return EnterUserDirect(vcpu);
}

// The instruction the gate stands for, emulated: a cell's own, else the
// CPL's registered one (registering this one when the CPL has none).
void EmulateAtGate(u32 vcpu, u64 address, u8 op1)
{
    if (const SYSCTL_PATCHED* cell = FindCell(address))
        if (const FastSysctlEntry* e = FastSysctlFindEntry(cell->emu_op1)) {
            EmulateThrough(vcpu, *e);
            return;
        }
    u8& registered = g_FastSysctl.auRegistered[GetGuestCpl(vcpu) & 3];
    if (!registered)
        FastSysctlCheckRegistered(GetGuestCpl(vcpu), op1);
    if (const FastSysctlEntry* e = FastSysctlFindEntry(registered))
        EmulateThrough(vcpu, *e);
}

} // namespace

FastSysctlEntry g_FastSysctlTable[FAST_SYSCTL_ENTRIES] = {
    {"SYSENTER", SYSCTL_SYSENTER, EmulateSysenter, STAT_ENTRY, 0, 0, nullptr},
    {"SYSEXIT", SYSCTL_SYSEXIT, SysexitEmulate, STAT_EXIT, 0, 0, nullptr},
    {"SYSCALL", SYSCTL_SYSCALL, EmulateSyscall, STAT_ENTRY, 0, 0, nullptr},
    {"SYSRET", SYSCTL_SYSRET, SysretEmulate, STAT_EXIT, 0, 0, nullptr},
};

bool FastSysctlHostUsesSysenter() { return !HostIsAmd() && HostHasSep(); }

static_assert(__builtin_offsetof(MON_STATE_SHARE, uSyscallStack) == HW_SHARE_SYSCALL_STACK &&
                  __builtin_offsetof(MON_STATE_SHARE, uSyscallGuestRsp) == HW_SHARE_SYSCALL_GUEST_RSP &&
                  __builtin_offsetof(MON_STATE_SHARE, uSyscallGuestGs) == HW_SHARE_SYSCALL_GUEST_GS &&
                  HW_PER_VCPU_SELECTOR == FAST_SYSCTL_GS,
              "the SYSCALL gates' words as their first instructions reach them");

static_assert(__builtin_offsetof(FastCallWords, uSelector) == RE_GS_FMC_CS - RE_GS_EXIT_REF &&
                  __builtin_offsetof(FastCallWords, uStackSelector) == RE_GS_FMC_SS - RE_GS_EXIT_REF &&
                  __builtin_offsetof(FastCallWords, uSavedStack) == RE_GS_FMC_ESP - RE_GS_EXIT_REF &&
                  __builtin_offsetof(FastCallWords, uCommand) == RE_GS_FMC_COMMAND - RE_GS_EXIT_REF,
              "fast-call words as the stubs store them");

FastCallWords& FastCallWordsOf(u32 vcpu)
{
    return *reinterpret_cast<FastCallWords*>(reinterpret_cast<u8*>(&MonStateShare[vcpu]) + RE_GS_EXIT_REF);
}

u32 FastCallIretRip(u32 vcpu) { return ReShareWord(vcpu, RE_GS_STUB_GUEST_IP); }

void FastSysctlInit()
{
    FastSysctlState& s = g_FastSysctl;
    s = {};
    s.uMonGsSelector = FAST_SYSCTL_GS;
    s.iSysexitPattern = -1;
    bReSysctlOpt = 0;
    FastSysctlEntry* t = g_FastSysctlTable;
    if (FastSysctlHostUsesSysenter()) {
        for (u32 i = 0; i < 2; i++)
            t[i].uPatchOp1 = SYSCTL_SYSENTER, t[i].uCacheBits = CACHE_BITS_SYSENTER, t[i].pNotifier = nullptr;
    } else {
        t[0].uPatchOp1 = t[1].uPatchOp1 = SYSCTL_SYSCALL;
        t[0].uCacheBits = t[1].uCacheBits = CACHE_BITS_SYSCALL;
        t[0].pNotifier = &kSysenterFamilyNotifier;
        t[1].pNotifier = &kSysexitNotifier;
    }
    if (HostUsesSyscall()) {
        for (u32 i = 2; i < 4; i++)
            t[i].uPatchOp1 = SYSCTL_SYSCALL, t[i].uCacheBits = CACHE_BITS_SYSCALL, t[i].pNotifier = nullptr;
        s.uHostSysctlByte = SYSCTL_SYSCALL, s.uHostSysctlAttr = 0x0D;
    } else {
        for (u32 i = 2; i < 4; i++)
            t[i].uPatchOp1 = SYSCTL_SYSENTER, t[i].uCacheBits = CACHE_BITS_SYSENTER,
            t[i].pNotifier = &kSysenterFamilyNotifier;
        const bool amd = HostIsAmd();
        s.uHostSysctlByte = amd ? SYSCTL_SYSCALL : SYSCTL_SYSENTER;
        s.uHostSysctlAttr = amd ? 0x0D : 0x25;
    }
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++) {
        FastSysctlSetupMsrs(MonState.Param.uSysenterMode != 0, v);
        Words(v).uValue = FAST_CALL_IDLE;
    }
}

// A host that takes system calls by SYSCALL enters the gates through CSTAR
// from the compatibility-mode code the translator runs; the gates find
// their stack in the shared record.
void FastSysctlSetupMsrs(u32 enable, u32 vcpu)
{
    SysctlMsrImages& img = g_FastSysctl.aImages[vcpu];
    HOST_MSR_SWITCH& sw = MonState.Vcpu[vcpu].MsrState.Switch;
    img = {};
    sw.uMonStar = sw.uMonLstar = sw.uMonCstar = sw.uMonFmask = 0;
    MonStateShare[vcpu].uSyscallStack = 0;
    g_FastSysctl.bFastModeActive = 0;
    if (!enable || !MonState.Param.uSysenterMode)
        return;
    const u64 top = GetVcpuMonStackTop(vcpu, MON_STACK_CLASS_PROTECTED);
    if (FastSysctlHostUsesSysenter()) {
        img.uSysenterCs = FAST_SYSCTL_CS;
        img.uSysenterEip = (u64)(uptr)(bReSysctlOpt ? FastSysctlEntryAlt : FastSysctlEntryUni);
        img.uSysenterEsp = top - 0x10;
    } else if (HostUsesSyscall()) {
        sw.uMonStar = FAST_SYSCTL_STAR;
        sw.uMonCstar = (u64)(uptr)(bReSysctlOpt ? FastSysctlSyscallEntryAlt : FastSysctlSyscallEntryUni);
        sw.uMonFmask = FAST_SYSCTL_SFMASK;
        MonStateShare[vcpu].uSyscallStack = top - 8;
    } else {
        return;
    }
    g_FastSysctl.bFastModeActive = 1;
}

const FastSysctlEntry* FastSysctlFindEntry(u8 secondByte)
{
    for (const FastSysctlEntry& e : g_FastSysctlTable)
        if (e.uOp1 == secondByte)
            return &e;
    return nullptr;
}

namespace {
const char* SysctlName(u8 secondByte)
{
    const FastSysctlEntry* e = FastSysctlFindEntry(secondByte);
    return e ? e->pName : "?";
}
} // namespace

u32 FastSysctlCheckRegistered(u32 cpl, u8 secondByte)
{
    u8& registered = g_FastSysctl.auRegistered[cpl & 3];
    if (!registered) {
        registered = secondByte;
        OutputToLog(0, "%s is used as sysctl instruction for cpl %u", SysctlName(secondByte), cpl);
        return 1;
    }
    if (registered == secondByte)
        return 1;
    OutputToLog(0, "Warning: %s (0x%02x!=0x%02x) registration failed for cpl=%u, it will be emulated",
                SysctlName(secondByte), secondByte, registered, cpl);
    return 0;
}

u32 FastSysctlRegisterSysenter(DcInstruction* instr) { return RegisterFromHandler(instr, SYSCTL_SYSENTER); }
u32 FastSysctlRegisterSysexit(DcInstruction* instr) { return RegisterFromHandler(instr, SYSCTL_SYSEXIT); }
u32 FastSysctlRegisterSyscall(DcInstruction* instr) { return RegisterFromHandler(instr, SYSCTL_SYSCALL); }
u32 FastSysctlRegisterSysret(DcInstruction* instr) { return RegisterFromHandler(instr, SYSCTL_SYSRET); }

u32 FastSysctlUniHandler(u64 address, u32 vcpu)
{
    if (address)
        EventTraceAdd(vcpu, SysctlTraceSyscall, ReActive(vcpu), address);
    else
        EventTraceAdd(vcpu, SysctlTraceSysenter, ReActive(vcpu), 0);
    SaveGuestFrameToRegs(vcpu);
    IrqEnableTagged("FastSysctlUniHandler", __LINE__);
    const u64 value = Words(vcpu).uValue;
    if (value == FAST_CALL_IRETD)
        return FastMonCallProcessingIret();
    if (value != FAST_CALL_IDLE)
        return FastMonCallProcessing();

    const u32 cplAtEntry = GetGuestCpl(vcpu);
    EmulateAtGate(vcpu, address, address ? SYSCTL_SYSCALL : SYSCTL_SYSENTER);

    if (!bReSysctlOpt && cplAtEntry == 0 && g_FastSysctl.uCachedKernelEntry && bReSysctlOptAllowed &&
        MapSegRegDescriptor(SEG_CS))
        SwitchOptimisation(1);

    MonState.Emulate.Cpu[vcpu].RegCache.uFlags &= ~REGCACHE_ALL;
    CheckMode();
    return ContinueTranslated(vcpu);
}

u32 FastSysctlEntryHandler(u32 vcpu)
{
    const u64 value = Words(vcpu).uValue;
    const u32 cpl = GetGuestCpl(vcpu);
    if (value == FAST_CALL_IDLE && cpl == 3 && KnownKernelEntry(vcpu)) {
        SaveGuestFrameToRegs(vcpu);
        return FastSysenterSimulation(vcpu);
    }
    if (value != FAST_CALL_IDLE && value != FAST_CALL_IRETD) {
        const u16 user = (u16)g_pRegsVTable->GetSysenterCs(vcpu);
        if (!FindShadowDescriptor((u16)(user + 0x10)) || !FindShadowDescriptor((u16)(user + 0x18)))
            SwitchOptimisation(0);
        return FastSysctlUniHandler(0, vcpu);
    }
    // SYSEXIT only from CPL 0; a SYSENTER whose entry is not the known one,
    // and a SYSEXIT the processor refuses, are the emulator's.
    if (value == FAST_CALL_IDLE) {
        if (cpl != 0)
            return FastSysctlUniHandler(0, vcpu);
        SaveGuestFrameToRegs(vcpu);
        return FastSysexitSimulation(vcpu);
    }
    // A fast IRETD.
    SaveGuestFrameToRegs(vcpu);
    if (!(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_NT)) {
        const u32 stack = FastSysctlHostUsesSysenter() ? Words(vcpu).uSavedStack : (u32)GuestGprRead(vcpu, GPR_RCX);
        u32 frame[5];
        const u64 base = SegCacheGet(vcpu, SEG_SS)->uBase;
        if (ReadGuestLinear(base + stack, frame, sizeof frame) == 0 && !(frame[2] & (RFLAGS_VM | RFLAGS_TF)) &&
            frame[1] == UserCs(vcpu) && frame[4] == UserSs(vcpu))
            return FastIretdSimulation(vcpu, frame);
    }
    return FastSysctlUniHandler(0, vcpu);
}

u32 FastIretdSimulation(u32 vcpu, const u32 frame[5])
{
    const RegsVTable* r = g_pRegsVTable;
    ReStatIncStub(0x1D, RE_STAT_ROLL);
    EventTraceAdd(vcpu, SysctlTraceFastIretd, ReActive(vcpu), 0);
    r->SetRip(vcpu, frame[0]);
    r->SetRsp(vcpu, frame[3]);
    UserFrameSegs(vcpu, (u16)frame[1], (u16)frame[4]);
    // IRET from CPL 0 loads IF and IOPL from the frame too; VM and the
    // virtual-interrupt bits stay as they are (the frame's VM is clear).
    r->SetRflags(vcpu, (r->GetRflags(vcpu) & RFLAGS_KEPT_BY_IRETD) | (frame[2] & RFLAGS_TAKEN_BY_IRETD) | 0x2);
    const u32 old = SetFastSyscallSegs(3, 0);
    FastSwitchSegModel(3, old);
    Words(vcpu).uValue = FAST_CALL_IDLE;
    return EnterUserDirect(vcpu);
}

namespace {

// The SYSCALL gates' frame has the SYSCALL's RCX for RIP: past the
// instruction. In translated code that is past the cache's copy of a guest
// SYSENTER, SYSEXIT or SYSCALL, whose bytes are the guest's one for one; the
// frame then gets the guest's RIP past the guest's instruction, where the
// cells and the SYSEXIT patterns are looked for. Returns the instruction's
// address. A stub's fast monitor call keeps its cache address: its words say
// where the guest is.
u64 SyscallGateRip(u32 vcpu)
{
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    u32 guestIp;
    if (Words(vcpu).uValue == FAST_CALL_IDLE &&
        ReRecovGuestIp((u32)(f->Rip - 2) + g_ReTranslator.m_u16CodeBase, &guestIp))
        f->Rip = (f->Rip & ~0xFFFFFFFFull) | (u32)(guestIp + 2);
    return f->Rip - 2;
}

} // namespace

namespace {

// Exit code 3 loads FS, DS and ES from the frame and leaves GS as the gate
// made it, the per-VCPU selector: the guest's GS goes back here, last,
// since the VCPU is found through GS until then.
u32 WithGuestGs(u32 vcpu, u32 code)
{
    if (code == RESUME_TRANSLATED_FS_DS_ES)
        HwLoadSeg(HW_GS, (u16)MonState.Vcpu[vcpu].pGuestFrame->uGs);
    return code;
}

} // namespace

extern "C" u32 FastSysctlGateUni()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    return WithGuestGs(vcpu, FastSysctlUniHandler(0, vcpu));
}
extern "C" u32 FastSysctlGateSyscallUni()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    return WithGuestGs(vcpu, FastSysctlUniHandler(SyscallGateRip(vcpu), vcpu));
}
extern "C" u32 FastSysctlGateAlt()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    return WithGuestGs(vcpu, FastSysctlEntryHandler(vcpu));
}
extern "C" u32 FastSysctlGateSyscallAlt()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SyscallGateRip(vcpu);
    return WithGuestGs(vcpu, FastSysctlEntryHandler(vcpu));
}

u32 FastSysctlHandleSysenterFault(GuestSwitchStack* f, u32* resumeCode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if ((f->Cs & 0xFFFF) >= 0x1FEC)
        return 0;
    u8 bytes[2];
    const u64 linear = SegCacheGet(vcpu, SEG_CS)->uBase + (u32)f->Rip;
    if (ReadGuestLinear(linear, bytes, 2) != 0 || bytes[0] != 0x0F || bytes[1] != SYSCTL_SYSENTER)
        return 0;
    if (bReSysctlOpt && GetGuestCpl(vcpu) == 3 && KnownKernelEntry(vcpu)) {
        SaveGuestFrameToRegs(vcpu);
        *resumeCode = FastSysenterSimulation(vcpu);
    } else {
        *resumeCode = FastSysctlUniHandler(0, vcpu);
    }
    return 1;
}

namespace {

constexpr u32 GATE_TRAP32 = 0xF;
constexpr u32 INT80_FRAME_BYTES = 20;

// The INT performed by the emulator from its first byte, as the #GP path
// does for any other gate.
u32 RaiseNormally(u32 vcpu)
{
    g_pRegsVTable->SetRip(vcpu, g_pRegsVTable->GetRip(vcpu) - 2);
    EmulateInstruction(EMULATE_REASON_GP, 0);
    return RESUME_PREPARE_START_GUEST;
}

bool ReadGdtDescriptor(u32 vcpu, u16 selector, u64* raw)
{
    const RegsVTable* r = g_pRegsVTable;
    if ((selector & 0xFFFC) == 0 || (selector & 4) || (selector | 7) > r->GetGdtrLimit(vcpu))
        return false;
    return ReadGuestLinear(r->GetGdtrBase(vcpu) + (selector & ~7u), raw, 8) == 0 && (*raw & DESCR_PRESENT);
}

void LoadSegment(u32 vcpu, u32 seg, u16 selector, u64 raw)
{
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    DESCRIPTOR_INFO* d = &share->aSegRegDescrs[seg];
    share->aSegRegSels[seg] = selector;
    d->Descr64[0] = raw;
    d->Descr64[1] = 0;
    GatherDescriptorInfo(d);
}

} // namespace

// Through a present 32-bit trap gate of a kernel selector: the processor's
// delivery done here, without the general emulator. Anything else, or a
// read that fails, goes to the emulator's INT. RIP is past the INT
// already.
u32 FastInt80Simulation(GuestSwitchStack*, u32 vector)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    u32 gate[2];
    if (vector * 8 + 7 > r->GetIdtrLimit(vcpu) || ReadGuestLinear(r->GetIdtrBase(vcpu) + vector * 8, gate, 8) != 0)
        return RaiseNormally(vcpu);
    const u16 selector = (u16)(gate[0] >> 16);
    if (!(gate[1] & 0x8000) || ((gate[1] >> 8) & 0x1F) != GATE_TRAP32 || (selector & 3))
        return RaiseNormally(vcpu);
    u64 code, stackDescr;
    if (!ReadGdtDescriptor(vcpu, selector, &code))
        return RaiseNormally(vcpu);
    const u32 dpl = DescrDpl(code);
    u32 ring[2];
    if (ReadGuestLinear(r->GetTrBase(vcpu) + 4 + dpl * 8, ring, 8) != 0 ||
        !ReadGdtDescriptor(vcpu, (u16)ring[1], &stackDescr))
        return RaiseNormally(vcpu);
    const u64 flags = r->GetRflags(vcpu);
    const u32 frame[5] = {(u32)r->GetRip(vcpu), MonStateShare[vcpu].aSegRegSels[SEG_CS], (u32)flags,
                          (u32)r->GetRsp(vcpu), MonStateShare[vcpu].aSegRegSels[SEG_SS]};
    const u64 stackBase = (u32)((stackDescr >> 16) & 0xFFFFFF) | (u32)((stackDescr >> 32) & 0xFF000000);
    const u32 esp = ring[0] - INT80_FRAME_BYTES;
    if (WriteGuestLinear(stackBase + esp, frame, sizeof frame) != 0)
        return RaiseNormally(vcpu);
    const u32 old = SetFastSyscallSegs(0, 0);
    LoadSegment(vcpu, SEG_CS, selector, code);
    LoadSegment(vcpu, SEG_SS, (u16)ring[1], stackDescr);
    r->SetRip(vcpu, (gate[0] & 0xFFFF) | (gate[1] & 0xFFFF0000));
    r->SetRsp(vcpu, (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | esp);
    r->SetRflags(vcpu, flags & ~(RFLAGS_TF | RFLAGS_NT | RFLAGS_VM | RFLAGS_RF));
    FastSwitchSegModel(dpl, old);
    // The #GP handler's result: 1 would restart the INT, so the handler
    // goes on in translated code or through the full path.
    const VCPU_MONITOR_STATE& vs = MonState.Vcpu[vcpu];
    if (vs.bReActive && !vs.uModeCheckReq && ReResumeTranslated(vcpu, vs.pGuestFrame, 1))
        return RESUME_TRANSLATED_WITH_SEGS;
    return RESUME_PREPARE_START_GUEST;
}

u32 FastSysctlBeforeSuspend()
{
    g_FastSysctl.iCellCount = 0;
    bool all = true;
    for (SYSCTL_PATCHED& c : g_FastSysPatched) {
        if (!c.lin_addr)
            continue;
        if (WriteGuestLinear(c.lin_addr + 1, &c.emu_op1, 1) == 0) {
            c = {};
            continue;
        }
        OutputToLog(0, "Warning: couldn't repair %s on 0x%zx patched by %s", SysctlName(c.emu_op1),
                    (size_t)c.lin_addr, SysctlName(c.patch_op1));
        all = false;
        g_FastSysctl.iCellCount++;
    }
    if (all)
        g_FastSysctl.iNextCell = 0;
    return 0;
}

u32 FastSysctlAfterResume()
{
    SYSCTL_PATCHED restored[FAST_SYSCTL_CELLS];
    memcpy(restored, g_FastSysPatched, sizeof restored);
    memset(g_FastSysPatched, 0, sizeof g_FastSysPatched);
    FastSysctlState& s = g_FastSysctl;
    s.iNextCell = s.iCellCount = 0;
    for (const SYSCTL_PATCHED& c : restored) {
        if (!c.lin_addr || FindCell(c.lin_addr))
            continue;
        if (!FastSysctlCheckRegistered(c.cpl, c.emu_op1)) {
            OutputToLog(0, "Fatal error: too many patched sysctls (%u/%u). Cancel resuming", s.iNextCell,
                        FAST_SYSCTL_CELLS);
            return 1;
        }
        if (s.iCellCount == (i32)FAST_SYSCTL_CELLS && g_FastSysPatched[s.iNextCell].lin_addr) {
            OutputToLog(0, "Warning: there is no free cell for %s patch, emulate 0x%zx...", SysctlName(c.emu_op1),
                        (size_t)c.lin_addr);
            OutputToLog(0, "Fatal error: too many patched sysctls (%u/%u). Cancel resuming", s.iNextCell,
                        FAST_SYSCTL_CELLS);
            return 1;
        }
        g_FastSysPatched[s.iNextCell] = c;
        OutputToLog(0, "Instruction %s (0x%zx) patched by %s", SysctlName(c.emu_op1), (size_t)c.lin_addr,
                    SysctlName(c.patch_op1));
        s.iNextCell = (s.iNextCell + 1) & (FAST_SYSCTL_CELLS - 1);
        s.iCellCount++;
    }
    // The images as the image had them; loaded at the next entry from the
    // host.
    const u32 enable = s.bFastModeActive;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++)
        FastSysctlSetupMsrs(enable, v);
    return 0;
}

} // namespace Mon
