// The 8254 PIT and port 0x61 on virtual time.
//
// Each channel has its own lock (taken only with more than one VCPU);
// channel 2's also guards port 0x61 and the timer-2 gate. GetTimeUsec runs
// due timers, whose callbacks take channel locks, so it is always called
// before a channel lock is taken; IRQ 0 is raised after it is released.
// An IRQ 0 edge that merges into a request still waiting (at the PIC or,
// through the IOAPIC, at a local APIC) is kept as a late tick and raised
// again when the guest acknowledges IRQ 0.
#include "Emulation/Mainboard/Pit.h"
#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Core/Time/VirtTime.h"
#include "Hw.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonitorOpenState.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/TransitionTiming.h"
#include "Emulation/Mainboard/Hpet.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "AtomicOps.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Pit"

#define PIT_CHANNEL_LOCK_SITE MON_LOCK_SITE("&pCh->Lock")
#define PORT61_LOCK_SITE MON_LOCK_SITE("&(g_PitState.aPitChannel[2]).Lock")

namespace Mon {

PitStateRecord g_PitState;

DevIrqInfo pitIrq;

namespace {

constexpr u32 PIT_COUNT_MAX = 0x10000;
constexpr u32 PIT_SPEAKER_CHANNEL = 2;
// The timers' initial count: half a full cycle.
constexpr u64 PIT_TIMER_INITIAL_COUNT = 27462;

// Control word fields.
constexpr u8 CW_SELECT_SHIFT = 6;
constexpr u8 CW_READ_BACK = 3;
constexpr u8 CW_ACCESS_SHIFT = 4;
constexpr u8 CW_ACCESS_MASK = 3;
constexpr u8 CW_MODE_SHIFT = 1;
constexpr u8 CW_MODE_MASK = 7;
constexpr u8 CW_BCD = 0x01;
// Read-back command bits (active low).
constexpr u8 RB_NO_COUNT = 0x20;
constexpr u8 RB_NO_STATUS = 0x10;
constexpr u8 RB_COUNTER0 = 0x02;

constexpr u8 ACCESS_LOW = 1;
constexpr u8 ACCESS_HIGH = 2;
constexpr u8 ACCESS_WORD = 3;

// Status byte.
constexpr u8 STATUS_OUT = 0x80;

const char* const TIMER_NAMES[PIT_CHANNELS] = {"PitTimer0", "PitTimer1", "PitTimer2"};

// Guest OS types of the read workarounds.
constexpr i32 OS_COUNTER2_WORKAROUND[] = {0xA01, 0xA02, 0xA03, 0xAFF};
constexpr i32 OS_COUNTER0_WORKAROUND[] = {0xB01, 0xB02, 0xB03, 0xB04, 0xB05, 0xBFF};
constexpr u32 COUNTER0_WORKAROUND_VALUES[] = {0xFFFF, 0xFFED, 0xF642};

PitStateRecord& State() { return g_PitState; }
PIT_CHANNEL& Channel(u32 index) { return State().aPitChannel[index]; }

template <u32 N> bool OsTypeIn(const i32 (&types)[N])
{
    for (i32 t : types)
        if (MonState.Param.iOsType == t)
            return true;
    return false;
}

u64 UsecOfCounts(u64 counts) { return counts * 1000000 / PIT_CLOCK_HZ; }
u64 CountsOfUsec(u64 usec) { return usec * PIT_CLOCK_HZ / 1000000; }

// The period of n counts, at least a microsecond.
u64 Period(u64 n)
{
    const u64 p = UsecOfCounts(n);
    return p ? p : 1;
}

// Mode 3 counts half periods: its timer expires at each edge of OUT.
u64 TimerPeriodFor(const PIT_CHANNEL& ch, u32 count)
{
    return Period(ch.Mode == 3 ? count >> 1 : count);
}

void StartChannelTimer(PIT_CHANNEL& ch, u32 count)
{
    ch.Flags |= PIT_TIMER_RUNNING;
    ch.Flags &= ~PIT_TERMINAL;
    StartTimer(&ch.PitTimer, TimerPeriodFor(ch, count), 0);
}

void SetOut(PIT_CHANNEL& ch, bool high)
{
    ch.Flags = high ? ch.Flags | PIT_OUT : ch.Flags & ~PIT_OUT;
}

void LockChannel(PIT_CHANNEL& ch) { SpinLockAcquire(&ch.Lock, PIT_CHANNEL_LOCK_SITE); }
void UnlockChannel(PIT_CHANNEL& ch) { SpinLockRelease(&ch.Lock, PIT_CHANNEL_LOCK_SITE); }

// The count at this moment. Caller holds the channel's lock.
u32 PitCurrentCount(const PIT_CHANNEL& ch)
{
    if (ch.Flags & PIT_TIMER_RUNNING) {
        // A timer that is due but has not run yet has nothing left.
        i64 left = (i64)TimerGetExpiry(&ch.PitTimer);
        if (left < 0)
            left = 0;
        u64 count = CountsOfUsec((u32)left);
        if (ch.Mode == 3)
            count *= 2;
        return (u32)count;
    }
    if (((ch.Flags & PIT_GATE) || ch.Mode == 1 || ch.Mode == 5) && ch.CntTimeStamp) {
        const u64 elapsed = (VirtTimeAdvance() - ch.CntTimeStamp) % PIT_FULL_CYCLE_USEC;
        return (u32)CountsOfUsec(PIT_FULL_CYCLE_USEC - elapsed);
    }
    return ch.CurCounter;
}

void PitLatchCount(PIT_CHANNEL& ch)
{
    if (ch.Flags & PIT_COUNT_LATCHED)
        return;
    GetTimeUsec(TIME_UPDATE_FORCED);
    LockChannel(ch);
    ch.LatchedCounter = PitCurrentCount(ch);
    ch.Flags |= PIT_COUNT_LATCHED;
    ch.Flags &= ~PIT_READ_HIGH_NEXT;
    UnlockChannel(ch);
}

void PitChannelControl(PIT_CHANNEL& ch, u8 b)
{
    const u8 access = (b >> CW_ACCESS_SHIFT) & CW_ACCESS_MASK;
    u8 mode = (b >> CW_MODE_SHIFT) & CW_MODE_MASK;
    if (mode >= 6)
        mode -= 4;
    if (access == 0) {
        PitLatchCount(ch);
        return;
    }
    LockChannel(ch);
    ch.InCounter = PIT_COUNT_MAX;
    ch.Mode = mode;
    ch.cModeLatch = access;
    ch.uOutRegCounterLatchStatus = 0;
    ch.LatchedCounter = 0;
    ch.Flags &= ~(PIT_WRITE_HIGH_NEXT | PIT_READ_HIGH_NEXT | PIT_COUNT_LATCHED | PIT_STATUS_LATCHED |
                  PIT_COUNT_WRITTEN | PIT_TERMINAL | PIT_BCD);
    if (b & CW_BCD)
        ch.Flags |= PIT_BCD;
    if (ch.uIndex == PIT_SPEAKER_CHANNEL && HostSpeakerEnabled())
        HwOut8(HOST_SPEAKER_PORT_CONTROL, b);
    // The count is held as the stopped timer left it.
    StopTimer(&ch.PitTimer);
    ch.CurCounter = PitCurrentCount(ch);
    ch.CntTimeStamp = 0;
    ch.Flags &= ~PIT_TIMER_RUNNING;
    SetOut(ch, mode != 0);
    if (ch.uIndex == PIT_SPEAKER_CHANNEL) {
        ch.iPitReads = 0;
        ch.Flags &= ~PIT_EXPIRED;
    }
    // Ticks of the old programming are not owed to the new one.
    if (ch.uIndex == 0)
        AtomicWrite32(&State().uLateTicks, 0);
    UnlockChannel(ch);
}

void PitReadBack(u8 b)
{
    if (!(b & RB_NO_COUNT))
        for (u32 i = 0; i < PIT_CHANNELS; i++)
            if (b & (RB_COUNTER0 << i))
                PitLatchCount(Channel(i));
    if (!(b & RB_NO_STATUS)) {
        for (u32 i = 0; i < PIT_CHANNELS; i++) {
            PIT_CHANNEL& ch = Channel(i);
            if (!(b & (RB_COUNTER0 << i)) || (ch.Flags & PIT_STATUS_LATCHED))
                continue;
            LockChannel(ch);
            ch.uOutRegCounterLatchStatus = (u8)(((ch.Flags & PIT_OUT) ? STATUS_OUT : 0) |
                                                (ch.cModeLatch << CW_ACCESS_SHIFT) | (ch.Mode << CW_MODE_SHIFT) |
                                                ((ch.Flags & PIT_BCD) ? CW_BCD : 0));
            ch.Flags |= PIT_STATUS_LATCHED;
            UnlockChannel(ch);
        }
    }
}

// The workarounds replace what some guests read. Caller holds the lock.
u32 ApplyReadWorkarounds(PIT_CHANNEL& ch, u32 value)
{
    const bool highByteOfPair = ch.cModeLatch == ACCESS_WORD && (ch.Flags & PIT_READ_HIGH_NEXT);
    if (ch.uIndex == PIT_SPEAKER_CHANNEL && (ch.Flags & PIT_EXPIRED) && OsTypeIn(OS_COUNTER2_WORKAROUND)) {
        value = ch.iPitReads == 0 ? 0 : ch.InCounter;
        if (highByteOfPair) {
            if (ch.iPitReads == 0) {
                ch.iPitReads = 1;
            } else {
                ch.iPitReads = 0;
                ch.Flags &= ~PIT_EXPIRED;
            }
            ch.uSavedCounter = value;
        }
    } else if (ch.uIndex == 0 && State().iMode0ForOS2 < 3 && OsTypeIn(OS_COUNTER0_WORKAROUND)) {
        value = COUNTER0_WORKAROUND_VALUES[State().iMode0ForOS2];
        if (highByteOfPair) {
            State().iMode0ForOS2++;
            ch.uSavedCounter = value;
        }
    }
    return value;
}

u8 PitReadCounter(PIT_CHANNEL& ch)
{
    if (!(ch.Flags & (PIT_READ_HIGH_NEXT | PIT_COUNT_LATCHED | PIT_STATUS_LATCHED)))
        GetTimeUsec(TIME_UPDATE_FORCED);
    LockChannel(ch);
    if (ch.Flags & PIT_STATUS_LATCHED) {
        ch.Flags &= ~PIT_STATUS_LATCHED;
        const u8 status = ch.uOutRegCounterLatchStatus;
        UnlockChannel(ch);
        return status;
    }
    u32 value;
    if (ch.Flags & PIT_COUNT_LATCHED) {
        value = ch.LatchedCounter;
    } else if (ch.Flags & PIT_READ_HIGH_NEXT) {
        value = ch.uSavedCounter;
    } else {
        value = PitCurrentCount(ch);
        ch.uSavedCounter = value;
    }
    value = ApplyReadWorkarounds(ch, value);
    u8 byte;
    switch (ch.cModeLatch) {
    case ACCESS_LOW:
        byte = (u8)value;
        ch.Flags &= ~PIT_COUNT_LATCHED;
        break;
    case ACCESS_HIGH:
        byte = (u8)(value >> 8);
        ch.Flags &= ~PIT_COUNT_LATCHED;
        break;
    case ACCESS_WORD:
        if (!(ch.Flags & PIT_READ_HIGH_NEXT)) {
            byte = (u8)value;
            ch.Flags |= PIT_READ_HIGH_NEXT;
        } else {
            byte = (u8)(value >> 8);
            ch.Flags &= ~(PIT_READ_HIGH_NEXT | PIT_COUNT_LATCHED);
        }
        break;
    default:
        MON_ABORT("PANIC@96.14");
    }
    UnlockChannel(ch);
    return byte;
}

void PitWriteCounter(PIT_CHANNEL& ch, u8 v)
{
    LockChannel(ch);
    if (ch.uIndex == PIT_SPEAKER_CHANNEL) {
        if (HostSpeakerEnabled())
            HwOut8(HOST_SPEAKER_PORT_COUNTER2, v);
        ch.iPitReads = 0;
        ch.Flags &= ~PIT_EXPIRED;
    }
    switch (ch.cModeLatch) {
    case ACCESS_LOW:
        ch.InCounter = v;
        break;
    case ACCESS_HIGH:
        ch.InCounter = (u32)v << 8;
        break;
    case ACCESS_WORD:
        if (!(ch.Flags & PIT_WRITE_HIGH_NEXT)) {
            ch.InCounter = v;
            ch.Flags |= PIT_WRITE_HIGH_NEXT;
            UnlockChannel(ch);
            return;
        }
        ch.InCounter = ((u32)v << 8) + (ch.InCounter & 0xFF);
        ch.Flags &= ~PIT_WRITE_HIGH_NEXT;
        break;
    default:
        MON_ABORT("PANIC@96.11");
    }
    if (ch.InCounter == 0)
        ch.InCounter = PIT_COUNT_MAX;
    ch.Flags &= ~PIT_COUNT_LATCHED;
    ch.Flags |= PIT_COUNT_WRITTEN;
    const bool gate = (ch.Flags & PIT_GATE) != 0;
    switch (ch.Mode) {
    case 0:
    case 4:
        if (!gate) {
            ch.CurCounter = ch.InCounter;
            break;
        }
        if (ch.Mode == 0)
            SetOut(ch, false);
        StartChannelTimer(ch, ch.InCounter);
        break;
    case 2:
    case 3:
        // A running channel loads the new count at its next expiry.
        if (ch.Flags & PIT_TIMER_RUNNING)
            break;
        if (!gate)
            ch.CurCounter = ch.Mode == 3 ? ch.InCounter & ~1u : ch.InCounter;
        else
            StartChannelTimer(ch, ch.InCounter);
        break;
    default:
        // Modes 1 and 5 start counting at the gate's next rising edge.
        break;
    }
    UnlockChannel(ch);
}

// A change of port 0x61's gate bit. Caller holds channel 2's lock.
void PitGate2Update()
{
    PitStateRecord& s = State();
    PIT_CHANNEL& ch = Channel(PIT_SPEAKER_CHANNEL);
    const bool high = (s.Port61h & PORT61_GATE2) != 0;
    if (high == ((ch.Flags & PIT_GATE) != 0))
        return;
    if (ch.Flags & PIT_COUNT_WRITTEN) {
        if (high) {
            switch (ch.Mode) {
            case 0:
            case 4:
                if (ch.Flags & PIT_TERMINAL) {
                    // Free-running on from the held count: the stamp is
                    // placed so that the count reads CurCounter now (kept
                    // equal modulo a full cycle, and not before time 0).
                    const u64 now = VirtTimeAdvance();
                    const u64 back = PIT_FULL_CYCLE_USEC - UsecOfCounts(ch.CurCounter);
                    ch.CntTimeStamp = now >= back ? now - back : now + PIT_FULL_CYCLE_USEC - back;
                } else {
                    StartChannelTimer(ch, ch.CurCounter);
                }
                break;
            case 1:
                SetOut(ch, false);
                StartChannelTimer(ch, ch.InCounter);
                break;
            default:
                StartChannelTimer(ch, ch.InCounter);
                break;
            }
        } else if (ch.Mode != 1 && ch.Mode != 5) {
            if (ch.Mode == 2 || ch.Mode == 3)
                SetOut(ch, true);
            StopTimer(&ch.PitTimer);
            ch.CurCounter = PitCurrentCount(ch);
            ch.Flags &= ~PIT_TIMER_RUNNING;
        }
    }
    ch.Flags = high ? ch.Flags | PIT_GATE : ch.Flags & ~PIT_GATE;
}

void StoreByte(void* data, u32 value) { *static_cast<u8*>(data) = (u8)value; }

// Counter 0's edge merged into a request still waiting: the tick is kept
// to be raised again at an acknowledge. A slow host then delays ticks
// without losing them; a guest that kept IRQ 0 waiting longer than the
// time service's catch-up budget of one window gets that much back, not a
// storm: ticks past it are dropped.
// IRQ 0's edge: the 8259A and IRQ 0's own IOAPIC input, and input 0 where
// the firmware's table places it; *joined (may be null) when the edge
// merged into a request still waiting on either.
u32 RaiseIrq0(bool* joined)
{
    bool direct = false;
    const u32 delivered = PicRaiseIrq(&pitIrq, joined) | IOAPICRaiseIrq0OnInput0(&direct);
    if (joined && direct)
        *joined = true;
    return delivered;
}

void KeepLateTick(u32 count)
{
    const u64 period = Period(count);
    const u64 limit = MonState.SystemTimers.uBacklogLimit / period;
    volatile u32* late = &State().uLateTicks;
    for (u32 n = AtomicRead32(late); n < limit; n = AtomicRead32(late))
        if (AtomicCmpXchg32(late, n, n + 1) == n)
            return;
}

} // namespace

bool HostSpeakerEnabled()
{
    u32 setting;
    memcpy(&setting, MonState.DeviceConfig.Bytes + DEVCFG_SPEAKER_PASSTHROUGH, sizeof setting);
    return setting != 0;
}

IoPortStatus PitCounterRead(u16 port, u32, u64, void* data, void*)
{
    StoreByte(data, PitReadCounter(Channel(port - PIT_PORT_COUNTER0)));
    return IOPORT_DONE;
}

IoPortStatus PitCounterWrite(u16 port, u32, u64, void* data, void*)
{
    // A count starts from the current virtual time: started from a stale
    // one, the catch-up that follows would end it early.
    GetTimeUsec(TIME_UPDATE_FORCED);
    PitWriteCounter(Channel(port - PIT_PORT_COUNTER0), *static_cast<const u8*>(data));
    return IOPORT_DONE;
}

IoPortStatus PitControlRead(u16, u32, u64, void* data, void*)
{
    StoreByte(data, State().ucControlWord);
    return IOPORT_DONE;
}

IoPortStatus PitControlWrite(u16, u32, u64, void* data, void*)
{
    const u8 b = *static_cast<const u8*>(data);
    State().ucControlWord = b;
    const u8 select = b >> CW_SELECT_SHIFT;
    if (select == CW_READ_BACK)
        PitReadBack(b);
    else if (select < PIT_CHANNELS)
        PitChannelControl(Channel(select), b);
    else
        MON_ABORT("PANIC@96.9(SC=0x%02x, val=0x%02x)", select, b);
    return IOPORT_DONE;
}

IoPortStatus Port61Read(u16, u32 size, u64, void* data, void*)
{
    GetTimeUsec(TIME_UPDATE_FORCED);
    PitStateRecord& s = State();
    PIT_CHANNEL& ch = Channel(PIT_SPEAKER_CHANNEL);
    SpinLockAcquire(&ch.Lock, PORT61_LOCK_SITE);
    const u32 n = s.uDramRefreshCounter++;
    u8 bits = (n % 4 == 0) ? PORT61_REFRESH : 0;
    if (ch.Flags & PIT_OUT)
        bits |= PORT61_OUT2;
    s.Port61h = (u8)((s.Port61h & ~(PORT61_REFRESH | PORT61_OUT2)) | bits);
    const u32 value = 0xFFFFFF00u | s.Port61h;
    SpinLockRelease(&ch.Lock, PORT61_LOCK_SITE);
    memcpy(data, &value, size < sizeof value ? size : sizeof value);
    return IOPORT_DONE;
}

IoPortStatus Port61Write(u16, u32, u64, void* data, void*)
{
    const u8 v = *static_cast<const u8*>(data);
    // The gate may start counter 2: from the current virtual time.
    GetTimeUsec(TIME_UPDATE_FORCED);
    PIT_CHANNEL& ch = Channel(PIT_SPEAKER_CHANNEL);
    SpinLockAcquire(&ch.Lock, PORT61_LOCK_SITE);
    if (HostSpeakerEnabled()) {
        const u8 host = HwIn8(HOST_SPEAKER_PORT_61);
        HwOut8(HOST_SPEAKER_PORT_61, (u8)((host & ~(PORT61_GATE2 | PORT61_SPEAKER_DATA)) |
                                  (v & (PORT61_GATE2 | PORT61_SPEAKER_DATA))));
    }
    State().Port61h = v & PORT61_WRITABLE;
    PitGate2Update();
    SpinLockRelease(&ch.Lock, PORT61_LOCK_SITE);
    return IOPORT_DONE;
}

u32 PitTimerExpired(u64 now, u64 argument)
{
    PIT_CHANNEL& ch = *reinterpret_cast<PIT_CHANNEL*>(argument);
    LockChannel(ch);
    ch.Flags |= PIT_EXPIRED;
    switch (ch.Mode) {
    case 0:
    case 1:
        SetOut(ch, true);
        [[fallthrough]];
    case 4:
    case 5:
        // The one-clock strobe of modes 4 and 5 is not modelled.
        ch.Flags |= PIT_TERMINAL;
        ch.Flags &= ~PIT_TIMER_RUNNING;
        ch.CntTimeStamp = now;
        break;
    case 2:
    case 3:
        StartTimer(&ch.PitTimer, TimerPeriodFor(ch, ch.InCounter), 0);
        if (ch.Mode == 3) {
            ch.Flags ^= PIT_OUT;
            if (!(ch.Flags & PIT_OUT)) {
                UnlockChannel(ch);
                return 0;
            }
        }
        break;
    default:
        MON_ABORT("PANIC@96.18(ch=%u, mode=%u)", ch.uIndex, ch.Mode);
    }
    const u32 index = ch.uIndex;
    const u32 count = ch.InCounter;
    UnlockChannel(ch);
    if (index != 0)
        return 0;
    if (HpetGeneralConfigActive()) {
        AtomicWrite32(&State().uLateTicks, 0);
        return 0;
    }
    bool joined = false;
    const u32 delivered = RaiseIrq0(&joined);
    if (joined)
        KeepLateTick(count);
    return delivered;
}

void PitIrq0Acknowledged()
{
    volatile u32* late = &State().uLateTicks;
    for (u32 n = AtomicRead32(late); n; n = AtomicRead32(late)) {
        if (AtomicCmpXchg32(late, n, n - 1) == n) {
            if (pitIrq.PicMask)
                RaiseIrq0(nullptr);
            return;
        }
    }
}

// The counters as the reset line leaves them: mode 3 with the largest
// count, not started, and port 0x61 cleared.
void PitPowerOn()
{
    PitStateRecord& s = State();
    for (PIT_CHANNEL& ch : s.aPitChannel)
        StopTimer(&ch.PitTimer);
    memset(&s, 0, sizeof s);
    for (u32 i = 0; i < PIT_CHANNELS; i++) {
        PIT_CHANNEL& ch = s.aPitChannel[i];
        SpinLockInit(&ch.Lock, MON_LOCK_SITE("&pCh->Lock"));
        InitTimer(&ch.PitTimer, PitTimerExpired, (u64)(uptr)&ch, PIT_TIMER_INITIAL_COUNT, TIMER_NAMES[i]);
        ch.uIndex = (u8)i;
        ch.Mode = 3;
        ch.cModeLatch = ACCESS_WORD;
        ch.InCounter = ch.CurCounter = PIT_COUNT_MAX;
        // Counters 0 and 1 have their gates tied high; counter 2's is
        // port 0x61 bit 0.
        ch.Flags = i == PIT_SPEAKER_CHANNEL ? PIT_OUT : PIT_OUT | PIT_GATE;
    }
    s.ucControlWord = 0xB6;
}

void PitInit()
{
    memset(&State(), 0, sizeof(PitStateRecord));
    DevIrqInitSource(&pitIrq, 0, "pit");
    DevIrqRegister(&pitIrq, DEVIRQ_EDGE);
    PitPowerOn();
}

void PitMachineReset()
{
    HostSpeakerOff();
    PitPowerOn();
}

void PitDisable()
{
    for (PIT_CHANNEL& ch : State().aPitChannel)
        StopTimer(&ch.PitTimer);
    AtomicWrite32(&State().uLateTicks, 0);
    IoPortReleaseOwner(PIT_OWNER);
    DevIrqUnregister(&pitIrq);
}

} // namespace Mon
