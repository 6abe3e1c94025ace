// The 8254x card's interrupts (ICR/IMS, the 82574L's EIAC, IAM and IVAR
// for MSI-X, MSI, INTx), its defences against a guest that mishandles them
// (the hold after a reset, the flood detector, the hang check), the link
// change timer, and the transmit side the monitor keeps: TCTL, the TDT
// kick and the TXDW completion with its 200 ms timer.
#include "Emulation/Network/E1000.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Emulation/Mainboard/Pci/PciState.h"
#include "Emulation/Network/NetCards.h"
#include "Std/Runtime.h"

// Causes gather in ICR; e1000_raise_irq tests them against IMS and delivers by MSI-X, MSI or INTx,
// and e1000_lower_irq drops the line once no enabled cause is left. Both check that the card's
// lock is held. block_irq holds delivery back while the causes stay in ICR, until the timer that
// e1000_block_irq starts raises them again. On the transmit side a tail write arms a timer for its
// queue, and an acknowledgement or a completion disarms it.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_irq"

namespace Mon {

namespace {

constexpr u32 BLOCK_USEC = 15000;
constexpr u32 LSC_USEC = 5000000;
constexpr u64 TXDW_USEC = 200000;
constexpr u16 FLOOD_LIMIT = 0x400;
constexpr u16 MSI_CTRL_ENABLE = 0x1;

bool MsiEnabled(const E1000State* s)
{
    const PCIDevice_t* dev = s->card->pPciDevice;
    return dev && (dev->CapFlags & PCI_CAP_FLAG_MSI) && (dev->msi.ctrl_reg & MSI_CTRL_ENABLE);
}

// Counts raises in a row with RXT0 set and the guest's receive tail unmoved; a moved tail or a
// clear RXT0 starts the count again. It runs after delivery, so the raise that passes the limit
// has still gone out.
void FloodCheck(E1000State* s)
{
    const u16 rdt = e1000_sh16(s, E1000_RDT);
    if (rdt == s->last_rdt && (s->ICR.uCell & E1000_ICR_RXT0)) {
        // The 1025th such raise passes 0x400 and starts a 15 ms hold. The log line appears once
        // for the module, not once for each card.
        if (++s->flood_counter > FLOOD_LIMIT) {
            if (!g_E1000Module.bFloodLogged) {
                g_E1000Module.bFloodLogged = 1;
                OutputToLog(0, "e1000 IRQ flood detected");
            }
            e1000_block_irq(s);
        }
        return;
    }
    s->last_rdt = rdt;
    s->flood_counter = 0;
}

void UnblockIrq(u64 argument)
{
    auto* s = reinterpret_cast<E1000State*>(argument);
    OutputToLogWithTime(3, "e1000_unblock_irq timer");
    e1000_lock(s);
    s->flood_counter = 0;
    // Makes the next FloodCheck see a moved tail and store the current one.
    s->last_rdt = 0xFFFF;
    // Must come before the raise, since e1000_raise_irq returns early while block_irq is set and
    // the held causes would go on waiting.
    s->block_irq = 0;
    e1000_raise_irq(s);
    e1000_unlock(s);
}

void LscExpired(u64 argument)
{
    auto* s = reinterpret_cast<E1000State*>(argument);
    e1000_lock(s);
    s->ICR.uCell |= E1000_ICR_LSC;
    e1000_raise_irq(s);
    e1000_unlock(s);
    s->lsc_pending = 0;
}

// The queues a completion covers: the 82545EM has one.
u32 QueueMask(const E1000State* s, u32 mask) { return e1000_is_82574(s) ? mask : mask & 1; }

// Mask 3 on an 82574 gives TXDW, TXQ0 and TXQ1; on the 82545EM the result is TXDW alone.
u32 TxCause(const E1000State* s, u32 mask)
{
    u32 cause = E1000_ICR_TXDW;
    if (e1000_is_82574(s)) {
        if (mask & 1)
            cause |= E1000_ICR_TXQ0;
        if (mask & 2)
            cause |= E1000_ICR_TXQ1;
    }
    return cause;
}

u32 TxdwExpired(u64, u64 argument)
{
    // The argument is the state's address plus the queue number. The type's alignment of at least
    // 2 keeps bit 0 free for the queue.
    auto* s = reinterpret_cast<E1000State*>(argument & ~1ull);
    const u32 q = (u32)(argument & 1);
    // An acknowledgement clears this flag, so an expiry that comes after one raises nothing.
    if (!s->tx_complete[q])
        return 0;
    e1000_lock(s);
    const u32 mask = QueueMask(s, 1u << q);
    for (u32 k = 0; k < 2; k++)
        if (mask >> k & 1)
            s->tx_complete[k] = 0;
    s->ICR.uCell |= TxCause(s, mask);
    e1000_raise_irq(s);
    e1000_unlock(s);
    return 0;
}

u32 ShQueue(u32 base, u32 q) { return base + E1000_SH_QUEUE_STRIDE * q; }

} // namespace

bool e1000_msix_enabled(const E1000State* s)
{
    const PCIDevice_t* dev = s->card->pPciDevice;
    return dev && (dev->CapFlags & PCI_CAP_FLAG_MSIX) && (dev->msix.ctrl_reg & MSIX_CTRL_ENABLE);
}

void e1000_timers_init(E1000State* s)
{
    static_assert(alignof(E1000State) >= 2, "bit 0 of a timer's argument is its queue");
    for (u32 q = 0; q < 2; q++)
        InitTimer(&s->txdw_timer[q], TxdwExpired, reinterpret_cast<u64>(s) + q, TXDW_USEC, "e1000_tx_timer");
    RTimerInit(&s->lsc_timer, LscExpired, reinterpret_cast<u64>(s), 0, "e1000_lsc_timer");
    RTimerInit(&s->blockirq_timer, UnblockIrq, reinterpret_cast<u64>(s), 0, "e1000_blockirq_timer");
}

void e1000_raise_irq(E1000State* s)
{
    e1000_check_locked(s);
    // Bit 31 is masked off because it reports that an interrupt is asserted and is not a cause
    // itself.
    const u32 pending = s->ICR.uCell & s->IMS.uCell & 0x7FFFFFFF;
    if (!pending)
        return;
    s->ICR.uCell |= E1000_ICR_ASSERTED;
    if (s->block_irq)
        return;
    PCIDevice_t* dev = s->card->pPciDevice;
    if (e1000_msix_enabled(s)) {
        // Causes named in EIAC are cleared below without the guest reading ICR, so the
        // acknowledgement that e1000_icr_read would make for the transmit queues is made here.
        const u32 automatic = s->ICR.uCell & s->EIAC.uCell;
        if (automatic & E1000_ICR_TXQ0)
            e1000_ack_tx(s, 0);
        if (automatic & E1000_ICR_TXQ1)
            e1000_ack_tx(s, 1);
        for (u32 i = 0; i < 4; i++) {
            // Bit 3 of a field enables it and the low three bits are the vector. With IVAR 0xA90,
            // i = 1 gives 9, so cause bit 21 sends vector 1, and i = 2 gives 0xA, so bit 22 sends
            // vector 2.
            const u32 field = s->IVAR.uCell >> (4 * i) & 0xF;
            if ((pending >> (20 + i) & 1) && (field & 8))
                msix_send_vector(dev, field & 7);
        }
        // All causes outside bits 20 to 23 share the one field at IVAR bits 16 to 19.
        if (pending & 0xFF0FFFFF) {
            s->ICR.uCell |= E1000_ICR_OTHER;
            const u32 field = s->IVAR.uCell >> 16 & 0xF;
            if (field & 8)
                msix_send_vector(dev, field & 7);
        }
        u32 icr = s->ICR.uCell & ~s->EIAC.uCell;
        if (icr)
            icr |= E1000_ICR_ASSERTED;
        s->ICR.uCell = icr;
        FloodCheck(s);
        return;
    }
    if (MsiEnabled(s)) {
        pci_send_msi(dev, 0);
        FloodCheck(s);
        return;
    }
    // The first INTx interrupt after a reset is held for 15 ms instead of raised; UnblockIrq then
    // raises it with just_reset already clear.
    if (!s->just_reset) {
        PicRaiseIrq(&s->card->Int);
        FloodCheck(s);
        return;
    }
    s->just_reset = 0;
    e1000_block_irq(s);
}

void e1000_lower_irq(E1000State* s)
{
    e1000_check_locked(s);
    if (s->ICR.uCell & s->IMS.uCell & 0x7FFFFFFF)
        return;
    s->ICR.uCell &= ~E1000_ICR_ASSERTED;
    PicLowerIrq(&s->card->Int);
    s->hang_mark = 0;
}

void e1000_block_irq(E1000State* s)
{
    e1000_check_locked(s);
    if (g_PerfCounters.pE1000DelayIrqs)
        PerfCountAtomicInc(g_PerfCounters.pE1000DelayIrqs);
    s->block_irq = 1;
    RTimerStart(&s->blockirq_timer, BLOCK_USEC);
}

void e1000_start_lsc(E1000State* s)
{
    s->lsc_pending = 1;
    RTimerStart(&s->lsc_timer, LSC_USEC);
}

// The caller holds the lock. Only a cause whose bits are all set already is skipped: TXDW with
// TXQ1 still raises when TXDW alone is pending.
void e1000_post_cause(E1000State* s, u32 cause)
{
    if ((s->ICR.uCell & cause) == cause)
        return;
    s->ICR.uCell |= cause;
    e1000_raise_irq(s);
}

u32 e1000_icr_read(E1000State* s)
{
    e1000_ack_tx(s, 0);
    e1000_ack_tx(s, 1);
    e1000_lock(s);
    const u32 r = s->ICR.uCell;
    if (r) {
        s->ICR.uCell = 0;
        e1000_lower_irq(s);
    }
    e1000_unlock(s);
    return r;
}

void e1000_icr_write(E1000State* s, u32 v)
{
    if (!e1000_is_82574(s))
        return;
    if (v & (E1000_ICR_TXDW | E1000_ICR_TXQ0 | E1000_ICR_TXQ1)) {
        e1000_ack_tx(s, 0);
        e1000_ack_tx(s, 1);
    }
    e1000_lock(s);
    // Has to look at ICR before the written bits are cleared from it, because the automatic mask
    // applies only while an enabled cause is pending.
    if ((s->CTRL_EXT.uCell & E1000_CTRL_EXT_IAME) && (s->IMS.uCell & s->ICR.uCell))
        s->IMS.uCell &= ~s->IAM.uCell;
    if (s->ICR.uCell & v) {
        s->ICR.uCell &= ~v;
        e1000_lower_irq(s);
    }
    e1000_unlock(s);
}

void e1000_ics_write(E1000State* s, u32 v)
{
    e1000_lock(s);
    if (v & ~s->ICR.uCell) {
        s->ICR.uCell |= v;
        e1000_raise_irq(s);
    }
    e1000_unlock(s);
}

void e1000_ims_write(E1000State* s, u32 v)
{
    e1000_lock(s);
    s->IMS.uCell |= v;
    // Causes that were latched while masked are delivered now.
    e1000_raise_irq(s);
    e1000_unlock(s);
}

void e1000_imc_write(E1000State* s, u32 v)
{
    e1000_lock(s);
    s->IMS.uCell &= ~v;
    e1000_lower_irq(s);
    e1000_unlock(s);
}

void e1000_check_for_hang(u64)
{
    for (u32 pending = AtomicRead32(&g_NetLayer.uNetE1000Mask); pending; pending &= pending - 1) {
        const u32 i = (u32)__builtin_ctz(pending);
        if (i >= MAX_NET_DEVICES)
            MON_ABORT("MAX_NET_DEVICES limit");
        NETCARDS_STATE* card = NetCard(i);
        if (!card)
            continue;
        E1000State* s = &card->e1000;
        if (e1000_msix_enabled(s) || MsiEnabled(s))
            continue;
        // e1000_lower_irq clears the mark, so a mark left from the previous pass means the INTx
        // line has not been lowered since. Dropping the line and holding it lets UnblockIrq raise
        // it afresh.
        if (s->hang_mark) {
            if (!g_E1000Module.bHangLogged) {
                g_E1000Module.bHangLogged = 1;
                OutputToLog(0, "e1000 hang detected");
            }
            e1000_lock(s);
            PicLowerIrq(&card->Int);
            e1000_block_irq(s);
            e1000_unlock(s);
        }
        // The cast keeps causes 0 to 7 only; a pending cause above them leaves no mark.
        s->hang_mark = (u8)(s->ICR.uCell & s->IMS.uCell);
    }
}

void e1000_link_step(E1000State* s)
{
    const u8 plugged = AtomicRead32(&s->card->pNetBuf->cable) == 0 ? 1 : 0;
    if (plugged == s->link_up)
        return;
    s->link_up = plugged;
    // The real cable state replaces a link change still waiting on the timer.
    RTimerStop(&s->lsc_timer);
    s->lsc_pending = 0;
    s->STATUS.uCell = (s->STATUS.uCell & ~E1000_STATUS_LU) | (plugged ? E1000_STATUS_LU : 0);
    e1000_phy_set_link(s, plugged);
    if (!(s->ICR.uCell & E1000_ICR_LSC)) {
        s->ICR.uCell |= E1000_ICR_LSC;
        e1000_raise_irq(s);
    }
}

// --- transmit ---

void e1000_stop_tx(E1000State* s, bool post)
{
    e1000_set_sh8(s, E1000_SH_TX_ENABLED, 0);
    for (u32 q = 0; q < 2; q++) {
        StopTimer(&s->txdw_timer[q]);
        s->tx_complete[q] = 0;
    }
    if (post)
        net_post_reriz_request(s->card, NETREQ_DEVICE_RESET, 0);
}

void e1000_tctl_write(E1000State* s, u32 v)
{
    const u32 old = s->TCTL.uCell & E1000_TCTL_EN;
    s->TCTL.uCell = v;
    // Only a change of the enable bit has effects beyond storing the value.
    if (old == (v & E1000_TCTL_EN))
        return;
    if (v & E1000_TCTL_EN) {
        // Orders the earlier stores before the flag that opens transmission in the shared page.
        FullFence();
        e1000_set_sh8(s, E1000_SH_TX_ENABLED, 1);
        e1000_try_start_rx(s);
        return;
    }
    if (e1000_sh16(s, E1000_SH_RX_ENABLED))
        e1000_stop_rx(s);
    e1000_stop_tx(s, true);
}

void e1000_tx_window_write(E1000State* s, u32 x, u32 v)
{
    // The new tail is stored before the device is activated, so the activation finds it.
    e1000_shared_write(s, x, v);
    const bool second = x == E1000_TDT + E1000_TX_QUEUE_STRIDE && e1000_is_82574(s);
    if ((x != E1000_TDT && !second) || !e1000_sh8(s, E1000_SH_TX_ENABLED))
        return;
    e1000_arm_txdw(s, second ? 1 : 0);
    const i32 dev = s->card->iAsyncDev;
    if (!AsyncDevIsActivationPending(dev))
        SendAsyncProcessActivate3(dev);
}

void e1000_arm_txdw(E1000State* s, u32 q)
{
    // Later kicks do not move the deadline: it runs 200 ms from the first one not yet
    // acknowledged.
    if (s->tx_complete[q])
        return;
    s->tx_complete[q] = 1;
    StartTimer(&s->txdw_timer[q], TXDW_USEC, 0);
}

void e1000_ack_tx(E1000State* s, u32 q)
{
    if (s->tx_complete[q]) {
        s->tx_complete[q] = 0;
        StopTimer(&s->txdw_timer[q]);
    }
    // Records the head reached at this acknowledgement, then clears the queue's pending flag.
    e1000_set_sh16(s, ShQueue(E1000_SH_LAST_TXDW_TDH0, q), e1000_sh16(s, E1000_TDH + E1000_TX_QUEUE_STRIDE * q));
    e1000_set_sh8(s, ShQueue(E1000_SH_TXDW_PENDING0, q), 0);
}

void e1000_tx_complete_step(E1000State* s)
{
    const bool perQueue = e1000_sh8(s, E1000_SH_PER_QUEUE) != 0;
    const bool txOn = e1000_sh8(s, E1000_SH_TX_ENABLED) != 0;
    u32 mask = 0;
    for (u32 q = 0; q < 2; q++) {
        // Without per-queue reporting both queues are acknowledged. With transmission off they are
        // acknowledged too, but no cause is posted.
        if (perQueue && !e1000_sh8(s, ShQueue(E1000_SH_TXDW_PENDING0, q)))
            continue;
        e1000_ack_tx(s, q);
        if (txOn)
            mask |= 1u << q;
    }
    mask = QueueMask(s, mask);
    if (!mask)
        return;
    for (u32 q = 0; q < 2; q++)
        if (mask >> q & 1)
            s->tx_complete[q] = 0;
    if (txOn)
        e1000_post_cause(s, TxCause(s, mask));
}

} // namespace Mon
