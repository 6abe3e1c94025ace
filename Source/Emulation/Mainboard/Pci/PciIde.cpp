// The PCI IDE function 00:1F.1: its configuration image, the 16 bus-master
// ports at BAR 4 and the start of a DMA transfer. The drives and their
// requests are the IDE model's.
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Storage/Ide.h"
#include "Std/Runtime.h"

// Emulates the bus-master side of the PCI IDE function. A single 16-byte register array in
// g_PciIde holds two 8-byte channel halves, and each channel's pRegisters points into it.
// PciIdeInit builds that state before it registers the PCI function, and an I/O resource event
// then places the ports at BAR 4. A guest write runs under the waiting device's lock and may pass
// through CommandWritten to PciIdeStartDma, which marks the channel active and hands the
// descriptor table address to the IDE model.
#define MON_SOURCE_FILE "Emulation\\Mainboard\\Pci\\PciIde"

namespace Mon {

namespace {

constexpr u32 BM_PORTS = 16;
constexpr u32 BM_CHANNEL_BYTES = 8;
constexpr u32 IDE_BAR = 4;
constexpr u32 OS_FAMILY_NO_PCI_IDE = 11;
constexpr u32 OS_FAMILY_ICH8_IDS = 7;

PciIdeState& State() { return g_PciIde; }

// The family is the second byte of iOsType: 0x0B02 gives 0x0B, that is 11.
u32 OsFamily() { return ((u32)MonState.Param.iOsType >> 8) & 0xFF; }

const PciDeviceOps PCI_IDE_OPS = {
    .ResourceChanged = PciIdeResourceChanged,
    .GetBarSize = PciIdeGetBarSize,
};

// Bit 0 of uiWaitingDev picks the slave. The result is null when PciIdePrepareChannels found no
// record area, so callers must test it.
IdeRequest* WaitingDevice(u32 channel)
{
    const IDE_CHANNEL& c = State().Channel[channel];
    return (State().uiWaitingDev[channel] & 1) ? c.pSlave : c.pMaster;
}

// The registers keep only their defined bits.
void Normalise()
{
    u8* regs = State().Registers;
    for (u32 c = 0; c < BM_PORTS; c += BM_CHANNEL_BYTES) {
        regs[c + 1] = 0;
        regs[c + 3] = 0;
        regs[c + BM_COMMAND] &= BM_COMMAND_START | BM_COMMAND_TO_MEMORY;
        // The mask 0x67 drops bits 3, 4 and 7, and the capable bits are put back whatever the
        // guest wrote.
        regs[c + BM_STATUS] = (u8)((regs[c + BM_STATUS] & 0x67) | BM_STATUS_CAPABLE);
        // Descriptor tables are dword aligned, so a low byte of 0x13 becomes 0x10.
        regs[c + BM_PRD_TABLE] &= 0xFC;
    }
}

// The guest wrote a command register.
void CommandWritten(u32 channel, u8 command)
{
    IDE_CHANNEL* c = &State().Channel[channel];
    IdeRequest* r = WaitingDevice(channel);
    // Stored even when no device is waiting. PciIdeBmWrite later overwrites it with the masked
    // byte.
    c->pRegisters[BM_COMMAND] = command;
    if (!r)
        return;
    const bool start = command & BM_COMMAND_START;
    // A packet device starts only once all 12 bytes of its command packet have arrived. Clearing
    // the start bit ends the active state.
    if (r->uDeviceType == IDE_TYPE_ATAPI) {
        if (!start)
            c->pRegisters[BM_STATUS] &= (u8)~BM_STATUS_ACTIVE;
        else if (r->uPacketOffset == 12)
            PciIdeStartDma(command, c);
        return;
    }
    const u8 ata = r->uCommand;
    // The DMA opcodes of ATA: 0x25 and 0x35 are the 48-bit read and write, 0xC8 to 0xCB the 28-bit
    // ones. Other commands never start the bus master.
    const bool dma = ata == 0x25 || ata == 0x35 || (ata >= 0xC8 && ata <= 0xCB);
    // A start during a running transfer leaves it alone; PciIdeStartDma
    // refuses a start while the request is still at the host.
    if (start && dma && r->uCommandActive && !(c->pRegisters[BM_STATUS] & BM_STATUS_ACTIVE))
        PciIdeStartDma(command, c);
}

// The bus-master block, as offsets in its BAR.
const IoPortClaim BM_CLAIMS[] = {
    {.uFirst = 0, .uCount = BM_PORTS, .uReadSizes = IOPORT_SIZES_ALL, .uWriteSizes = IOPORT_SIZES_ALL,
     .pfnRead = PciIdeBmRead, .pfnWrite = PciIdeBmWrite, .pContext = &g_PciIde},
};

// Offset of a bus-master access, or BM_PORTS when it does not fit the
// register block.
u32 OffsetOf(u16 port, u32 size)
{
    // The difference is cut to 16 bits, so a port below the base wraps to a large offset and fails
    // the range test. Offset 14 with size 4 fails too, as only 2 bytes remain.
    const u32 offset = (u32)(u16)(port - State().IOAddress);
    return offset < BM_PORTS && size <= BM_PORTS - offset ? offset : BM_PORTS;
}

// A write covering a command register must start at it.
bool CoversCommandInside(u32 offset, u32 size)
{
    // Offset 6 with size 4 spans 6 to 9 and so hits the command at 8. Such a write would change
    // that register without CommandWritten seeing it.
    for (u32 c = 0; c < BM_PORTS; c += BM_CHANNEL_BYTES)
        if (offset < c && offset + size > c)
            return true;
    return false;
}

// Without a device there is no lock to take and f still runs. The caller picks r once, so the lock
// released is the one acquired even if the waiting device changes meanwhile.
template <class F> void UnderLock(IdeRequest* r, F f)
{
    if (r)
        SpinLockAcquire(&r->Lock, MON_LOCK_SITE("&dev->lock"));
    f();
    if (r)
        SpinLockRelease(&r->Lock, MON_LOCK_SITE("&dev->lock"));
}

} // namespace

// Records lie in the order primary master, primary slave, secondary master, secondary slave, so
// channel 1's slave is record 3. Register contents are left alone; only flags and pointers are
// rebuilt.
void PciIdePrepareChannels()
{
    PciIdeState& s = State();
    u8* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    for (u32 c = 0; c < IDE_CHANNELS; c++) {
        IDE_CHANNEL& channel = s.Channel[c];
        channel.flags = c ? IDE_CHANNEL_FLAG_SECONDARY : 0;
        channel.pRegisters = s.Registers + BM_CHANNEL_BYTES * c;
        channel.pMaster = area ? reinterpret_cast<IdeRequest*>(area + (2 * c) * IDE_RECORD_SIZE) : nullptr;
        channel.pSlave = area ? reinterpret_cast<IdeRequest*>(area + (2 * c + 1) * IDE_RECORD_SIZE) : nullptr;
    }
}

void PciIdeInit()
{
    PciIdeState& s = State();
    memset(s.Registers, 0, sizeof s.Registers);
    memset(s.Channel, 0, sizeof s.Channel);
    s.Registers[BM_STATUS] = BM_STATUS_CAPABLE;
    s.Registers[BM_CHANNEL_BYTES + BM_STATUS] = BM_STATUS_CAPABLE;
    s.IOAddress = 0;
    s.pfnControllerReset = nullptr;
    // Must follow the memset of Channel, which wipes these pointers.
    PciIdePrepareChannels();
    // The channels are usable from here on, but this family gets no PCI function and hence no
    // bus-master ports.
    if (OsFamily() == OS_FAMILY_NO_PCI_IDE)
        return;
    PCIDevice_t* dev = PCIeDeviceOn(&PCI_IDE_OPS, PCI_IDE_BDF, 0, nullptr);
    if (!dev) {
        OutputToLog(0, "Unable to register PCI-IDE device");
        OutputToLog(0, "PCIIde: initialization failed. Unable to register device");
        return;
    }
    // PciIdeResourceChanged aborts while this is null.
    dev->DevContext = &s;
    const bool ich8 = OsFamily() == OS_FAMILY_ICH8_IDS;
    PciConfSet(dev, PCI_VENDOR_ID, 0x8086, 2);
    PciConfSet(dev, PCI_DEVICE_ID, ich8 ? 0x27DF : 0x244B, 2);
    // Class code 0x010180 is an IDE controller with bus mastering. It sits above the revision
    // byte, so revision 2 gives 0x01018002.
    PciConfSet(dev, PCI_REVISION, (ich8 ? 0x02u : 0x05u) | 0x010180u << 8, 4);
    PciConfInit(dev, PCI_COMMAND, 0, 2, 0x0547);
    // Sets the capabilities-list bit of the status register, which announces the capabilities
    // added at the end.
    PciConfSet(dev, PCI_COMMAND + 2, 0x0010, 2);
    // Bit 0 marks the BAR as I/O space; the base stays zero until one is assigned.
    PciConfSet(dev, PCI_BAR0 + 4 * IDE_BAR, 0x00000001, 4);
    const u32 present = IdePresentMask();
    // The secondary channel's word at 0x42 is filled if uIdeParam is nonzero or bit 2 or 3 of the
    // mask is set; otherwise it stays zero.
    const bool secondary = MonState.Param.uIdeParam || (present & 0xC);
    PciConfSet(dev, 0x40, 0xE3FF, 2);
    PciConfSet(dev, 0x42, secondary ? 0xE3FF : 0, 2);
    PciConfSet(dev, 0x44, 0xBB, 1);
    PciConfSet(dev, 0x48, 0x0F, 1);
    PciConfSet(dev, 0x4A, 0x1111, 2);
    PciConfSet(dev, 0x54, 0x0000F4FF, 4);
    PciMaskSet(dev, 0x40, 0xFFFFFFFF, 4);
    for (u32 offset = 0x44; offset < 0x58; offset += 4)
        PciMaskSet(dev, offset, 0xFFFFFFFF, 4);
    pci_add_pm_cap(dev, 0x60, 0x0022, 0);
    pci_add_pcie_cap(dev, 0x68);
}

u32 PciIdeGetBarSize(PCIDevice_t*, u32 bar) { return bar == IDE_BAR ? BM_PORTS : 0; }

u32 PciIdeResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (!dev->DevContext)
        MON_ABORT("PCI IDE controller context is NULL");
    if (event != PCI_EVENT_IO)
        return 0;
    // Strips the I/O marker bits and keeps a 16-bit port: 0xC001 becomes 0xC000.
    const u32 base = PciConfRead(dev, PCI_BAR0 + 4 * IDE_BAR, 4) & ~3u & 0xFFFF;
    // IOAddress goes by address because OffsetOf measures each access from it.
    pci_relocate_ports(PCI_IDE_OWNER, enabled, &State().IOAddress, base, BM_CLAIMS, MON_ARRAY_SIZE(BM_CLAIMS));
    return 0;
}

