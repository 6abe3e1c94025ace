// The real-time clock and CMOS RAM.
//
// s_CmosLock, taken whatever the VCPU count, guards register 0x0C with the
// interrupt decisions of register 0x0B's writes and of the timers; UIP in
// register 0x0A changes by atomic operations outside it; other bytes are
// read and written without it. Timers are started and stopped after the
// lock is released, and the time is brought up to date before it is taken.
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/CmosRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/TimeAdvance.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/Mainboard/CmosCalendar.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Hpet.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mbox.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/CmosState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Cmos"


namespace Mon {

constinit CMOS_STATE g_CmosState{};

SpinLock s_CmosLock;
DevIrqInfo cmosInt;

namespace {

constexpr u32 CMOS_IRQ = 8;
constexpr u64 CMOS_SECOND_USEC = 1000000;
// The update-in-progress window is the last millisecond of every second.
constexpr u64 CMOS_UIP_OPENS_USEC = 999000;
constexpr u32 CMOS_NO_PERIOD = 0xFFFFFFFF;
constexpr u32 CMOS_RATE_BASE_HZ = 32768;
// Rates 1 and 2 divide as rates 8 and 9 do.
constexpr u32 CMOS_RATE_SLOW_SHIFT = 7;

constexpr u8 CMOS_EQUIPMENT_COPROCESSOR = 0x02;
constexpr u32 CMOS_BASE_MEMORY_KB = 640;
constexpr u32 CMOS_RAM_KB_MAX = 0xFFFF;
constexpr u64 CMOS_16_MB = 16ull << 20;
constexpr u32 CMOS_64_KB_SHIFT = 16;
constexpr u64 CMOS_PCI_HOLE_START = 0xB0000000;
constexpr u32 CMOS_VM_CONFIG_BYTES = 32;
constexpr u32 CMOS_CENTURY_BASE = 19;
constexpr i32 CMOS_YEAR_BASE = 1900;

// The battery word the host keeps in the async request area.
constexpr u32 ASYNC_BATTERY_WORD_OFFSET = 0xE0BC;

// Firmware mailbox values the clock's start-up publishes.
constexpr u32 MBOX_OS_FAMILY = 9;
constexpr u32 MBOX_OS_VERSION = 10;
constexpr u32 MBOX_BATTERY = 11;
constexpr u32 MBOX_BIOS_FLAGS = 12;

// The Windows family keeps the clock in host local time.
constexpr u32 OS_FAMILY_WINDOWS = 8;

CMOS_STATE& State() { return g_CmosState; }
u8* Regs() { return State().aRegisters; }

// The registers loaded from the host and sent back on a write.
constexpr u8 HOST_TIME_REGISTERS[] = {CMOS_SECONDS, CMOS_MINUTES,  CMOS_HOURS, CMOS_DAY_OF_WEEK,
                                      CMOS_DAY_OF_MONTH, CMOS_MONTH, CMOS_YEAR,  CMOS_CENTURY};

bool IsHostTimeRegister(u32 index)
{
    for (u8 r : HOST_TIME_REGISTERS)
        if (r == index)
            return true;
    return false;
}

u32 OsFamily() { return ((u32)MonState.Param.iOsType >> 8) & 0xFF; }

u32 HostTimeRequest() { return OsFamily() == OS_FAMILY_WINDOWS ? API_GET_LOCAL_TIME : API_GET_SYSTEM_TIME; }

// Small values of the host's reply; anything else is brought into a byte
// the registers can hold.
u8 Bcd(i32 value) { return CmosToBcd(value >= 0 ? (u32)value % 100 : 0); }

void LoadHostTime()
{
    RtcHostTime t;
    memset(&t, 0, sizeof t);
    t.uSet = RTC_HOST_TIME_READ;
    SendApiRequest(HostTimeRequest(), &t, sizeof t, sizeof t);
    u8* r = Regs();
    State().uTimeInSecond = t.uTimeStamp;
    r[CMOS_SECONDS] = Bcd(t.iSecond);
    r[CMOS_MINUTES] = Bcd(t.iMinute);
    r[CMOS_HOURS] = Bcd(t.iHour);
    r[CMOS_DAY_OF_WEEK] = Bcd(t.iDayOfWeek + 1);
    r[CMOS_DAY_OF_MONTH] = Bcd(t.iDayOfMonth);
    r[CMOS_MONTH] = Bcd(t.iMonth + 1);
    r[CMOS_YEAR] = Bcd(t.iYear % 100);
    r[CMOS_CENTURY] = Bcd(t.iYear / 100 + (i32)CMOS_CENTURY_BASE);
}

i32 Binary(u32 index) { return (i32)CmosFromBcd(Regs()[index]); }

void SendHostTime()
{
    RtcHostTime t;
    memset(&t, 0, sizeof t);
    t.uSet = RTC_HOST_TIME_SET;
    t.iSecond = Binary(CMOS_SECONDS);
    t.iMinute = Binary(CMOS_MINUTES);
    t.iHour = Binary(CMOS_HOURS);
    t.iDayOfMonth = Binary(CMOS_DAY_OF_MONTH);
    t.iMonth = Binary(CMOS_MONTH) - 1;
    t.iYear = Binary(CMOS_YEAR) + 100 * Binary(CMOS_CENTURY) - CMOS_YEAR_BASE;
    t.iDayOfWeek = Binary(CMOS_DAY_OF_WEEK) - 1;
    SendApiRequest(HostTimeRequest(), &t, sizeof t, 0);
}

// Register 0x0A's rate as a period; stops the periodic timer for rate 0
// and starts it when PIE is set.
void ApplyRate(u8 regA)
{
    CMOS_STATE& s = State();
    const u32 rate = regA & CMOS_A_RATE;
    if (rate == 0) {
        StopTimer(&s.CmosTimer);
        s.uCmosTimerPeriod = CMOS_NO_PERIOD;
        return;
    }
    const u32 shift = rate <= 2 ? rate - 1 + CMOS_RATE_SLOW_SHIFT : rate - 1;
    s.uCmosTimerPeriod = (u32)(CMOS_SECOND_USEC / (CMOS_RATE_BASE_HZ >> shift));
    if (Regs()[CMOS_REG_B] & CMOS_B_PIE)
        StartTimer(&s.CmosTimer, s.uCmosTimerPeriod, SYSTIMER_PERIODIC);
    else
        StopTimer(&s.CmosTimer);
}

// Under s_CmosLock, with the event's flag set in register 0x0C: IRQF and
// IRQ 8 follow unless an earlier event is still unacknowledged. Whether
// they followed, and the VCPUs IRQ 8 reached.
bool SignalEventLocked(u32* delivered)
{
    u8* r = Regs();
    if ((r[CMOS_REG_C] & CMOS_C_IRQF) && !State().bEnhancedRtc)
        return false;
    r[CMOS_REG_C] |= CMOS_C_IRQF;
    if (!HpetGeneralConfigActive())
        *delivered = PicRaiseIrq(&cmosInt);
    return true;
}

void LowerIrqLocked() { PicLowerIrq(&cmosInt); }

void WriteRegB(u8 value)
{
    CMOS_STATE& s = State();
    u8* r = Regs();
    value &= (u8)~CMOS_B_SQWE;
    if (value & CMOS_B_SET)
        value &= (u8)~CMOS_B_UIE;
    SpinLockAcquireAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    const u8 old = r[CMOS_REG_B];
    const u8 disabled = r[CMOS_REG_C] & CMOS_C_EVENTS & (u8)~value;
    if (disabled) {
        r[CMOS_REG_C] &= (u8)~disabled;
        if (r[CMOS_REG_C] == CMOS_C_IRQF) {
            r[CMOS_REG_C] = 0;
            LowerIrqLocked();
        }
    }
    r[CMOS_REG_B] = (value == 0x42 && (old & CMOS_B_SET)) ? 0x52 : value;
    const u8 now = r[CMOS_REG_B];
    SpinLockReleaseAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    if ((old & CMOS_B_PIE) && !(now & CMOS_B_PIE))
        StopTimer(&s.CmosTimer);
    else if (!(old & CMOS_B_PIE) && (now & CMOS_B_PIE) && (r[CMOS_REG_A] & CMOS_A_RATE))
        StartTimer(&s.CmosTimer, s.uCmosTimerPeriod, SYSTIMER_PERIODIC);
}

u8 ReadRegC()
{
    u8* r = Regs();
    SpinLockAcquireAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    const u8 value = r[CMOS_REG_C];
    if (value & CMOS_C_IRQF) {
        r[CMOS_REG_C] = 0;
        LowerIrqLocked();
    }
    SpinLockReleaseAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    return value;
}

// The register at index as the guest reads it.
u8 ReadRegister(u32 index)
{
    u8* r = Regs();
    if (IsHostTimeRegister(index) && !(r[CMOS_REG_B] & CMOS_B_SET) && State().uTimeScheme)
        LoadHostTime();
    if (index == CMOS_REG_A)
        GetTimeUsec(TIME_UPDATE_FORCED);
    if (index == CMOS_REG_C)
        return ReadRegC();
    const u8 value = r[index];
    return CmosIsTimeByte(index) ? CmosToGuestForm(index, value, r[CMOS_REG_B]) : value;
}

IoPortStatus WriteRegister(u32 index, u8 value)
{
    u8* r = Regs();
    if (CmosIsTimeByte(index)) {
        const u8 stored = CmosFromGuestForm(index, value, r[CMOS_REG_B]);
        if (!IsHostTimeRegister(index)) {
            r[index] = stored;
            return IOPORT_DONE;
        }
        ClearTimeBacklog();
        r[index] = stored;
        SendHostTime();
        return IOPORT_DONE;
    }
    switch (index) {
    case CMOS_REG_A:
        // UIP is the clock's: two atomic steps keep it whatever the guest wrote.
        AtomicAnd8(&r[CMOS_REG_A], (u8)(CMOS_A_UIP | value));
        AtomicOr8(&r[CMOS_REG_A], (u8)(value & (u8)~CMOS_A_UIP));
        ApplyRate(value);
        return IOPORT_DONE;
    case CMOS_REG_B:
        WriteRegB(value);
        return IOPORT_DONE;
    case CMOS_REG_D:
        r[index] = value | CMOS_D_VRT;
        return IOPORT_DONE;
    case CMOS_SHUTDOWN_STATUS:
        if (value > CMOS_SHUTDOWN_STATUS_MAX)
            return IOPORT_FAILED;
        r[index] = value;
        return IOPORT_DONE;
    default:
        r[index] = value;
        return IOPORT_DONE;
    }
}

void PutU16(u32 index, u32 value)
{
    Regs()[index] = (u8)value;
    Regs()[index + 1] = (u8)(value >> 8);
}

// Memory sizes: all RAM in KB (capped), RAM between 16 MB and the PCI
// hole and RAM above the hole in 64 KB units.
void FillMemoryBytes()
{
    const u64 ram = (u64)MonState.Param.uGuestMemPages * PAGE_SIZE;
    const u64 kb = ram / 1024;
    const u32 ramKb = kb > CMOS_RAM_KB_MAX ? CMOS_RAM_KB_MAX : (u32)kb;
    PutU16(CMOS_RAM_KB, ramKb);
    PutU16(CMOS_RAM_KB_COPY, ramKb);
    u32 middle = 0, high = 0;
    if (ram > CMOS_16_MB) {
        const u64 below = ram < CMOS_PCI_HOLE_START ? ram : CMOS_PCI_HOLE_START;
        middle = (u32)((below - CMOS_16_MB) >> CMOS_64_KB_SHIFT);
        if (ram > CMOS_PCI_HOLE_START)
            high = (u32)((ram - CMOS_PCI_HOLE_START) >> CMOS_64_KB_SHIFT);
    }
    PutU16(CMOS_RAM_16M, middle);
    PutU16(CMOS_RAM_16M_COPY, middle);
    Regs()[CMOS_RAM_4G] = (u8)high;
    Regs()[CMOS_RAM_4G + 1] = (u8)(high >> 8);
    Regs()[CMOS_RAM_4G + 2] = (u8)(high >> 16);
}

u32 BatteryWord()
{
    auto* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return area ? AtomicRead32(reinterpret_cast<volatile u32*>(area + ASYNC_BATTERY_WORD_OFFSET)) : 0;
}

void FillMachineBytes()
{
    u8* r = Regs();
    r[CMOS_EQUIPMENT] |= CMOS_EQUIPMENT_COPROCESSOR;
    PutU16(CMOS_BASE_MEMORY, CMOS_BASE_MEMORY_KB);
    FillMemoryBytes();
    for (u32 i = 0; i < CMOS_VM_CONFIG_BYTES; i++)
        r[CMOS_VM_CONFIG + i] = MonState.DeviceConfig.Bytes[i];
    // Firmware without a configuration interface of its host counts the
    // processors it is to wait for from here; with none it stops waiting for
    // the others' start-up before they have run its start-up code.
    if (MonState.SmpData.uVcpuCount != 0)
        r[CMOS_PROCESSORS_MINUS_ONE] = (u8)(MonState.SmpData.uVcpuCount - 1);
    const u32 osType = (u32)MonState.Param.iOsType;
    const u32 battery = BatteryWord();
    r[CMOS_OS_FAMILY] = (u8)(osType >> 8);
    r[CMOS_OS_VERSION] = (u8)osType;
    r[CMOS_BIOS_FLAGS] = MonState.Param.uBiosFlags;
    r[CMOS_BATTERY] = (u8)battery;
    MboxSetValue(MBOX_OS_FAMILY, (osType >> 8) & 0xFF);
    MboxSetValue(MBOX_OS_VERSION, osType & 0xFF);
    MboxSetValue(MBOX_BATTERY, battery);
    MboxSetValue(MBOX_BIOS_FLAGS, MonState.Param.uBiosFlags);
}

// The data port of a pair and the index it uses.
bool IndexOfDataPort(u16 port, u32* index)
{
    if (port == CMOS_PORT_DATA)
        *index = State().cCurReg;
    else if (port == CMOS_PORT_ASL_DATA)
        *index = State().AslReg;
    else
        return false;
    return true;
}


} // namespace

void CmosInit()
{
    CMOS_STATE& s = State();
    memset(&s, 0, sizeof s);
    SpinLockInit(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    s.uTimeScheme = SystemFlagGetU32("kernel.time.default_scheme", 1);
    DevIrqInitSource(&cmosInt, CMOS_IRQ, "cmos");
    DevIrqRegister(&cmosInt, DEVIRQ_EDGE);
    InitTimer(&s.CmosTimer, CmosTimerExpired, 0, CMOS_SECOND_USEC, "CmosTimer");
    InitTimer(&s.ClearTimer, CmosClearTimerExpired, 0, CMOS_UIP_OPENS_USEC, "CmosClearTimer");
    InitTimer(&s.AlarmTimer, CmosAlarmTimerExpired, 0, CMOS_SECOND_USEC, "CmosAlarmTimer");
    LoadHostTime();
    u8* r = Regs();
    r[CMOS_REG_A] = CMOS_A_AT_START;
    r[CMOS_REG_B] = CMOS_B_AT_START;
    r[CMOS_REG_C] = 0;
    r[CMOS_REG_D] = CMOS_D_VRT;
    FillMachineBytes();
    ApplyRate(r[CMOS_REG_A]);
    StartTimer(&s.AlarmTimer, CMOS_SECOND_USEC, SYSTIMER_PERIODIC);
}

void CmosResetState()
{
    CMOS_STATE& s = State();
    u8* r = Regs();
    s.cCurReg = 0;
    s.AslReg = 0;
    SpinLockAcquireAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    r[CMOS_REG_B] &= (u8)~(CMOS_B_PIE | CMOS_B_AIE | CMOS_B_UIE);
    r[CMOS_REG_C] = 0;
    LowerIrqLocked();
    SpinLockReleaseAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    ApplyRate(r[CMOS_REG_A]);
}

// A clock switched off with the legacy devices has no line to lower.
void CmosMachineReset()
{
    if (cmosInt.PicMask)
        CmosResetState();
}

void CmosUpdateChecksum()
{
    u32 sum = 0;
    for (u32 i = CMOS_CHECKSUM_FIRST; i <= CMOS_CHECKSUM_LAST; i++)
        sum += Regs()[i];
    Regs()[CMOS_CHECKSUM_HIGH] = (u8)(sum >> 8);
    Regs()[CMOS_CHECKSUM_LOW] = (u8)sum;
}

void CmosReloadHostTime() { LoadHostTime(); }

u32 CmosSecondsToAlarm()
{
    if (!(Regs()[CMOS_REG_B] & CMOS_B_AIE))
        return 0;
    return CmosCalendarSecondsToAlarm(Regs());
}

void CmosStartUp()
{
    CmosInit();
    CmosResetState();
}

void CmosClearAlarmEnable() { Regs()[CMOS_REG_B] &= (u8)~CMOS_B_AIE; }

void CmosDisable()
{
    CMOS_STATE& s = State();
    StopTimer(&s.CmosTimer);
    StopTimer(&s.AlarmTimer);
    StopTimer(&s.ClearTimer);
    IoPortReleaseOwner(CMOS_OWNER);
    DevIrqUnregister(&cmosInt);
}

IoPortStatus CmosPortRead(u16 port, u32, u64, void* data, void*)
{
    u32 index;
    if (!IndexOfDataPort(port, &index)) {
        OutputToLog(0, "PANIC@89.2(0x%x)", port);
        return IOPORT_FAILED;
    }
    if (index >= CMOS_REGISTERS)
        MON_ABORT("PANIC@89.1(0x%02x)", index);
    *(u8*)data = ReadRegister(index);
    return IOPORT_DONE;
}

IoPortStatus CmosPortWrite(u16 port, u32, u64, void* data, void*)
{
    const u8 value = *(const u8*)data;
    // Bit 7 of an index (the NMI mask) is dropped.
    if (port == CMOS_PORT_INDEX) {
        State().cCurReg = value & CMOS_INDEX_MASK;
        return IOPORT_DONE;
    }
    if (port == CMOS_PORT_ASL_INDEX) {
        State().AslReg = value & CMOS_INDEX_MASK;
        return IOPORT_DONE;
    }
    u32 index;
    if (!IndexOfDataPort(port, &index))
        return IOPORT_FAILED;
    if (index >= CMOS_REGISTERS)
        MON_ABORT("PANIC@89.3(0x%02x,0x%02x)", index, value);
    return WriteRegister(index, value);
}

u32 CmosTimerExpired(u64, u64)
{
    u8* r = Regs();
    u32 delivered = 0;
    SpinLockAcquireAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    if (r[CMOS_REG_B] & CMOS_B_PIE) {
        r[CMOS_REG_C] |= CMOS_C_PF;
        SignalEventLocked(&delivered);
    }
    SpinLockReleaseAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    return delivered;
}

u32 CmosAlarmTimerExpired(u64, u64)
{
    CMOS_STATE& s = State();
    u8* r = Regs();
    s.uTimeInSecond++;
    AtomicAnd8(&r[CMOS_REG_A], (u8)~CMOS_A_UIP);
    StartTimer(&s.ClearTimer, CMOS_UIP_OPENS_USEC, 0);
    if (r[CMOS_REG_B] & CMOS_B_SET)
        return 0;
    if (!s.uTimeScheme)
        CmosCalendarAdvanceSecond(r);
    u32 delivered = 0;
    SpinLockAcquireAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    if (r[CMOS_REG_B] & CMOS_B_UIE) {
        r[CMOS_REG_C] |= CMOS_C_UF;
        if (SignalEventLocked(&delivered))
            PowerSetEvent(CMOS_POWER_EVENT_RTC);
    }
    if ((r[CMOS_REG_B] & CMOS_B_AIE) && CmosCalendarAlarmMatches(r)) {
        r[CMOS_REG_C] |= CMOS_C_AF;
        if (SignalEventLocked(&delivered))
            PowerSetEvent(CMOS_POWER_EVENT_RTC);
    }
    SpinLockReleaseAlways(&s_CmosLock, MON_LOCK_SITE("&s_CmosLock"));
    return delivered;
}

u32 CmosClearTimerExpired(u64, u64)
{
    AtomicOr8(&Regs()[CMOS_REG_A], CMOS_A_UIP);
    const u32 vcpu = GetCurrentVcpuNumber();
    return (MonState.Emulate.Cpu[vcpu].uDebugFlags & DEBUG_FLAGS_HALT) ? 0 : 1u << vcpu;
}

} // namespace Mon
