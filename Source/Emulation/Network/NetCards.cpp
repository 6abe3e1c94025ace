// The network card table and the host hand-off.
#include "Emulation/Network/NetCards.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonSmp.h"
#include "Core/Time/RealTime.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Network/E1000.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/VirtioNet.h"
#include "Std/Runtime.h"

// Brings up the configured network cards and moves frames between their models and the host
// through a send and a receive ring per card. NetCardsInit has to run first: it sorts the cards
// into masks by model and allocates the state and shared buffer the other functions use. A sent
// frame is reserved, copied and published, and a later kick wakes the host's worker. On receive, a
// monitor event runs the card's notify hook under the card lock, and entries are peeked and then
// skipped. Changes of the receive filter reach the host as requests that are waited for.
#define MON_SOURCE_FILE "Emulation\\Network\\NetCards"

namespace Mon {

// Zeroed as a whole by NetCardsInit. A null entry in apNetCards stands for a card that is not
// configured, so loops over all indexes test the result of NetCard.
NetLayerState g_NetLayer;

namespace {

// Byte offsets inside one configuration entry. The address starts at an odd offset and is
// therefore copied bytewise.
constexpr u32 CARD_ENTRY_MODEL = 8;
constexpr u32 CARD_ENTRY_MAC = 17;

const u8* ConfigEntry(u32 n)
{
    return MonState.DeviceConfig.Bytes + DEVCFG_NET_CARDS + MONITOR_NET_CARD_ENTRY_SIZE * n;
}

// The first four bytes of the entry are the present word, and any nonzero value counts. It is
// copied out, so the entry needs no alignment.
bool Configured(u32 n)
{
    u32 present;
    memcpy(&present, ConfigEntry(n), sizeof present);
    return present != 0;
}

NetBuffHeader* Buf(NETCARDS_STATE* card) { return card->pNetBuf; }

// The card's entry of the host's monitor-event information.
MonevDeviceDesc* FindMonitorDevice(u32 n)
{
    u8* info = static_cast<u8*>(GetMonEventSharedInfo());
    if (!info)
        return nullptr;
    // The count lies in shared memory, so it is read once: the bound check and the loop below then
    // work on the same value. A count of MONEV_MAX_DEVICES or more is refused whole, and
    // NetCardsInit treats the null result as fatal.
    const u16 count = *reinterpret_cast<const volatile u16*>(info);
    if (count >= MONEV_MAX_DEVICES)
        return nullptr;
    auto* entries = reinterpret_cast<MonevDeviceDesc*>(info + MONEV_SHARED_ENTRIES_OFFSET);
    for (u32 i = 0; i < count; i++)
        if (entries[i].uKind == MONEV_KIND_NET && entries[i].uId == n && entries[i].uSubKind == MONEV_SUBKIND_NET)
            return &entries[i];
    return nullptr;
}

// Runs on every period while some card is in the poll mask, and stops its own timer once the mask
// is empty.
void NetPollTimerCallback(u64)
{
    if (AtomicRead32(&g_NetLayer.uNetPollMask)) {
        NetDevKickAsyncAll();
        return;
    }
    RTimerStop(&g_NetLayer.NetworkPollTimer);
    // A card may have joined the mask between the first read and the stop; its pending frames
    // still get this pass.
    if (AtomicRead32(&g_NetLayer.uNetPollMask))
        NetDevKickAsyncAll();
}

// Free bytes of a ring as its producer sees them; a distance beyond the
// ring (positions the other side wrote out of step) leaves no room.
u32 RingRoom(u32 head, u32 tail)
{
    // Positions run freely over 32 bits and are not reduced to the ring size, so the unsigned
    // difference holds across the wrap: head 0xFFFFFFF0 and tail 0x10 give 0x20 bytes used. Equal
    // positions mean an empty ring, a difference of NET_RING_BYTES a full one.
    const u32 used = tail - head;
    return used <= NET_RING_BYTES ? NET_RING_BYTES - used : 0;
}

} // namespace

NETCARDS_STATE* NetCard(u32 index)
{
    return index < MAX_NET_DEVICES ? g_NetLayer.apNetCards[index] : nullptr;
}

NetRerizRequest* NetRequestSlot(u32 index)
{
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return reinterpret_cast<NetRerizRequest*>(async + NET_REQUEST_SLOTS_OFFSET + sizeof(NetRerizRequest) * index);
}

// Works in two passes. The first only reads the configuration and fills the masks, the second
// creates the cards, so the masks are complete before any model's init runs. With no card
// configured it returns early and the poll timer is never created.
void NetCardsInit()
{
    memset(&g_NetLayer, 0, sizeof g_NetLayer);
    u32 all = 0, e1000 = 0, virtio = 0, poll = 0;
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!Configured(n))
            continue;
        const u8 model = ConfigEntry(n)[CARD_ENTRY_MODEL];
        all |= 1u << n;
        // Each card lands in exactly one model mask. With an NE2000 as card 0, a virtio card as
        // card 1 and an E1000 as card 2, all is 7, poll is 1, virtio is 2 and e1000 is 4. Only the
        // NE2000 cards start out polled.
        if (model >= NET_MODEL_E1000)
            e1000 |= 1u << n;
        else if (model == NET_MODEL_VIRTIO)
            virtio |= 1u << n;
        else
            poll |= 1u << n;
    }
    AtomicWrite32(&g_NetLayer.uNetPollMask, poll);
    g_NetLayer.uNetVirtIoMask = virtio;
    g_NetLayer.uNetE1000Mask = e1000;
    g_NetLayer.uNetCardsMask = all;
    if (!all)
        return;
    // Called once for all E1000 cards, ahead of the first e1000_card_init below.
    if (e1000)
        e1000_module_init();
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!(all >> n & 1))
            continue;
        auto* card = static_cast<NETCARDS_STATE*>(MonBufAllocRetry(NET_STATE_MEMORY, n));
        if (!card)
            MON_ABORT("Failed to allocate the state of net-card %d.", n);
        memset(card, 0, sizeof *card);
        g_NetLayer.apNetCards[n] = card;
        card->cIndex = (u8)n;
        card->iAsyncDev = AsyncDevGetIndex(ASYNC_DEV_TYPE_NET_NIC, (u16)n);
        if (card->iAsyncDev < 0)
            MON_ABORT("Failed to register async-device for net-card %d.", n);
        SpinLockInit(&card->lock, NET_CARD_LOCK_SITE);
        card->pNetBuf = static_cast<NetBuffHeader*>(MonBufAllocRetry(NET_BUFF_MEMORY, n));
        if (!card->pNetBuf)
            MON_ABORT("Failed to allocate the buffer of net-card %d.", n);
        MonBufGetPhyPages(NET_BUFF_MEMORY, n, card->aNetBufPages, NET_BUFF_PAGES);
        // Receive starts switched off, so the first net_rx_enable finds the ON bit clear and tells
        // the host.
        AtomicWrite32(&card->pNetBuf->rec_filter, 0);
        memcpy(card->aConfiguredMac, ConfigEntry(n) + CARD_ENTRY_MAC, 6);
        memcpy(card->aPhyAddress, card->aConfiguredMac, 6);
        card->cConfiguredType = ConfigEntry(n)[CARD_ENTRY_MODEL];
        // cType is the mode the card is in now and can change later, while cConfiguredType keeps
        // the model from the configuration. Code that asks what the card really is has to test the
        // latter.
        card->cType = card->cConfiguredType;
        MonevDeviceDesc* desc = FindMonitorDevice(n);
        if (!desc)
            MON_ABORT("Failed to register mon-device for net-card %d.", n);
        card->Monev.pDesc = desc;
        MonevRegisterDevice(&card->Monev, net_monev_callback);
        if (card->cType == NET_MODEL_VIRTIO) {
            virtio_net_init(card);
            continue;
        }
        if (card->cType >= NET_MODEL_E1000) {
            e1000_card_init(card);
            continue;
        }
        // The other models have left the loop by now; from here on the card is an NE2000. Its
        // reset runs under the card lock, as its notify hook will.
        SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
        ne2k_reset(card);
        SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
        card->PciInitHook = ne2k_pci_init;
        card->NotifyHook = ne2k_notify;
        card->DumpHook = ne2k_dump;
    }
    RTimerInit(&g_NetLayer.NetworkPollTimer, NetPollTimerCallback, 0, RTIMER_PERIODIC, "NetworkPollTimer");
    // Set last, because NetStartPollTimer, NetStopPollTimer and NetCardsDump take it as proof that
    // the timer was initialised.
    g_NetLayer.bTimerCreated = 1;
}

