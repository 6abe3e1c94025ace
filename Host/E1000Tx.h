// The host's side of an 8254x card's transmission: the walker of the
// guest's transmit descriptors (legacy, context and data descriptors) that
// the card's register image points at, with the checksum, VLAN and TCP
// segmentation offloads the descriptors ask for. Every address, index and
// length is the guest's, so each is checked.
#pragma once

#include <cstdint>
#include <functional>

namespace Host {

struct E1000TxIo {
    // Guest memory; false when the range is not guest RAM.
    std::function<bool(uint64_t phys, void* dst, uint32_t length)> guestRead;
    std::function<bool(uint64_t phys, const void* src, uint32_t length)> guestWrite;
    std::function<void(const uint8_t* frame, uint32_t length)> send;
};

// What one queue keeps between passes: the offload context the guest last
// set, and the frame being gathered from its data descriptors.
struct E1000TxQueue {
    static constexpr uint32_t kFrameBytes = 0x10000;
    // Room for a segment's header beyond a full payload and a VLAN tag.
    static constexpr uint32_t kSlack = 512;
    uint8_t ipcss = 0, ipcso = 0, tucss = 0, tucso = 0;
    uint16_t ipcse = 0, tucse = 0;
    uint8_t tucmd = 0, hdrlen = 0;
    uint16_t mss = 0;
    uint32_t paylen = 0;
    uint32_t length = 0;         // bytes gathered
    bool overflow = false;       // the frame outgrew the buffer: dropped at its end
    uint8_t frame[kFrameBytes + kSlack];
    uint8_t segment[kFrameBytes + kSlack];
};

// Walks queue q (0, or 1 on the 82574L) of the register image `shared`
// (the card's E1000_BUFF_MEMORY) from TDH to TDT while transmission is on:
// sends the frames, writes the descriptors back and advances TDH. Returns
// the number of descriptors done; when any, txdw_pending[q] is set.
uint32_t E1000TxDrain(uint8_t* shared, uint32_t q, E1000TxQueue& queue, const E1000TxIo& io);

} // namespace Host
