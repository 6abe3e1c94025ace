// The 8254x card's PCI function, its BAR0 windows and the IOADDR/IODATA
// pair of BAR3, and the switches between this model and vnt_eth.
#include "Emulation/Network/E1000.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Emulation/Mmio.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/NetCards.h"
#include "Emulation/Network/OemNet.h"
#include "Std/Runtime.h"
#include "Core/HostLink/AppCallState.h"

// Guest accesses arrive through BAR0 or through the IOADDR/IODATA ports, and both routes end in
// the register handlers for page 0 or in the window handlers and shared pages above it.
// PciResourceChanged follows the guest's PCI settings: it takes the old claims down, rereads the
// BAR and claims again. uMmioBase and uBaseAddress hold the current placement, and zero means not
// placed. A special value written to IOADDR hands the card to the other model, and enabling the
// I/O ports brings it back. e1000_card_init has to run before the PCI setup and before any access.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_pci"

namespace Mon {

namespace {

constexpr u32 PHY_MEM_TYPE_E1000 = 0x1F;
constexpr u16 IOMEM_TYPE_E1000 = 0x29;
// Split over two bytes of the read-only mask in e1000_pci_init: 0x38 for the low command byte and
// 0x02 for the high one, which are bits 3, 4, 5 and 9.
constexpr u32 READ_ONLY_COMMAND_BITS = 0x0238;
constexpr u32 MSI_CAP_OFFSET = 0xF0, PM_CAP_OFFSET = 0xC8, PCIE_CAP_OFFSET = 0xD0, DSN_CAP_OFFSET = 0x100;
constexpr u32 MSIX_CAP_OFFSET = 0xA0, MSIX_BAR = 4;
// IOADDR at +0, IODATA at +4.
constexpr u32 IOADDR = 0, PORTS_CLAIMED = 8;
// A cause has to stay pending from one pass to the next, so a stuck INTx line is noticed after two
// to four seconds.
constexpr u32 HANG_PERIOD_USEC = 2000000;

// Indexed by card->cIndex and used for both the MMIO and the port claims, so releasing by name
// drops a card's claims of that kind together. If MAX_NET_DEVICES grows, names must be added, or
// the new entries are null.
const char* const OWNERS[MAX_NET_DEVICES] = {"e1000_0",  "e1000_1",  "e1000_2",  "e1000_3", "e1000_4",  "e1000_5",
                                             "e1000_6",  "e1000_7",  "e1000_8",  "e1000_9", "e1000_10", "e1000_11",
                                             "e1000_12", "e1000_13", "e1000_14", "e1000_15"};

// The six windows beyond page 0, in the order they are registered.
struct WindowDesc {
    u32 uOffset;
    u32 uLength;
    E1000WindowRead read;
    E1000WindowWrite write;
};
u32 ReadZero(E1000State*, u32) { return 0; }
void WriteIgnored(E1000State*, u32, u32) {}
// A row's index is also its slot in the state's windows array: e1000_card_init copies the handlers
// there, and RegisterBar enters the offset and length in the lookup list.
const WindowDesc WINDOWS[E1000_WINDOWS] = {
    {0x1000, 0x1000, e1000_shared_read, e1000_pba_write},
    {0x5000, 0x1000, e1000_shared_read, e1000_rxaddr_window_write},
    {0x3000, 0x1000, e1000_shared_read, e1000_tx_window_write},
    {0x2000, 0x1000, e1000_shared_read, e1000_rx_window_write},
    {0x4000, 0x1000, e1000_stat_read, WriteIgnored},
    {0x10000, 0x10000, ReadZero, WriteIgnored},
};

E1000State* StateOf(NETCARDS_STATE* card) { return &card->e1000; }

// --- BAR0 ---

u64 MapBarPage(PhyMemRange* range, u32 index, u64, u32)
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        NETCARDS_STATE* card = NetCard(n);
        // The range carries no card pointer, so the card is recognised by the page array that
        // RegisterBar passed in.
        if (!card || range->pPageInfo != card->e1000.aRangePages)
            continue;
        if (index >= E1000_BAR0_PAGES) {
            OutputToLog(0, "e1000_get_page: wrong request: card %d, page_index 0x%x", n, index);
            return PHY_NO_HOST_PAGE;
        }
        // Pages from 1 up to the shared size are backed by the shared buffer. Page 0 gets no host
        // page, and its registers are served by PageZeroAccess.
        return index >= 1 && index < E1000_SHARED_PAGES ? card->e1000.aSharedPages[index] : PHY_NO_HOST_PAGE;
    }
    return PHY_NO_HOST_PAGE;
}

