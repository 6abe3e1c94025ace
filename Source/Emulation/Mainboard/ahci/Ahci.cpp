// The AHCI function: its creation, its configuration-space hooks, the
// mapping of its register window at BAR 5, the window's write path and the
// entries of the host's events.
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Emulation/Mainboard/ahci/AhciInt13.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mmio.h"
#include "Std/Runtime.h"

// Puts the SATA function on the PCI bus, exposes its register file at BAR 5 and carries guest
// accesses and host event words to the HBA and its ports. AhciInit sets the register pointers,
// then AhciHbaCreate registers the device, and DevContext leads the configuration hooks back to
// their AHCI_HBA. A memory resource change runs ResourceChanged, which places the window;
// AhciMmioWrite turns an address into a window offset and passes the value on with its byte lanes.
// Registers and event words lie in the async area shared with the host, so event masks are taken
// by atomic exchange.
#define MON_SOURCE_FILE "Emulation\\Mainboard\\ahci\\ahci"

namespace Mon {

// AhciInit zeroes this and creates HBA 0 alone, so code that walks the HBAs must expect entries
// whose pPci is null.
AhciState g_Ahci;

namespace {

// Two bytes: the port enables at 0x92 and the presence bits at 0x93.
constexpr u32 PORT_CONTROL_STATUS = 0x92;
constexpr u32 PM_CAP = 0x70;
// Exclusive end: the power management capability spans 0x70 to 0x77, which includes the power
// state register.
constexpr u32 PM_CAP_END = 0x78;
constexpr u32 MSI_CAP = 0x80;
constexpr u32 PCIE_CAP = 0x58;
// Indexed by BAR number; the last entry is the AHCI register window.
constexpr u32 BAR_SIZES[6] = {8, 4, 8, 4, 16, AHCI_WINDOW_BYTES};

u32 ConfigRead(PCIDevice_t* dev, u32 offset, u32* value, u32 size);
u32 ConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);
u32 GetBarSize(PCIDevice_t*, u32 bar) { return bar < 6 ? BAR_SIZES[bar] : 0; }

void ConfigReadHook(PCIDevice_t* dev, u32 offset, u32* value, u32 size) { ConfigRead(dev, offset, value, size); }

const PciDeviceOps AHCI_OPS = {
    .ConfigRead = ConfigReadHook,
    .ConfigWrite = ConfigWrite,
    .ResourceChanged = ResourceChanged,
    .GetBarSize = GetBarSize,
};

// DevContext is filled in only after the device has been registered, so a hook that ran before
// that point would abort here. The check string tells which hook it was.
AHCI_HBA* HbaOf(PCIDevice_t* dev, const char* check)
{
    AHCI_HBA* hba = static_cast<AHCI_HBA*>(dev->DevContext);
    if (!hba)
        MON_ABORT("%s", check);
    return hba;
}

// Presence goes in the high byte and the enables in the low one: masks 0x05 and 0x3F read as
// 0x053F.
u32 PortControlStatus(const AHCI_HBA* hba) { return hba->nr_portsc_mask << 8 | hba->nr_portse_mask; }

// The Port Control and Status register reads from the HBA's masks; bytes of
// it inside a wider read are replaced.
u32 ConfigRead(PCIDevice_t* dev, u32 offset, u32* value, u32 size)
{
    AHCI_HBA* hba = HbaOf(dev, "PANIC@104.2");
    if (size != 1 && size != 2 && size != 4)
        return 0;
    // Starts from the value already read, so bytes outside the register pass through unchanged.
    u8 bytes[4];
    memcpy(bytes, value, 4);
    const u32 pcs = PortControlStatus(hba);
    // A dword read at 0x90 reaches 0x92 at i = 2 and 0x93 at i = 3, so the masks fill its upper
    // half; a byte read at 0x93 gets the presence bits alone.
    for (u32 i = 0; i < size; i++)
        if (offset + i == PORT_CONTROL_STATUS || offset + i == PORT_CONTROL_STATUS + 1)
            bytes[i] = (u8)(pcs >> (8 * (offset + i - PORT_CONTROL_STATUS)));
    // Zeroed first, so that a 1- or 2-byte read leaves no stale upper bytes.
    u32 v = 0;
    memcpy(&v, bytes, size);
    *value = v;
    return 0;
}

u32 ConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    AHCI_HBA* hba = HbaOf(dev, "PANIC@104.6");
    if (offset < PCI_DEVICE_SPECIFIC)
        return *data;
    // Matches when the write covers byte 0x92. A write to 0x93 alone takes the general path and
    // cannot change the presence bits, since ConfigRead takes those from nr_portsc_mask.
    if (offset <= PORT_CONTROL_STATUS && PORT_CONTROL_STATUS < offset + size) {
        SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&hba->lock"));
        // Moves byte 0x92 down to bit 0: the dword 0x00050060 written at 0x90 is shifted by 16 and
        // enables ports 0 and 2.
        hba->nr_portse_mask = (*data >> (8 * (PORT_CONTROL_STATUS - offset))) & 0x3F;
        SpinLockRelease(&hba->lock, MON_LOCK_SITE("&hba->lock"));
        // The bytes before it are the address map register's.
        if (offset < PORT_CONTROL_STATUS) {
            const u32 low = *data & 0xFFFF;
            pci_handle_config_write(dev, offset, &low, PORT_CONTROL_STATUS - offset);
        }
        return *data;
    }
    pci_handle_config_write(dev, offset, data, size);
    // Any overlap with the capability counts. The check follows the general write because
    // AhciPmStateChanged reads the new power state back from configuration space.
    if (offset < PM_CAP_END && offset + size > PM_CAP)
        AhciPmStateChanged(hba);
    return *data;
}

