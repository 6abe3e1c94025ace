// The common layer under every network card model: the cards' creation
// from the configuration's card table, their PCI start-up, the requests to
// the host's network worker, the receive filter, the notify pass through
// the card's monitor device, the frame rings and the poll timer.
#pragma once

#include "Emulation/Network/NetCardsState.h"

namespace Mon {

// At the monitor's first start: the configured cards, their buffers and
// hooks (fatal on failure).
void NetCardsInit();
// After the chipset's bus is up: each configured card's PCI function.
void NetCardsPciInit();
// A machine reset: every emulated card as its start-up left it.
void NetCardsMachineReset();
void NetCardsDump();

NETCARDS_STATE* NetCard(u32 index);
// The card's request slot in ASYNC_MEMORY.
NetRerizRequest* NetRequestSlot(u32 index);

// Posts one request to the host and returns once the host acted on it. A
// card has one slot: a post that finds it taken by another VCPU waits for
// it. Never with the card lock held.
void net_post_reriz_request(NETCARDS_STATE* card, u32 code, u64 argument);
void net_rx_enable(NETCARDS_STATE* card, u32 promiscuous);
void net_rx_disable(NETCARDS_STATE* card);
void net_rx_set_promisc(NETCARDS_STATE* card, u32 on);
// The card's NotifyHook runs later under the card lock, on the VCPU the
// card's interrupt targets.
void net_schedule_notify(NETCARDS_STATE* card);
void net_idle_notify(NETCARDS_STATE* card);
void net_monev_callback(MonevDevice* device);

// A PCI Express Device Serial Number capability at offset, made of the
// maker's identifier and the station address.
void net_add_dsn_cap(PCIDevice_t* dev, u32 offset, const u8 mac[6]);

// The poll mask, bit by bit.
void NetPollMaskSet(u32 index);
void NetPollMaskClear(u32 index);

// --- the frame rings ---
// The frame length of the receive entry at recv_head, or -1 when the ring
// is empty; an entry the host made too long is dropped here.
i32 NetRecvPeek(NETCARDS_STATE* card, const u8** frame);
void NetRecvSkip(NETCARDS_STATE* card, u32 length);
// Adds a transmit entry: false when the ring has no room for it. The
// caller keeps length within NET_MAX_FRAME.
bool NetSendPut(NETCARDS_STATE* card, const u8* frame, u32 length);
// The two halves of a put: an entry of length bytes (its length word
// written) at *position when the ring has room for it, and its publication
// once its frame is in place.
bool NetSendReserve(NETCARDS_STATE* card, u32 length, u32* position);
void NetSendPublish(NETCARDS_STATE* card, u32 position, u32 length);
// The length word of a ring at an offset below NET_RING_BYTES.
u16 NetRingWordAt(const u8* ring, u32 offset);

// The statistics counters of the buffer's header, index below
// NET_STATS_IN_HEADER.
void NetStatAdd(NETCARDS_STATE* card, u32 index);
u64 NetStatRead(NETCARDS_STATE* card, u32 index);

// Whether a routine that needs the card lock finds it free on a machine
// with more than one VCPU.
bool NetCardLockFree(NETCARDS_STATE* card);
// The receive ring's entries are given up (the host's producer goes on).
void NetRecvDrop(NETCARDS_STATE* card);

// The card's lock site, for every model.
#define NET_CARD_LOCK_SITE MON_LOCK_SITE("&card->lock")

} // namespace Mon
