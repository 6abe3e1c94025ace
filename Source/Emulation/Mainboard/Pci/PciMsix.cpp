// MSI-X. Device models signal vectors from any VCPU while the guest may
// unmask on another: pending bits change only by atomic operations, and a
// signal re-checks the masks after setting its bit, so that a racing unmask
// delivers the message exactly once.
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Diag.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mmio.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

// Gives a PCI device an MSI-X capability whose vector table and pending bits live in one monitor
// page. msix_cap builds that page and the config-space view, and msix_map_table exposes it to the
// guest at the device's BAR, where accesses arrive at MsixTableRead and MsixTableWrite.
// msix_send_vector either delivers a message to the I/O APIC code or leaves a pending bit, which a
// later unmask takes and delivers. A null msix.table means the device has no MSI-X, and the entry
// points then do nothing or merely say so.
#define MON_SOURCE_FILE "Emulation\\Mainboard\\PCIMsix"

namespace Mon {

namespace {

constexpr u32 TABLE_RANGE_TYPE = PHY_MEM_TYPE_MSIX_TABLE;
// Guest offset of the pending bits, half a page in. With 16-byte entries, 128 vectors exactly fill
// the space before it.
constexpr u16 PBA_OFFSET = 0x800;
// Only the function mask and the enable bit are the guest's: the table
// size is the device's, and a state image keeps the count it describes.
constexpr u16 CTRL_READ_ONLY = 0x3FFF;

PCI_MSIX_TABLE* TableOf(const PCIDevice_t* dev) { return dev->msix.table; }

bool Active(const PCIDevice_t* dev)
{
    return (dev->CapFlags & PCI_CAP_FLAG_MSIX) && (dev->msix.ctrl_reg & MSIX_CTRL_ENABLE);
}

bool FunctionMasked(const PCIDevice_t* dev) { return dev->msix.ctrl_reg & MSIX_CTRL_FUNCTION_MASK; }

// Read atomically, since another VCPU may be writing the mask bit through MsixTableWrite.
bool EntryMasked(const PCI_MSIX_TABLE* t, u32 v)
{
    return AtomicRead32(&t->vec_table[v].control) & MSIX_VECTOR_MASKED;
}

// Vector 37 is bit 5 of word 1.
volatile u32* PendingWord(PCI_MSIX_TABLE* t, u32 v) { return &t->pba_bits[v / 32]; }

// Clears the bit; whether this call cleared it.
bool TakePending(PCI_MSIX_TABLE* t, u32 v)
{
    const u32 bit = 1u << (v % 32);
    // The result rests on the word's value before the AND. When two VCPUs race for the same bit,
    // only one sees it set, and only that one delivers.
    return AtomicAnd32(PendingWord(t, v), ~bit) & bit;
}

void Deliver(PCI_MSIX_TABLE* t, u32 v) { IOAPICInjectMsi(t->vec_table[v].address, t->vec_table[v].data); }

// Passes on the entry's current message, with affinity index 0 for vectors beyond VectorCount. The
// last argument follows the enable bit, so it must run again whenever that bit changes.
void Route(PCIDevice_t* dev, u32 v)
{
    const PCI_MSIX_TABLE* t = TableOf(dev);
    const u32 index = v < dev->VectorCount ? dev->VectorAffinity[v] : 0;
    IOAPICUpdateMsiRoute(t->vec_table[v].address, t->vec_table[v].data, index, Active(dev) ? 1 : 0);
}

// Yields no host page for the table's page, whose accesses msix_map_table claims for the MMIO
// handlers.
u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

bool MsixWanted()
{
    // Zero means not yet read, 1 off and 2 on, so the flag is looked up and logged just once for
    // the whole bus.
    u32& setting = g_PciBus.uMsixSetting;
    if (!setting) {
        const u32 on = SystemFlagGetU32("devices.msix", 1);
        OutputToLog(0, "MSI-X capability for PCI devices %s", on ? "enabled" : "disabled");
        setting = on ? 2 : 1;
    }
    return setting == 2;
}

// Whether size bytes at offset lie in a part of the page of `bytes` bytes
// that starts at `first`; at is the offset in the part.
bool InPart(u32 offset, u32 size, u32 first, u32 bytes, u32* at)
{
    *at = offset - first;
    // The subtraction above may wrap, but the first test rejects that case. With a 32-byte part, 8
    // bytes at 28 fail because only 4 remain; comparing with the remainder avoids an overflowing
    // sum.
    return offset >= first && *at < bytes && size <= bytes - *at;
}

// Accesses outside the table and the pending bits read zeros or are
// dropped.
void MsixTableRead(u64 address, u32 size, void* data, void* context)
{
    const PCI_MSIX_TABLE* t = TableOf((const PCIDevice_t*)context);
    const u32 offset = (u32)(address & (PAGE_SIZE - 1));
    // Zeroed first, so each path that copies nothing still returns defined data.
    memset(data, 0, size);
    if (!t)
        return;
    const u32 pba = t->pba_offset & (PAGE_SIZE - 1);
    u32 at;
    // Table and pending bits share a guest page with the table first, so the offset alone decides
    // which part is meant.
    if (offset >= pba) {
        if (InPart(offset, size, pba, t->pba_size_bytes, &at))
            memcpy(data, (const u8*)t->pba_bits + at, size);
    } else if (InPart(offset, size, t->table_offset, t->table_size_bytes, &at)) {
        memcpy(data, (const u8*)t->vec_table + at, size);
    }
}

void MsixTableWrite(u64 address, u32 size, void* data, void* context)
{
    auto* dev = (PCIDevice_t*)context;
    PCI_MSIX_TABLE* t = TableOf(dev);
    const u32 offset = (u32)(address & (PAGE_SIZE - 1));
    u32 at;
    // Writes at or above the pending bits are dropped: the guest can read those bits but not set
    // or clear them.
    if (!t || offset >= (t->pba_offset & (PAGE_SIZE - 1)) ||
        !InPart(offset, size, t->table_offset, t->table_size_bytes, &at))
        return;
    u8* entryBytes = (u8*)t->vec_table + at;
    // An access at 0x2C falls in entry 2, at its control word 12 bytes in.
    const u32 n = at / MSIX_ENTRY_SIZE;
    MsixEntry* e = &t->vec_table[n];
    // The old values must be saved before the copy, because rerouting and unmasking both depend on
    // what changed.
    const u64 oldAddress = e->address;
    const u32 oldData = e->data;
    const u32 wasMasked = e->control & MSIX_VECTOR_MASKED;
    memcpy(entryBytes, data, size);
    if (e->address != oldAddress || e->data != oldData)
        Route(dev, n);
    if (wasMasked && !(e->control & MSIX_VECTOR_MASKED) && TakePending(t, n))
        Deliver(t, n);
}

} // namespace

// Aborts on a layout the rest of the code can't serve, so callers need no result to check.
void msix_check_layout(const PCI_MSIX_TABLE* t)
{
    if (t->nvecs < 1 || t->nvecs > MSIX_MAX_VECTORS)
        MON_ABORT("msix_cap: invalid num of vecs: %u", t->nvecs);
    // 128 vectors take 0x800 bytes and just fit before a pending array at 0x800; 129 would not.
    if ((u32)t->table_offset + t->table_size_bytes > t->pba_offset)
        MON_ABORT("msix_cap: table must be before pba. table_off %u, pba_off %u, nvecs %u", t->table_offset,
                  t->pba_offset, t->nvecs);
    // msix_map_table claims a single page, so the table must start on a page boundary and the last
    // pending byte must lie in that page. The minus 1 lets the array end exactly at the page's
    // end.
    if ((t->table_offset & (PAGE_SIZE - 1)) ||
        (t->table_offset >> PAGE_SHIFT) != (((u32)t->pba_offset + t->pba_size_bytes - 1) >> PAGE_SHIFT))
        MON_ABORT("msix_cap: table and pba must be on the same page. Table_off 0x%x, pba_off 0x%x, pba_size 0x%x",
                  t->table_offset, t->pba_offset, t->pba_size_bytes);
}

// Must run at most once per device until msix_free_table. If MSI-X is switched off it leaves the
// device untouched, with a null table.
void msix_cap(PCIDevice_t* dev, u32 offset, u32 bar, u32 count)
{
    if (!MsixWanted())
        return;
    if (dev->msix.table)
        MON_ABORT("msix_cap: msix-table already exists!");
    if (count == 0 || count > MSIX_MAX_VECTORS)
        MON_ABORT("msix_cap: invalid num of vecs: %u", count);
    auto* t = (PCI_MSIX_TABLE*)DmmAllocPage(0);
    if (!t)
        MON_ABORT("msix_cap: DmmAllocPage() failed");
    memset(t, 0, PAGE_SIZE);
    dev->msix.cap_off = (u16)offset;
    // The size field holds the count less one, so 4 vectors are stored as 3.
    dev->msix.ctrl_reg = (u16)(count - 1);
    t->nvecs = (u16)count;
    t->bar = (u8)bar;
    t->mapped_base = 0;
    t->table_offset = 0;
    t->pba_offset = PBA_OFFSET;
    t->table_size_bytes = (u16)(count * MSIX_ENTRY_SIZE);
    // One bit per vector, rounded up to whole 8-byte units: 64 vectors give 8 bytes and 65 give
    // 16.
    t->pba_size_bytes = (u16)(((count + 63) >> 3) & ~7u);
    msix_check_layout(t);
    // The guest's view follows the header in the same page.
    auto* base = (u8*)t;
    // Rounded up to 16 so the entries are aligned. Here the pending bits directly follow the
    // table, while the guest sees them at 0x800; the handlers therefore rebase each access to its
    // part.
    const u32 header = (sizeof *t + 15) & ~15u;
    t->vec_table = (MsixEntry*)(base + header);
    t->pba_bits = (u32*)(base + header + t->table_size_bytes);

    memset(dev->ConfSpace + offset, 0, MSIX_CAP_SIZE);
    // The whole capability starts read-only; the control word set up below then opens bits 14 and
    // 15 alone.
    memset(dev->ROmsk + offset, 0xFF, MSIX_CAP_SIZE);
    pci_link_cap(dev, offset, CAP_ID_MSIX);
    PciConfInit(dev, offset + 2, dev->msix.ctrl_reg, 2, (u16)~CTRL_READ_ONLY);
    // The low bits carry the BAR number beside the offset: pending bits at 0x800 in BAR 4 read as
    // 0x804.
    PciConfSet(dev, offset + 4, t->table_offset | bar, 4);
    PciConfSet(dev, offset + 8, t->pba_offset | bar, 4);
    // Vectors start masked, so a signal stays pending until the guest unmasks its entry.
    for (u32 v = 0; v < count; v++)
        t->vec_table[v].control = MSIX_VECTOR_MASKED;
    dev->CapFlags |= PCI_CAP_FLAG_MSIX;
    t->is_exclusive = 1;
    // Set last, once the page is filled in, since the other functions take a non-null pointer as a
    // complete table.
    dev->msix.table = t;
}

// An old mapping is always undone first, so the same call serves to move, map or unmap the table.
// Any enable other than 1 just unmaps.
void msix_map_table(PCIDevice_t* dev, u32 enable)
{
    PCI_MSIX_TABLE* t = TableOf(dev);
    if (!t)
        return;
    if (t->mapped_base) {
        const u32 page = (u32)((t->mapped_base + t->table_offset) >> PAGE_SHIFT);
        MmioReleaseRange(PCI_MSIX_OWNER, (u64)page * PAGE_SIZE, PAGE_SIZE);
        PhyMemRemoveGuestPhyPagesRange(page);
        t->mapped_base = 0;
    }
    const u32 base = PciConfRead(dev, PCI_BAR0 + 4 * t->bar, 4) & 0xFFFFF000;
    // A zero or unplaceable BAR leaves the table unmapped, with mapped_base at zero.
    if (enable != 1 || !base || !PciWindowPlaceable(base + t->table_offset, 1))
        return;
    const u32 page = (u32)((base + t->table_offset) >> PAGE_SHIFT);
    PhyMemRange* range =
        PhyMemCreateGuestPhyPagesRangeEx(page, 1, TABLE_RANGE_TYPE, PHY_NO_SWAP, &t->page_info, NoHostPage, nullptr, 0);
    range->uOwner = (u64)(uptr)dev;
    const MmioClaim claim = {.uBase = (u64)page * PAGE_SIZE, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY,
                             .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_MSIX_TABLE, .pfnRead = MsixTableRead,
                             .pfnWrite = MsixTableWrite, .pContext = dev};
    // If the claim fails, the page range created above is taken back, so no half-made mapping
    // remains.
    if (!MmioClaimRange(PCI_MSIX_OWNER, claim)) {
        PhyMemRemoveGuestPhyPagesRange(page);
        return;
    }
    // Recorded only when both steps succeeded, because the next call uses it to decide what to
    // undo.
    t->mapped_base = base;
}


// Returns 1 if the write began inside the capability and was handled here, 0 if the caller must
// deal with it.
u32 msix_handle_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    const u32 cap = dev->msix.cap_off;
    PCI_MSIX_TABLE* t = TableOf(dev);
    if (!t || !cap || offset < cap || offset >= cap + MSIX_CAP_SIZE)
        return 0;
    // Saved before the masked write, as the steps below act on bits that changed.
    const u16 old = dev->msix.ctrl_reg;
    pci_write_masked(dev, offset, data, size);
    dev->msix.ctrl_reg = (u16)PciConfRead(dev, cap + 2, 2);
    const u16 now = dev->msix.ctrl_reg;
    // Toggling enable either way drops the legacy interrupt line, so it isn't left asserted, and
    // refreshes the routes, which carry the enable state.
    if ((old ^ now) & MSIX_CTRL_ENABLE) {
        if (dev->IrqInfo)
            PicLowerIrq(dev->IrqInfo);
        msix_reroute_vectors(dev);
    }
    // Going from 0xC003 to 0x8003 lifts the function mask, so the 4 vectors are scanned. Those
    // masked individually keep their pending bits.
    if ((now & MSIX_CTRL_ENABLE) && (old & MSIX_CTRL_FUNCTION_MASK) && !(now & MSIX_CTRL_FUNCTION_MASK)) {
        for (u32 v = 0; v < t->nvecs; v++)
            if (!EntryMasked(t, v) && TakePending(t, v))
                Deliver(t, v);
    }
    return 1;
}

