// The HPET on virtual time.
//
// Lock guards the whole record (taken only with more than one VCPU); the
// timers lock is taken only inside it, through CallWithTimersLock. A
// periodic comparator whose interrupt is disabled is parked in LazyTimers at
// its first expiry and brought up to date only when the guest looks.
#include "Emulation/Mainboard/Hpet.h"
#include "Diag.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/HpetRow.h"
#include "Emulation/Mmio.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/TimeAdvance.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/LpcBridgeState.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/MonitorOpenState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Hpet"

#define HPET_LOCK_SITE(line) MON_LOCK_SITE_AT("&pHpet->Lock", line)
// The steps below run with Lock held whenever it is taken at all.
#define HPET_CHECK_LOCKED(message)                                                                                   \
    do {                                                                                                             \
        if (SpinLocksActive() && SpinLockValue(&Hpet().Lock) > 0)                                                    \
            MON_ABORT(message);                                                                                      \
    } while (0)

namespace Mon {

HpetState g_HpetState;

u32& ChipsetHptc() { return g_LpcState.RCR[LPC_RCRB_HPTC]; }

namespace {

constexpr u64 HPET_CAPS_ID = 0x03B9ACA08086A701;
constexpr u64 HPET_ROUTED_TIMER_CAPS = 0x00F0000000008020;   // routes 20-23, FSB, 64-bit
constexpr u64 HPET_UNROUTED_TIMER_CAPS = 0x8020;             // FSB, 64-bit
constexpr u32 HPET_ROUTED_TIMERS = 4;
constexpr u64 HPET_TN_WRITABLE = 0x7F4E;
constexpr u64 HPET_TN_WRITABLE_NOT_PERIODIC = 0x7F46;
constexpr u64 HPET_TN_READ_ONLY_LOW = 0x8030;
// Changes that move the timer's interrupt source.
constexpr u64 HPET_TN_ROUTING_BITS = 0x7E06;
constexpr u64 LOW_HALF = 0xFFFFFFFF;

constexpr u32 HPTC_ENABLE = 0x80;
constexpr u32 HPTC_PAGE_MASK = 3;
constexpr u32 HPET_RANGE_TYPE = PHY_MEM_TYPE_HPET;
constexpr u32 HPET_NO_SWAP = 0xFFF00000;
constexpr u32 HPET_REFUSED = 0xFFFF;

HpetState& Hpet() { return g_HpetState; }
HPET_TIMER& Timer(u32 n) { return Hpet().HpetTimers[n]; }

bool Enabled() { return (Hpet().Conf & HPET_CONF_ENABLE) != 0; }
bool Periodic(const HPET_TIMER& t) { return (t.ConfCaps & HPET_TN_PERIODIC) != 0; }
bool Mode32(const HPET_TIMER& t) { return (t.ConfCaps & HPET_TN_32BIT) != 0; }
u64 Truncated(const HPET_TIMER& t, u64 v) { return Mode32(t) ? v & LOW_HALF : v; }
// Interrupts through an IRQ source (not FSB messages).
bool UsesSource(u64 confCaps) { return (confCaps & HPET_TN_INT_ENABLE) && !(confCaps & HPET_TN_FSB); }
u64 RoundUp16(u64 v) { return (v + HPET_TICKS_PER_USEC - 1) & ~(HPET_TICKS_PER_USEC - 1); }

void Lock(u32 line) { SpinLockAcquire(&Hpet().Lock, HPET_LOCK_SITE(line)); }
void Unlock(u32 line) { SpinLockRelease(&Hpet().Lock, HPET_LOCK_SITE(line)); }

void HpetUpdateMainCnt(u64 now)
{
    HPET_CHECK_LOCKED("HpetUpdateMainCnt() without lock");
    HpetState& h = Hpet();
    h.MainCnt += (now - h.CntStartTime) * HPET_TICKS_PER_USEC;
    h.CntStartTime = now;
}

// Arms the comparator's timer; a comparator behind the counter is reached
// after a wrap. Caller holds the timers lock.
void HpetStartTimer(u32 n)
{
    HPET_CHECK_LOCKED("HpetStartTimer() without lock");
    HPET_TIMER& t = Timer(n);
    const u64 main = Hpet().MainCnt;
    u64 d = Truncated(t, RoundUp16(t.Comparator) - main);
    if (d == 0) {
        const bool periodic = Periodic(t) && t.Period >= HPET_TICKS_PER_USEC;
        if (periodic) {
            t.Comparator = Truncated(t, t.Comparator + t.Period);
            d = Truncated(t, t.Comparator - main);
        }
        if (d == 0 || !periodic)
            d = Mode32(t) ? LOW_HALF : ~0ull;
    }
    const u64 usec = d / HPET_TICKS_PER_USEC + (d % HPET_TICKS_PER_USEC != 0);
    StartTimerLocked(&t.CmpTimer, usec, 0);
}

u32 HpetRestartTimerCallback(u64 now, u64 n)
{
    HpetUpdateMainCnt(now);
    HpetStartTimer((u32)n);
    return 0;
}

// The counter goes on from where it stood when it was disabled.
u32 HpetStartTimersCallback(u64 now, u64)
{
    Hpet().CntStartTime = now;
    for (u32 n = 0; n < HPET_TIMERS; n++)
        HpetStartTimer(n);
    return 0;
}

u32 HpetStopTimersCallback(u64 now, u64)
{
    HPET_CHECK_LOCKED("HpetStopTimersCallback() without lock");
    HpetUpdateMainCnt(now);
    for (u32 n = 0; n < HPET_TIMERS; n++)
        StopTimerLocked(&Timer(n).CmpTimer);
    return 0;
}

u32 HpetLazyUpdateCountersCallback(u64 now, u64 mask)
{
    HPET_CHECK_LOCKED("HpetLazyUpdateCountersCallback() without lock");
    HpetState& h = Hpet();
    HpetUpdateMainCnt(now);
    h.LazyTimers &= ~(u32)mask;
    for (u32 n = 0; n < HPET_TIMERS; n++) {
        if (!(mask & (1u << n)))
            continue;
        HPET_TIMER& t = Timer(n);
        if (!Periodic(t))
            MON_ABORT("HpetLazyUpdateCountersCallback: timer%u is not periodic!", n);
        if (t.Period >= HPET_TICKS_PER_USEC) {
            const u64 missed = (now * HPET_TICKS_PER_USEC - t.LastFireTime * HPET_TICKS_PER_USEC) / t.Period;
            if (missed > 0 && (t.ConfCaps & HPET_TN_LEVEL))
                AtomicOr64(&h.IntSts, 1ull << n);
            t.Comparator = Truncated(t, t.Comparator + (missed + 1) * t.Period);
        }
        HpetStartTimer(n);
    }
    return 0;
}

void CatchUpLazy(u32 mask)
{
    if (Enabled() && mask)
        CallWithTimersLock(HpetLazyUpdateCountersCallback, mask);
}

// A single timer's catch-up before its registers are touched.
void CatchUpTimer(u32 n)
{
    if (Periodic(Timer(n)))
        CatchUpLazy(Hpet().LazyTimers & (1u << n));
}

void RegisterSource(u32 n)
{
    HPET_TIMER& t = Timer(n);
    const bool legacy = (Hpet().Conf & HPET_CONF_LEGACY) != 0;
    if (legacy && n == 0) {
        DevIrqInitSource(&t.IrqInf, 0, "hpet_T0");
    } else if (legacy && n == 1) {
        DevIrqInitSource(&t.IrqInf, 8, "hpet_T1");
    } else {
        // PIC input 0 with the IOAPIC pin of the route.
        DevIrqInitSource(&t.IrqInf, 0, "hpet_Tn");
        t.IrqInf.ApicInt = (u32)((t.ConfCaps & HPET_TN_ROUTE_MASK) >> HPET_TN_ROUTE_SHIFT);
    }
    DevIrqRegister(&t.IrqInf, (t.ConfCaps & HPET_TN_LEVEL) ? DEVIRQ_LEVEL : DEVIRQ_EDGE);
}

void UnregisterSource(u32 n)
{
    HPET_TIMER& t = Timer(n);
    if (t.IrqInf.PicMask)
        DevIrqUnregister(&t.IrqInf);
}

// Registered exactly while the interrupt is enabled and not an FSB message.
void HpetTimerIntRouteCfg(u32 n, u64 old, u64 now)
{
    HPET_CHECK_LOCKED("HpetTimerIntRouteCfg() without lock");
    const bool was = UsesSource(old), is = UsesSource(now);
    if (was && (!is || ((old ^ now) & (HPET_TN_LEVEL | HPET_TN_ROUTE_MASK))))
        UnregisterSource(n);
    if (is && (!was || ((old ^ now) & (HPET_TN_LEVEL | HPET_TN_ROUTE_MASK))))
        RegisterSource(n);
}

void HpetSetIntRouteCfg()
{
    HPET_CHECK_LOCKED("HpetSetIntRouteCfg() without lock");
    for (u32 n = 0; n < 2; n++) {
        if (!UsesSource(Timer(n).ConfCaps))
            continue;
        UnregisterSource(n);
        RegisterSource(n);
    }
}

void HpetEnableCfg()
{
    HPET_CHECK_LOCKED("HpetEnableCfg() without lock");
    HpetState& h = Hpet();
    if (Enabled()) {
        for (u32 n = 0; n < HPET_TIMERS; n++)
            if (UsesSource(Timer(n).ConfCaps))
                RegisterSource(n);
        h.MainCnt = RoundUp16(h.MainCnt);
        CallWithTimersLock(HpetStartTimersCallback, 0);
    } else {
        CallWithTimersLock(HpetStopTimersCallback, 0);
        for (u32 n = 0; n < HPET_TIMERS; n++)
            if (UsesSource(Timer(n).ConfCaps))
                UnregisterSource(n);
    }
}

// The access's bytes as a 64-bit register value (a 4-byte access at +4 is
// the high half).
u64 ValueOf(u32 offset, const void* data, u32 size)
{
    u64 v = 0;
    memcpy(reinterpret_cast<u8*>(&v) + (offset & 4), data, size);
    return v;
}

void StoreBytes(u64* reg, u32 offset, const void* data, u32 size)
{
    memcpy(reinterpret_cast<u8*>(reg) + (offset & 4), data, size);
}

// The logged value: 8 bytes, or the 4 of a 4-byte write.
u64 LoggedValue(const void* data, u32 size)
{
    u64 v = 0;
    memcpy(&v, data, size);
    return v;
}

void HpetWriteCfgReg(u32 offset, const void* data, u32 size)
{
    HPET_CHECK_LOCKED("HpetWriteCfgReg() without lock");
    if (offset & 4)
        return;
    HpetState& h = Hpet();
    const u64 old = h.Conf;
    h.Conf = ValueOf(offset, data, size) & (HPET_CONF_ENABLE | HPET_CONF_LEGACY);
    const u64 changed = old ^ h.Conf;
    if (changed & HPET_CONF_ENABLE)
        HpetEnableCfg();
    else if (Enabled() && (changed & HPET_CONF_LEGACY))
        HpetSetIntRouteCfg();
}

void HpetWriteStsReg(u32 offset, const void* data, u32 size)
{
    HPET_CHECK_LOCKED("HpetWriteStsReg() without lock");
    HpetState& h = Hpet();
    const u64 value = ValueOf(offset, data, size);
    const u64 cleared = value & AtomicAnd64(&h.IntSts, ~value);
    for (u32 n = 0; n < HPET_TIMERS; n++)
        if ((cleared & (1ull << n)) && Timer(n).IrqInf.PicMask)
            PicLowerIrq(&Timer(n).IrqInf);
}

void HpetWriteMainCnt(u32 offset, const void* data, u32 size)
{
    HPET_CHECK_LOCKED("HpetWriteMainCnt() without lock");
    if (Enabled()) {
        OutputToLog(0, "HPET: write to the Main Counter while it's active: Offset 0x%x Val 0x%I64x Sz %u", offset,
                    LoggedValue(data, size), size);
        return;
    }
    StoreBytes(&Hpet().MainCnt, offset, data, size);
}

void HpetWriteTmrCfgReg(u32 n, u32 high, const void* data, u32 size)
{
    HPET_CHECK_LOCKED("HpetWriteTmrCfgReg() without lock");
    if (high)
        return;
    HPET_TIMER& t = Timer(n);
    u32 v;
    memcpy(&v, data, sizeof v);
    const u64 old = t.ConfCaps;
    const u64 writable = (old & HPET_TN_PERIODIC_CAP) ? HPET_TN_WRITABLE : HPET_TN_WRITABLE_NOT_PERIODIC;
    u64 low = (v & writable) | (old & HPET_TN_READ_ONLY_LOW);
    const u32 route = (u32)((low & HPET_TN_ROUTE_MASK) >> HPET_TN_ROUTE_SHIFT);
    if (!((old >> HPET_TN_ROUTE_CAP_SHIFT) & (1ull << route)))
        low = (low & ~HPET_TN_ROUTE_MASK) | (old & HPET_TN_ROUTE_MASK);
    t.ConfCaps = (old & ~LOW_HALF) | low;
    const u64 changed = old ^ t.ConfCaps;
    if (Enabled() && (changed & HPET_TN_ROUTING_BITS))
        HpetTimerIntRouteCfg(n, old, t.ConfCaps);
    if ((changed & HPET_TN_32BIT) && Mode32(t)) {
        const u64 comparator = t.Comparator;
        t.Comparator &= LOW_HALF;
        if (Periodic(t))
            t.Period &= LOW_HALF;
        if (Enabled() && t.Comparator != comparator)
            CallWithTimersLock(HpetRestartTimerCallback, n);
    }
}

void HpetWriteTmrCompReg(u32 n, u32 offset, const void* data, u32 size)
{
    HPET_CHECK_LOCKED("HpetWriteTmrCompReg() without lock");
    HPET_TIMER& t = Timer(n);
    if (Periodic(t)) {
        StoreBytes(&t.Period, offset, data, size);
        t.Period = Truncated(t, t.Period);
        if (!(t.ConfCaps & HPET_TN_VALUE_SET))
            return;
        t.ConfCaps &= ~HPET_TN_VALUE_SET;
    }
    const u64 old = t.Comparator;
    StoreBytes(&t.Comparator, offset, data, size);
    t.Comparator = Truncated(t, t.Comparator);
    if (Enabled() && t.Comparator != old)
        CallWithTimersLock(HpetRestartTimerCallback, n);
}

u32 ReadGeneral(u32 offset, void* data, u32 size)
{
    HpetState& h = Hpet();
    const u64* reg;
    switch (offset & 0xF8) {
    case HPET_REG_CAPS:
        reg = &h.CapsId;
        break;
    case HPET_REG_CONF:
        reg = &h.Conf;
        break;
    case HPET_REG_STATUS:
        CatchUpLazy(h.LazyTimers);
        reg = const_cast<const u64*>(&h.IntSts);
        break;
    case HPET_REG_COUNTER:
        if (Enabled())
            HpetUpdateMainCnt(GetVirtTime());
        reg = &h.MainCnt;
        break;
    default:
        OutputToLog(0, "HPET: read from reserved conf reg offset 0x%x Sz %u", offset, size);
        return HPET_REFUSED;
    }
    memcpy(data, reinterpret_cast<const u8*>(reg) + (offset & 4), size);
    return 0;
}

u32 WriteGeneral(u32 offset, const void* data, u32 size)
{
    CatchUpLazy(Hpet().LazyTimers);
    switch (offset & 0xF8) {
    case HPET_REG_CAPS:
        OutputToLog(0,
                    "HPET: write to read-only General Capabilities and ID Register: Offset 0x%x Val 0x%I64x Sz %u",
                    offset, LoggedValue(data, size), size);
        return 0;
    case HPET_REG_CONF:
        HpetWriteCfgReg(offset, data, size);
        return 0;
    case HPET_REG_STATUS:
        HpetWriteStsReg(offset, data, size);
        return 0;
    case HPET_REG_COUNTER:
        HpetWriteMainCnt(offset, data, size);
        return 0;
    default:
        OutputToLog(0, "HPET: write to reserved conf/status reg offset 0x%x Val 0x%I64x Sz %u", offset,
                    LoggedValue(data, size), size);
        return HPET_REFUSED;
    }
}

u32 ReadTimer(u32 n, u32 offset, void* data, u32 size)
{
    const u32 reg = offset & 0x1F;
    if (reg >= 0x18) {
        OutputToLog(0, "HPET: read from reserved timer%u reg offset 0x%x Sz %u", n, offset, size);
        return HPET_REFUSED;
    }
    CatchUpTimer(n);
    HPET_TIMER& t = Timer(n);
    const u64* regs[] = {&t.ConfCaps, &t.Comparator, &t.FsbIntRoute};
    memcpy(data, reinterpret_cast<const u8*>(regs[reg / 8]) + (offset & 4), size);
    return 0;
}

u32 WriteTimer(u32 n, u32 offset, const void* data, u32 size)
{
    CatchUpTimer(n);
    switch (offset & 0x18) {
    case HPET_TIMER_CONF:
        HpetWriteTmrCfgReg(n, offset & 4, data, size);
        return 0;
    case HPET_TIMER_COMPARATOR:
        HpetWriteTmrCompReg(n, offset, data, size);
        return 0;
    case HPET_TIMER_FSB:
        StoreBytes(&Timer(n).FsbIntRoute, offset, data, size);
        return 0;
    default:
        OutputToLog(0, "HPET: write to reserved timer%u reg offset 0x%x Val 0x%llx Sz %u", n, offset,
                    LoggedValue(data, size), size);
        return HPET_REFUSED;
    }
}

// The range's page has no host page behind it.
u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

// The register page's claim takes every size: the registers check the size
// and alignment themselves and log what they refuse. A refused read sees
// all ones.
void HpetMmioRead(u64 address, u32 size, void* data, void*)
{
    if (HpetReadWriteFunc(PhyMemAddrToPage(address), (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_READ,
                          nullptr) == HPET_REFUSED)
        memset(data, 0xFF, size);
}

void HpetMmioWrite(u64 address, u32 size, void* data, void*)
{
    HpetReadWriteFunc(PhyMemAddrToPage(address), (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_WRITE,
                      nullptr);
}

constexpr MmioClaim HPET_MMIO = {.uBase = (u64)HPET_FIRST_PAGE * PAGE_SIZE, .uSize = PAGE_SIZE,
                                 .uReadSizes = MMIO_SIZES_ANY, .uWriteSizes = MMIO_SIZES_ANY,
                                 .uKey = IOMEM_TYPE_HPET, .pfnRead = HpetMmioRead, .pfnWrite = HpetMmioWrite,
                                 .pContext = nullptr};

} // namespace

u64 HpetGeneralConfigActive() { return Hpet().Conf & (HPET_CONF_ENABLE | HPET_CONF_LEGACY); }

u32 HpetTimerHandler(u64 now, u64 argument)
{
    const u32 n = (u32)argument;
    HpetState& h = Hpet();
    HPET_TIMER& t = Timer(n);
    Lock(369);
    if (!Enabled()) {
        Unlock(374);
        return 0;
    }
    if (t.ConfCaps & HPET_TN_LEVEL)
        AtomicOr64(&h.IntSts, 1ull << n);
    u32 result = 0;
    if (t.ConfCaps & HPET_TN_INT_ENABLE) {
        if (t.ConfCaps & HPET_TN_FSB)
            result = IOAPICInjectMsi(t.FsbIntRoute >> 32, (u32)t.FsbIntRoute);
        else
            result = PicRaiseIrq(&t.IrqInf);
    }
    if (Periodic(t) && !(t.ConfCaps & HPET_TN_INT_ENABLE)) {
        h.LazyTimers |= 1u << n;
        t.LastFireTime = now;
    } else {
        // A periodic comparator moves on by its period; a one-shot one is
        // armed a full wrap away.
        CallWithTimersLock(HpetRestartTimerCallback, n);
    }
    Unlock(399);
    return result;
}

u32 HpetReadWriteFunc(u32, u32 offset, void* data, u32 size, u32 operation, void*)
{
    if (size != 4 && size != 8) {
        OutputToLog(0, "HPET: incorrect IO operation size %u", size);
        return HPET_REFUSED;
    }
    if (offset % size) {
        OutputToLog(0, "HPET: incorrect offset 0x%x (size %u)", offset, size);
        return HPET_REFUSED;
    }
    const u32 n = offset >= HPET_REG_TIMER0 ? (offset - HPET_REG_TIMER0) / HPET_TIMER_STRIDE : 0;
    if (offset >= HPET_REG_TIMER0 && n >= HPET_TIMERS) {
        OutputToLog(0, "HPET: read timer %u - out of the timers number %u", n, HPET_TIMERS);
        return HPET_REFUSED;
    }
    if (operation != PHY_ACCESS_READ && operation != PHY_ACCESS_WRITE) {
        OutputToLog(0, "HPET: unsupported IO operation to MEMIO %u", operation);
        return HPET_REFUSED;
    }
    // Due timers run inside the update and take Lock.
    if (operation == PHY_ACCESS_READ && (offset & 0xF8) == HPET_REG_COUNTER && Enabled())
        GetTimeUsec(TIME_UPDATE_FORCED);
    u32 status;
    if (offset < HPET_REG_TIMER0) {
        Lock(operation == PHY_ACCESS_READ ? 105 : 547);
        status = operation == PHY_ACCESS_READ ? ReadGeneral(offset, data, size) : WriteGeneral(offset, data, size);
        Unlock(operation == PHY_ACCESS_READ ? 131 : 575);
    } else {
        Lock(operation == PHY_ACCESS_READ ? 156 : 751);
        status = operation == PHY_ACCESS_READ ? ReadTimer(n, offset, data, size) : WriteTimer(n, offset, data, size);
        Unlock(operation == PHY_ACCESS_READ ? 164 : 773);
    }
    return status;
}

void HpetRemap()
{
    HpetState& h = Hpet();
    const u32 now = ChipsetHptc();
    if (now == h.Hptc)
        return;
    OutputToLog(0, "HPET: HPTC = 0x%x(0x%x) Address = 0x%x State: %s", now, h.Hptc,
                HPET_FIRST_PAGE + (now & HPTC_PAGE_MASK), (now & HPTC_ENABLE) ? "ENABLED" : "DISABLED");
    if (h.Hptc & HPTC_ENABLE) {
        const u32 old = HPET_FIRST_PAGE + (h.Hptc & HPTC_PAGE_MASK);
        MmioMoveClaim(HPET_OWNER, HPET_MMIO, (u64)old * PAGE_SIZE, 0);
        PhyMemRemoveGuestPhyPagesRange(old);
    }
    if (now & HPTC_ENABLE) {
        const u32 page = HPET_FIRST_PAGE + (now & HPTC_PAGE_MASK);
        PhyMemCreateGuestPhyPagesRangeEx(page, 1, HPET_RANGE_TYPE, HPET_NO_SWAP, &h.PageInfo, NoHostPage, nullptr,
                                         0);
        MmioMoveClaim(HPET_OWNER, HPET_MMIO, 0, (u64)page * PAGE_SIZE);
    }
    h.Hptc = now;
}

void HpetConvertObsolete()
{
    const SareObsoleteStuff& o = SaReObsoleteStuff;
    HpetState& h = Hpet();
    if (((u32)MonState.Param.iOsType >> 8 & 0xFF) != HPET_OBSOLETE_OS_FAMILY) {
        OutputToLog(0, "HPET: switched off, the state image holds it in an older form");
        ChipsetHptc() = 0;
        MonState.Param.uPlatformFlags &= ~PLATFORM_FLAG_HPET;
        HpetRemap();
        return;
    }
    Lock(__LINE__);
    CallWithTimersLock(HpetStopTimersCallback, 0);
    // The older counter ran at 10 MHz, this one at 16.
    h.MainCnt = RoundUp16(o.uHpetCounter);
    h.CntStartTime = GetVirtTime();
    h.Conf = o.uHpetConf & (HPET_CONF_ENABLE | HPET_CONF_LEGACY);
    h.LazyTimers = 0;
    for (u32 n = 0; n < HPET_TIMERS; n++) {
        HPET_TIMER& t = Timer(n);
        t.ConfCaps = (t.ConfCaps & ~HPET_TN_WRITABLE) | (o.HpetTimers[n].uConf & HPET_TN_WRITABLE);
        strncpy(t.CmpTimer.name, "hpet", SYSTIMER_NAME_MAX);
        t.Comparator = Truncated(t, o.HpetTimers[n].uComparator / 10 * HPET_TICKS_PER_USEC);
        t.Period = Truncated(t, o.uHpetPeriodic[n] / 10 * HPET_TICKS_PER_USEC);
    }
    if (Enabled()) {
        for (u32 n = 0; n < HPET_TIMERS; n++)
            if (UsesSource(Timer(n).ConfCaps))
                RegisterSource(n);
        CallWithTimersLock(HpetStartTimersCallback, 0);
    }
    Unlock(__LINE__);
}

void HpetStart()
{
    if (MonState.Param.uPlatformFlags & PLATFORM_FLAG_HPET)
        HpetInit();
}

// The registers as the reset line leaves them: halted and zeroed main
// counter, no legacy replacement, every timer's interrupt off and its
// comparator all ones; the timers stop and their lines go. Where the page
// sits is the chipset's HPTC, which the reset leaves to the chipset.
void HpetPowerOn()
{
    HpetState& h = Hpet();
    for (u32 n = 0; n < HPET_TIMERS; n++) {
        StopTimer(&Timer(n).CmpTimer);
        UnregisterSource(n);
    }
    const PhyPageInfo page = h.PageInfo;
    const u32 hptc = h.Hptc;
    memset(&h, 0, sizeof h);
    h.PageInfo = page;
    h.Hptc = hptc;
    SpinLockInit(&h.Lock, HPET_LOCK_SITE(907));
    h.CapsId = HPET_CAPS_ID;
    for (u32 n = 0; n < HPET_TIMERS; n++) {
        HPET_TIMER& t = Timer(n);
        t.Comparator = t.Period = ~0ull;
        t.ConfCaps = n < HPET_ROUTED_TIMERS ? HPET_ROUTED_TIMER_CAPS : HPET_UNROUTED_TIMER_CAPS;
        char name[SYSTIMER_NAME_MAX];
        snprintf(name, sizeof name, "HpetTimer%u", n);
        InitTimer(&t.CmpTimer, HpetTimerHandler, n, 0, name);
    }
    Timer(0).ConfCaps |= HPET_TN_PERIODIC_CAP;
}

void HpetInit()
{
    memset(&Hpet(), 0, sizeof(HpetState));
    HpetPowerOn();
    ChipsetHptc() = HPTC_ENABLE;
    HpetRemap();
    if (!(MonState.Param.uPlatformFlags & PLATFORM_FLAG_HPET))
        MON_ABORT("Check configuration");
}

void HpetMachineReset()
{
    if (MonState.Param.uPlatformFlags & PLATFORM_FLAG_HPET)
        HpetPowerOn();
}

} // namespace Mon