// The callback gets no HBA, so the owner is found by comparing the range's page info pointer with
// that of each HBA. The division needs the register file to start on a page boundary of the async
// area.
u64 MapPage(PhyMemRange* range, u32 index, u64, u32)
{
    for (u32 h = 0; h < AHCI_HBAS; h++) {
        if (range->pPageInfo != g_Ahci.Hba[h].PageInfo)
            continue;
        if (index < AHCI_WINDOW_PAGES)
            return g_MonBufPtrs.uAsyncPhyPages[AhciRegsOffset(h) / PAGE_SIZE + index];
        break;
    }
    OutputToLog(0, "Illegal AHCI mapping uPhyPageInd=%u", index);
    return PHY_NO_HOST_PAGE;
}

u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    AHCI_HBA* hba = HbaOf(dev, "PANIC@104.4");
    if (event != PCI_EVENT_MEMORY)
        return 0;
    // The BAR is read back instead of being passed in, so this also serves when only the enable
    // state changed.
    const u32 bar = PciConfRead(dev, PCI_BAR0 + 4 * AHCI_BAR, 4);
    // The register base has 1 KB granularity while mapping works in whole pages. A BAR of
    // 0xFEBF0C00 maps page 0xFEBF0000, and base_corr becomes 3 for the remaining 3 KB.
    const u32 abar = bar & ~0x3FFu;
    // Reads go to the shared pages unless they are to be emulated too.
    const bool emulateRead = SystemFlagGetU32("devices.ahci.emulate_read", 0) != 0;
    const MmioClaim claim = {.uBase = 0, .uSize = AHCI_WINDOW_BYTES, .uReadSizes = MMIO_SIZE_1 | MMIO_SIZE_4,
                             .uWriteSizes = MMIO_SIZE_1 | MMIO_SIZE_4, .uKey = IOMEM_TYPE_AHCI,
                             .pfnRead = AhciMmioRead, .pfnWrite = AhciMmioWrite, .pContext = hba,
                             .uFlags = (u8)(emulateRead ? 0 : MMIO_READS_MEMORY)};
    const u64 page = abar & ~(u64)(PAGE_SIZE - 1);
    // A zero BAR counts as unmapped even with memory decoding on. The call updates uMappedBase, so
    // the two fields below must be derived after it.
    pci_relocate_mmio(AHCI_OWNER, enabled && abar, &hba->uMappedBase, page, claim, PHY_MEM_TYPE_AHCI, hba->PageInfo,
                      MapPage);
    hba->ABAR_addr = hba->uMappedBase ? abar : 0;
    hba->base_corr = hba->uMappedBase ? (bar >> 10) & 3 : 0;
    return 0;
}

// The window offset of an access, or AHCI_WINDOW_BYTES when the window
// moved away under it.
u32 WindowOffset(const AHCI_HBA* hba, u64 address)
{
    if (!hba->uMappedBase || address < hba->uMappedBase)
        return AHCI_WINDOW_BYTES;
    // With page 0xFEBF0000 and base_corr 3, address 0xFEBF0D00 gives offset 0x100. An address in
    // the page but below the register base wraps to a huge unsigned value and fails the range
    // test.
    const u64 offset = address - hba->uMappedBase - ((u64)hba->base_corr << 10);
    return offset < AHCI_WINDOW_BYTES ? (u32)offset : AHCI_WINDOW_BYTES;
}

