// "tg": the PCI tools gate whose requests the host application serves. The
// guest submits and cancels requests by their guest-physical address; the
// host's completion bits arrive in ASYNC_MEMORY and raise INTA while the
// guest's mask lets them.
#include "Emulation/ToolsGate/ToolsGatePci.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/MonStateShare.h"
#include "Emulation/IoPorts.h"
#include "Emulation/SubmitCancelPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/ToolsGate/OtgRequest.h"
#include "Emulation/ToolsGate/ToolsGatePciState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\ToolsGate\\ToolsGatePCI"

namespace Mon {

// Holds the state of both functions, of which ToolsGatePciStart sets up at most one.
ToolsGateDevState g_ToolsGate;

namespace {

constexpr u32 HIGHEST_PORT = 0xFFFF;
constexpr u32 OS_FAMILY_WINDOWS = 8;

ToolsGatePciState& Tg() { return g_ToolsGate.Tg; }

#define TG_LOCK_SITE(line) MON_LOCK_SITE_AT("&MonState.Emulate.ToolsState.uiSpinlock", line)

constexpr SubmitCancelClaims PORT_CLAIMS =
    SubmitCancelPortClaims(TG_REG_SUBMIT, TG_REG_CANCEL, TOOLS_GATE_PCI_PORTS, ToolsGatePciPortRead,
                           ToolsGatePciPortWrite);

const PciDeviceOps TG_OPS = {
    .ResourceChanged = ToolsGatePciResourceChanged,
    .GetBarSize = ToolsGatePciGetBarSize,
};

// uiSpinlock held.
void UpdateLine()
{
    ToolsGatePciState& t = Tg();
    // The line follows status AND mask. A completion that arrives while its mask bit is clear
    // stays in uiStatus and raises the line when the guest writes a mask with that bit.
    if (t.uiStatus & t.uiMask)
        PicRaiseIrq(&t.Int);
    else
        PicLowerIrq(&t.Int);
}

// Submit and cancel each pass their own latch for the high address word, which the guest fills
// through the matching _HI register. One guest's submit sequence thus leaves the cancel latch
// alone.
void SendRequest(u32 api, u32* high, u64 count, const u32* values)
{
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pToolsApiRequest);
    pci_send_address_request(api, high, count, values);
}

const char* Bit(u32 value, u32 bit, const char* name) { return (value & bit) ? name : ""; }

} // namespace

void ToolsGatePciStart()
{
    memset(&g_ToolsGate, 0, sizeof g_ToolsGate);
    // The host's completion event may come whichever function exists.
    SpinLockInit(&Tg().uiSpinlock, TG_LOCK_SITE(80));
    if (SystemFlagGetU32("tools.pci_tg.disable", 0))
        return;
    // The family is bits 8 to 15 of the OS type: 0x0801 gives 8.
    const u32 family = ((u32)MonState.Param.iOsType >> 8) & 0xFF;
    if (MonState.Param.uPciParam <= 1 && family == OS_FAMILY_WINDOWS)
        ToolsGate3Init();
    else
        ToolsGatePciInit();
}

void ToolsGatePciInit()
{
    ToolsGatePciState& t = Tg();
    // This wipes the lock that ToolsGatePciStart set up, so it has to be initialized again before
    // use.
    memset(&t, 0, sizeof t);
    SpinLockInit(&t.uiSpinlock, TG_LOCK_SITE(120));
    DevIrqInitSource(&t.Int, 0, TOOLS_GATE_PCI_OWNER);
    PCIDevice_t* dev = PCIeDeviceOn(&TG_OPS, TOOLS_GATE_PCI_BDF, 1, &t.Int);
    if (!dev) {
        OutputToLog(0, "Toolgate: initialization failed. Unable to register device");
        return;
    }
    // Set only after registration succeeds; ToolsGatePciAfterResume takes null to mean that there
    // is no device to restore.
    t.pDevice = dev;
    dev->DevContext = &t;
    PciConfSet(dev, PCI_VENDOR_ID, PciGetConfiguredId(1), 2);
    PciConfSet(dev, PCI_DEVICE_ID, PciGetConfiguredId(3), 2);
    PciConfInit(dev, PCI_COMMAND, 0, 2, PCI_COMMAND_IO);
    PciConfInit(dev, PCI_STATUS, 0x0280, 2, 0);
    PciConfSet(dev, PCI_CLASS_CODE, 0xFF, 1);
    PciConfSet(dev, PCI_BAR0, 0x00000001, 4);
}

