// The records of the 8254x-family cards (82545EM "e1000" and 82574L
// "e1000e"): the register buffer a card shares with the host's network
// worker and the monitor's own state of the card.
#pragma once

#include "MonTypes.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Time/RealTimeState.h"
#include "Core/Time/VirtTimeState.h"

namespace Mon {

constexpr u8 NET_MODEL_E1000E = 0x81;
constexpr u16 E1000_VENDOR_ID = 0x8086;
constexpr u16 E1000_DEVICE_82545EM = 0x100F;
constexpr u16 E1000_DEVICE_82574L = 0x10D3;

// BAR0: 128 KB; page 0 the register table, pages 1-15 the shared register
// image, pages 16-31 nothing. BAR3: the IOADDR/IODATA pair.
constexpr u32 E1000_BAR0_BYTES = 0x20000;
constexpr u32 E1000_BAR0_PAGES = E1000_BAR0_BYTES / PAGE_SIZE;
constexpr u32 E1000_BAR3_BYTES = 0x20;
constexpr u32 E1000_SHARED_BYTES = 0x10000;
constexpr u32 E1000_SHARED_PAGES = E1000_SHARED_BYTES / PAGE_SIZE;
constexpr u32 E1000_REG_TABLE_ENTRIES = 1024;
constexpr u32 E1000_WINDOWS = 6;
constexpr u32 E1000_MEMIO_MAX = 16;
constexpr u32 E1000_EEPROM_WORDS = 64;
constexpr u32 E1000_PHY_REGS = 32;
constexpr u32 E1000_PHY_PAGE_CELLS = 11;
constexpr u32 E1000_STAT_SLOTS = 16;
constexpr u32 E1000_MSIX_VECTORS = 5;

// Offsets of the shared buffer's header (page 0: monitor and host only).
constexpr u32 E1000_SH_TX_ENABLED = 0x00;
constexpr u32 E1000_SH_TXDW_PENDING0 = 0x02;    // queue q at + 6q
constexpr u32 E1000_SH_LAST_TXDW_TDH0 = 0x04;
constexpr u32 E1000_SH_TX_RING_SIZE0 = 0x06;
constexpr u32 E1000_SH_QUEUE_STRIDE = 0x06;
constexpr u32 E1000_SH_RX_RING_ADDR = 0x10;
constexpr u32 E1000_SH_RX_RING_SIZE = 0x18;
constexpr u32 E1000_SH_RX_BUF_SIZE = 0x1C;
constexpr u32 E1000_SH_RX_DESC_TYPE = 0x1E;
constexpr u32 E1000_SH_PER_QUEUE = 0x1F;
constexpr u32 E1000_SH_RX_ENABLED = 0x20;
constexpr u32 E1000_SH_DIRECT_RX = 0x22;
constexpr u32 E1000_SH_STRIP_CRC = 0x23;
constexpr u32 E1000_SH_HOST_FLAG = 0x26;
constexpr u32 E1000_SH_LONG_PACKETS = 0x27;
constexpr u32 E1000_SH_PS_SIZES = 0x28;         // u16 x 4

// Registers of the shared image.
constexpr u32 E1000_PBA = 0x1000;
constexpr u32 E1000_PSRCTL = 0x2170;
constexpr u32 E1000_RDBAL = 0x2800, E1000_RDBAH = 0x2804, E1000_RDLEN = 0x2808;
constexpr u32 E1000_RDH = 0x2810, E1000_RDT = 0x2818;
constexpr u32 E1000_RXDCTL = 0x2828;
constexpr u32 E1000_TDBAL = 0x3800, E1000_TDBAH = 0x3804, E1000_TDLEN = 0x3808;
constexpr u32 E1000_TDH = 0x3810, E1000_TDT = 0x3818;
constexpr u32 E1000_TXDCTL = 0x3828;
constexpr u32 E1000_TARC0 = 0x3840;
constexpr u32 E1000_TX_QUEUE_STRIDE = 0x100;
constexpr u32 E1000_RXCSUM = 0x5000, E1000_RFCTL = 0x5008;
constexpr u32 E1000_RAL0 = 0x5400, E1000_RAH0 = 0x5404;

// Interrupt causes.
constexpr u32 E1000_ICR_TXDW = 1u << 0;
constexpr u32 E1000_ICR_LSC = 1u << 2;
constexpr u32 E1000_ICR_RXDMT0 = 1u << 4;
constexpr u32 E1000_ICR_RXT0 = 1u << 7;
constexpr u32 E1000_ICR_RXQ0 = 1u << 20;
constexpr u32 E1000_ICR_TXQ0 = 1u << 22;
constexpr u32 E1000_ICR_TXQ1 = 1u << 23;
constexpr u32 E1000_ICR_OTHER = 1u << 24;
constexpr u32 E1000_ICR_ASSERTED = 1u << 31;

constexpr u32 E1000_CTRL_RST = 1u << 26;
constexpr u32 E1000_CTRL_PHY_RST = 1u << 31;
constexpr u32 E1000_STATUS_LU = 1u << 1;
constexpr u32 E1000_CTRL_EXT_IAME = 1u << 24;
constexpr u32 E1000_RCTL_EN = 1u << 1, E1000_RCTL_UPE = 1u << 3, E1000_RCTL_LPE = 1u << 5;
constexpr u32 E1000_RCTL_BAM = 1u << 15, E1000_RCTL_BSEX = 1u << 25, E1000_RCTL_SECRC = 1u << 26;
constexpr u32 E1000_RFCTL_EXSTEN = 1u << 15;
constexpr u32 E1000_TCTL_EN = 1u << 1;
constexpr u32 E1000_RAH_AV = 1u << 31;

// Receive descriptor formats (RxDescriptorType).
enum E1000RxDescType : u8 {
    E1000_RX_LEGACY = 0,
    E1000_RX_LEGACY_E = 1,
    E1000_RX_EXTENDED = 2,
    E1000_RX_PACKET_SPLIT = 3,
};

struct E1000State;
using E1000WindowRead = u32 (*)(E1000State* s, u32 offset);
using E1000WindowWrite = void (*)(E1000State* s, u32 offset, u32 value);

// A trapped part of BAR0 beyond page 0.
struct E1000MemioWindow {
    E1000State* owner;            // null while unregistered
    E1000WindowRead read;
    E1000WindowWrite write;
};
struct E1000MemioEntry {
    u32 uOffset;
    u32 uLength;
    E1000MemioWindow* pSlot;
};

struct E1000Cell {
    u32 uCell;
};

struct E1000Eeprom {
    u32 state;                    // 0 idle, 1 programming, 2 ready, 3 shifting in, 4 shifting out
    u32 op;                       // 3 command, 0 read, 1 write, 2 write all
    u16 mask;
    u16 data;
    u16 addr;
    u32 curr_value;               // the pins: SK, CS, DI, DO
    u16 EEPROM[E1000_EEPROM_WORDS];
};

struct NETCARDS_STATE;

struct E1000State {
    u8* shared;                   // E1000_BUFF_MEMORY: header, then the register image
    NETCARDS_STATE* card;
    u8 link_up;
    u8 tx_complete[2];
    u8 block_irq;
    u8 just_reset;
    u16 flood_counter;
    u16 last_rdt;
    u8 hang_mark;
    SysTimer txdw_timer[2];
    u64 uMmioBase;                // BAR0 page decoded now, 0: none
    E1000Cell CTRL, STATUS, ICR, IMS, IAM, IVAR, EIAC, ITR, RCTL, TCTL, LEDCTL, EECD, EERD, CTRL_EXT, FLA, MDIC,
        FCAL, FCAH, FCT, VET, FCTTV, TCTL_EXT, TIPG, AIT, TXCW, RXCW;
    E1000MemioWindow windows[E1000_WINDOWS];
    PhyPageInfo aRangePages[E1000_BAR0_PAGES];
    u64 aSharedPages[E1000_SHARED_PAGES];
    E1000Eeprom eeprom;
    u16 PHY_REG[E1000_PHY_REGS];
    u16 aPhyPageCells[E1000_PHY_PAGE_CELLS];
    u32 ioreg_addr;
    u8 sare_rx_enabled;
    u64 sare_rx_ring_addr;
    u32 sare_rx_ring_size;
    u16 sare_rx_buf_size;
    RTimer lsc_timer;
    u8 lsc_pending;
    RTimer blockirq_timer;
    u64 aStatBase[E1000_STAT_SLOTS];
    u32 aVectorAffinity[E1000_MSIX_VECTORS];   // the function's per-vector routing
    E1000MemioEntry memio_other[E1000_MEMIO_MAX];
    u8 memio_other_count;
};

// What all 8254x cards share: the hang check's timer and the once-only
// log lines.
struct E1000ModuleState {
    RTimer HangTimer;
    u8 bHangTimerStarted;
    u8 bHangLogged;
    u8 bFloodLogged;
    u8 bBadPointersLogged;
};
extern E1000ModuleState g_E1000Module;

} // namespace Mon