// Port registers exist for 32 ports; beyond port 31's the window has none.
constexpr u32 LAST_PORT_END = AHCI_PORTS_OFFSET + AHCI_MAX_PORTS * AHCI_PORT_BYTES;

} // namespace

// Null when there is no async area; the host event entries and AhciInit test for that before using
// it.
u8* AhciAsync() { return static_cast<u8*>(g_MonBufPtrs.pAsync); }

// The base selects one of the per-port word arrays, such as AHCI_ISSUE_BASE. The async area must
// exist, as the pointer is not checked.
volatile u32* AhciPortWord(u32 base, u32 hba, u32 port)
{
    return reinterpret_cast<volatile u32*>(AhciAsync() + AhciPortWordOffset(base, hba, port));
}

// Null outside the described ports or HBAs, so callers can probe a port number without checking it
// first.
const AhciDriveDesc* AhciDrive(u32 hba, u32 port)
{
    if (port >= AHCI_DRIVE_PORTS || hba >= AHCI_HBAS)
        return nullptr;
    return reinterpret_cast<const AhciDriveDesc*>(AhciAsync() + AhciDriveOffset(hba, port));
}

// Never null: a number out of range falls back to HBA 0.
AHCI_HBA* get_hba(u32 hbaNo) { return &g_Ahci.Hba[hbaNo < AHCI_HBAS ? hbaNo : 0]; }

void AhciInit()
{
    const u32 on = DeviceConfigU32(MonState.DeviceConfig, DEVCFG_AHCI_ENABLE) |
                   DeviceConfigU32(MonState.DeviceConfig, DEVCFG_AHCI_ENABLE2);
    // Cleared even when AHCI is disabled, so that a later machine reset finds null pPci fields and
    // skips the HBAs.
    memset(&g_Ahci, 0, sizeof g_Ahci);
    if (!on || !AhciAsync())
        return;
    // Must precede AhciHbaCreate, which derives each port's register pointer from pRegs.
    for (u32 h = 0; h < AHCI_HBAS; h++)
        g_Ahci.Hba[h].pRegs = AhciAsync() + AhciRegsOffset(h);
    if (AhciHbaCreate(0, AHCI_HBA0_BDF) != 0) {
        OutputToLog(0, "Ahci: Unable to initialize AHCI HBA");
        return;
    }
    // Comes after creation because the reset needs nr_ports, the port structures and the interrupt
    // source.
    AhciHbaReset(&g_Ahci.Hba[0]);
}