u32 ToolsGatePciGetBarSize(PCIDevice_t*, u32 bar) { return bar == 0 ? TOOLS_GATE_PCI_PORTS : 0; }

u32 ToolsGatePciResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (event != PCI_EVENT_IO)
        return enabled;
    ToolsGatePciState& t = Tg();
    const u32 bar = PciConfRead(dev, PCI_BAR0, 4) & ~3u;
    const u32 base = bar + TOOLS_GATE_PCI_PORTS - 1 <= HIGHEST_PORT ? bar : 0;
    // The ports are moved through a local copy without the spinlock, and the result is stored
    // under it, because the completion handler tests uiIOAddress under the same lock.
    u32 moved = t.uiIOAddress;
    pci_relocate_ports(TOOLS_GATE_PCI_OWNER, enabled, &moved, base,
                       PORT_CLAIMS.Claims, MON_ARRAY_SIZE(PORT_CLAIMS.Claims));
    SpinLockAcquire(&t.uiSpinlock, TG_LOCK_SITE(146));
    t.uiIOAddress = moved;
    // Without ports the guest cannot read the status register to quiet the interrupt, so the line
    // is dropped here. The status bits are kept.
    if (!moved)
        PicLowerIrq(&t.Int);
    SpinLockRelease(&t.uiSpinlock, TG_LOCK_SITE(150));
    return enabled;
}

u32 ToolsGatePciAfterResume()
{
    ToolsGatePciState& t = Tg();
    if (!t.pDevice)
        return 0;
    const u32 saved = t.uiIOAddress;
    // With a base of 0 the relocation sees no old range and claims the ports anew. The new base
    // comes from BAR0; the saved one only tells whether ports were in use.
    t.uiIOAddress = 0;
    if (saved)
        ToolsGatePciResourceChanged(t.pDevice, PCI_EVENT_IO, PciCommandOf(t.pDevice) & PCI_COMMAND_IO);
    SpinLockAcquire(&t.uiSpinlock, TG_LOCK_SITE(163));
    // The line is set again from the status and mask, which this function leaves as they were.
    UpdateLine();
    SpinLockRelease(&t.uiSpinlock, TG_LOCK_SITE(165));
    return 0;
}

IoPortStatus ToolsGatePciPortRead(u16 port, u32 size, u64 count, void* data, void*)
{
    ToolsGatePciState& t = Tg();
    // Registers are 4 bytes wide: other sizes read as all ones, and other sizes of write are
    // ignored.
    if (size != 4) {
        memset(data, 0xFF, size * count);
        return IOPORT_DONE;
    }
    u32 value = 0;
    if ((u16)(port - t.uiIOAddress) == TG_REG_STATUS) {
        SpinLockAcquire(&t.uiSpinlock, TG_LOCK_SITE(178));
        value = t.uiStatus;
        // Reading a nonzero status clears it and the mask together. With status 1 and mask 1 the
        // guest reads 1, and a later completion is only recorded until it writes the mask again.
        // The lock keeps a completion from falling between the read and the clear.
        if (value) {
            t.uiStatus = 0;
            t.uiMask = 0;
        }
        PicLowerIrq(&t.Int);
        SpinLockRelease(&t.uiSpinlock, TG_LOCK_SITE(185));
    }
    // The status is taken once per access, so each element of a string read gets the same bits.
    u8* bytes = static_cast<u8*>(data);
    for (u64 i = 0; i < count; i++)
        memcpy(bytes + i * 4, &value, 4);
    return IOPORT_DONE;
}

