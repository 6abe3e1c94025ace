// The 8254x card's page-0 register table, its device reset, the shared
// register image and the diagnostic dumps.
#include "Emulation/Network/E1000.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Network/NetCards.h"
#include "Std/Runtime.h"

// Serves guest accesses to the card's first 0x1000 bytes of registers through a table of read and
// write handlers indexed by offset / 4. Plain registers live as cells in E1000State, while the
// later pages and the fields shared with the host live in the s->shared image, reached through the
// sized accessors. The table must be filled by e1000_reg_table_init before the first access. A
// guest reset arrives through the CTRL handler, which stops both directions, clears the interrupt
// state under the card lock and then loads the defaults. The dump functions print the same cells
// and image.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_regs"

namespace Mon {

// Reloaded from the system flag at each e1000_reset. While it is nonzero, a guest write to RXCSUM
// also changes bit 1 of the host's offload_flags.
u32 g_E1000AllowNoCksum;

namespace {

using CellRead = u32 (*)(E1000State* s);
using CellWrite = void (*)(E1000State* s, u32 value);
// Neither pointer is tested for null before the call, so a slot without a register still needs a
// pair of handlers.
struct RegEntry {
    CellRead read;
    CellWrite write;
};
// One slot per 32-bit register. The dispatchers check only that the offset is below 0x1000, so the
// table has to cover 0x1000 / 4 = 1024 slots.
RegEntry g_RegTable[E1000_REG_TABLE_ENTRIES];

struct RegName {
    u32 offset;
    const char* name;
};
// Searched from front to back, so the order is free. A name here does not mean that a handler
// exists: 0x034, 0x448 and 0xF10 are named but keep the default slot.
const RegName REG_NAMES[] = {
    {0x000, "E1000_CTRL"},   {0x004, "E1000_CTRL_DUP"}, {0x008, "E1000_STATUS"},   {0x010, "E1000_EECD"},
    {0x014, "E1000_EERD"},   {0x018, "E1000_CTRL_EXT"}, {0x01C, "E1000_FLA"},      {0x020, "E1000_MDIC"},
    {0x028, "E1000_FCAL"},   {0x02C, "E1000_FCAH"},     {0x030, "E1000_FCT"},      {0x038, "E1000_VET"},
    {0x0C0, "E1000_ICR"},    {0x0C4, "E1000_ITR"},      {0x0C8, "E1000_ICS"},      {0x0D0, "E1000_IMS"},
    {0x0D8, "E1000_IMC"},    {0x0DC, "E1000_EIAC"},     {0x0E0, "E1000_IAM"},      {0x0E4, "E1000_IVAR"},
    {0x100, "E1000_RCTL"},   {0x170, "E1000_FCTTV"},    {0x178, "E1000_TXCW"},     {0x180, "E1000_RXCW"},
    {0x400, "E1000_TCTL"},   {0x404, "E1000_TCTL_EXT"}, {0x410, "E1000_TIPG"},     {0x458, "E1000_AIT"},
    {0xE00, "E1000_LEDCTL"}, {0x034, "E1000_KUMCTRLSTA"}, {0x448, "E1000_TBT"},    {0xF10, "E1000_PHY_CTRL"},
};

// Indexed by the receive descriptor type in the shared header; a type of 4 or more has to be
// caught before the lookup.
const char* const DESC_TYPE_NAMES[4] = {"e1000", "e1000e", "e1000e_ext", "e1000e_ps"};

// Default read handler: an offset with no register behind it reads as all ones.
u32 ReadAllOnes(E1000State*) { return 0xFFFFFFFF; }
// Serves the default slots and also the registers the guest may read but not change, STATUS and
// RXCW.
void WriteNothing(E1000State*, u32) {}

// Cell reads, and the plain stores of the registers without side effects.
#define E1000_CELL_READ(name) \
    u32 Read##name(E1000State* s) { return s->name.uCell; }
// The value is stored whole, with no reserved bits masked, so the guest reads back exactly what it
// wrote.
#define E1000_CELL_STORE(name) \
    void Store##name(E1000State* s, u32 v) { s->name.uCell = v; }
E1000_CELL_READ(CTRL)
E1000_CELL_READ(STATUS)
E1000_CELL_READ(EECD)
E1000_CELL_READ(EERD)
E1000_CELL_READ(CTRL_EXT)
E1000_CELL_READ(FLA)
E1000_CELL_READ(MDIC)
E1000_CELL_READ(FCAL)
E1000_CELL_READ(FCAH)
E1000_CELL_READ(FCT)
E1000_CELL_READ(VET)
E1000_CELL_READ(ITR)
E1000_CELL_READ(ICR)
E1000_CELL_READ(IMS)
E1000_CELL_READ(EIAC)
E1000_CELL_READ(IAM)
E1000_CELL_READ(IVAR)
E1000_CELL_READ(RCTL)
E1000_CELL_READ(FCTTV)
E1000_CELL_READ(TXCW)
E1000_CELL_READ(RXCW)
E1000_CELL_READ(TCTL)
E1000_CELL_READ(TCTL_EXT)
E1000_CELL_READ(TIPG)
E1000_CELL_READ(AIT)
E1000_CELL_READ(LEDCTL)
E1000_CELL_STORE(CTRL_EXT)
E1000_CELL_STORE(FLA)
E1000_CELL_STORE(FCAL)
E1000_CELL_STORE(FCAH)
E1000_CELL_STORE(FCT)
E1000_CELL_STORE(VET)
E1000_CELL_STORE(ITR)
E1000_CELL_STORE(FCTTV)
E1000_CELL_STORE(TXCW)
E1000_CELL_STORE(TCTL_EXT)
E1000_CELL_STORE(TIPG)
E1000_CELL_STORE(AIT)
E1000_CELL_STORE(LEDCTL)
#undef E1000_CELL_READ
#undef E1000_CELL_STORE

// The 82574L's MSI-X registers; the 82545EM has none to write.
void StoreEIACE(E1000State* s, u32 v) { if (e1000_is_82574(s)) s->EIAC.uCell = v; }
void StoreIAME(E1000State* s, u32 v) { if (e1000_is_82574(s)) s->IAM.uCell = v; }
void StoreIVARE(E1000State* s, u32 v) { if (e1000_is_82574(s)) s->IVAR.uCell = v; }

// RST wins over PHY_RST when both are set, since the full reset resets the PHY as well. The value
// is stored first, but on RST it does not last: e1000_reset loads CTRL with its default.
void CtrlWrite(E1000State* s, u32 v)
{
    s->CTRL.uCell = v;
    if (v & E1000_CTRL_RST) {
        e1000_ctrl_reset(s);
        return;
    }
    if (!(v & E1000_CTRL_PHY_RST))
        return;
    e1000_phy_reset(s);
    // The reset is complete at once, so the bit is cleared here and a guest that polls for its end
    // sees it on the next read.
    s->CTRL.uCell &= ~E1000_CTRL_PHY_RST;
    // LU and the PHY's link state are both derived again from link_up, so that the two agree after
    // the PHY reset.
    s->STATUS.uCell = (s->STATUS.uCell & ~E1000_STATUS_LU) | (s->link_up ? E1000_STATUS_LU : 0);
    e1000_phy_set_link(s, s->link_up);
}

u32 IcrRead(E1000State* s) { return e1000_icr_read(s); }
// The mask-clear register holds no value of its own; the current mask is read through IMS.
u32 ImcRead(E1000State*) { return 0xFFFFFFFF; }

// Takes a byte offset and does no range check, so it is fit for the constants of the table setup
// only.
void Set(u32 offset, CellRead read, CellWrite write) { g_RegTable[offset / 4] = {read, write}; }

// A plain copy, not a single atomic load. Only the dump uses it, where a value changed midway
// would spoil no more than a log line.
u32 Sh32(E1000State* s, u32 offset)
{
    u32 v;
    memcpy(&v, s->shared + offset, 4);
    return v;
}

} // namespace

NETCARDS_STATE* e1000_card(E1000State* s) { return s->card; }
// This is the card's own lock. It serializes the notify pass with the reset and with
// e1000_stop_rx, which takes it itself and so must not be called with it held.
void e1000_lock(E1000State* s) { SpinLockAcquire(&s->card->lock, NET_CARD_LOCK_SITE); }
void e1000_unlock(E1000State* s) { SpinLockRelease(&s->card->lock, NET_CARD_LOCK_SITE); }
// For code that expects its caller to have taken the lock, such as e1000_notify: it stops the
// monitor when NetCardLockFree says the lock is free.
void e1000_check_locked(E1000State* s)
{
    if (NetCardLockFree(s->card))
        MON_ABORT("Network-lock is not held");
}

// The header and the image are the host's too: every access is a single
// load or store of its size.
u8 e1000_sh8(E1000State* s, u32 offset) { return __atomic_load_n(s->shared + offset, __ATOMIC_RELAXED); }
// Relaxed order keeps the store whole but orders nothing around it. Where the host must see other
// fields first, the caller adds a fence, as e1000_start_rx does.
void e1000_set_sh8(E1000State* s, u32 offset, u8 value) { __atomic_store_n(s->shared + offset, value, __ATOMIC_RELAXED); }
// The offset must be even. On a 32-bit register's offset this yields the low half, which is how
// RDH, RDT, TDH and TDT are read.
u16 e1000_sh16(E1000State* s, u32 offset)
{
    return __atomic_load_n(reinterpret_cast<u16*>(s->shared + offset), __ATOMIC_RELAXED);
}
void e1000_set_sh16(E1000State* s, u32 offset, u16 value)
{
    __atomic_store_n(reinterpret_cast<u16*>(s->shared + offset), value, __ATOMIC_RELAXED);
}
// The offset must be a multiple of 8 for the load to stay a single access.
u64 e1000_sh64(E1000State* s, u32 offset)
{
    return __atomic_load_n(reinterpret_cast<u64*>(s->shared + offset), __ATOMIC_RELAXED);
}
void e1000_set_sh64(E1000State* s, u32 offset, u64 value)
{
    __atomic_store_n(reinterpret_cast<u64*>(s->shared + offset), value, __ATOMIC_RELAXED);
}
// The offset must be a multiple of 4. Nothing checks it against the image size, so the caller has
// to keep it in range.
u32 e1000_shared_read(E1000State* s, u32 offset)
{
    return __atomic_load_n(reinterpret_cast<u32*>(s->shared + offset), __ATOMIC_RELAXED);
}
void e1000_shared_write(E1000State* s, u32 offset, u32 value)
{
    __atomic_store_n(reinterpret_cast<u32*>(s->shared + offset), value, __ATOMIC_RELAXED);
}

// Only the low six bits of PBA take the guest's value. With 0x00100030 stored, a write of
// 0x00200020 leaves 0x00100020. Other offsets are stored unchanged.
void e1000_pba_write(E1000State* s, u32 offset, u32 value)
{
    if (offset == E1000_PBA)
        value = (e1000_shared_read(s, offset) & ~0x3Fu) | (value & 0x3F);
    e1000_shared_write(s, offset, value);
}

void e1000_reg_table_init()
{
    // The defaults go in first; done after the Set calls, this loop would wipe the real handlers.
    for (RegEntry& e : g_RegTable)
        e = {ReadAllOnes, WriteNothing};
    Set(0x000, ReadCTRL, CtrlWrite);
    // The duplicate offset shares the CTRL handlers, so a reset requested through it works the
    // same way.
    Set(0x004, ReadCTRL, CtrlWrite);
    Set(0x008, ReadSTATUS, WriteNothing);
    Set(0x010, ReadEECD, e1000_eecd_write);
    Set(0x014, ReadEERD, e1000_eerd_write);
    Set(0x018, ReadCTRL_EXT, StoreCTRL_EXT);
    Set(0x01C, ReadFLA, StoreFLA);
    Set(0x020, ReadMDIC, e1000_mdic_write);
    Set(0x028, ReadFCAL, StoreFCAL);
    Set(0x02C, ReadFCAH, StoreFCAH);
    Set(0x030, ReadFCT, StoreFCT);
    Set(0x038, ReadVET, StoreVET);
    // Goes through e1000_icr_read, unlike the ICS slot below, which returns the ICR cell and
    // leaves it as it is.
    Set(0x0C0, IcrRead, e1000_icr_write);
    Set(0x0C4, ReadITR, StoreITR);
    Set(0x0C8, ReadICR, e1000_ics_write);
    Set(0x0D0, ReadIMS, e1000_ims_write);
    Set(0x0D8, ImcRead, e1000_imc_write);
    // EIAC, IAM and IVAR can be read on both models, but their store handlers drop the value
    // unless the card is an 82574.
    Set(0x0DC, ReadEIAC, StoreEIACE);
    Set(0x0E0, ReadIAM, StoreIAME);
    Set(0x0E4, ReadIVAR, StoreIVARE);
    Set(0x100, ReadRCTL, e1000_rctl_write);
    Set(0x170, ReadFCTTV, StoreFCTTV);
    Set(0x178, ReadTXCW, StoreTXCW);
    Set(0x180, ReadRXCW, WriteNothing);
    Set(0x400, ReadTCTL, e1000_tctl_write);
    Set(0x404, ReadTCTL_EXT, StoreTCTL_EXT);
    Set(0x410, ReadTIPG, StoreTIPG);
    Set(0x458, ReadAIT, StoreAIT);
    Set(0xE00, ReadLEDCTL, StoreLEDCTL);
}

// The division rounds down, so 0x0C2 reaches the same slot as 0x0C0. Offsets from 0x1000 up belong
// to the shared image; one that arrives here stops the monitor.
u32 e1000_reg_read(E1000State* s, u32 offset)
{
    if (offset >= 0x1000)
        MON_ABORT("e1000: read from unregistered offset(0x%x)", offset);
    return g_RegTable[offset / 4].read(s);
}

void e1000_reg_write(E1000State* s, u32 offset, u32 value)
{
    if (offset >= 0x1000)
        MON_ABORT("e1000: write to unregistered offset(0x%x)", offset);
    g_RegTable[offset / 4].write(s, value);
}

const char* e1000_reg_name(u32 offset)
{
    for (const RegName& r : REG_NAMES)
        if (r.offset == offset)
            return r.name;
    return "Unknown register";
}

// The guest's software reset of a card that may be running. Both directions stop first, so that
// neither works on rings whose attributes e1000_reset is about to clear.
void e1000_ctrl_reset(E1000State* s)
{
    NETCARDS_STATE* card = s->card;
    OutputToLogWithTime(3, "[E1000 %d] Reset", card->cIndex);
    // Read before anything is cleared, because e1000_stop_tx is told whether transmission was on.
    const bool wasOn = e1000_sh8(s, E1000_SH_TX_ENABLED) != 0;
    e1000_stop_tx(s, wasOn);
    if (e1000_sh16(s, E1000_SH_RX_ENABLED))
        e1000_stop_rx(s);
    // The lock keeps a notify pass from posting a cause between the clearing of ICR and IMS and
    // the lowering of the line. It is taken after e1000_stop_rx, which uses the same lock.
    e1000_lock(s);
    s->just_reset = 1;
    s->ICR.uCell = 0;
    s->IMS.uCell = 0;
    PicLowerIrq(&card->Int);
    e1000_unlock(s);
    e1000_reset(s);
}

// Loads the power-on state without stopping a running card or lowering its interrupt;
// e1000_ctrl_reset does that beforehand.
void e1000_reset(E1000State* s)
{
    NETCARDS_STATE* card = s->card;
    const bool e = e1000_is_82574(s);
    // The enable flags and ring sizes lie outside the range cleared by the memset below, so they
    // are cleared one by one.
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, 0);
    e1000_set_sh8(s, E1000_SH_TX_ENABLED, 0);
    e1000_set_sh16(s, E1000_SH_TX_RING_SIZE0, 0);
    e1000_set_sh16(s, E1000_SH_TX_RING_SIZE0 + E1000_SH_QUEUE_STRIDE, 0);
    s->block_irq = 0;
    s->flood_counter = 0;
    s->hang_mark = 0;
    // Clears the register image above the first page. It must come before the shared writes below,
    // or the PBA, RXDCTL and address defaults would be lost.
    memset(s->shared + 0x1000, 0, E1000_SHARED_BYTES - 0x1000);
    s->CTRL.uCell = 0x00000A09;
    s->ICR.uCell = 0;
    s->IMS.uCell = 0;
    s->STATUS.uCell = 0x00000081;
    s->CTRL_EXT.uCell = 0x00000200;
    s->EERD.uCell = 0;
    s->FLA.uCell = 0;
    s->EECD.uCell = e ? 0x00008320 : 0x00000120;
    s->RXCW.uCell = 0xE0000000;
    s->MDIC.uCell = 0;
    s->FCAH.uCell = 0;
    s->FCT.uCell = 0;
    s->LEDCTL.uCell = 0x00368302;
    s->VET.uCell = 0;
    s->FCTTV.uCell = 0;
    s->TXCW.uCell = 0;
    e1000_shared_write(s, E1000_PBA, e ? 0x00140014 : 0x00100030);
    e1000_shared_write(s, 0x3830, 0x01000400);
    e1000_shared_write(s, E1000_RXDCTL, 0x01010000);
    e1000_shared_write(s, E1000_PSRCTL, 0x00040402);
    if (e) {
        e1000_shared_write(s, E1000_TARC0, 0x00000403);
        e1000_shared_write(s, E1000_TARC0 + E1000_TX_QUEUE_STRIDE, 0x00000403);
    }
    const u8* mac = card->aConfiguredMac;
    // The address is stored low byte first: 02:11:22:33:44:55 gives RAL0 0x33221102 and 0x5544 in
    // the low half of RAH0, with AV marking the entry valid.
    e1000_shared_write(s, E1000_RAL0, (u32)mac[0] | (u32)mac[1] << 8 | (u32)mac[2] << 16 | (u32)mac[3] << 24);
    e1000_shared_write(s, E1000_RAH0, (u32)mac[4] | (u32)mac[5] << 8 | E1000_RAH_AV);
    // The guest may have set another address through RAL0 and RAH0; the request is posted only if
    // the configured one is not already in use.
    if (memcmp(card->aPhyAddress, mac, 6) != 0) {
        memcpy(card->aPhyAddress, mac, 6);
        net_post_reriz_request(card, NETREQ_SET_MAC, 0);
    }
    e1000_phy_reset(s);
    e1000_eeprom_build(s);
    // A cable value of zero means connected.
    s->link_up = AtomicRead32(&card->pNetBuf->cable) == 0 ? 1 : 0;
    s->STATUS.uCell = (s->STATUS.uCell & ~E1000_STATUS_LU) | (s->link_up ? E1000_STATUS_LU : 0);
    e1000_phy_set_link(s, s->link_up);
    // A link change armed before the reset must not fire into the fresh state.
    RTimerStop(&s->lsc_timer);
    s->lsc_pending = 0;
    net_rx_disable(card);
    // Replaces the whole word, so bit 1, which an RXCSUM write may have set, is cleared too.
    AtomicWrite32(&card->pNetBuf->offload_flags, 4);
    g_E1000AllowNoCksum = SystemFlagGetU32("devices.net.allow_no_cksum", 0);
}