// The BAR0 offset of an access, or E1000_BAR0_BYTES when the window moved
// away under it.
u32 BarOffset(const E1000State* s, u64 address)
{
    // The lower bound is tested before the subtraction, which would wrap otherwise. With the BAR
    // at 0xF0000000, address 0xF0003818 gives offset 0x3818.
    if (!s->uMmioBase || address < s->uMmioBase || address - s->uMmioBase >= E1000_BAR0_BYTES)
        return E1000_BAR0_BYTES;
    return (u32)(address - s->uMmioBase);
}

void PageZeroAccess(u64 address, u32 size, void* data, void* context, bool write)
{
    auto* s = static_cast<E1000State*>(context);
    const u32 offset = BarOffset(s, address);
    // Also catches the out-of-range value that BarOffset returns when the BAR has moved.
    if (offset > 0xFFF) {
        OutputToLog(0, "e1000_mem_rw: Unexpected register offset 0x%x", offset);
        return;
    }
    // Registers are reached only as aligned doublewords. A refused write is dropped, and a refused
    // read leaves data as it was.
    if ((offset & 3) || size != 4) {
        if (write)
            OutputToLog(3, "e1000: unaligned IO-write or non-UINT32 access: 0x%x 0x%x", offset, size);
        else
            OutputToLog(3, "e1000: unaligned IO-read or non-UINT32 access: 0x%x 0x%x", offset, size);
        return;
    }
    u32 value;
    if (write) {
        memcpy(&value, data, 4);
        e1000_reg_write(s, offset, value);
        return;
    }
    value = e1000_reg_read(s, offset);
    memcpy(data, &value, 4);
}
void PageZeroRead(u64 address, u32 size, void* data, void* context) { PageZeroAccess(address, size, data, context, false); }
void PageZeroWrite(u64 address, u32 size, void* data, void* context) { PageZeroAccess(address, size, data, context, true); }

E1000MemioEntry* FindWindow(E1000State* s, u32 offset)
{
    for (u32 i = 0; i < s->memio_other_count; i++) {
        E1000MemioEntry& e = s->memio_other[i];
        // Subtracting after the lower bound check avoids overflow in offset plus length. For the
        // window at 0x3000, offset 0x3818 leaves 0x818, which is below 0x1000.
        if (offset >= e.uOffset && offset - e.uOffset < e.uLength)
            return &e;
    }
    return nullptr;
}

void WindowAccess(u64 address, u32 size, void* data, void* context, u32 op)
{
    auto* s = static_cast<E1000State*>(context);
    const u32 offset = BarOffset(s, address);
    if (offset >= E1000_BAR0_BYTES)
        return;
    if ((offset & 3) || size != 4) {
        OutputToLog(3, "e1000_mem_rw_other: unaligned memio or non-UINT32 op = %u, access: 0x%x 0x%x", op, offset,
                    size);
        return;
    }
    E1000MemioEntry* e = FindWindow(s, offset);
    // A slot answers only while it has an owner, which RegisterBar sets and UnregisterBar clears.
    if (!e || !e->pSlot->owner)
        return;
    // Here op 1 is a read and any other value a write; WindowWrite passes 2.
    if (op == 1) {
        const u32 value = e->pSlot->read(s, offset);
        memcpy(data, &value, 4);
    } else {
        u32 value;
        memcpy(&value, data, 4);
        e->pSlot->write(s, offset, value);
    }
}
void WindowRead(u64 address, u32 size, void* data, void* context) { WindowAccess(address, size, data, context, 1); }
void WindowWrite(u64 address, u32 size, void* data, void* context) { WindowAccess(address, size, data, context, 2); }

