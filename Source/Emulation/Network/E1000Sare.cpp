// The 8254x cards in the state image: each card's register cells, EEPROM
// and PHY and the receive attributes copied aside before the save; the
// register images of pages 1-15 as custom data; and the attach after the
// load, which rebuilds what the image leaves out.
#include "Emulation/Network/E1000.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Network/NetCards.h"
#include "Emulation/Network/OemNet.h"
#include "Std/Runtime.h"

// Carries a card across suspend and resume in three parts. A table names the E1000State members to
// save, among them copies of four shared-header fields that e1000_before_suspend has to refresh
// first. The image above the first page is written as custom data, a fixed list of items that the
// resume side reads in the same order. e1000_resume_attach then works from the loaded members to
// restore hooks, ports, ring attributes and the link, or attaches the card as the paravirtual
// model if its mask bit is clear.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_sare"

namespace Mon {

// Offsets are relative to the whole card, not to E1000State. The name is built from the member's
// spelling, so renaming a member also changes the name passed to SareClassField.
#define E1000_MEMBER(member)                                                                                \
    SareClassField("NETCARDS_STATE::e1000." #member,                                                        \
                   (i32)(__builtin_offsetof(NETCARDS_STATE, e1000) + __builtin_offsetof(E1000State, member)), \
                   (u32)sizeof(((E1000State*)nullptr)->member))

// The sare_ members stand in for header fields that lie in shared memory and so have no offset
// within the card.
const SareItem g_Emulate_e1000State_Single[] = {
    SARE_START(g_Emulate_e1000State_Single, nullptr, 0),
    E1000_MEMBER(sare_rx_enabled),
    E1000_MEMBER(sare_rx_ring_addr),
    E1000_MEMBER(sare_rx_ring_size),
    E1000_MEMBER(sare_rx_buf_size),
    E1000_MEMBER(CTRL.uCell),
    E1000_MEMBER(STATUS.uCell),
    E1000_MEMBER(ICR.uCell),
    E1000_MEMBER(ITR.uCell),
    E1000_MEMBER(IMS.uCell),
    E1000_MEMBER(IAM.uCell),
    E1000_MEMBER(RCTL.uCell),
    E1000_MEMBER(TCTL.uCell),
    E1000_MEMBER(LEDCTL.uCell),
    E1000_MEMBER(EECD.uCell),
    E1000_MEMBER(EERD.uCell),
    E1000_MEMBER(CTRL_EXT.uCell),
    E1000_MEMBER(FLA.uCell),
    E1000_MEMBER(MDIC.uCell),
    E1000_MEMBER(FCAL.uCell),
    E1000_MEMBER(FCAH.uCell),
    E1000_MEMBER(FCT.uCell),
    E1000_MEMBER(VET.uCell),
    E1000_MEMBER(FCTTV.uCell),
    E1000_MEMBER(TCTL_EXT.uCell),
    E1000_MEMBER(TIPG.uCell),
    E1000_MEMBER(AIT.uCell),
    E1000_MEMBER(TXCW.uCell),
    E1000_MEMBER(ioreg_addr),
    E1000_MEMBER(PHY_REG),
    E1000_MEMBER(eeprom.state),
    E1000_MEMBER(eeprom.op),
    E1000_MEMBER(eeprom.mask),
    E1000_MEMBER(eeprom.data),
    E1000_MEMBER(eeprom.addr),
    E1000_MEMBER(eeprom.curr_value),
    E1000_MEMBER(eeprom.EEPROM),
    E1000_MEMBER(RXCW.uCell),
    E1000_MEMBER(lsc_pending),
    E1000_MEMBER(IVAR.uCell),
    E1000_MEMBER(EIAC.uCell),
    SARE_END(g_Emulate_e1000State_Single),
};
// Counts the member records without the start and end markers; adding or removing a member means
// changing this number.
static_assert(SareRecordCount(g_Emulate_e1000State_Single) == 40);
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_e1000State_Single);

#undef E1000_MEMBER

