// Interrupts of passed-through devices: the host's requests turned into the
// guest's MSI or INTx, the level line held until the guest's EOI; the
// resets of a real function; and the configuration replayed after resume.
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/VTd/VTd.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/HostCall.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pic.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/IoApicState.h"

// Turns each request word the host sets into a guest interrupt: VTdSetIntRequest polls the words
// and ServeRequest picks MSI, a line held until EOI, a short pulse, or a line that tracks the
// device's status. VTd.Check covers the interrupt lines and bIntPending; where both locks are
// needed at once, Check is taken before a device's PciAccess lock. The reset path tries one method
// after another, and each that succeeds ends in VTdRestoreHostConfig, because a reset wipes the
// real function's registers.
#define MON_SOURCE_FILE "Emulation\\VTd\\VTd"

namespace Mon {

namespace {

constexpr u32 READ_ATTEMPTS = 256;
constexpr u32 COMMAND_INT_DISABLE = 1u << 10;
// Status is the upper half of the dword read at PCI_COMMAND, so its bit 3 appears here as bit 16 +
// 3 = 19.
constexpr u32 STATUS_INT_PENDING = 1u << 19;
constexpr u8 CAP_ID_PM = 0x01;
constexpr u8 CAP_ID_PCIE = 0x10;
constexpr u8 CAP_ID_AF = 0x13;
constexpr u32 PCIE_FLR_CAPABLE = 1u << 28;
constexpr u32 PCIE_INITIATE_FLR = 0x8000;
constexpr u32 BRIDGE_CONTROL = 0x3E;
constexpr u8 BRIDGE_SECONDARY_RESET = 0x40;
constexpr u32 RESET_WAIT_USEC = 250000;
constexpr u32 POWER_WAIT_USEC = 200000;
constexpr u32 PM_STATE_D3HOT = 0xB;

#define ACCESS_SITE(line) MON_LOCK_SITE_AT("&VTd.pApiVtd->Devices[uiDevice].PciAccess", line)
#define CHECK_SITE(line) MON_LOCK_SITE_AT("&VTd.Check", line)

API_VTD_DEVICE& Entry(u32 index) { return VTd.pApiVtd->Devices[index]; }

// Tells whether the guest has placed at least one BAR; ServeRequest drops requests for a function
// without one. The count comes from the shared record, so the loop is also bounded by the array
// size.
bool AnyBarInstalled(u32 index)
{
    const API_VTD_DEVICE& e = Entry(index);
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++)
        if (e.Bars[j].uGuestBase)
            return true;
    return false;
}

void ClearRequest(u32 index) { __atomic_store_n(&Entry(index).uIntRequest, 0, __ATOMIC_SEQ_CST); }

// Raise and Lower keep bIntPending equal to the state of the line, and the configuration filter
// shows that flag to the guest as Interrupt Status. Callers hold VTd.Check.
void Raise(u32 index)
{
    PicRaiseIrq(&VTd.Int[index]);
    VTd.bIntPending[index] = 1;
}

void Lower(u32 index)
{
    PicLowerIrq(&VTd.Int[index]);
    VTd.bIntPending[index] = 0;
}

// One edge: the line is raised and its source bits taken back at once.
void Pulse(u32 index)
{
    DevIrqInfo& source = VTd.Int[index];
    PicRaiseIrq(&source);
    const u32 irq = source.PicInt;
    // Only this device's own mask bit is taken back, so another source sharing the input keeps it
    // active. A number outside the PIC or IOAPIC range skips that chip.
    if (irq < 2 * PIC_INPUTS) {
        PicChip& chip = irq < PIC_INPUTS ? g_PicState.PicMaster : g_PicState.PicSlave;
        AtomicAnd32(&chip.cIRQ[irq % PIC_INPUTS], ~source.PicMask);
    }
    const u32 pin = IOAPICPinOfIrq(source.ApicInt);
    if (pin < IOAPIC_PINS)
        AtomicAnd32(&g_IoApicState.uiActiveIRQ[pin], ~source.ApicMask);
}

// The line follows the device's own Interrupt Status.
void FollowStatus(u32 index)
{
    u32 value = 0;
    // A read can return an implausible dword, such as all ones from a function that does not
    // answer, so it is repeated up to READ_ATTEMPTS times before the line is left as it was.
    for (u32 attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        value = VTdPciReadLocked(index, PCI_COMMAND, 4);
        if (!VTdPlausibleCommand(value))
            continue;
        const bool asserted = value & STATUS_INT_PENDING, masked = value & COMMAND_INT_DISABLE;
        if (asserted && masked) {
            Lower(index);
            ClearRequest(index);
        } else if (asserted) {
            // The request stays set while the device asserts its interrupt, so the next poll
            // samples the status again and can lower the line once the device has been serviced.
            if (!VTd.bIntPending[index] && !VTd.bIntDisabled[index])
                Raise(index);
        } else if (VTd.bIntPending[index]) {
            Lower(index);
            ClearRequest(index);
        }
        return;
    }
    OutputToLog(0, "VTdSetIntRequest(%u) Read PCI failed: 0x%x!", index, value);
    OutputToLog(0, "PANIC@105.61(0x%x)", value);
}

// Whether request i was acted on.
bool ServeRequest(u32 index)
{
    // Without a PIC input or an installed BAR there is nothing to deliver to, so the request is
    // dropped rather than kept.
    if (!VTd.Int[index].PicInt || !AnyBarInstalled(index)) {
        ClearRequest(index);
        return false;
    }
    PCIDevice_t* dev = VTd.pPciDev[index];
    // Bit 0 of message control is MSI Enable as the guest wrote it; with it set, the INTx line is
    // not touched.
    if (dev && (dev->CapFlags & PCI_CAP_FLAG_MSI) && (dev->msi.ctrl_reg & 1)) {
        ClearRequest(index);
        pci_send_msi(dev, 0);
        return true;
    }
    if (!VTd.bIntxEoi) {
        // The request is left set while the line is still high or the guest has INTx disabled, so
        // a later poll delivers it after the EOI or the re-enable.
        if (VTd.bIntPending[index] || VTd.bIntDisabled[index])
            return false;
        ClearRequest(index);
        Raise(index);
        return true;
    }
    if (!VTd.bPcie[index]) {
        if (VTd.bIntDisabled[index])
            return true;
        Pulse(index);
        ClearRequest(index);
        return true;
    }
    FollowStatus(index);
    return true;
}

void WaitUsec(u64 usec)
{
    // The unsigned difference stays right even if the counter wraps during the wait. The processor
    // spins for the whole time.
    const u64 start = HwReadTsc(), ticks = UsecToTsc(usec);
    while (HwReadTsc() - start < ticks)
        HwPause();
}

// Whether any device number other than `device` answers on the bus.
bool OthersOnBus(u32 index, u32 bus, u32 device)
{
    for (u32 d = 0; d < 32; d++) {
        if (d == device)
            continue;
        // An empty slot reads as all ones. Function 0 is enough, since a present device must
        // implement it.
        const u32 id = VTdPciReadBdf(index, bus, d, 0, PCI_VENDOR_ID, 4);
        if (id != 0 && id != 0xFFFFFFFF)
            return true;
    }
    return false;
}

bool SecondaryBusReset(u32 index)
{
    const API_VTD_DEVICE& e = Entry(index);
    // A function on bus 0 has no bridge above it, and a bus reset would also hit any other device
    // on the same bus.
    if (!e.ucBus || OthersOnBus(index, e.ucBus, e.ucDevice))
        return false;
    for (i32 bus = (i32)e.ucBus - 1; bus >= 0; bus--) {
        for (u32 d = 0; d < 32; d++) {
            for (u32 f = 0; f < 8; f++) {
                const u32 header = VTdPciReadBdf(index, bus, d, f, PCI_HEADER_TYPE, 1);
                if (f == 0 && header == 0xFF)
                    break;
                if ((header & 0x7F) == 1) {
                    const u32 buses = VTdPciReadBdf(index, bus, d, f, 0x18, 4);
                    // The dword at 0x18 holds primary, secondary and subordinate bus from the
                    // lowest byte up: 0x00050302 gives secondary 3 and subordinate 5, so this
                    // bridge leads to buses 3 to 5.
                    const u32 secondary = (buses >> 8) & 0xFF, subordinate = (buses >> 16) & 0xFF;
                    if (secondary <= e.ucBus && e.ucBus <= subordinate) {
                        const u32 control = VTdPciReadBdf(index, bus, d, f, BRIDGE_CONTROL, 1);
                        // The reset bit holds the bus in reset until the old control byte is
                        // written back; the second wait lets the device come up before its
                        // configuration is replayed.
                        VTdPciWriteBdf(index, bus, d, f, BRIDGE_CONTROL, control | BRIDGE_SECONDARY_RESET, 1);
                        WaitUsec(RESET_WAIT_USEC);
                        VTdPciWriteBdf(index, bus, d, f, BRIDGE_CONTROL, control, 1);
                        WaitUsec(RESET_WAIT_USEC);
                        VTdRestoreHostConfig(index);
                        return true;
                    }
                }
                // Bit 7 of function 0's header type marks a multi-function device; without it
                // functions 1 to 7 are not probed.
                if (f == 0 && !(header & 0x80))
                    break;
            }
        }
    }
    return false;
}

u32 ResetFunction(u32 index, PCIDevice_t* dev)
{
    // A PCI Express function without FLR skips the Advanced Features form.
    if (const u32 pcie = VTdFindCapability(dev, CAP_ID_PCIE)) {
        if (PciConfRead(dev, pcie + 4, 4) & PCIE_FLR_CAPABLE) {
            VTdPciWriteLocked(index, pcie + 8, PCIE_INITIATE_FLR, 4);
            WaitUsec(RESET_WAIT_USEC);
            VTdRestoreHostConfig(index);
            return 1;
        }
    } else if (const u32 af = VTdFindCapability(dev, CAP_ID_AF)) {
        // Both low bits are needed: bit 0 announces the Transactions Pending bit and bit 1 the
        // function level reset.
        if ((dev->ConfSpace[af + 3] & 3) == 3) {
            VTdPciWriteLocked(index, af + 4, 1, 1);
            WaitUsec(RESET_WAIT_USEC);
            VTdRestoreHostConfig(index);
            return 1;
        }
    }
    if (SecondaryBusReset(index))
        return 1;
    if (const u32 pm = VTdFindCapability(dev, CAP_ID_PM)) {
        // The last resort is a power cycle through the PM control register: a low-power state
        // first, then zero for D0. If this capability is missing too, the caller gets 0.
        VTdPciWriteLocked(index, pm + 4, PciConfRead(dev, pm + 4, 4) | PM_STATE_D3HOT, 4);
        WaitUsec(POWER_WAIT_USEC);
        VTdPciWriteLocked(index, pm + 4, 0, 4);
        WaitUsec(POWER_WAIT_USEC);
        VTdRestoreHostConfig(index);
        return 1;
    }
    return 0;
}

} // namespace