// The three claims of BAR0: page 0, the five register windows of pages
// 1-5, and the empty upper half.
MmioClaim ClaimOf(E1000State* s, u32 which)
{
    // The claims cover 0 to 0x5FFF and 0x10000 to 0x1FFFF. Offsets 0x6000 to 0xFFFF belong to no
    // claim.
    static constexpr u32 FIRST[3] = {0, 0x1000, 0x10000};
    static constexpr u32 SIZE[3] = {0x1000, 0x5000, 0x10000};
    const bool page0 = which == 0;
    return {.uBase = s->uMmioBase + FIRST[which], .uSize = SIZE[which], .uReadSizes = MMIO_SIZES_ANY,
            .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_E1000, .pfnRead = page0 ? PageZeroRead : WindowRead,
            .pfnWrite = page0 ? PageZeroWrite : WindowWrite, .pContext = s};
}

// The caller sets uMmioBase first. Every failure path that returns puts it back to zero, which
// makes a later UnregisterBar do nothing.
void RegisterBar(NETCARDS_STATE* card)
{
    E1000State* s = StateOf(card);
    const u64 base = s->uMmioBase;
    if (!PciWindowPlaceable(base, E1000_BAR0_PAGES)) {
        s->uMmioBase = 0;
        return;
    }
    PhyMemCreateGuestPhyPagesRangeEx((u32)(base >> PAGE_SHIFT), E1000_BAR0_PAGES, PHY_MEM_TYPE_E1000, PHY_NO_SWAP,
                                     s->aRangePages, MapBarPage, nullptr, 0);
    for (u32 i = 0; i < 3; i++) {
        // A failed claim undoes the earlier claims and the page range. No window has been entered
        // in the list yet, so nothing has to be taken out of it.
        if (!MmioClaimRange(OWNERS[card->cIndex], ClaimOf(s, i))) {
            MmioReleaseOwner(OWNERS[card->cIndex]);
            PhyMemRemoveGuestPhyPagesRange((u32)(base >> PAGE_SHIFT));
            s->uMmioBase = 0;
            return;
        }
    }
    for (u32 w = 0; w < E1000_WINDOWS; w++) {
        // Each registration adds six entries, so it must be paired with an UnregisterBar before
        // the next, or the list runs full and the monitor aborts.
        if (s->memio_other_count >= E1000_MEMIO_MAX)
            MON_ABORT("e1000_reg_other_memio: memio_other_size exceeded");
        s->windows[w].owner = s;
        s->memio_other[s->memio_other_count++] = {WINDOWS[w].uOffset, WINDOWS[w].uLength, &s->windows[w]};
    }
}

// Can be called when nothing is placed: a zero base returns at once.
void UnregisterBar(NETCARDS_STATE* card)
{
    E1000State* s = StateOf(card);
    if (!s->uMmioBase)
        return;
    MmioReleaseOwner(OWNERS[card->cIndex]);
    for (u32 w = 0; w < E1000_WINDOWS; w++) {
        if (!s->windows[w].owner)
            continue;
        s->windows[w].owner = nullptr;
        E1000MemioEntry* e = FindWindow(s, WINDOWS[w].uOffset);
        if (!e)
            MON_ABORT("e1000_unreg_other_memio for NULL context");
        // Closes the gap by moving later entries down one place, which keeps their order and
        // leaves the used entries at the front.
        const u32 at = (u32)(e - s->memio_other);
        for (u32 i = at + 1; i < s->memio_other_count; i++)
            s->memio_other[i - 1] = s->memio_other[i];
        s->memio_other_count--;
    }
    // Still needs the old base for the page number, so the base is cleared only afterwards.
    PhyMemRemoveGuestPhyPagesRange((u32)(s->uMmioBase >> PAGE_SHIFT));
    s->uMmioBase = 0;
}