namespace {

constexpr u32 FORMAT = 1;
// Also the size of each card's image item, so changing E1000_SHARED_BYTES changes the saved
// layout.
constexpr u32 IMAGE_BYTES = E1000_SHARED_BYTES - 0x1000;

// For slots whose mask bit is set; a card or image absent there is an inconsistent state and stops
// the monitor.
E1000State* SharedState(u32 n)
{
    NETCARDS_STATE* card = NetCard(n);
    if (!card || !card->e1000.shared)
        MON_ABORT("e1000->shared is NULL but bit in uNetE1000Mask is set!");
    return &card->e1000;
}

} // namespace

void e1000_before_suspend(NETCARDS_STATE* card)
{
    E1000State* s = &card->e1000;
    // A card without the shared image has nothing to copy.
    if (!s->shared)
        return;
    s->sare_rx_enabled = (u8)e1000_sh16(s, E1000_SH_RX_ENABLED);
    s->sare_rx_ring_addr = e1000_sh64(s, E1000_SH_RX_RING_ADDR);
    s->sare_rx_ring_size = e1000_shared_read(s, E1000_SH_RX_RING_SIZE);
    s->sare_rx_buf_size = e1000_sh16(s, E1000_SH_RX_BUF_SIZE);
}

u32 e1000_shared_suspend()
{
    // Read once, so that the item count, the stored mask and the loop below agree.
    const u32 mask = AtomicRead32(&g_NetLayer.uNetE1000Mask);
    const u32 format = FORMAT;
    u32 cards = 0;
    // Each round clears the lowest set bit: 0b1010 takes two rounds and counts two cards.
    for (u32 m = mask; m; m &= m - 1)
        cards++;
    // The two leading items plus three for each card: two cards make 8 items.
    if (!SareCustomSaveBegin(3 * cards + 2) || !SareCustomSaveItem(&format, 4) ||
        !SareCustomSaveItem(&mask, 4))
        return (u32)-1;
    if (g_SareVerbose)
        OutputToLog(0, "e1000_shared_suspend: cards_mask = 0x%x", mask);
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!(mask >> n & 1))
            continue;
        if (g_SareVerbose)
            OutputToLog(0, "e1000_shared_suspend(%d)", n);
        E1000State* s = SharedState(n);
        const u8 txOn = e1000_sh8(s, E1000_SH_TX_ENABLED);
        // Fills a two-byte place that the loader reads and ignores; dropping it on one side would
        // shift every item after it.
        const u16 zero = 0;
        // TX_ENABLED is saved by itself because it lies outside the image, which starts at 0x1000.
        if (!SareCustomSaveItem(&txOn, 1) || !SareCustomSaveItem(&zero, 2) ||
            !SareCustomSaveItem(s->shared + 0x1000, IMAGE_BYTES))
            return (u32)-1;
    }
    if (!SareCustomSaveEnd())
        return (u32)-1;
    if (g_SareVerbose)
        NetCardsDump();
    return 0;
}

u32 e1000_shared_resume()
{
    if (!SareCustomLoadBegin())
        return (u32)-1;
    u32 value = 0, loaded = 0, size = 0;
    if (!SareCustomLoadItem(&value, 4, &loaded, &size))
        return (u32)-1;
    if (!loaded) {
        // An image written without the cards' register images.
        SareCustomLoadEnd();
        return 0;
    }
    u32 mask = 0;
    if (!SareCustomLoadItem(&mask, 4, &loaded, &size))
        return (u32)-1;
    if (g_SareVerbose)
        OutputToLog(0, "e1000_shared_resume: cards_mask = 0x%x", mask);
    const u32 current = AtomicRead32(&g_NetLayer.uNetE1000Mask);
    // Items carry no slot number and are matched by mask order alone, so the load fails unless the
    // same slots hold these cards.
    if (mask != current) {
        OutputToLog(0, "e1000_shared_resume: snap_e1000_mask != e1000_mask: 0x%x != 0x%x", mask, current);
        return (u32)-1;
    }
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!(mask >> n & 1))
            continue;
        if (g_SareVerbose)
            OutputToLog(0, "e1000_shared_resume(%d)", n);
        E1000State* s = SharedState(n);
        u8 txOn = 0;
        u16 ignored = 0;
        // The register image is loaded straight into shared memory, in the order the suspend side
        // wrote it.
        if (!SareCustomLoadItem(&txOn, 1, &loaded, &size) || !SareCustomLoadItem(&ignored, 2, &loaded, &size) ||
            !SareCustomLoadItem(s->shared + 0x1000, IMAGE_BYTES, &loaded, &size))
            return (u32)-1;
        e1000_set_sh8(s, E1000_SH_TX_ENABLED, txOn);
        e1000_set_sh8(s, E1000_SH_HOST_FLAG, 1);
        // Not saved but derived from RCTL, so the register cells must be loaded before this runs.
        e1000_set_sh8(s, E1000_SH_STRIP_CRC, (s->RCTL.uCell & E1000_RCTL_SECRC) ? 1 : 0);
    }
    if (g_SareVerbose)
        NetCardsDump();
    return SareCustomLoadEnd() ? 0 : (u32)-1;
}