void msix_send_vector(PCIDevice_t* dev, u32 v)
{
    PCI_MSIX_TABLE* t = TableOf(dev);
    if (!t || v >= t->nvecs)
        return;
    if (!FunctionMasked(dev) && !EntryMasked(t, v)) {
        Deliver(t, v);
        return;
    }
    // Repeated signals while masked merge into one bit and yield one message.
    AtomicOr32(PendingWord(t, v), 1u << (v % 32));
    // An unmask between the first test and the OR found no bit to take, so without this second
    // test the message would stay stuck. If both sides see the bit, TakePending lets one of them
    // deliver.
    if (!FunctionMasked(dev) && !EntryMasked(t, v) && TakePending(t, v))
        Deliver(t, v);
}

// Withdraws a signal that has not been delivered; nothing is sent.
void msix_clear_pending(PCIDevice_t* dev, u32 v)
{
    PCI_MSIX_TABLE* t = TableOf(dev);
    if (t && v < t->nvecs)
        TakePending(t, v);
}

void msix_check_vector(PCIDevice_t*, u32) {}

void msix_reroute_vectors(PCIDevice_t* dev)
{
    const PCI_MSIX_TABLE* t = TableOf(dev);
    if (!t)
        return;
    for (u32 v = 0; v < t->nvecs; v++)
        Route(dev, v);
}