// --- BAR3 ---

IoPortClaim PortsOf(NETCARDS_STATE* card)
{
    // Built for port 0; e1000_install_ports moves it to the real base. The context is the card and
    // not its state, which is why the handlers go through StateOf or PortState.
    return PortRange(0, PORTS_CLAIMED, IOPORT_SIZES_ALL, e1000_ioaddr_read, e1000_ioaddr_write, card,
                     IOPORT_BLOCK_TRANSFER);
}

void ReleasePorts(NETCARDS_STATE* card) { e1000_release_ports(card); }

// A plain access: one doubleword at a port that is a multiple of 4.
bool Plain(u16 port, u32 size, u64 count) { return count == 1 && size == 4 && (port & 3) == 0; }

E1000State* PortState(void* context) { return StateOf(static_cast<NETCARDS_STATE*>(context)); }

u32 PciGetBarSize(PCIDevice_t*, u32 bar)
{
    return bar == 0 ? E1000_BAR0_BYTES : bar == 3 ? E1000_BAR3_BYTES : 0;
}

// A zero value means that decoding was switched off, so the old claims go and nothing replaces
// them. A nonzero value means the BAR is read again, as it may have moved.
u32 PciResourceChanged(PCIDevice_t* dev, u32 what, u32 value)
{
    auto* card = static_cast<NETCARDS_STATE*>(dev->DevContext);
    // The context is null until e1000_pci_init stores it, after the device has been created.
    if (!card)
        return 0;
    E1000State* s = StateOf(card);
    if (what == PCI_EVENT_IO) {
        // Both models' port claims are dropped, because either may hold the ports at this point.
        ReleasePorts(card);
        ne2k_unregister_ports(card);
        card->uBaseAddress = 0;
        if (!value)
            return 0;
        // BAR3 lies 12 bytes after BAR0, and its low two bits are flags: 0xC001 gives base 0xC000.
        card->uBaseAddress = PciConfRead(dev, PCI_BAR0 + 12, 4) & ~3u;
        // Claims the ports at the new base and also takes the card back if the other model had it.
        e1000_reassign_to_e1000(card);
        return 0;
    }
    if (what != PCI_EVENT_MEMORY)
        return 0;
    UnregisterBar(card);
    if (!value)
        return 0;
    s->uMmioBase = PciConfRead(dev, PCI_BAR0, 4) & 0xFFFFF000u;
    if (!s->uMmioBase) {
        OutputToLog(0, "e1000(%d): mem was enabled, but there is zero in the bar", card->cIndex);
        return 0;
    }
    RegisterBar(card);
    return 0;
}

// The network resume claims the ports again itself (in the mode the card
// was saved in); the PCI layer's replay places BAR0.
const PciDeviceOps E1000_OPS = {
    .ConfigRead = nullptr,
    .ConfigWrite = nullptr,
    .ResourceChanged = PciResourceChanged,
    .GetBarSize = PciGetBarSize,
    .uResumeFlags = PCI_RESUME_OWN_PORTS,
};

void HangTimerCallback(u64 argument) { e1000_check_for_hang(argument); }