// The NE2000 function's cards, in either of its modes, as their start-up
// left them; the other models are reset by their drivers.
void NetCardsMachineReset()
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++)
        if (NETCARDS_STATE* card = NetCard(n); card && card->cConfiguredType < NET_MODEL_VIRTIO)
            ne2k_machine_reset(card);
}

void NetCardsPciInit()
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++)
        if (NETCARDS_STATE* card = NetCard(n); card && card->PciInitHook)
            card->PciInitHook(card);
}

void NetStartPollTimer(u32 periodUsec)
{
    // With no polled card there is nothing for the timer to do, and without bTimerCreated the
    // timer object is still all zero.
    if (AtomicRead32(&g_NetLayer.uNetPollMask) && g_NetLayer.bTimerCreated)
        RTimerStart(&g_NetLayer.NetworkPollTimer, periodUsec);
}

void NetStopPollTimer()
{
    if (AtomicRead32(&g_NetLayer.uNetPollMask) && g_NetLayer.bTimerCreated)
        RTimerStop(&g_NetLayer.NetworkPollTimer);
}

// Atomic, since the word holds the bits of all cards and a plain read and write could lose another
// card's change.
void NetPollMaskSet(u32 index) { AtomicOr32(&g_NetLayer.uNetPollMask, 1u << index); }
void NetPollMaskClear(u32 index) { AtomicAnd32(&g_NetLayer.uNetPollMask, ~(1u << index)); }