// The count is in 16-byte slots, not descriptors. The listing ends at the first descriptor outside
// guest RAM.
void e1000_ring(const char* label, E1000State* s, u64 address, u32 count)
{
    const u8 type = e1000_sh8(s, E1000_SH_RX_DESC_TYPE);
    OutputToLogNoFlags("e1000_ring (%s) @ 0x%llx, size %d (desc_type %d)", label, address, count, type);
    if (type <= 1)
        OutputToLogNoFlags("idx   addr             len        st    spec");
    else if (type == 2)
        OutputToLogNoFlags("idx   lo               status_err len  vlan");
    else if (type == 3)
        OutputToLogNoFlags("idx   lo               status_err len[0] vlan hdr_stat len[1] len[2] len[3]");
    if (type > 3)
        return;
    // A packet-split descriptor fills two slots: with a count of 8, slots 0, 2, 4 and 6 are
    // printed.
    for (u32 c = 0; c < count; c += type == 3 ? 2 : 1) {
        u8 d[32];
        const u32 bytes = type == 3 ? 32 : 16;
        const u64 at = address + 16ull * c;
        if (!PhyMemIsGuestRam(at, bytes))
            return;
        PhyMemRead(at, bytes, d);
        u64 lo;
        u32 w8;
        u16 h[8];
        memcpy(&lo, d, 8);
        memcpy(&w8, d + 8, 4);
        // These are the words from byte 8 on. For packet split, h[2] is the first buffer's length
        // and h[5] to h[7] the other three, matching what e1000_rx writes back.
        for (u32 i = 0; i < 8; i++)
            memcpy(&h[i], d + 8 + 2 * i, 2);
        if (type <= 1)
            OutputToLogNoFlags("%04x: %016llx %04x %02x %02x %02x %02x %04x", c, lo, h[0], d[10], d[11], d[12], d[13],
                               h[3]);
        else if (type == 2)
            OutputToLogNoFlags("%04x: %016llx %08x   %04x %04x", c, lo, w8, h[2], h[3]);
        else
            OutputToLogNoFlags("%04x: %016llx %08x   %04x   %04x %04x     %04x   %04x   %04x", c, lo, w8, h[2], h[3],
                               h[4], h[5], h[6], h[7]);
    }
}