void ReassignToOem(NETCARDS_STATE* card)
{
    E1000State* s = StateOf(card);
    if (LogLevelOn(4))
        OutputToLog(4, "[card %d] e1000_reassign_to_oem", card->cIndex);
    SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
    // Notifications go to the idle hook during the switch, so that they reach neither model while
    // the card is between the two.
    card->NotifyHook = net_idle_notify;
    SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
    e1000_ctrl_reset(s);
    net_post_reriz_request(card, NETREQ_TO_OEM, 0);
    // The ports are freed before oem_attach, while uBaseAddress keeps its value.
    if (card->uBaseAddress)
        ReleasePorts(card);
    AtomicWrite32(&card->pNetBuf->offload_flags, 0);
    // From here on e1000_check_for_hang no longer visits this card.
    AtomicAnd32(&g_NetLayer.uNetE1000Mask, ~(1u << card->cIndex));
    // The new hooks, the attach and the type change happen under one hold of the lock, so a holder
    // of the lock sees them together.
    SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
    card->NotifyHook = oem_notify;
    card->DumpHook = oem_dump;
    oem_attach(card);
    card->cType = NET_MODEL_OEM;
    SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
    NetPollMaskSet(card->cIndex);
    NetStartPollTimer(NET_POLL_TIMER_USEC);
}

} // namespace

E1000ModuleState g_E1000Module;

void e1000_module_init()
{
    e1000_reg_table_init();
    e1000_phy_ops_init();
    e1000_stat_map();
    E1000ModuleState& m = g_E1000Module;
    // One periodic timer serves all cards, and the started flag keeps a second call from setting
    // it up again.
    if (SystemFlagGetU32("devices.net.hang_timer", 1) && !m.bHangTimerStarted) {
        RTimerInit(&m.HangTimer, HangTimerCallback, 0, RTIMER_PERIODIC, "e1000_check_for_hang");
        RTimerStart(&m.HangTimer, HANG_PERIOD_USEC);
        m.bHangTimerStarted = 1;
    }
}

// Wipes the whole state, so a card must not have a placed BAR or running timers when this is
// called.
void e1000_card_init(NETCARDS_STATE* card)
{
    E1000State* s = StateOf(card);
    memset(s, 0, sizeof *s);
    s->card = card;
    card->PciInitHook = e1000_pci_init;
    card->NotifyHook = e1000_notify;
    card->DumpHook = e1000_dump;
    s->shared = static_cast<u8*>(MonBufAllocRetry(E1000_BUFF_MEMORY, card->cIndex));
    if (!s->shared)
        MON_ABORT("e1000 shared buffer not available");
    // These are the host pages that MapBarPage hands out for BAR0.
    MonBufGetPhyPages(E1000_BUFF_MEMORY, card->cIndex, s->aSharedPages, E1000_SHARED_PAGES);
    e1000_set_sh8(s, E1000_SH_TX_ENABLED, 0);
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, 0);
    e1000_set_sh8(s, E1000_SH_HOST_FLAG, 1);
    e1000_timers_init(s);
    e1000_reset(s);
    // Only the handlers are set here; the slots stay without an owner until the guest places BAR0.
    for (u32 w = 0; w < E1000_WINDOWS; w++) {
        s->windows[w].read = WINDOWS[w].read;
        s->windows[w].write = WINDOWS[w].write;
    }
}

