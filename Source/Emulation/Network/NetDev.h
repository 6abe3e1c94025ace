// The network layer: what the asynchronous event processing uses of it,
// the cards with the shared rings the host's workers serve, and the poll
// timer.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 MAX_NET_DEVICES = 16;

// The header of a card's ring shared with the host.
struct NetRingHeader {
    volatile u32 uKick;         // set when entries were added for the host
    volatile u32 uHead;
    volatile u32 uTail;
};

struct NetCard {
    u32 uIndex;                 // in the card table and the masks
    i32 iAsyncDevIndex;         // the card's entry of the async-device table
    NetRingHeader* pRing;
};

struct NetLayerState {
    NetCard Cards[MAX_NET_DEVICES];
    volatile u32 uPendingCardMask;     // cards whose rings have entries for the host
};
extern NetLayerState g_NetLayer;

// The poll timer of the host's network events, stopped while a VCPU halts.
void NetStopPollTimer();
void NetStartPollTimer(u32 periodUsec);

} // namespace Mon