// On the path from a guest write, the waiting device's lock is already held here.
void PciIdeStartDma(u8 command, IDE_CHANNEL* channel)
{
    u8& status = channel->pRegisters[BM_STATUS];
    if (status & BM_STATUS_ACTIVE)
        return;
    const u32 c = IdeChannelNumber(channel);
    IdeRequest* r = WaitingDevice(c);
    if (!r)
        return;
    // A plain assignment, so error and interrupt bits left from the last transfer vanish. It comes
    // before the request is issued, so the channel already reads as active by then.
    status = 0x61;
    u32 table;
    // The table address is sampled now, so the guest must have written it before the command.
    memcpy(&table, channel->pRegisters + BM_PRD_TABLE, sizeof table);
    // Transfer to memory means reading from the drive.
    IdeStartDmaRequest((command & BM_COMMAND_TO_MEMORY) ? IDE_OP_READ : IDE_OP_WRITE, table, r);
}

// An access that does not fit the block reads all ones.
IoPortStatus PciIdeBmRead(u16 port, u32 size, u64, void* data, void*)
{
    const u32 offset = OffsetOf(port, size);
    if (offset == BM_PORTS) {
        memset(data, 0xFF, size);
        return IOPORT_DONE;
    }
    IdeRequest* r = WaitingDevice(offset >= BM_CHANNEL_BYTES ? 1 : 0);
    UnderLock(r, [&] { memcpy(data, State().Registers + offset, size); });
    return IOPORT_DONE;
}