// Takes no lock itself, so on a running card the lines may show different moments.
void e1000_dump(NETCARDS_STATE* card)
{
    E1000State* s = &card->e1000;
    const bool e = e1000_is_82574(s);
    OutputToLogNoFlags("e1000 network card %d", card->cIndex);
    OutputToLogNoFlags("ICR = 0x%08x, IMS = 0x%08x", s->ICR.uCell, s->IMS.uCell);
    OutputToLogNoFlags("rx_enabled = %d, tx_enabled = %d, block_irq = %d, just_reset = %d",
                       e1000_sh16(s, E1000_SH_RX_ENABLED), e1000_sh8(s, E1000_SH_TX_ENABLED), s->block_irq,
                       s->just_reset);
    if (e) {
        const u8 type = e1000_sh8(s, E1000_SH_RX_DESC_TYPE);
        OutputToLogNoFlags("RxDescriptorType %s (%d)", type < 4 ? DESC_TYPE_NAMES[type] : "invalid", type);
    }
    OutputToLogNoFlags("tdh = 0x%04x, tdt = 0x%04x, tx_ring_size[0] = 0x%x", e1000_sh16(s, E1000_TDH),
                       e1000_sh16(s, E1000_TDT), e1000_sh16(s, E1000_SH_TX_RING_SIZE0));
    if (e)
        OutputToLogNoFlags("tdh1 = 0x%04x, tdt1 = 0x%04x, tx_ring_size[1] = 0x%x",
                           e1000_sh16(s, E1000_TDH + E1000_TX_QUEUE_STRIDE),
                           e1000_sh16(s, E1000_TDT + E1000_TX_QUEUE_STRIDE),
                           e1000_sh16(s, E1000_SH_TX_RING_SIZE0 + E1000_SH_QUEUE_STRIDE));
    OutputToLogNoFlags("rdh = 0x%04x, rdt = 0x%04x, rx_ring_size = 0x%x, rx_buf_size = 0x%x", e1000_sh16(s, E1000_RDH),
                       e1000_sh16(s, E1000_RDT), Sh32(s, E1000_SH_RX_RING_SIZE), e1000_sh16(s, E1000_SH_RX_BUF_SIZE));
    // The second transmit queue exists on the 82574 only.
    for (u32 q = 0; q < (e ? 2u : 1u); q++) {
        OutputToLogNoFlags("queue%u: tx_complete = %d, txdw_pending = 0x%x, last_txdw_tdh = %x", q, s->tx_complete[q],
                           e1000_sh8(s, E1000_SH_TXDW_PENDING0 + E1000_SH_QUEUE_STRIDE * q),
                           e1000_sh16(s, E1000_SH_LAST_TXDW_TDH0 + E1000_SH_QUEUE_STRIDE * q));
        OutputToLogNoFlags("         txdw_timer = %d, txdw_timer.counter = %llu", TimerIsQueued(&s->txdw_timer[q]) ? 1 : 0,
                           (unsigned long long)s->txdw_timer[q].ExpirationTime);
    }
    OutputToLogNoFlags("RCTL = 0x%08x, TCTL = 0x%08x", s->RCTL.uCell, s->TCTL.uCell);
    if (e) {
        OutputToLogNoFlags("RFCTL = 0x%08x", e1000_shared_read(s, E1000_RFCTL));
        OutputToLogNoFlags("PSRCTL = 0x%08x", e1000_shared_read(s, E1000_PSRCTL));
        OutputToLogNoFlags("IVAR = 0x%08x, EIAC = 0x%08x", s->IVAR.uCell, s->EIAC.uCell);
    }
    OutputToLogNoFlags("direct_rx = %u", e1000_sh8(s, E1000_SH_DIRECT_RX));
    const u64 ring = e1000_sh64(s, E1000_SH_RX_RING_ADDR);
    // The ring can be long, so it is listed only at log level 1, and only once an address has been
    // set.
    if (ring && LogLevelOn(1))
        e1000_ring("rx_ring", s, ring, Sh32(s, E1000_SH_RX_RING_SIZE));
}

} // namespace Mon