u32 VTdSetIntRequest()
{
    if (!MonState.Param.uVtdParam || !VTd.pApiVtd)
        return 0;
    u32 worked = 0;
    for (u32 i = 0; i < VTd.uDevices; i++) {
        if (!AtomicRead32((volatile u32*)&Entry(i).uIntRequest))
            continue;
        // If the lock is busy the poll gives up instead of spinning; the request word is untouched
        // and is found by a later call.
        if (!SpinLockTryTake(&VTd.Check))
            return 0;
        // The word is read again under the lock, because another processor may have served the
        // request since the first look.
        if (AtomicRead32((volatile u32*)&Entry(i).uIntRequest) && ServeRequest(i))
            worked = 1;
        SpinLockReleaseAlways(&VTd.Check, CHECK_SITE(3337));
    }
    return worked;
}

void VTdIntxEoi(u32 irq)
{
    if (!MonState.Param.uVtdParam || VTd.bIntxEoi || !VTd.pApiVtd)
        return;
    for (u32 i = 0; i < VTd.uDevices; i++) {
        if (!VTd.bIntPending[i] || VTd.Int[i].ApicInt != irq)
            continue;
        SpinLockAcquireAlways(&VTd.Check, CHECK_SITE(2575));
        if (VTd.bIntPending[i])
            Lower(i);
        SpinLockReleaseAlways(&VTd.Check, CHECK_SITE(2580));
        // Read and write form one step under the lock, so a guest write to the command register
        // cannot fall between them and be lost.
        SpinLockAcquire(&VTd.PciAccess[i], ACCESS_SITE(2584));
        const u32 value = VTdPciRead(i, PCI_COMMAND, 4);
        // With Interrupt Disable cleared the device can signal again. The mask also zeroes the
        // status half, whose bits are cleared by writing ones, so no status is lost.
        if (value & COMMAND_INT_DISABLE)
            VTdPciWrite(i, PCI_COMMAND, value & 0xFBFF, 4);
        SpinLockRelease(&VTd.PciAccess[i], ACCESS_SITE(2592));
    }
}