// An access that does not fit the block, or covers a command register
// without starting at it, is ignored.
IoPortStatus PciIdeBmWrite(u16 port, u32 size, u64, void* data, void*)
{
    const u32 offset = OffsetOf(port, size);
    if (offset == BM_PORTS || CoversCommandInside(offset, size))
        return IOPORT_DONE;
    const u32 channel = offset >= BM_CHANNEL_BYTES ? 1 : 0;
    IdeRequest* r = WaitingDevice(channel);
    UnderLock(r, [&] {
        // A local copy, so the edits below leave the caller's buffer unchanged.
        u8 bytes[4];
        memcpy(bytes, data, size);
        u8* regs = State().Registers;
        for (u32 c = 0; c < BM_PORTS; c += BM_CHANNEL_BYTES) {
            // The command is handled before the status byte is merged. A 4-byte write at offset 0
            // that starts a transfer therefore merges with the new active status instead of
            // erasing it.
            if (offset == c) {
                CommandWritten(c / BM_CHANNEL_BYTES, bytes[0]);
                bytes[0] &= BM_COMMAND_START | BM_COMMAND_TO_MEMORY;
            }
            const u32 s = c + BM_STATUS;
            // Error and interrupt bits are cleared by writing 1 to them. The remaining status bits
            // keep the register's value.
            if (offset <= s && s < offset + size)
                bytes[s - offset] = (u8)(regs[s] & ~(bytes[s - offset] & (BM_STATUS_ERROR | BM_STATUS_IRQ)));
        }
        memcpy(regs + offset, bytes, size);
        Normalise();
    });
    return IOPORT_DONE;
}

} // namespace Mon