void e1000_resume_attach(NETCARDS_STATE* card)
{
    E1000State* s = &card->e1000;
    const u32 bit = 1u << card->cIndex;
    if (!(AtomicRead32(&g_NetLayer.uNetE1000Mask) & bit)) {
        // Suspended as the paravirtual card: its window on the same ports.
        card->cType = NET_MODEL_OEM;
        // The paravirtual card starts with no offload flags, unlike e1000_reset, which sets 4.
        AtomicWrite32(&card->pNetBuf->offload_flags, 0);
        card->NotifyHook = oem_notify;
        card->DumpHook = oem_dump;
        NetPollMaskSet(card->cIndex);
        oem_attach(card);
        return;
    }
    card->cType = card->cConfiguredType;
    card->NotifyHook = e1000_notify;
    card->DumpHook = e1000_dump;
    e1000_install_ports(card);
    // Cleared first because e1000_init_rcv_ring_attr aborts while the flag is set.
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, 0);
    // Recovers the descriptor type and packet-split sizes, which are not in the table, from the
    // loaded registers.
    if (s->sare_rx_enabled)
        e1000_init_rcv_ring_attr(s);
    e1000_set_sh8(s, E1000_SH_LONG_PACKETS, (s->RCTL.uCell & E1000_RCTL_LPE) ? 1 : 0);
    // The saved ring values replace those just computed, so the card goes on with what was in use
    // at the suspend.
    e1000_set_sh64(s, E1000_SH_RX_RING_ADDR, s->sare_rx_ring_addr);
    e1000_shared_write(s, E1000_SH_RX_RING_SIZE, s->sare_rx_ring_size);
    e1000_set_sh16(s, E1000_SH_RX_BUF_SIZE, s->sare_rx_buf_size);
    const bool msix = e1000_msix_enabled(s);
    e1000_set_sh8(s, E1000_SH_PER_QUEUE, msix ? 1 : 0);
    // Set after the ring attributes, since the flag tells the host that they can be used.
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, s->sare_rx_enabled);
    if (s->sare_rx_enabled && e1000_sh8(s, E1000_SH_DIRECT_RX) && LogLevelOn(1))
        OutputToLog(1, "e1000_resume: direct_rx mode");
    // Taken from the cable as it is now, not as it was at the suspend.
    s->link_up = AtomicRead32(&card->pNetBuf->cable) == 0 ? 1 : 0;
    // Marks completions as pending, so the first notify pass runs the transmit completion step
    // even if no new frame is sent.
    e1000_set_sh8(s, E1000_SH_TXDW_PENDING0, 1);
    if (e1000_is_82574(s)) {
        e1000_set_sh8(s, E1000_SH_TXDW_PENDING0 + E1000_SH_QUEUE_STRIDE, 1);
        // The vector choice is made again by the same rule as in e1000_start_rx.
        if (card->pPciDevice && card->Monev.pDesc)
            pci_get_vector_irq(card->pPciDevice, msix ? (s->IVAR.uCell & 3) : 0, &card->Monev.pDesc->uAffinityIndex);
    }
    // The flag is saved but the timer is not, so a link change still due is started afresh.
    if (s->lsc_pending)
        e1000_start_lsc(s);
}

} // namespace Mon