u32 VTdReset(u32 index, u32 mode)
{
    OutputToLog(0, "VTdReset(%u, %u)", index, mode);
    PCIDevice_t* dev = VTdGetPciDevice(index);
    // Mode 0 only stops the device's DMA, in the emulated and the real command register; any other
    // mode resets the function.
    if (mode != 0)
        return ResetFunction(index, dev);
    const u32 command = PciCommandOf(dev);
    if (command & PCI_COMMAND_MASTER) {
        PciConfSet(dev, PCI_COMMAND, command & ~PCI_COMMAND_MASTER, 2);
        VTdPciWriteLocked(index, PCI_COMMAND, PciCommandOf(dev), 2);
    }
    return 1;
}

void VTdRestoreHostConfig(u32 index)
{
    const API_VTD_DEVICE& e = Entry(index);
    SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(1933));
    if (!HpcIsActive()) {
        u32 command;
        memcpy(&command, e.HostConfig + PCI_COMMAND, 4);
        // Decoding and bus mastering are off while the BARs are rewritten, so the device never
        // answers at a half-written address.
        VTdPciWrite(index, PCI_COMMAND, command & ~7u, 4);
        for (u32 offset = 8; offset < VTD_CONFIG_BYTES; offset += 4) {
            u32 value;
            memcpy(&value, e.HostConfig + offset, 4);
            VTdPciWrite(index, offset, value, 4);
        }
        // Decoding returns to the host's setting, but bus mastering stays off, so the device
        // starts no DMA until it is enabled again.
        VTdPciWrite(index, PCI_COMMAND, command & ~4u, 4);
    } else {
        VTdPciWrite(index, PCI_COMMAND, VTdPciRead(index, PCI_COMMAND, 4) & ~4u, 4);
    }
    SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(1961));
}