// Returns 0, or -1 when the device cannot be registered or the address is neither of the two known
// ones. pRegs must already be set.
i32 AhciHbaCreate(u32 hbaNo, u32 bdf)
{
    AHCI_HBA* hba = &g_Ahci.Hba[hbaNo];
    hba->uHbaNo = hbaNo;
    hba->uBdf = bdf;
    char name[16];
    snprintf(name, sizeof name, "sata%d", (i32)hbaNo);
    DevIrqInitSource(&hba->irq, 0, name);
    PCIDevice_t* dev = PCIeDeviceOn(&AHCI_OPS, bdf, 1, &hba->irq);
    if (!dev) {
        OutputToLog(0, "Ahci: Unable to register PCIe device");
        return -1;
    }
    PciConfSet(dev, PCI_VENDOR_ID, 0x8086, 2);
    // The SATA function's fixed command and status bits; bus mastering
    // stays the guest's to switch, as on the chipset.
    const u32 readOnly = (u32)(dev->ROmsk[PCI_COMMAND] | dev->ROmsk[PCI_COMMAND + 1] << 8 |
                               dev->ROmsk[PCI_STATUS] << 16 | dev->ROmsk[PCI_STATUS + 1] << 24);
    // The bits already read-only are merged in so that the new mask adds to them. Status is the
    // upper half of this dword, hence the shift by 16.
    PciMaskSet(dev, PCI_COMMAND, readOnly | 0x0238 | 0x5FB8u << 16, 4);
    if (bdf == AHCI_HBA0_BDF) {
        PciConfSet(dev, PCI_DEVICE_ID, 0x2821, 2);
        hba->nr_ports = AHCI_HBA0_PORTS;
    } else if (bdf == AHCI_HBA1_BDF) {
        PciConfSet(dev, PCI_DEVICE_ID, 0x2825, 2);
        hba->nr_ports = AHCI_HBA1_PORTS;
    } else {
        OutputToLog(0, "Ahci: Unable to register AHCI HBA device");
        return -1;
    }
    dev->DevContext = hba;
    hba->pPci = dev;
    hba->nr_portsc_mask = 0;
    // Bit p stands for a port with a drive described by the host; the loop below gives those ports
    // alone an async index.
    for (u32 p = 0; p < hba->nr_ports; p++)
        if (const AhciDriveDesc* d = AhciDrive(hbaNo, p); d && d->uDeviceType != AHCI_DRIVE_NONE)
            hba->nr_portsc_mask |= 1u << p;
    hba->nr_portse_mask = 0x3F;
    SpinLockInit(&hba->lock, "&hba->lock");
    // Covers all AHCI_MAX_PORTS entries, not just nr_ports, because the register write path
    // accepts a write to any of them and needs valid pointers and locks.
    for (u32 p = 0; p < AHCI_MAX_PORTS; p++) {
        HBA_PORT_VARS* v = &hba->vars[p];
        v->pGeneric = hba->pRegs;
        v->pPort = hba->pRegs + AHCI_PORTS_OFFSET + AHCI_PORT_BYTES * p;
        v->port_no = p;
        v->hba_no = hbaNo;
        v->iAsyncIndex = -1;
        SpinLockInit(&v->state_lock, "&hba->vars[j].state_lock");
        AtomicWrite32(AhciPortWord(AHCI_ISSUE_BASE, hbaNo, p), 0);
        if (hba->nr_portsc_mask >> p & 1) {
            // Numbers run on across HBAs: port 2 of HBA 1 is 34 with 32 ports each. Ports without
            // a drive keep -1.
            v->iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_SATA, (u16)(hbaNo * AHCI_MAX_PORTS + p));
            if (v->iAsyncIndex < 0)
                MON_ABORT("PANIC@104.13");
        }
    }
    if (bdf == AHCI_HBA0_BDF)
        AhciRegisterHbaInt13(hba);
    PciConfSet(dev, PCI_COMMAND, 0x00100003, 4);
    PciConfSet(dev, PCI_REVISION, 0x01060102, 4);
    // Bit 0 set marks an I/O BAR in PCI, so the BARs below the AHCI one are I/O ranges with no
    // address yet.
    for (u32 bar = 0; bar < AHCI_BAR; bar++)
        PciConfSet(dev, PCI_BAR0 + 4 * bar, 1, 4);
    // Zero is a memory BAR without an address, which ResourceChanged treats as unmapped.
    PciConfSet(dev, PCI_BAR0 + 4 * AHCI_BAR, 0, 4);
    if (MonState.Param.uAhciParam == 0)
        PciConfSet(dev, PCI_SUBSYSTEM_VENDOR, 0, 4);
    // Empties the capability list head; done after the additions below, this would hide them from
    // the guest.
    PciConfSet(dev, PCI_CAP_LIST, 0, 1);
    PciConfSet(dev, 0xA8, 0x00100012, 4);
    PciConfSet(dev, 0xAC, 0x00000048, 4);
    PciConfSet(dev, 0x90, 0x0040, 2);
    hba->ABAR_addr = 0;
    if (SystemFlagGetU32("devices.ahci.msi", 1)) {
        const u16 control = 0x0008;
        pci_add_msi_cap(dev, MSI_CAP, &control);
    } else {
        OutputToLog(0, "SATA MSI support disabled via flag");
    }
    // The argument is the HBA pointer as an integer; AhciWakeTimer casts it back.
    RTimerInit(&hba->WakeTimer, AhciWakeTimer, (u64)(uptr)hba, 0, "ahci_d3_d0_wake");
    hba->uWakePending = 0;
    hba->uLastPowerState = 0;
    pci_add_pm_cap(dev, PM_CAP, 0x4003, 0x0008);
    pci_add_pcie_cap(dev, PCIE_CAP);
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_SATA, 0, 1, nullptr, nullptr);
    return 0;
}