void net_post_reriz_request(NETCARDS_STATE* card, u32 code, u64 argument)
{
    NetRerizRequest* slot = NetRequestSlot(card->cIndex);
    // Another VCPU's request for this card is at the host: let it finish.
    while (AtomicCmpXchg32(&slot->code, 0, code) != 0)
        SendWaitLock();
    // The argument is written only once the slot is claimed; written earlier, it could overwrite
    // that of a request still in progress.
    slot->uArgumentLow = (u32)argument;
    slot->uArgumentHigh = (u32)(argument >> 32);
    u32 index = card->cIndex;
    SendApiRequest(API_PROCESS_NETEVENT, &index, sizeof index, 0);
    // Gives the slot back, and has to stay the last step: a waiting VCPU may claim it at once.
    AtomicWrite32(&slot->code, 0);
}

void net_rx_enable(NETCARDS_STATE* card, u32 promiscuous)
{
    // The exchange sets the filter and fetches the old one in one step, so of several concurrent
    // callers only one sees the ON bit change and posts the request.
    const u32 old = AtomicXchg32(&Buf(card)->rec_filter,
                                 promiscuous ? NET_REC_FILTER_ON | NET_REC_FILTER_PROMISC : NET_REC_FILTER_ON);
    if (!(old & NET_REC_FILTER_ON))
        net_post_reriz_request(card, NETREQ_RX_ENABLE, promiscuous ? 1 : 0);
}