u32 VTdResume(u32)
{
    if (!MonState.Param.uVtdParam || !VTd.pApiVtd)
        return 0;
    for (u32 i = 0; i < VTd.uDevices; i++) {
        PCIDevice_t* dev = VTdGetPciDevice(i);
        u8 restored[VTD_CONFIG_BYTES];
        // The values are copied first, because the writes below change ConfSpace itself.
        memcpy(restored, dev->ConfSpace, sizeof restored);
        const u32 zero = 0;
        // Any decode or bus-master bit is cleared before the replay, so the BARs are not moved
        // while they are live.
        if (restored[PCI_COMMAND] & 7)
            pci_config_write(dev, PCI_COMMAND, &zero, 4);
        for (u32 offset = 8; offset < VTD_CONFIG_BYTES; offset += 4) {
            u32 value;
            memcpy(&value, restored + offset, 4);
            pci_config_write(dev, offset, &value, 4);
        }
    }
    return 0;
}

void* VTdGetConfPtr(u32 index, u32, u32)
{
    if (!MonState.Param.uVtdParam || index >= VTd.uDevices)
        return nullptr;
    // The key is bus 1, then device and function: device 3, function 1 gives 0x10000 + 0x1800 +
    // 0x100 = 0x11900.
    PCIDevice_t* dev = PciFindDevice(0x10000 | (VTd.GuestSlot[index].uDevice & 0x1F) << 11 |
                                     (VTd.GuestSlot[index].uFunction & 7) << 8);
    if (!dev)
        MON_ABORT("PANIC@105.36(%u)", index);
    return dev->ConfSpace;
}

} // namespace Mon
