#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Ca/Ziva.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/PmTimer.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Power/ApmBios.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Std/Runtime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Power"

namespace Mon {

PowerManState g_PowerManState;

namespace {

constexpr u32 CHIPSET_965 = 965;
constexpr u32 IO_BASE_MASK = 0xFF80;
constexpr u32 SCI_SELECT_NONE = 3;
constexpr u32 OS_FAMILY_ACPI_AT_START = 0x0E;
constexpr u32 FIRMWARE_WAKING_VECTOR_NONE = 0xDEADBEEF;
constexpr u32 GPO_TTL_ON_READ = 0x06630000;
constexpr u32 GP_IO_SEL_FORCED = 0x39DB;

// Writable status bits (write one to clear) and kept enable bits.
constexpr u32 PM1_STS_W1C = 0x8F21;
constexpr u32 PM1_EN_KEPT = 0x0721;
constexpr u32 PM1_CNT_KEPT = 0x3C05;
constexpr u32 GPE0_STS_W1C = 0x7DFB;
constexpr u32 GPE0_EN_KEPT = 0x7D7D;
constexpr u32 GPIO_STS_W1C = 0xFFDB;
constexpr u32 GPIO_EN_KEPT = 0xFFDB;
constexpr u32 SMI_EN_KEPT = 0x68FF;
constexpr u32 SMI_STS_W1C = 0x1FF7C;
constexpr u32 DEVACT_STS_W1C = 0x3FEF;
constexpr u32 DEVTRAP_EN_KEPT = 0x3C2F;

// What a reset of the platform leaves in the PM block: the bits of the
// resume and RTC wells (the wake, button, override and alarm status, the
// button and alarm enables, the sleep type). The core well's bits clear.
constexpr u16 PM1_STS_KEPT_AT_RESET = 0x8F00;
constexpr u16 PM1_EN_KEPT_AT_RESET = 0x0700;
constexpr u32 PM1_CNT_KEPT_AT_RESET = PM1_CNT_SLP_TYP;

// Sleep types of PM1_CNT.
enum SleepType : u32 {
    SLEEP_TYPE_S1 = 1,
    SLEEP_TYPE_S3 = 5,
    SLEEP_TYPE_S4 = 6,
    SLEEP_TYPE_S5 = 7,
};

PowerManState& Pm() { return g_PowerManState; }
ACPI_STATE& Acpi() { return Pm().ACPIState; }
u8* AcpiBytes() { return reinterpret_cast<u8*>(&Pm().ACPIState); }

u32 Bits(const void* image, u32 offset, u32 size)
{
    u32 v = 0;
    memcpy(&v, static_cast<const u8*>(image) + offset, size);
    return v;
}

// A decode wider than its register image: the bytes past the image read as
// zeros and take no writes. The ACPI registers change from any VCPU
// (timers, events): a read takes each byte whole.
u32 ImageRead(const void* image, u32 imageSize, u32 offset, u32 size)
{
    u8 bytes[4] = {};
    for (u32 i = 0; i < size && i < 4; i++)
        if (offset + i < imageSize)
            bytes[i] = AtomicReadRelaxed(static_cast<const u8*>(image) + offset + i);
    return Bits(bytes, 0, 4);
}

void ImageWrite(void* image, u32 imageSize, u32 offset, u32 size, const void* data)
{
    for (u32 i = 0; i < size && i < 4; i++)
        if (offset + i < imageSize)
            static_cast<u8*>(image)[offset + i] = static_cast<const u8*>(data)[i];
}

// A register another VCPU may change meanwhile, read or masked whole.
template <class T> T Load(const T& reg) { return AtomicReadRelaxed(&reg); }
template <class T> void Keep(T& reg, u32 kept) { AtomicWriteRelaxed(&reg, (T)(Load(reg) & kept)); }

bool SciEnabled() { return Load(Acpi().PM1_CNT) & PM1_CNT_SCI_EN; }

void InstallAcpiBlock(bool on)
{
    const u32 base = Pm().uiACPIBase;
    if (!on) {
        IoPortReleaseRange(POWERMAN_OWNER, base, ACPI_BLOCK_PORTS);
        return;
    }
    IoPortClaimRange(POWERMAN_OWNER, PortRange(base, ACPI_PM_PORTS, IOPORT_SIZES_ALL, AcpiPmRead, AcpiPmWrite));
    IoPortClaimRange(POWERMAN_OWNER, PortRange(base + ACPI_PM_PORTS, ACPI_BLOCK_PORTS - ACPI_PM_PORTS,
                                               IOPORT_SIZES_ALL, TcoPortRead, TcoPortWrite));
}

void InstallGpioBlock(bool on)
{
    const u32 base = Pm().uiGPIOBase;
    if (on)
        IoPortClaimRange(POWERMAN_OWNER,
                         PortRange(base, GPIO_BLOCK_PORTS, IOPORT_SIZES_ALL, GpioPortRead, GpioPortWrite));
    else
        IoPortReleaseRange(POWERMAN_OWNER, base, GPIO_BLOCK_PORTS);
}

// Select values 0-2 give IRQ 9-11, 4-7 give IRQ 20-23, 3 none (0).
u32 IrqOfSelect(u32 select)
{
    if (select < SCI_SELECT_NONE)
        return 9 + select;
    if (select == SCI_SELECT_NONE)
        return 0;
    return 16 + select;
}

void UnregisterIfPresent(DevIrqInfo* source)
{
    if (source->PicMask)
        DevIrqUnregister(source);
}

void SciSelect(u32 value)
{
    PowerManState& pm = Pm();
    UnregisterIfPresent(&pm.SCIIrq);
    const u32 select = value & 7;
    const u32 irq = IrqOfSelect(select);
    if (!irq)
        OutputToLog(0, "[PowerManChanged] Unknown SCI IRQ 0x%x", select);
    DevIrqInitSource(&pm.SCIIrq, irq, "sci");
    pm.SCIIrq.ApicInt = DEVIRQ_SAME_IRQ;
    if (irq)
        DevIrqRegister(&pm.SCIIrq, DEVIRQ_LEVEL);

    const u32 enable = MonState.Param.uChipset == CHIPSET_965 ? (value & 0x80) != 0 : (value & 0x10) != 0;
    if (enable == pm.bACPIEnabled)
        return;
    if (pm.uiACPIBase) {
        InstallAcpiBlock(enable);
        HotPlugInstallPorts(enable);
    }
    PmTimerSetActive(enable);
}

void TcoSelect(u32 value)
{
    PowerManState& pm = Pm();
    UnregisterIfPresent(&pm.TCOIrq);
    const u32 irq = IrqOfSelect(value & 7);
    DevIrqInitSource(&pm.TCOIrq, irq, "tco");
    pm.bTCOIRQEnabled = (value >> 3) & 1;
    if (irq && pm.bTCOIRQEnabled)
        DevIrqRegister(&pm.TCOIrq, DEVIRQ_LEVEL);
}

void SleepRequest()
{
    PowerManState& pm = Pm();
    ACPI_STATE& a = Acpi();
    if (a.SMI_EN & SMI_SLP) {
        AtomicOr32(&a.SMI_STS, SMI_SLP);
        PowerRaiseSci();
        return;
    }
    const u32 type = (a.PM1_CNT & PM1_CNT_SLP_TYP) >> PM1_CNT_SLP_TYP_SHIFT;
    if (type >= SLEEP_TYPE_S3)
        OutputToLog(0, "Acpi: going to sleep type %u", type);
    switch (type) {
    case SLEEP_TYPE_S1:
    case SLEEP_TYPE_S3: {
        pm.uSleepingState = type == SLEEP_TYPE_S1 ? 1 : 3;
        pm.uPrevSleepingState = 0;
        u32 io = CmosSecondsToAlarm();
        SendApiRequest(API_GUEST_SLEEP, &io, sizeof io, sizeof io);
        pm.uiFirmwareWakingVector = type == SLEEP_TYPE_S1 ? FIRMWARE_WAKING_VECTOR_NONE : io;
        break;
    }
    case SLEEP_TYPE_S4:
        SendStopGuestExec(STOP_GUEST_EXEC_HIBERNATE);
        break;
    case SLEEP_TYPE_S5:
        SendStopGuestExec(STOP_GUEST_EXEC_STOP);
        break;
    default:
        break;
    }
}

// A guest that expects ACPI mode from its firmware finds SCI_EN set.
void AcpiAtStart()
{
    if (((u32)MonState.Param.iOsType >> 8 & 0xFF) == OS_FAMILY_ACPI_AT_START)
        AtomicOr32(&Acpi().PM1_CNT, PM1_CNT_SCI_EN);
}

void RaiseWhen(u32 pending)
{
    if (pending)
        PowerRaiseSci();
}

// SCI_EN just went on: a status bit that was set and enabled while it was
// off raises the SCI now, not at the next event.
void RaisePendingOnSciEnable()
{
    if (SciEnabled())
        PowerUpdateSci();
}

// The PM block's registers that act on a write, by first byte and size;
// a status register's bytes are not stored, its written ones clear bits.
struct AcpiReg {
    u8 offset, size;
    bool status;
};
constexpr AcpiReg ACPI_WRITE_REGS[] = {
    {0x00, 2, true},  {0x02, 2, false}, {0x04, 4, false}, {0x28, 2, true},  {0x2A, 2, false}, {0x2C, 2, true},
    {0x2E, 2, false}, {0x30, 4, false}, {0x34, 4, true},  {0x40, 2, false}, {0x44, 4, true},  {0x48, 4, false},
};

const AcpiReg* AcpiRegAt(u32 offset)
{
    for (const AcpiReg& r : ACPI_WRITE_REGS)
        if (offset >= r.offset && offset < (u32)r.offset + r.size)
            return &r;
    return nullptr;
}

// A status register clears the writable bits the write set in its own
// bytes. Timers and events on other VCPUs raise status bits meanwhile with
// locked ORs; the clear is a locked AND, so it takes back no bit it did not
// write.
void ClearWritten(u32 reg, u32 size, u32 written, u32 writable)
{
    u8* at = AcpiBytes() + reg;
    if (size == 2)
        AtomicAnd16(reinterpret_cast<volatile u16*>(at), (u16)~(written & writable));
    else
        AtomicAnd32(reinterpret_cast<volatile u32*>(at), ~(written & writable));
}

// The side effect of a write on one register; written holds the bytes the
// write gave it (zeros elsewhere), the other registers' bytes are stored.
void AcpiWriteAction(u32 reg, u32 size, u32 written, u32 sciWas)
{
    ACPI_STATE& a = Acpi();
    switch (reg) {
    case 0x00:
        ClearWritten(reg, size, written, PM1_STS_W1C);
        PowerUpdateSci();
        break;
    case 0x02:
        Keep(a.PM1_EN, PM1_EN_KEPT);
        PowerUpdateSci();
        break;
    case 0x04:
        Keep(a.PM1_CNT, PM1_CNT_KEPT);
        if (Load(a.PM1_CNT) & PM1_CNT_SLP_EN)
            SleepRequest();
        else if (!(sciWas & PM1_CNT_SCI_EN))
            RaisePendingOnSciEnable();
        break;
    case 0x28:
        ClearWritten(reg, size, written, GPE0_STS_W1C);
        PowerUpdateSci();
        break;
    case 0x2A:
        Keep(a.GPE0_EN, GPE0_EN_KEPT);
        PowerUpdateSci();
        break;
    case 0x2C:
        ClearWritten(reg, size, written, GPIO_STS_W1C);
        break;
    case 0x2E:
        Keep(a.GPIO_EN, GPIO_EN_KEPT);
        RaiseWhen(a.GPIO_STS & a.GPIO_EN);
        break;
    case 0x30:
        Keep(a.SMI_EN, SMI_EN_KEPT);
        RaiseWhen(a.SMI_EN & a.SMI_STS);
        break;
    case 0x34:
        ClearWritten(reg, size, written, SMI_STS_W1C);
        RaiseWhen(a.SMI_EN & a.SMI_STS);
        break;
    case 0x40:
        Keep(a.MON_SMI, 0xFF00);
        break;
    case 0x44:
        ClearWritten(reg, size, written, DEVACT_STS_W1C);
        break;
    case 0x48:
        Keep(a.DEVTRAP_EN, DEVTRAP_EN_KEPT);
        RaiseWhen(a.DEVTRAP_EN & a.DEVACT_STS);
        break;
    default:
        break;
    }
}

} // namespace

void PowerManInit()
{
    PowerManState& pm = Pm();
    memset(&pm, 0, sizeof pm);
    DevIrqInitSource(&pm.TCOIrq, 0, "tco");
    DevIrqInitSource(&pm.SCIIrq, 0, "sci");
    ApmBiosInit();
    GPIO_STATE& g = pm.GPIOState;
    g.GPIO_USE_SEL = 0x1A003180;
    g.GP_IO_SEL = 0xFFFF;
    g.GP_LVL = 0x1B3F0000;
    g.GPO_BLINK = 0x40000;
    InitTimer(&pm.PMTimer, PmTimerOverflow, 0, PM_TIMER_PERIOD_USEC, "PMTimer");

    PowerManChanged(PM_ITEM_PMBASE, 0x4000);
    PowerManChanged(PM_ITEM_ACPI_CNTL, MonState.Param.uChipset == CHIPSET_965 ? 0x80 : 0x10);
    PowerManChanged(PM_ITEM_TCO_CNTL, 0x10);
    PowerManChanged(PM_ITEM_GPIO_BASE, 0x4300);
    PowerManChanged(PM_ITEM_GPIO_CNTL, 0x10);
    AcpiAtStart();
    HotPlugPowerManStart();
}

// The general-purpose event and GPIO registers are the resume well's and
// stay, as do the bases and routing the LPC function's registers hold and
// the PM timer, which runs on. A sleep being served is over.
void PowerManMachineReset()
{
    PowerManState& pm = Pm();
    ACPI_STATE& a = Acpi();
    AtomicAnd16(&a.PM1_STS, PM1_STS_KEPT_AT_RESET);
    Keep(a.PM1_EN, PM1_EN_KEPT_AT_RESET);
    Keep(a.PM1_CNT, PM1_CNT_KEPT_AT_RESET);
    a.PROC_CNT = 0;
    a.SMI_EN = 0;
    a.SMI_STS = 0;
    a.MON_SMI = 0;
    a.DEVACT_STS = 0;
    a.DEVTRAP_EN = 0;
    pm.uiAPM_CNT = 0;
    pm.uiAPM_STS = 0;
    pm.uSleepingState = 0;
    ApmBiosInit();
    AcpiAtStart();
    if (pm.SCIIrq.PicMask)
        PicLowerIrq(&pm.SCIIrq);
    if (pm.TCOIrq.PicMask)
        PicLowerIrq(&pm.TCOIrq);
}

// The port blocks follow the loaded bases: the start-up's go first, the
// image's come after the load.
namespace {

void InstallBlocks(bool on)
{
    const PowerManState& pm = Pm();
    if (pm.uiACPIBase && pm.bACPIEnabled) {
        InstallAcpiBlock(on);
        HotPlugInstallPorts(on);
    }
    if (pm.uiGPIOBase && pm.bGPIOEnabled)
        InstallGpioBlock(on);
}

} // namespace

u32 PowerManBeforeResume()
{
    InstallBlocks(false);
    DevIrqReleaseForLoad(&Pm().SCIIrq);
    DevIrqReleaseForLoad(&Pm().TCOIrq);
    return 0;
}

u32 PowerManAfterResume()
{
    InstallBlocks(true);
    const bool sci = DevIrqRejoinLoaded(&Pm().SCIIrq);
    const bool tco = DevIrqRejoinLoaded(&Pm().TCOIrq);
    return sci && tco ? 0 : 1;
}

void PowerManChanged(u32 item, u32 value)
{
    PowerManState& pm = Pm();
    switch (item) {
    case PM_ITEM_PMBASE:
        if (pm.uiACPIBase)
            InstallAcpiBlock(false);
        pm.uiACPIBase = value & IO_BASE_MASK;
        if (pm.uiACPIBase && pm.bACPIEnabled)
            InstallAcpiBlock(true);
        break;
    case PM_ITEM_ACPI_CNTL:
        SciSelect(value);
        break;
    case PM_ITEM_GPI_ROUT:
        pm.uiRouting = value;
        break;
    case PM_ITEM_GPIO_BASE:
        if (pm.uiGPIOBase)
            InstallGpioBlock(false);
        pm.uiGPIOBase = value & IO_BASE_MASK;
        if (pm.uiGPIOBase && pm.bGPIOEnabled)
            InstallGpioBlock(true);
        break;
    case PM_ITEM_GPIO_CNTL:
        pm.bGPIOEnabled = (value >> 4) & 1;
        if (pm.uiGPIOBase)
            InstallGpioBlock(pm.bGPIOEnabled);
        break;
    case PM_ITEM_TCO_CNTL:
        TcoSelect(value);
        break;
    default:
        break;
    }
}

void PowerManLpcConfigWrite(PCIDevice_t* dev, u32 offset)
{
    auto word = [dev](u32 at, u32 mask) {
        const u32 v = PciConfRead(dev, at, 2) & mask;
        PciConfSet(dev, at, v, 2);
        return v;
    };
    if (offset >= 0x40 && offset <= 0x43) {
        const u32 v = (PciConfRead(dev, 0x40, 4) & IO_BASE_MASK) | 1;
        PciConfSet(dev, 0x40, v, 4);
        PowerManChanged(PM_ITEM_PMBASE, v);
    } else if (offset == 0x44) {
        PowerManChanged(PM_ITEM_ACPI_CNTL, dev->ConfSpace[0x44]);
    } else if (offset == 0xA0 || offset == 0xA1) {
        PowerManChanged(PM_ITEM_GEN_PMCON_1, word(0xA0, 0x0663));
    } else if (offset == 0xA2 || offset == 0xA3) {
        PowerManChanged(PM_ITEM_GEN_PMCON_2, word(0xA2, 0x0003));
    } else if (offset == 0xA4 || offset == 0xA5) {
        PowerManChanged(PM_ITEM_GEN_PMCON_3, word(0xA4, 0x0007));
    } else if (offset >= 0xB8 && offset <= 0xBB) {
        PowerManChanged(PM_ITEM_GPI_ROUT, PciConfRead(dev, 0xB8, 4));
    } else if (offset == 0xC0) {
        dev->ConfSpace[0xC0] &= 0xF0;
        PowerManChanged(PM_ITEM_TRP_FWD_EN, dev->ConfSpace[0xC0]);
    } else if (offset >= 0xC4 && offset <= 0xCB) {
        const u32 at = offset & ~1u;
        PowerManChanged(PM_ITEM_MON_TRP_RNG + (at - 0xC4) / 2, PciConfRead(dev, at, 2));
    } else if (offset == 0xCC || offset == 0xCD) {
        PowerManChanged(PM_ITEM_MON_TRP_MSK, PciConfRead(dev, 0xCC, 2));
    }
}

void PowerRaiseSci()
{
    PowerManState& pm = Pm();
    if (!SciEnabled()) {
        OutputToLog(0, "PANIC@97.2 (0x%x)", pm.ACPIState.PM1_CNT);
        return;
    }
    if (pm.SCIIrq.PicMask)
        PicRaiseIrq(&pm.SCIIrq);
}

void PowerUpdateSci()
{
    const ACPI_STATE& a = Acpi();
    if ((Load(a.PM1_STS) & Load(a.PM1_EN)) || (Load(a.GPE0_STS) & Load(a.GPE0_EN)))
        PowerRaiseSci();
    else if (Pm().SCIIrq.PicMask)
        PicLowerIrq(&Pm().SCIIrq);
}

u32 PowerSetEvent(u32 event)
{
    ACPI_STATE& a = Acpi();
    u32 due = 0;
    if (event < POWER_EVENT_DEVICE_LIMIT) {
        AtomicOr32(&a.DEVACT_STS, event);
        due = Load(a.DEVTRAP_EN) & event;
    } else if (event == POWER_EVENT_RTC) {
        AtomicOr16(&a.PM1_STS, PM1_STS_RTC);
        due = Load(a.PM1_EN) & PM1_EN_RTC;
    } else if (event == POWER_EVENT_POWER_BUTTON) {
        AtomicOr16(&a.PM1_STS, PM1_STS_PWRBTN);
        due = Load(a.PM1_EN) & PM1_EN_PWRBTN;
    } else if (event == POWER_EVENT_SLEEP_BUTTON) {
        AtomicOr16(&a.PM1_STS, PM1_STS_SLPBTN);
        due = Load(a.PM1_EN) & PM1_EN_SLPBTN;
    }
    if (!due)
        return 0;
    PowerRaiseSci();
    return 1;
}

u32 PowerSleepingState() { return Pm().uSleepingState; }
u32 PowerWakingVector() { return Pm().uiFirmwareWakingVector; }
void PowerClearPrevSleepingState() { Pm().uPrevSleepingState = 0; }

void PowerWakeFromSleep(u32 state)
{
    PowerManState& pm = Pm();
    ACPI_STATE& a = pm.ACPIState;
    AtomicOr16(&a.PM1_STS, state > 1 ? PM1_STS_WAK | PM1_STS_PWRBTN : PM1_STS_WAK);
    a.PM1_CNT &= ~(PM1_CNT_SLP_TYP | PM1_CNT_SLP_EN);
    pm.uPrevSleepingState = pm.uSleepingState;
    pm.uSleepingState = 0;
    if (SciEnabled() && pm.SCIIrq.PicMask)
        PicRaiseIrq(&pm.SCIIrq);
    CmosReloadHostTime();
    CmosClearAlarmEnable();
}

u32 PmTimerOverflow(u64, u64)
{
    ACPI_STATE& a = Acpi();
    AtomicOr16(&a.PM1_STS, PM1_STS_TMR);
    if (Load(a.PM1_EN) & PM1_EN_TMR)
        PowerRaiseSci();
    return 0;
}

IoPortStatus AcpiPmRead(u16 port, u32 size, u64, void* data, void*)
{
    const u32 offset = (port - Pm().uiACPIBase) & (ACPI_BLOCK_PORTS - 1);
    u32 value = 0;
    if (size == 1 || size == 2 || size == 4) {
        if (offset <= ACPI_PM1_TMR + 3 && offset + size > ACPI_PM1_TMR)
            GetTimeUsec(TIME_UPDATE_FORCED);
        value = ImageRead(AcpiBytes(), sizeof(ACPI_STATE), offset, size);
        if (offset == ACPI_PM1_TMR)
            Ziva_Win64Patch_PmTimer();
        if (offset == ACPI_LV2) {
            const u32 n = GetCurrentVcpuNumber();
            SetHaltRequest(n, DEBUG_FLAGS_HALT);
            PerfCountInc(PerfVcpu(n).pGuestProcHalt);
        }
    }
    memcpy(data, &value, size <= 4 ? size : 4);
    return IOPORT_DONE;
}

IoPortStatus AcpiPmWrite(u16 port, u32 size, u64, void* data, void*)
{
    if (size != 1 && size != 2 && size != 4)
        return IOPORT_DONE;
    const u32 offset = (port - Pm().uiACPIBase) & (ACPI_BLOCK_PORTS - 1);
    const u32 sciWas = Load(Acpi().PM1_CNT) & PM1_CNT_SCI_EN;
    u8 image[sizeof(ACPI_STATE)] = {};
    ImageWrite(image, sizeof image, offset, size, data);
    for (u32 i = offset; i < offset + size && i < sizeof image; i++) {
        const AcpiReg* r = AcpiRegAt(i);
        if (!r || !r->status)
            AtomicWriteRelaxed(AcpiBytes() + i, image[i]);
    }
    for (const AcpiReg& r : ACPI_WRITE_REGS)
        if (offset < (u32)r.offset + r.size && offset + size > r.offset)
            AcpiWriteAction(r.offset, r.size, Bits(image, r.offset, r.size), sciWas);
    return IOPORT_DONE;
}

IoPortStatus TcoPortRead(u16, u32 size, u64, void* data, void*)
{
    memset(data, 0, size <= 4 ? size : 4);
    return IOPORT_DONE;
}

IoPortStatus TcoPortWrite(u16, u32, u64, void*, void*) { return IOPORT_DONE; }

// The decode covers 64 ports over a 40-byte image: the bytes past the image
// read as zeros and take no writes.
IoPortStatus GpioPortRead(u16 port, u32 size, u64, void* data, void*)
{
    GPIO_STATE& g = Pm().GPIOState;
    g.GPO_TTL = GPO_TTL_ON_READ;
    const u32 offset = (port - Pm().uiGPIOBase) & (GPIO_BLOCK_PORTS - 1);
    const u32 value = ImageRead(&g, sizeof g, offset, size);
    memcpy(data, &value, size <= 4 ? size : 4);
    return IOPORT_DONE;
}

IoPortStatus GpioPortWrite(u16 port, u32 size, u64, void* data, void*)
{
    GPIO_STATE& g = Pm().GPIOState;
    const u32 offset = (port - Pm().uiGPIOBase) & (GPIO_BLOCK_PORTS - 1);
    ImageWrite(&g, sizeof g, offset, size, data);
    if (offset >= 4 && offset <= 7)
        g.GP_IO_SEL = (g.GP_IO_SEL & 0xFF00FFFF) | GP_IO_SEL_FORCED;
    return IOPORT_DONE;
}

IoPortStatus ApmPortRead(u16 port, u32 size, u64, void* data, void*)
{
    const u32 value = port == APM_CNT_PORT ? Pm().uiAPM_CNT : Pm().uiAPM_STS;
    memcpy(data, &value, size <= 4 ? size : 4);
    return IOPORT_DONE;
}

// The SMI command port: odd commands enable ACPI mode, even ones disable it.
IoPortStatus ApmPortWrite(u16 port, u32, u64, void* data, void*)
{
    PowerManState& pm = Pm();
    const u8 byte = *static_cast<const u8*>(data);
    if (port == APM_STS_PORT) {
        pm.uiAPM_STS = byte;
        return IOPORT_DONE;
    }
    pm.uiAPM_CNT = byte;
    if (pm.ACPIState.SMI_EN & SMI_APMC_EN)
        PowerRaiseSci();
    const bool wasOn = SciEnabled();
    if (byte & 1)
        pm.ACPIState.PM1_CNT |= PM1_CNT_SCI_EN;
    else
        pm.ACPIState.PM1_CNT &= ~PM1_CNT_SCI_EN;
    if (!wasOn)
        RaisePendingOnSciEnable();
    return IOPORT_DONE;
}

} // namespace Mon