void e1000_pci_init(NETCARDS_STATE* card)
{
    E1000State* s = StateOf(card);
    char name[16];
    snprintf(name, sizeof name, "e1000(%d)", (i32)card->cIndex);
    // The interrupt source is set up first because the device is created with a pointer to it.
    DevIrqInitSource(&card->Int, 0, name);
    PCIDevice_t* dev = PCIeDeviceOn(&E1000_OPS, netcard_pci_addr(card->cIndex), 1, &card->Int);
    // On failure pPciDevice is left unset, and e1000_msix_enabled and MsiEnabled both allow for a
    // null device.
    if (!dev) {
        OutputToLog(0, "e1000_pci_init: RegisterPCIDevice() returned NULL!");
        return;
    }
    card->pPciDevice = dev;
    u16* affinity = card->Monev.pDesc ? &card->Monev.pDesc->uAffinityIndex : nullptr;
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_NET_NIC, card->cIndex, E1000_MSIX_VECTORS, s->aVectorAffinity,
                            affinity ? &affinity : nullptr);
    dev->DevContext = card;
    const bool e = e1000_is_82574(s);
    PciConfSet(dev, PCI_VENDOR_ID, E1000_VENDOR_ID, 2);
    PciConfSet(dev, PCI_VENDOR_ID + 2, e ? E1000_DEVICE_82574L : E1000_DEVICE_82545EM, 2);
    // Four bytes cover command and status together: command starts at 0 and status gets 0x0010,
    // the capabilities list bit.
    PciConfSet(dev, PCI_COMMAND, 0x00100000, 4);
    PciConfSet(dev, PCI_REVISION, 0, 1);
    PciConfSet(dev, 0x0A, 0x0200, 2);
    PciConfSet(dev, PCI_BAR0, 0, 4);
    PciConfSet(dev, PCI_BAR0 + 4, 0, 4);
    PciConfSet(dev, PCI_BAR0 + 8, 0, 4);
    // Bit 0 marks BAR3 as an I/O range, while the memory BARs start at 0.
    PciConfSet(dev, PCI_BAR0 + 12, 1, 4);
    PciConfSet(dev, 0x30, 0, 4);
    if (SystemFlagGetU32("devices.e1000.msi", 1)) {
        const u16 control = 0x80;
        pci_add_msi_cap(dev, MSI_CAP_OFFSET, &control);
    } else {
        OutputToLog(0, "e1000 MSI support disabled via flag");
    }
    pci_add_pm_cap(dev, PM_CAP_OFFSET, 0x0022, 0);
    pci_add_pcie_cap(dev, PCIE_CAP_OFFSET);
    // The mask is kept by byte, so the 16-bit value is stored in two halves, added to the bits
    // already there.
    dev->ROmsk[PCI_COMMAND] |= (u8)READ_ONLY_COMMAND_BITS;
    dev->ROmsk[PCI_COMMAND + 1] |= (u8)(READ_ONLY_COMMAND_BITS >> 8);
    net_add_dsn_cap(dev, DSN_CAP_OFFSET, card->aConfiguredMac);
    if (e)
        msix_cap(dev, MSIX_CAP_OFFSET, MSIX_BAR, E1000_MSIX_VECTORS);
}

// Frees the port claims only. BAR0's claims carry the same name but are released through
// UnregisterBar, and uBaseAddress is not changed.
void e1000_release_ports(NETCARDS_STATE* card) { IoPortReleaseOwner(OWNERS[card->cIndex]); }

void e1000_install_ports(NETCARDS_STATE* card)
{
    if (!card->uBaseAddress)
        return;
    // A conflict is only logged; the card goes on without its ports.
    if (!IoPortMoveClaim(OWNERS[card->cIndex], PortsOf(card), 0, card->uBaseAddress))
        OutputToLog(0, "e1000(%d): ports at 0x%x are taken", card->cIndex, card->uBaseAddress);
}

void e1000_reassign_to_e1000(NETCARDS_STATE* card)
{
    if (LogLevelOn(4))
        OutputToLog(4, "[card %d] e1000_reassign_to_e1000", card->cIndex);
    if (card->uBaseAddress) {
        // The base is saved and put back around the unregister calls, because e1000_install_ports
        // does nothing when it is zero.
        const u32 base = card->uBaseAddress;
        if (card->cType == NET_MODEL_OEM)
            oem_unregister_ports(card);
        ne2k_unregister_ports(card);
        card->uBaseAddress = base;
        e1000_install_ports(card);
    }
    // A card already in this mode needs only its ports moved. For card 2 a mask of 0b0100 gives 1
    // and the function ends here, without a reset.
    if (AtomicRead32(&g_NetLayer.uNetE1000Mask) >> card->cIndex & 1)
        return;
    SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
    card->NotifyHook = net_idle_notify;
    SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
    // Runs outside the lock, with the idle hook already in place.
    oem_detach(card);
    SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
    card->NotifyHook = e1000_notify;
    card->DumpHook = e1000_dump;
    AtomicOr32(&g_NetLayer.uNetE1000Mask, 1u << card->cIndex);
    NetStopPollTimer();
    NetPollMaskClear(card->cIndex);
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
    net_post_reriz_request(card, NETREQ_TO_E1000, 0);
    card->cType = card->cConfiguredType;
    // Comes last, once the hooks, the mask bit and the card type are those of this model.
    e1000_reset(StateOf(card));
}

