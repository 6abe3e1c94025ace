// The network cards' records: the buffer a card shares with the host's
// network worker (its header, statistics and the two frame rings), the
// per-card request slot in ASYNC_MEMORY, and the card record with the
// NE2000 register file.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Emulation/Mainboard/DevIrqState.h"
#include "Emulation/Network/E1000State.h"
#include "Emulation/Network/NetDev.h"
#include "Emulation/VirtIO/PciVirtIOState.h"
#include "Core/PhysMem/PhyMemTypes.h"

namespace Mon {

struct PCIDevice_t;

// --- the network buffer (NET_BUFF_MEMORY), shared with the host and, through
// BAR 1 of the card's function, with the guest: every word of it is read as
// untrusted by both ends.
constexpr u32 NET_BUFF_PAGES = 129;
constexpr u32 NET_BUFF_BYTES = NET_BUFF_PAGES * PAGE_SIZE;
constexpr u32 NET_BUFF_WINDOW_BYTES = 0x81000;   // BAR 1 of the NE2000 function
static_assert(NET_BUFF_WINDOW_BYTES == NET_BUFF_BYTES);
constexpr u32 NET_RING_BYTES = 0x40000;            // positions are taken modulo this
constexpr u32 NET_RING_SLACK = 0x600;              // where an entry near the end runs on
constexpr u32 NET_RECV_RING_OFFSET = 0x400;
constexpr u32 NET_SEND_RING_OFFSET = 0x40A00;
static_assert(NET_SEND_RING_OFFSET + NET_RING_BYTES + NET_RING_SLACK == NET_BUFF_BYTES);
// The largest frame an entry carries: it and its length word fit the slack.
constexpr u32 NET_MAX_FRAME = 1514;
static_assert(NET_MAX_FRAME + 2 <= NET_RING_SLACK);
constexpr u16 NET_LENGTH_MASK = 0x3FFF;
constexpr u16 NET_RECV_CHECKSUMS_OK = 0x8000;

constexpr u32 NET_REC_FILTER_ON = 7;
constexpr u32 NET_REC_FILTER_PROMISC = 8;

// Statistics counters by index (u64 each, unaligned at 0xB4).
constexpr u32 NET_STATS_OFFSET = 0xB4;
constexpr u32 NET_STATS_COUNT = 12;
constexpr u32 NET_STAT_TX_STALLS = 9;
constexpr u32 NET_STAT_RX_KICKS = 11;
// The counters the header holds before the receive ring: a statistics
// index beyond them names no counter.
constexpr u32 NET_STATS_IN_HEADER = (NET_RECV_RING_OFFSET - NET_STATS_OFFSET) / 8;

struct NetBuffHeader {
    volatile u32 recv_pending;
    volatile u32 send_pending;
    volatile u32 cable;           // nonzero: unplugged (the host's)
    volatile u32 buf_full;
    volatile u32 rec_filter;
    volatile u32 recv_head;
    volatile u32 recv_tail;
    volatile u32 send_head;
    volatile u32 send_tail;
    volatile u32 offload_flags;
    volatile u32 host_flags;
    volatile u32 host_feat;
    volatile u32 acked_feat;
};
MON_CHECK_OFFSET(NetBuffHeader, send_tail, 0x20);
MON_CHECK_OFFSET(NetBuffHeader, acked_feat, 0x30);

inline u8* NetRecvRing(NetBuffHeader* b) { return reinterpret_cast<u8*>(b) + NET_RECV_RING_OFFSET; }
inline u8* NetSendRing(NetBuffHeader* b) { return reinterpret_cast<u8*>(b) + NET_SEND_RING_OFFSET; }
// Bytes an entry of a frame of length bytes takes: the length word and the
// frame, made up to 16.
constexpr u32 NetEntryBytes(u32 length) { return (length + 17) & ~15u; }

// --- the request slot of a card, in ASYNC_MEMORY ---
constexpr u32 NET_REQUEST_SLOTS_OFFSET = 0x3F6E4;
struct NetRerizRequest {
    volatile u32 code;            // 0: free
    u32 uArgumentLow;             // the u64 argument, unaligned at +4
    u32 uArgumentHigh;
    u64 Argument() const { return (u64)uArgumentHigh << 32 | uArgumentLow; }
};
MON_CHECK_SIZE(NetRerizRequest, 12);

enum NetRequestCode : u32 {
    NETREQ_DEVICE_RESET = 1,
    NETREQ_TO_E1000 = 2,
    NETREQ_TO_OEM = 3,
    NETREQ_SET_MAC = 4,
    NETREQ_FILTER_CHANGED = 5,
    NETREQ_RX_ENABLE = 6,
    NETREQ_RX_DISABLE = 7,
    NETREQ_VIRTIO_RX_RING = 8,
    NETREQ_VIRTIO_TX_RING = 9,
    NETREQ_TO_VIRTIO = 10,
    NETREQ_VIRTIO_FEATURES = 11,
};

// Models of the configuration table and of cType.
constexpr u8 NET_MODEL_NE2K = 1;
constexpr u8 NET_MODEL_OEM = 2;
constexpr u8 NET_MODEL_VIRTIO = 0x40;
constexpr u8 NET_MODEL_E1000 = 0x80;

// The value that turns a card into the paravirtual card, written to its
// model's switch register: the maker's PCI vendor id above 0x400E.
constexpr u32 NET_OEM_VENDOR_ID = 0x4D4E;
constexpr u32 NET_OEM_SWITCH_VALUE = NET_OEM_VENDOR_ID << 16 | 0x400E;

// The monitor device of card n in the host's monitor-event information.
constexpr u16 MONEV_KIND_NET = 4;
constexpr u16 MONEV_SUBKIND_NET = 0xFFFF;

// --- the NE2000/RTL8029 part of a card ---
constexpr u32 NE2K_PORTS = 0x20;
constexpr u32 NE2K_PROM_BYTES = 32;
constexpr u32 NE2K_MEM_START = 0x4000;
constexpr u32 NE2K_MEM_BYTES = 0x4000;
constexpr u32 NE2K_MEM_END = NE2K_MEM_START + NE2K_MEM_BYTES;
constexpr u32 NE2K_EEPROM_BYTES = 128;

struct Ne2kRegs {
    u8 CR, ISR, IMR, DCR, TCR, TSR, RCR, RSR;
    u8 cr9346, Config2, Config3;
    u16 uEeCommand, uEeData, uEeBitCount;
    u32 uLocalDmaAddress;
    u8 cPageStart, cPageStop, cBoundaryPointer, cTransmitPageStart, CollisionCnt;
    u16 TransmitByteCount;
    u8 Fifo;
    u32 uRemoteDmaAddr;
    u16 uRemoteByteCount;
    u8 cFrameAlignError, cCrcError, cMissedPacketError;
    u8 cCurrentPage;
    u8 aMulticastHash[8];
    u8 cRemotePacketPointer, cLocalPacketPointer;
    u32 uAddressCounter;
    u8 aProm[NE2K_PROM_BYTES];
    u8 aNetMemBuffer[NE2K_MEM_BYTES];
    u32 uFifoLoopback[16];
    u8 cFifoNextByte;
    u32 uCrc;
    u32 uIsrAckCount;
    u8 Eeprom9346[NE2K_EEPROM_BYTES];
    u8 aPromScratch[NE2K_PROM_BYTES];   // where data-port writes below 0x4000 go
};

// --- the paravirtual card's transfer state ---
enum OemReadSource : u8 { OEM_READ_NONE, OEM_READ_COPY };
struct OemNicState {
    u32 uStatus;                  // interrupt status; bit 8 the link
    u32 uMask;
    u32 uWaitSpace;
    // The read side: a copy of the bytes being read (a frame, the address,
    // the version), never the shared buffer the guest can rewrite.
    u32 uReadPos;
    u32 uDataRead;
    u8 aRead[NET_MAX_FRAME];
    u8 bRecvEntry;                // a receive entry is current
    u16 uRecvLength;              // its length
    // The write side: the transmit entry at uSendEntry of the ring.
    u8 bSendEntry;
    u32 uSendEntry;               // its position
    u32 uWritePos;                // offset of the next byte in its frame
    u32 uDataWrite;
    // Bytes still to come of the one-shot frame being written: pieces of
    // the string that has that many left carry it on, begun or not.
    u32 uOneShotLeft;
    u64 uStatLatch;
    u32 uPortBase;                // where its window is claimed, 0: nowhere
};

// --- the virtio-net part of a card ---
constexpr u32 VIRTIO_NET_CONFIG_BYTES = 12;
struct VirtioNetState {
    u8 config[VIRTIO_NET_CONFIG_BYTES];   // mac, status, the switch word
    PciVirtIODevice vdev;
    VIRTIO_QUEUE* rxq;
    VIRTIO_QUEUE* txq;
    VIRTIO_QUEUE* ctrlq;
    u8 bLinkUp;                   // as last reported; 0xFF forces a report
    u32 uLastStatus;
    u16 uTxUsedSeen;              // the transmit used index the guest was told of
    VirtIoUsed aRxUsed[256];      // the chains one received frame takes
};

struct NETCARDS_STATE;
using NetCardHook = void (*)(NETCARDS_STATE* card);

struct NETCARDS_STATE {
    u32 uBaseAddress;             // the current I/O window
    DevIrqInfo Int;
    PCIDevice_t* pPciDevice;
    NetBuffHeader* pNetBuf;
    i32 iAsyncDev;
    SpinLock lock;
    NetCardHook NotifyHook;       // called with the lock held
    u8 cType;
    u8 cE1000RxStalled;
    u8 cIndex;
    u8 cConfiguredType;
    u8 aConfiguredMac[6];
    u8 aPhyAddress[6];            // the current station address, every model
    OemNicState oem;
    // BAR 1 of the NE2000 function: the network buffer in guest memory.
    u64 uBufWindowBase;
    PhyPageInfo aBufWindowPages[NET_BUFF_PAGES];
    u64 aNetBufPages[NET_BUFF_PAGES];
    Ne2kRegs ne2k;
    VirtioNetState virtio;
    E1000State e1000;
    // The card's monitor device (its entry in the host's information).
    MonevDevice Monev;
    NetCardHook PciInitHook;
    NetCardHook DumpHook;
};
// A card's record is its NET_STATE_MEMORY buffer.
static_assert(sizeof(NETCARDS_STATE) <= 318800);

} // namespace Mon
