// The local APIC's register file: the page handler of the APIC page, the
// register reads and writes behind it and behind the x2APIC MSRs, the base
// MSR, start-up, INIT reset and the error step. What a register sets in
// motion lives beside: ApicIrq (priorities, TPR, EOI), ApicIpi (ICR),
// ApicTimer (the timer registers).
#include "Emulation/Cpu-64/Apic.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Diag/TestStat.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Time/VirtTime.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Emulation/Cpu-64/ApicRow.h"
#include "Emulation/Mmio.h"
#include "Core/MonitorOpenState.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\LocalAPIC"

namespace Mon {

LOCALAPIC_STATE g_Lapic[MAX_VCPUS];

namespace {

constexpr u32 APIC_VERSION = 0x00050014;     // version 0x14, highest LVT entry 5
constexpr u32 APIC_DFR_MODEL_MASK = 0xF0000000;
constexpr u32 APIC_SVR_WRITABLE = 0x1FF;
constexpr u32 APIC_RANGE_TYPE = PHY_MEM_TYPE_APIC;

// The protection mode of the APIC page: 0 until the page is registered.
u32 g_uApicMmioProtection;
PhyPageInfo g_ApicPageInfo;

bool ApicPresent() { return (MonState.Param.uPlatformFlags & PLATFORM_FLAG_X2APIC) != 0; }

// The registers every start-up and INIT reset set alike.
void SetCommonValues(APIC_REGISTERS* r)
{
    r->Version = APIC_VERSION;
    r->DFR = 0xFFFFFFFF;
    r->Timer = r->Thermal = r->PerfMon = r->Error = APIC_LVT_MASKED;
}

// The column INIT leaves: software-disabled, every LVT entry masked (LINT0
// reads 0 on a platform without the APIC). The ID and the live TPR stay.
void SetInitValues(LOCALAPIC_STATE* apic)
{
    APIC_REGISTERS* r = &apic->Registers;
    const u32 id = r->ID;
    memset(r, 0, sizeof *r);
    r->ID = id;
    SetCommonValues(r);
    r->SVR = 0xFF;
    r->LINT0 = ApicPresent() ? APIC_LVT_MASKED : 0;
    r->LINT1 = APIC_LVT_MASKED;
    AtomicWrite32(&apic->bIrrPending, 0);
}

// The base MSR (xAPIC mode) and the registers as the machine's power-on
// leaves them: VCPU 0's APIC enabled with LINT0 ExtINT and LINT1 NMI.
// An application processor's APIC waits for its STARTUP in the state INIT
// leaves, as on a processor: with LINT0 open it would take the PIC's
// interrupts beside VCPU 0 while it cannot serve them, and each would hold
// guest time back for it.
void PowerOnValues(LOCALAPIC_STATE* apic, u32 vcpu)
{
    apic->APICMSR = APIC_DEFAULT_BASE | APIC_BASE_ENABLE | (vcpu == 0 ? APIC_BASE_BSP : 0);
    APIC_REGISTERS* r = &apic->Registers;
    r->ID = vcpu << 24;
    if (vcpu == 0) {
        SetCommonValues(r);
        r->SVR = 0x10F;
        r->LINT0 = 0x00005700;     // ExtINT
        r->LINT1 = 0x00005400;     // NMI
    } else {
        SetInitValues(apic);
    }
}

// The page is backed by the VCPU 0 page of the VT-x shadow APIC buffer
// when that buffer exists; every access is trapped while the page is in
// the trapping mode, so nothing reads that page then.
u64 ApicPageHost(PhyMemRange*, u32, u64, u32)
{
    return g_ShadowApicPhyPages[0] ? g_ShadowApicPhyPages[0] : PHY_NO_HOST_PAGE;
}

// One access of at most four bytes within one register's dword.
void AccessRegister(u32 vcpu, u32 offset, u8* bytes, u32 size, u32 operation)
{
    const u32 reg = offset & ~3u;
    const u32 shift = (offset & 3) * 8;
    u32 value = 0;
    if (operation == PHY_ACCESS_READ) {
        TestStatApicRead(vcpu, offset);
        APICRead(vcpu, reg, &value, 4, nullptr);
        value >>= shift;
        memcpy(bytes, &value, size);
        return;
    }
    TestStatApicWrite(vcpu, offset);
    if (size == 4) {
        // A dword is taken as it is, also at an unaligned offset.
        memcpy(&value, bytes, 4);
    } else {
        u32 in = 0;
        memcpy(&in, bytes, size);
        const u32 mask = ((1u << (size * 8)) - 1) << shift;
        APICRead(vcpu, reg, &value, 4, nullptr);
        value = (value & ~mask) | ((in << shift) & mask);
    }
    APICWrite(vcpu, reg, &value, 4, nullptr);
}

// Registers answer at their offset and at offset + 8; other dwords are none.
bool RegisterOf(u32 offset, u32* reg)
{
    *reg = offset & ~0xFu;
    return (offset & 7) == 0;
}

// The ISR, TMR and IRR words, which follow each other 0x10 apart.
volatile u32* VectorWord(APIC_REGISTERS* r, u32 reg)
{
    if (reg < XAPIC_ISR || reg >= XAPIC_ESR)
        return nullptr;
    const u32 word = (reg - XAPIC_ISR) / 16;
    if (word < 8)
        return &r->ISR[word];
    return word < 16 ? &r->TMR[word - 8] : &r->IRR[word - 16];
}

} // namespace

u32 APICReadWriteFunc(u32, u32 offset, void* data, u32 size, u32 operation, void*)
{
    if (operation != PHY_ACCESS_READ && operation != PHY_ACCESS_WRITE) {
        OutputToLog(0, "APICReadWriteFunc: Unknown operation 0x%x", operation);
        MON_ABORT("PANIC@76.5(0x%x)", operation);
    }
    if (size == 0) {
        OutputToLog(0, "APICReadWriteFunc: Unknown data size (0x%x)", size);
        if (operation == PHY_ACCESS_READ)
            MON_ABORT("PANIC@76.3(0x%x)", size);
        MON_ABORT("PANIC@76.4(0x%x)", size);
    }
    const u32 vcpu = GetCurrentVcpuNumber();
    auto* bytes = static_cast<u8*>(data);
    if (size == 1 || size == 2 || size == 4) {
        AccessRegister(vcpu, offset, bytes, size, operation);
    } else {
        // A wider operand (or the rest of one cut at the page's end) reaches
        // the registers one dword piece at a time.
        for (u32 at = offset, left = size; left;) {
            const u32 room = 4 - (at & 3);
            const u32 piece = left < room ? left : room;
            AccessRegister(vcpu, at, bytes, piece, operation);
            at += piece;
            bytes += piece;
            left -= piece;
        }
    }
    ZivaNoteApicAccess(operation, size, offset);
    return 0;
}

void ApicMmioRead(u64 address, u32 size, void* data, void*)
{
    APICReadWriteFunc(APIC_PAGE, (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_READ, nullptr);
}

void ApicMmioWrite(u64 address, u32 size, void* data, void*)
{
    APICReadWriteFunc(APIC_PAGE, (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_WRITE, nullptr);
}

u32 APICRead(u32 vcpu, u32 offset, u32* value, u32, void*)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    APIC_REGISTERS* r = &apic->Registers;
    APICCheckAssistEoi(vcpu);
    *value = 0;
    u32 reg;
    if (RegisterOf(offset, &reg)) {
        if (volatile u32* word = VectorWord(r, reg)) {
            *value = *word;
            return APIC_STATUS_OK;
        }
        switch (reg) {
        case XAPIC_ID: *value = r->ID; return APIC_STATUS_OK;
        case XAPIC_VERSION: *value = r->Version; return APIC_STATUS_OK;
        case XAPIC_TPR: *value = APICGetTpr(vcpu); return APIC_STATUS_OK;
        case XAPIC_APR:
            APICRefreshPriorities(vcpu);
            *value = r->APR;
            return APIC_STATUS_OK;
        case XAPIC_PPR:
            APICRefreshPriorities(vcpu);
            *value = r->PPR;
            return APIC_STATUS_OK;
        case XAPIC_EOI:
        case XAPIC_RRD: return APIC_STATUS_FAILED;
        case XAPIC_LDR: *value = r->LDR; return APIC_STATUS_OK;
        case XAPIC_DFR: *value = r->DFR; return APIC_STATUS_OK;
        case XAPIC_SVR: *value = r->SVR; return APIC_STATUS_OK;
        case XAPIC_ESR: *value = r->ESR; return APIC_STATUS_OK;
        case XAPIC_ICR_LOW: *value = (u32)r->ICR; return APIC_STATUS_OK;
        case XAPIC_ICR_HIGH: *value = (u32)(r->ICR >> 32); return APIC_STATUS_OK;
        case XAPIC_LVT_TIMER: *value = r->Timer; return APIC_STATUS_OK;
        case XAPIC_LVT_THERMAL: *value = r->Thermal; return APIC_STATUS_OK;
        case XAPIC_LVT_PERFMON: *value = r->PerfMon; return APIC_STATUS_OK;
        case XAPIC_LVT_LINT0: *value = r->LINT0; return APIC_STATUS_OK;
        case XAPIC_LVT_LINT1: *value = r->LINT1; return APIC_STATUS_OK;
        case XAPIC_LVT_ERROR: *value = r->Error; return APIC_STATUS_OK;
        case XAPIC_TIMER_INITIAL: *value = r->InitialCount; return APIC_STATUS_OK;
        case XAPIC_TIMER_CURRENT: *value = APICTimerReadCurrentCount(vcpu); return APIC_STATUS_OK;
        case XAPIC_TIMER_DCR: *value = r->DCR; return APIC_STATUS_OK;
        default: break;
        }
    }
    OutputToLog(0, "[APICRead] Unknown offset 0x%x", offset);
    return APIC_STATUS_FAILED;
}

u32 APICWrite(u32 vcpu, u32 offset, const u32* value, u32, void*)
{
    APIC_REGISTERS* r = &g_Lapic[vcpu].Registers;
    const u32 v = *value;
    u32 reg;
    if (RegisterOf(offset, &reg)) {
        switch (reg) {
        case XAPIC_ID: r->ID = v; return APIC_STATUS_OK;
        case XAPIC_VERSION:
            OutputToLog(0, "[APICWrite] Offset 0x30 read only!");
            return APIC_STATUS_FAILED;
        case XAPIC_TPR: APICSetTpr(vcpu, v & 0xFF); return APIC_STATUS_OK;
        case XAPIC_EOI:
            r->EOI = v;
            APICEoi(vcpu);
            return APIC_STATUS_OK;
        case XAPIC_LDR: r->LDR = v; return APIC_STATUS_OK;
        case XAPIC_DFR: r->DFR = (r->DFR & ~APIC_DFR_MODEL_MASK) | (v & APIC_DFR_MODEL_MASK); return APIC_STATUS_OK;
        case XAPIC_SVR: r->SVR = v & APIC_SVR_WRITABLE; return APIC_STATUS_OK;
        case XAPIC_ESR:
            r->ESR = r->EsrShadow;
            r->EsrShadow = 0;
            return APIC_STATUS_OK;
        case XAPIC_ICR_LOW:
            r->ICR = (r->ICR & ~0xFFFFFFFFull) | v;
            ProcessIPI(vcpu);
            return APIC_STATUS_OK;
        case XAPIC_ICR_HIGH: r->ICR = (r->ICR & 0xFFFFFFFFull) | (u64)v << 32; return APIC_STATUS_OK;
        case XAPIC_LVT_TIMER: APICTimerWriteLvt(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_LVT_THERMAL: r->Thermal = v; APICCheckLvtVector(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_LVT_PERFMON: r->PerfMon = v; APICCheckLvtVector(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_LVT_LINT0: r->LINT0 = v; APICCheckLvtVector(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_LVT_LINT1: r->LINT1 = v; APICCheckLvtVector(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_LVT_ERROR: r->Error = v; return APIC_STATUS_OK;
        case XAPIC_TIMER_INITIAL: APICTimerWriteInitialCount(vcpu, v); return APIC_STATUS_OK;
        case XAPIC_TIMER_DCR: APICTimerWriteDcr(vcpu, v); return APIC_STATUS_OK;
        default: break;
        }
    }
    APICSetErrorAndRaise(vcpu, APIC_ERROR_ILLEGAL_REGISTER);
    return APIC_STATUS_FAILED;
}

u32 X2APICReadMsr(u32 index, u64* value)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!APICIsX2ApicMode(vcpu))
        return 0;
    switch (MSR_X2APIC_FIRST + index) {
    case MSR_X2APIC_FIRST + XAPIC_DFR / 16:
    case MSR_X2APIC_ICR + 1: return 0;
    case MSR_X2APIC_ICR: *value = g_Lapic[vcpu].Registers.ICR; return 1;
    case MSR_X2APIC_SELF_IPI:
        OutputToLog(0, "[X2APIC] read SELF IPI register");
        return 0;
    default: break;
    }
    u32 v;
    if (APICRead(vcpu, index * 16, &v, 4, nullptr) != APIC_STATUS_OK) {
        OutputToLog(0, "[X2APIC] unable read at offset 0x%X", index * 16);
        return 0;
    }
    *value = v;
    return 1;
}

u32 X2APICWriteMsr(u32 index, u64 value)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!APICIsX2ApicMode(vcpu))
        return 0;
    APIC_REGISTERS* r = &g_Lapic[vcpu].Registers;
    switch (MSR_X2APIC_FIRST + index) {
    case MSR_X2APIC_FIRST + XAPIC_DFR / 16:
    case MSR_X2APIC_ICR + 1: return 0;
    case MSR_X2APIC_ICR:
        r->ICR = value;
        ProcessIPI(vcpu);
        return 1;
    case MSR_X2APIC_SELF_IPI:
        r->ICR = (value & APIC_ICR_VECTOR_MASK) | (u64)APIC_SHORTHAND_SELF << APIC_ICR_SHORTHAND_SHIFT;
        ProcessIPI(vcpu);
        return 1;
    default: break;
    }
    const u32 v = (u32)value;
    if (APICWrite(vcpu, index * 16, &v, 4, nullptr) != APIC_STATUS_OK) {
        OutputToLog(0, "[X2APIC] unable write at offset 0x%X, val=0x%X", index * 16, v);
        return 0;
    }
    return 1;
}

u32 APICWriteBaseMsr(u32 vcpu, u64 value)
{
    if (!ApicPresent())
        return 0;
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    if (MonState.Param.bX2ApicEnable) {
        constexpr u64 MODE_BITS = APIC_BASE_X2APIC | APIC_BASE_ENABLE;
        // x2APIC mode is left only through the disabled state.
        if ((apic->APICMSR & MODE_BITS) == MODE_BITS && (value & MODE_BITS) == APIC_BASE_X2APIC)
            return 0;
        // Entering x2APIC mode moves the xAPIC ID down; leaving keeps the word.
        const bool modeChanges = (apic->APICMSR ^ value) & APIC_BASE_X2APIC;
        if (modeChanges && (value & APIC_BASE_X2APIC))
            apic->Registers.ID >>= 24;
        if (modeChanges) {
            apic->APICMSR = value;
            // Under VT-x the VMCS's APIC virtualisation follows the mode.
            if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX)
                VtxSwitchApicMode(vcpu, (value & APIC_BASE_X2APIC) ? 1 : 0);
        }
    }
    // Another base is stored, but the page stays where it is.
    apic->APICMSR = value;
    return 1;
}

u32 APICIsX2ApicMode(u32 vcpu) { return (g_Lapic[vcpu].APICMSR & APIC_BASE_X2APIC) ? 1 : 0; }

u64 APICGetBaseMsr(u32 vcpu) { return g_Lapic[vcpu].APICMSR; }

u32 APICIsSoftwareEnabled(u32 vcpu) { return (g_Lapic[vcpu].Registers.SVR & APIC_SVR_ENABLE) ? 1 : 0; }

u32 APICHasRequest(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    return (apic->Registers.SVR & APIC_SVR_ENABLE) && AtomicRead32(&apic->bIrrPending);
}

u32 APICGetLint0(u32 vcpu) { return g_Lapic[vcpu].Registers.LINT0; }

u32 APICGetArbitrationPriority(u32 vcpu) { return g_Lapic[vcpu].Registers.APR & 0xFF; }

// The page never moves with the base MSR, so the claim is the one at the
// default base whichever VCPU asks.
void APICSetMmioProtection(u32, u32 mode)
{
    if (mode == g_uApicMmioProtection)
        return;
    g_uApicMmioProtection = mode;
    MmioSetTrapping(APIC_OWNER, APIC_MMIO[0].uBase, mode == APIC_MMIO_TRAPPED);
}

void APICInit()
{
    const u32 count = MonState.SmpData.uVcpuCount;
    for (u32 i = 0; i < count; i++) {
        LOCALAPIC_STATE* apic = &g_Lapic[i];
        memset(apic, 0, sizeof *apic);
        char name[SYSTIMER_NAME_MAX];
        snprintf(name, sizeof name, "APICTimer%u", i);
        InitTimer(&apic->Timer, APICTimerHandler, i, 0, name);
        SpinLockInit(&apic->TimerLock, MON_LOCK_SITE_AT("&MonState.Emulate.Lapic[i].TimerLock", 277));
        apic->bZeroRead = 1;
        PowerOnValues(apic, i);
        StartupSignalMask[i] = 0;
        DpcInit(&StartupSignalDpc[i], APICSignalStartedVcpus, i);
        DpcInit(&apic->TprReselectDpc, APICReselectTprAccess, 0);
        // The first choice has no old place: the register block's TPR goes
        // to the VCPU's shared record, and the VCPU re-evaluates.
        APICSelectTprAccess(i, TPR_ACCESS_SHARED_RECORD);
    }
    SetVcpuMpState(0, VCPU_MP_STARTED);
    if (!ApicPresent())
        return;
    PhyMemCreateGuestPhyPagesRangeEx(APIC_PAGE, 1, APIC_RANGE_TYPE, PHY_NO_SWAP, &g_ApicPageInfo, ApicPageHost, nullptr,
                                     0);
    g_uApicMmioProtection = APIC_MMIO_TRAPPED;
    MmioClaimRange(APIC_OWNER, APIC_MMIO[0]);
}

void APICReset(u32 vcpu) { SetInitValues(&g_Lapic[vcpu]); }

// After every VCPU's INIT (its timer stopped): the power-on values, x2APIC
// mode left.
void APICMachineReset()
{
    for (u32 i = 0; i < MonState.SmpData.uVcpuCount && i < MAX_VCPUS; i++) {
        LOCALAPIC_STATE* apic = &g_Lapic[i];
        // An APIC that never started has no TPR place chosen, and nothing
        // to reset.
        if (!apic->Tpr.pTpr && !apic->Tpr.pfnSetTpr)
            continue;
        memset(&apic->Registers, 0, sizeof apic->Registers);
        apic->TscDeadline = 0;
        AtomicWrite32(&apic->bIrrPending, 0);
        PowerOnValues(apic, i);
        APICSetTpr(i, 0);
    }
}

void APICVcpuReset(u32 vcpu)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    StopTimer(&apic->Timer);
    apic->TscDeadline = 0;
    APICReset(vcpu);
}

void APICCheckLvtVector(u32 vcpu, u32 entry)
{
    if (ApicVectorOf(entry) < APIC_FIRST_VALID_VECTOR && ApicDeliveryModeOf(entry) == APIC_DELIVERY_FIXED)
        APICSetErrorAndRaise(vcpu, APIC_ERROR_ILLEGAL_VECTOR);
}

void APICSetErrorAndRaise(u32 vcpu, u32 code)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    const u32 lvt = apic->Registers.Error;
    const u32 vector = ApicVectorOf(lvt);
    // An Error entry of vector 16 raises nothing either.
    if ((lvt & APIC_LVT_MASKED) || vector <= APIC_FIRST_VALID_VECTOR)
        return;
    apic->Registers.EsrShadow = code;
    AtomicOr32(&apic->Registers.IRR[vector / 32], 1u << (vector % 32));
    AtomicWrite32(&apic->bIrrPending, 1);
    APICSignalVcpu(vcpu, vector);
}

} // namespace Mon