void net_rx_disable(NETCARDS_STATE* card)
{
    const u32 old = AtomicXchg32(&Buf(card)->rec_filter, 0);
    if (old & NET_REC_FILTER_ON)
        net_post_reriz_request(card, NETREQ_RX_DISABLE, 0);
}

void net_rx_set_promisc(NETCARDS_STATE* card, u32 on)
{
    const u32 old = AtomicRead32(&Buf(card)->rec_filter);
    const u32 now = on ? old | NET_REC_FILTER_PROMISC : old & ~NET_REC_FILTER_PROMISC;
    AtomicWrite32(&Buf(card)->rec_filter, now);
    // The host hears of a change only while the card receives. With receive off, the bit is merely
    // stored, and net_rx_enable later replaces the whole word from its own argument.
    if ((old & NET_REC_FILTER_ON) && now != old)
        net_post_reriz_request(card, NETREQ_FILTER_CHANGED, 0);
}

void net_schedule_notify(NETCARDS_STATE* card)
{
    // Orders the caller's earlier stores before the pending mark, so whoever sees the mark also
    // sees them. net_idle_notify takes the mark back.
    StoreFence();
    AtomicWrite32(&Buf(card)->recv_pending, 1);
    MonevSignal(card->Monev.pDesc);
}

void net_idle_notify(NETCARDS_STATE* card) { AtomicWrite32(&Buf(card)->recv_pending, 0); }

void net_monev_callback(MonevDevice* device)
{
    // Monev is embedded in the card state, so subtracting its offset from the device pointer
    // yields the card. This works only while Monev is a member by value. The hook runs with the
    // lock held and so must not post host requests.
    NETCARDS_STATE* card = reinterpret_cast<NETCARDS_STATE*>(reinterpret_cast<u8*>(device) -
                                                             __builtin_offsetof(NETCARDS_STATE, Monev));
    SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE);
    if (card->NotifyHook)
        card->NotifyHook(card);
    SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE);
}

void NetDevKickAsync(NETCARDS_STATE* card)
{
    if (!card || !(g_NetLayer.uNetCardsMask >> card->cIndex & 1))
        MON_ABORT("Card not in mask");
    // An activation is already on its way. send_pending stays set, so a later kick looks at the
    // ring again.
    if (AsyncDevIsActivationPending(card->iAsyncDev))
        return;
    NetBuffHeader* b = Buf(card);
    if (AtomicRead32(&b->send_pending) == 0)
        return;
    // The mark is cleared before the positions are read, the reverse of NetSendPublish, which
    // moves the tail and then sets the mark. A frame published in between is either seen here or
    // leaves the mark set for the next kick; clearing after the read could lose it.
    AtomicWrite32(&b->send_pending, 0);
    FullFence();
    if (AtomicRead32(&b->send_tail) != AtomicRead32(&b->send_head))
        SendAsyncProcessActivate3(card->iAsyncDev);
}

void NetDevKickAsyncAll()
{
    u32 pending = AtomicRead32(&g_NetLayer.uNetPollMask);
    // Each round clears the lowest set bit of a snapshot: mask 5 kicks card 0, then card 2.
    for (; pending; pending &= pending - 1) {
        const u32 i = (u32)__builtin_ctz(pending);
        if (i >= MAX_NET_DEVICES)
            MON_ABORT("MAX_NET_DEVICES limit");
        if (NETCARDS_STATE* card = NetCard(i))
            NetDevKickAsync(card);
    }
}