void msix_free_table(PCIDevice_t* dev)
{
    if (!(dev->CapFlags & PCI_CAP_FLAG_MSIX))
        return;
    // Unmapping comes first, since the MMIO handlers work on the page freed below and
    // msix_map_table needs the table pointer to find the mapping.
    msix_map_table(dev, 0);
    dev->CapFlags &= ~PCI_CAP_FLAG_MSIX;
    DmmFreePage(dev->msix.table);
    dev->msix.table = nullptr;
    dev->msix.cap_off = 0;
}

void msix_dump_state(const PCIDevice_t* dev)
{
    const u32 a = dev->Address;
    const PCI_MSIX_TABLE* t = TableOf(dev);
    if (!t) {
        OutputToLogNoFlags("no msix on %02x:%02x:%02x", PciBusOf(a), PciDeviceOf(a), PciFunctionOf(a));
        return;
    }
    OutputToLogNoFlags("msix_state of %02x:%02x:%02x", PciBusOf(a), PciDeviceOf(a), PciFunctionOf(a));
    // A base of zero here means the table is not mapped.
    OutputToLogNoFlags("msi_bar %d(0x%llx), total %u vecs", t->bar, t->mapped_base, t->nvecs);
    OutputToLogNoFlags("dev_caps 0x%x, cap_off 0x%x, ctrl_reg %04x", dev->CapFlags, dev->msix.cap_off,
                       dev->msix.ctrl_reg);
    for (u32 v = 0; v < t->nvecs; v++)
        OutputToLogNoFlags("vec[%d]: addr %08llx data %08x ctrl %08x", v, t->vec_table[v].address,
                           t->vec_table[v].data, t->vec_table[v].control);
}

} // namespace Mon