IoPortStatus ToolsGatePciPortWrite(u16 port, u32 size, u64 count, void* data, void*)
{
    ToolsGatePciState& t = Tg();
    if (size != 4)
        return IOPORT_DONE;
    // At most two words are taken. With a count of 1 only 4 bytes are copied and the second word
    // stays 0.
    u32 values[2] = {};
    memcpy(values, data, count > 1 ? 8 : 4);
    switch ((u16)(port - t.uiIOAddress)) {
    case TG_REG_STATUS:
        SpinLockAcquire(&t.uiSpinlock, TG_LOCK_SITE(201));
        // Writing the status register sets the mask and not the status. Bits already waiting raise
        // the line at once.
        t.uiMask = values[0];
        UpdateLine();
        SpinLockRelease(&t.uiSpinlock, TG_LOCK_SITE(204));
        break;
    case TG_REG_SUBMIT: SendRequest(API_PCITG_SUBMIT, &t.uiSubmitHi, count, values); break;
    case TG_REG_SUBMIT_HI: t.uiSubmitHi = values[0]; break;
    case TG_REG_CANCEL: SendRequest(API_PCITG_CANCEL, &t.uiCancelHi, count, values); break;
    case TG_REG_CANCEL_HI: t.uiCancelHi = values[0]; break;
    default: break;
    }
    return IOPORT_DONE;
}

void ToolsGatePciOnHostCompletion()
{
    ToolsGatePciState& t = Tg();
    auto* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    if (!area)
        return;
    // The exchange takes the bits and zeroes the word in one step, so bits the host sets
    // afterwards stay for the next completion.
    const u32 bits =
        AtomicXchg32(reinterpret_cast<volatile u32*>(area + TOOLS_GATE_PCI_COMPLETION_OFFSET), 0);
    SpinLockAcquire(&t.uiSpinlock, TG_LOCK_SITE(224));
    // Bits the guest has not read yet are kept and the new ones added: 1 followed by 2 reads as 3.
    t.uiStatus |= bits;
    // While the device has no ports the bits are only stored; the line is not raised.
    if (t.uiIOAddress && (t.uiStatus & t.uiMask))
        PicRaiseIrq(&t.Int);
    SpinLockRelease(&t.uiSpinlock, TG_LOCK_SITE(228));
}

void ToolsGatePciDump()
{
    ToolsGatePciState& t = Tg();
    // The dump only looks at the lock and does not take it, so it cannot hang on a lock that is
    // held. In that case the values may be caught in the middle of a change, which the "dirty
    // dump" text tells the reader.
    OutputToLog(0, "ToolsGatePci.locked = %s", SpinLockValue(&t.uiSpinlock) == SPINLOCK_HELD ? "yes (dirty dump)" : "no");
    OutputToLog(0, "ToolsGatePci: BasePort 0x%08x SubmitHi 0x%08x CancelHi 0x%08x", t.uiIOAddress, t.uiSubmitHi,
                t.uiCancelHi);
    OutputToLog(0, "ToolsGatePci: Status 0x%08x (%s%s%s) Mask 0x%08x (%s%s%s)", t.uiStatus,
                Bit(t.uiStatus, TG_STATUS_COMPLETE, "COMPLETE "), Bit(t.uiStatus, TG_STATUS_ERROR, "ERROR "),
                Bit(t.uiStatus, TG_STATUS_SFILTER, "SFILTER "), t.uiMask, Bit(t.uiMask, TG_STATUS_COMPLETE, "COMPLETE "),
                Bit(t.uiMask, TG_STATUS_ERROR, "ERROR "), Bit(t.uiMask, TG_STATUS_SFILTER, "SFILTER "));
}

} // namespace Mon
