// The network layer as the run loop sees it: the card table, the card
// masks, the poll timer of the cards whose transmit rings the host is
// polled for, and the kicks of the host's network worker.
#pragma once

#include "MonTypes.h"
#include "Core/DeviceCalls.h"
#include "Core/Time/RealTimeState.h"

namespace Mon {

constexpr u32 MAX_NET_DEVICES = 16;
constexpr u32 NET_POLL_TIMER_USEC = 15000;

struct NETCARDS_STATE;

struct NetLayerState {
    NETCARDS_STATE* apNetCards[MAX_NET_DEVICES];    // configured cards only
    // Bit n: card n. The poll mask changes on several VCPUs at once (model
    // switches): atomic bit operations only.
    volatile u32 uNetCardsMask;
    volatile u32 uNetE1000Mask;
    volatile u32 uNetVirtIoMask;
    volatile u32 uNetPollMask;
    RTimer NetworkPollTimer;
    u32 bTimerCreated;
};
extern NetLayerState g_NetLayer;

// Starts the host's work for a network card whose transmit ring has new
// entries.
void NetDevKickAsync(NETCARDS_STATE* card);

} // namespace Mon
