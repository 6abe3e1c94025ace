// The virtio-net model of a card on the legacy virtio PCI transport: a
// receive, a transmit and a control queue. The host serves the transmit
// queue from guest memory itself (it learns the ring's address through a
// request); the monitor fills the receive queue from the card's receive
// ring unless the host says it serves that too. The device configuration
// carries the station address, the link and the word that turns the card
// into the paravirtual card.
#pragma once

#include "Emulation/Network/NetCardsState.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

constexpr u16 VIRTIO_VENDOR_ID = 0x1AF4;
constexpr u16 VIRTIO_NET_DEVICE_ID = 0x1000;
constexpr u16 VIRTIO_NET_SUBSYSTEM = 1;
constexpr u32 VIRTIO_NET_RX_QUEUE = 0, VIRTIO_NET_TX_QUEUE = 1, VIRTIO_NET_CTRL_QUEUE = 2;
constexpr u32 VIRTIO_NET_F_GUEST_CSUM = 1u << 1;
constexpr u32 VIRTIO_NET_F_MAC = 1u << 5;
constexpr u32 VIRTIO_NET_F_STATUS = 1u << 16;
constexpr u32 VIRTIO_NET_F_CTRL_VQ = 1u << 17;
constexpr u32 VIRTIO_NET_F_CTRL_RX = 1u << 18;
constexpr u32 VIRTIO_NET_F_MRG_RXBUF = 1u << 15;
constexpr u8 VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr u32 VIRTIO_NET_HDR_BYTES = 10;
constexpr u32 VIRTIO_NET_HDR_MRG_BYTES = 12;
// host_flags: the host fills the receive queue itself.
constexpr u32 NET_HOST_SERVES_RX = 1;
// offload_flags of a virtio-net card, and what a guest taking partial
// checksums adds.
constexpr u32 NET_OFFLOAD_VIRTIO = 6;
constexpr u32 NET_OFFLOAD_GUEST_CSUM = 3;

void virtio_net_init(NETCARDS_STATE* card);
void virtio_pci_init(NETCARDS_STATE* card);
// The card's NotifyHook in virtio-net mode (card lock held): the link
// change, then the queues' work the card's monitor device stands for.
void virtio_notify(NETCARDS_STATE* card);
void virtio_dump(NETCARDS_STATE* card);
// The paravirtual card's switch back for a card configured as virtio-net.
void virtio_reassign_to_virtio(NETCARDS_STATE* card);
// Across a state load: the ports and rings given up before it; after it
// the card attached again in the mode it was saved in, the rings mapped at
// their loaded pages and told to the host, a link report and a receive pass
// due.
void virtio_before_resume(NETCARDS_STATE* card);
extern const SareItem g_Emulate_VirtioState_Single_array_element[];
void virtio_resume_attach(NETCARDS_STATE* card);

} // namespace Mon