// Takes down the ports as well as BAR0, but leaves uBaseAddress set.
void e1000_unreg_other_memio(NETCARDS_STATE* card)
{
    UnregisterBar(card);
    if (card->uBaseAddress)
        ReleasePorts(card);
}

// Serves IODATA, whose offset is whatever the guest left in IOADDR, so range and alignment are
// checked here. A refused read returns all ones.
u32 e1000_bar_read(E1000State* s, u32 x)
{
    if (x >= E1000_SHARED_BYTES) {
        OutputToLog(0, "e1000: io at offset 0x%x is not supported", x);
        return 0xFFFFFFFF;
    }
    if (x & 3) {
        OutputToLog(0, "e1000: Unaligned read from reg 0x%x", x);
        return 0xFFFFFFFF;
    }
    if (x < 0x1000)
        return e1000_reg_read(s, x);
    // The windows have owners only while BAR0 is placed. Without it the read falls through to the
    // shared page, so the ports work on their own.
    if (E1000MemioEntry* e = FindWindow(s, x); e && e->pSlot->owner)
        return e->pSlot->read(s, x);
    return e1000_shared_read(s, x);
}

void e1000_bar_write(E1000State* s, u32 x, u32 value)
{
    if (x >= E1000_SHARED_BYTES) {
        OutputToLog(0, "e1000: io at offset 0x%x is not supported", x);
        return;
    }
    if (x & 3) {
        OutputToLog(0, "e1000: Unaligned read from reg 0x%x", x);
        return;
    }
    if (x < 0x1000) {
        e1000_reg_write(s, x, value);
        return;
    }
    if (E1000MemioEntry* e = FindWindow(s, x); e && e->pSlot->owner) {
        e->pSlot->write(s, x, value);
        return;
    }
    e1000_shared_write(s, x, value);
}

IoPortStatus e1000_ioaddr_read(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (!Plain(port, size, count))
        return IOPORT_DONE;
    E1000State* s = PortState(context);
    // The claim is eight ports long and its base a multiple of 8, so the low three bits are 0 for
    // IOADDR and 4 for IODATA, as with port 0xC004.
    const u32 value = (port & 7) == IOADDR ? s->ioreg_addr : e1000_bar_read(s, s->ioreg_addr);
    memcpy(data, &value, 4);
    return IOPORT_DONE;
}

IoPortStatus e1000_ioaddr_write(u16 port, u32 size, u64 count, void* data, void* context)
{
    auto* card = static_cast<NETCARDS_STATE*>(context);
    E1000State* s = StateOf(card);
    u32 value = 0;
    if (size == 4)
        memcpy(&value, data, 4);
    // Tested before Plain, so the count plays no part in the switch. The value is consumed here
    // and never reaches ioreg_addr.
    if (size == 4 && (port & 7) == IOADDR && value == NET_OEM_SWITCH_VALUE) {
        ReassignToOem(card);
        return IOPORT_DONE;
    }
    if (!Plain(port, size, count))
        return IOPORT_DONE;
    if ((port & 7) == IOADDR)
        s->ioreg_addr = value;
    else
        e1000_bar_write(s, s->ioreg_addr, value);
    return IOPORT_DONE;
}

} // namespace Mon