i32 NetRecvPeek(NETCARDS_STATE* card, const u8** frame)
{
    NetBuffHeader* b = Buf(card);
    for (;;) {
        const u32 head = AtomicRead32(&b->recv_head);
        const u32 tail = AtomicRead32(&b->recv_tail);
        if (head == tail)
            return -1;
        if (tail - head > NET_RING_BYTES) {
            // The host's tail is not a position of this ring.
            OutputToLog(0, "[NET%d] receive ring positions %08x-%08x out of step; its entries are dropped",
                        card->cIndex, head, tail);
            // Head is set to the host's tail, which makes the ring empty and lets reception go on
            // from the next entry.
            AtomicWrite32(&b->recv_head, tail);
            return -1;
        }
        // Keeps the entry from being read ahead of the tail that announced it.
        LoadFence();
        // NET_RING_BYTES must be a power of two for this mask to work. Only the start of the entry
        // is reduced; its bytes then follow in one run. The frame pointer leads into the ring
        // itself, so the caller has to be done with it before NetRecvSkip hands the space back.
        const u8* entry = NetRecvRing(b) + (head & (NET_RING_BYTES - 1));
        u16 word;
        memcpy(&word, entry, sizeof word);
        const u32 length = word & NET_LENGTH_MASK;
        if (length <= NET_MAX_FRAME) {
            *frame = entry + 2;
            return (i32)length;
        }
        AtomicWrite32(&b->recv_head, head + NetEntryBytes(length));
    }
}

// Takes the length NetRecvPeek returned; any other value would leave head in the middle of an
// entry.
void NetRecvSkip(NETCARDS_STATE* card, u32 length)
{
    NetBuffHeader* b = Buf(card);
    AtomicWrite32(&b->recv_head, AtomicRead32(&b->recv_head) + NetEntryBytes(length));
}

void NetRecvDrop(NETCARDS_STATE* card) { AtomicWrite32(&Buf(card)->recv_head, AtomicRead32(&Buf(card)->recv_tail)); }

// Does not move send_tail, so a second reservation before NetSendPublish gets the same position.
// Callers must keep each reserve and publish pair together. The position returned is the
// free-running one and has to be masked before it is used as a ring offset.
bool NetSendReserve(NETCARDS_STATE* card, u32 length, u32* position)
{
    NetBuffHeader* b = Buf(card);
    const u32 tail = AtomicRead32(&b->send_tail);
    if (length > NET_MAX_FRAME || NetEntryBytes(length) > RingRoom(AtomicRead32(&b->send_head), tail))
        return false;
    const u16 word = (u16)length;
    memcpy(NetSendRing(b) + (tail & (NET_RING_BYTES - 1)), &word, sizeof word);
    *position = tail;
    return true;
}

void NetSendPublish(NETCARDS_STATE* card, u32 position, u32 length)
{
    NetBuffHeader* b = Buf(card);
    // Moving the tail hands the entry to the host. The tail must be visible before the pending
    // mark, because NetDevKickAsync clears the mark first and compares the positions afterwards.
    AtomicWrite32(&b->send_tail, position + NetEntryBytes(length));
    StoreFence();
    AtomicWrite32(&b->send_pending, 1);
}

bool NetSendPut(NETCARDS_STATE* card, const u8* frame, u32 length)
{
    u32 position;
    if (!NetSendReserve(card, length, &position))
        return false;
    // The frame goes behind the two-byte length word that NetSendReserve has written.
    memcpy(NetSendRing(Buf(card)) + (position & (NET_RING_BYTES - 1)) + 2, frame, length);
    NetSendPublish(card, position, length);
    return true;
}

u16 NetRingWordAt(const u8* ring, u32 offset)
{
    u16 word;
    memcpy(&word, ring + (offset & (NET_RING_BYTES - 1)), sizeof word);
    return word;
}

namespace {
u8* StatAt(NETCARDS_STATE* card, u32 index)
{
    return reinterpret_cast<u8*>(Buf(card)) + NET_STATS_OFFSET + 8 * index;
}
} // namespace

void NetStatAdd(NETCARDS_STATE* card, u32 index)
{
    u64 v;
    memcpy(&v, StatAt(card, index), sizeof v);
    v++;
    memcpy(StatAt(card, index), &v, sizeof v);
}

u64 NetStatRead(NETCARDS_STATE* card, u32 index)
{
    u64 v;
    memcpy(&v, StatAt(card, index), sizeof v);
    return v;
}