// The reset line: the HBA reset, which stops every running port and takes
// back what it had at the host, and the port registers the start-up found
// zero. A wake-up under way from D3 is over.
void AhciMachineReset()
{
    for (AHCI_HBA& hba : g_Ahci.Hba) {
        if (!hba.pPci)
            continue;
        // Runs before the registers are cleared, since it finds the running ports by the start bit
        // in PX_CMD.
        AhciHbaReset(&hba);
        for (u32 p = 0; p < hba.nr_ports; p++) {
            u8* port = hba.vars[p].pPort;
            // PX_CMD and PX_SIG are left out because AhciHbaReset has just given them their reset
            // values, which need not be zero.
            for (u32 r = 0; r < AHCI_PORT_BYTES; r += 4)
                if (r != PX_CMD && r != PX_SIG)
                    AtomicWrite32(reinterpret_cast<volatile u32*>(port + r), 0);
        }
        if (AtomicXchg32(&hba.uWakePending, 0))
            RTimerStop(&hba.WakeTimer);
        hba.uLastPowerState = 0;
    }
    memset(g_Ahci.Stats, 0, sizeof g_Ahci.Stats);
}

// Re-evaluates the power state from configuration space: a last state of 3 with the register now
// at 0 starts the wake-up delay.
void AhciAfterResume()
{
    for (AHCI_HBA& hba : g_Ahci.Hba)
        if (hba.uBdf && PciFindDevice(hba.uBdf))
            AhciPmStateChanged(&hba);
}

void AhciWindowWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 size)
{
    // A byte write of 0xAB at offset 6 becomes dword 4, value 0x00AB0000 and lane mask 0x00FF0000,
    // so the register code deals in whole dwords only.
    const u32 lane = size == 1 ? 0xFFu << 8 * (offset & 3) : 0xFFFFFFFFu;
    const u32 value = size == 1 ? (data & 0xFF) << 8 * (offset & 3) : data;
    const u32 dword = offset & ~3u;
    if (dword < AHCI_PORTS_OFFSET)
        AhciHbaRegWrite(hba, dword, value, lane);
    else if (dword < LAST_PORT_END)
        AhciPortRegWrite(hba, dword, value, lane);
}

void AhciMmioWrite(u64 address, u32 size, void* data, void* context)
{
    AHCI_HBA* hba = static_cast<AHCI_HBA*>(context);
    if (!hba)
        MON_ABORT("PANIC@104.11");
    const u32 offset = WindowOffset(hba, address);
    if (offset >= AHCI_WINDOW_BYTES)
        return;
    // Zeroed because a 1-byte access fills just the low byte.
    u32 value = 0;
    memcpy(&value, data, size < 4 ? size : 4);
    AhciWindowWrite(hba, offset, value, size);
}

// Reads have no side effects: the register file as it is; nothing beyond
// port 31's registers.
void AhciMmioRead(u64 address, u32 size, void* data, void* context)
{
    AHCI_HBA* hba = static_cast<AHCI_HBA*>(context);
    if (!hba)
        MON_ABORT("PANIC@104.11");
    const u32 offset = WindowOffset(hba, address);
    // Also catches the AHCI_WINDOW_BYTES that WindowOffset returns for a window that is gone.
    if (offset >= LAST_PORT_END) {
        memset(data, 0, size);
        return;
    }
    memcpy(data, hba->pRegs + offset, size);
}

void AhciProcessCompletions()
{
    u8* async = AhciAsync();
    if (!async)
        return;
    for (u32 h = 0; h < AHCI_HBAS; h++) {
        auto* mask = reinterpret_cast<volatile u32*>(async + AhciCompletionMaskOffset(h));
        // While the discard word is set, finished ports are dropped without being completed.
        if (AtomicRead32(reinterpret_cast<volatile u32*>(async + AhciDiscardOffset(h)))) {
            AtomicWrite32(mask, 0);
            continue;
        }
        // The plain read spares the exchange when nothing finished. The exchange takes the bits in
        // one step, so one the host sets afterwards stays for the next call.
        if (AtomicRead32(mask))
            if (const u32 taken = AtomicXchg32(mask, 0))
                AhciCompletePorts(&g_Ahci.Hba[h], taken);
    }
}

void AhciProcessPortEvents()
{
    u8* async = AhciAsync();
    if (!async)
        return;
    for (u32 h = 0; h < AHCI_HBAS; h++) {
        AHCI_HBA* hba = &g_Ahci.Hba[h];
        u32 mask = AtomicXchg32(reinterpret_cast<volatile u32*>(async + AhciPendingPortsOffset(h)), 0);
        while (mask) {
            // Highest port first: a mask of 0x05 attaches port 2, then port 0.
            const u32 p = 31 - (u32)__builtin_clz(mask);
            if (p >= hba->nr_ports)
                break;
            mask &= ~(1u << p);
            AhciPortAttach(&hba->vars[p]);
        }
    }
}

} // namespace Mon