void net_add_dsn_cap(PCIDevice_t* dev, u32 offset, const u8 mac[6])
{
    // The maker's 24-bit organisation identifier.
    constexpr u64 OUI = 0x4D4E00;
    // Organisation identifier on top, 0xFFFF in the middle, the last three address bytes at the
    // bottom. An address ending in 12:34:56 gives 0x4D4E00FFFF123456, stored as 0xFF123456 at
    // offset + 4 and 0x4D4E00FF at offset + 8.
    const u64 serial = OUI << 40 | 0xFFFFull << 24 | (u64)mac[3] << 16 | (u64)mac[4] << 8 | mac[5];
    PciConfSet(dev, offset, 3, 2);
    // Extended capability 3 is the Device Serial Number. The next word holds version 1 and a next
    // pointer of 0, so this capability ends the list and has to be the last one added.
    PciConfSet(dev, offset + 2, 1, 2);
    PciConfSet(dev, offset + 4, (u32)serial, 4);
    PciConfSet(dev, offset + 8, (u32)(serial >> 32), 4);
}

// Only a look at the lock: nothing is acquired, and another VCPU may take it right after. With a
// single VCPU the answer is false whatever the lock holds.
bool NetCardLockFree(NETCARDS_STATE* card)
{
    return MonState.SmpData.uVcpuCount > 1 && AtomicRead32((volatile u32*)&card->lock.iValue) > 0;
}

void NetCardsDump()
{
    OutputToLogNoFlags("net.dev_mask = %x, net.e1000_mask = %x, net.virtio_mask = %x", g_NetLayer.uNetCardsMask,
                       g_NetLayer.uNetE1000Mask, g_NetLayer.uNetVirtIoMask);
    // Without a created timer its fields mean nothing, so both values are logged as 0.
    const bool created = g_NetLayer.bTimerCreated != 0;
    OutputToLogNoFlags("net.timer_started = %d, counter = %u",
                       created ? (i32)(g_NetLayer.NetworkPollTimer.Flags & RTIMER_STARTED) : 0,
                       created ? RTimerRemaining(&g_NetLayer.NetworkPollTimer) : 0);
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        NETCARDS_STATE* card = NetCard(n);
        if (!card)
            continue;
        NetBuffHeader* b = Buf(card);
        if (card->cType != card->cConfiguredType)
            OutputToLogNoFlags("----- net.card %d, type = 0x%x ----- orig_type 0x%x", n, card->cType,
                               card->cConfiguredType);
        else
            OutputToLogNoFlags("----- net.card %d, type = 0x%x -----", n, card->cType);
        OutputToLogNoFlags("net pic_irq = 0x%x, pic_irq_mask = 0x%x, apic_irq = 0x%x, apic_irq_mask = 0x%x",
                           card->Int.PicInt, card->Int.PicMask, card->Int.ApicInt, card->Int.ApicMask);
        // The shared cable word is nonzero when the cable is unplugged, so it is inverted here and
        // 1 in the log means plugged in.
        OutputToLogNoFlags("net.cable = %d, net.buf_full = %d, net.rec_filter = 0x%x", b->cable == 0 ? 1 : 0,
                           b->buf_full, b->rec_filter);
        OutputToLogNoFlags("net.send_pending = %d, net.send_head = %08x, net.send_tail = %08x", b->send_pending,
                           b->send_head, b->send_tail);
        OutputToLogNoFlags("net.recv_pending = %d, net.recv_head = %08x, net.recv_tail = %08x", b->recv_pending,
                           b->recv_head, b->recv_tail);
        OutputToLogNoFlags("net.reriz_request = %u", NetRequestSlot(n)->code);
        OutputToLogNoFlags("net.active = %d", AsyncDevIsActivationPending(card->iAsyncDev) ? 1 : 0);
        if (card->DumpHook)
            card->DumpHook(card);
    }
}

} // namespace Mon
