// The AC'97 controller's records: the register area it shares with the
// host's sound worker in ASYNC_MEMORY, the sample rings in
// SOUND_BUFF_MEMORY, and its own state in monitor memory.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/ElementRingState.h"
#include "Core/Time/RealTimeState.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;
struct PerfCounter;

constexpr u32 AC97_BDF = 0xFC00;                // 00:1f.4
constexpr u32 AC97_PORTS = 256;                 // each BAR
constexpr u32 AC97_SHARED_OFFSET = 0x138A0;     // in ASYNC_MEMORY
// The open request's device settings: sound present (u32) and the
// exclusion byte that keeps the device out.
constexpr u32 DEVCFG_SOUND_PRESENT = 0x3CE;
constexpr u32 DEVCFG_SOUND_EXCLUDED = 0x3D2;
// Each sample ring's buffer, SOUND_BUFF_MEMORY index 0 (capture) and 1
// (playback): the ring header and its elements.
constexpr u32 AC97_FIFO_BUFFER_BYTES = 0x11000;
constexpr u32 AC97_FRAME_MAX_BYTES = 32;

enum Ac97ChannelId : u32 { AC97_PCM_IN = 0, AC97_PCM_OUT = 1, AC97_MIC_IN = 2, AC97_CHANNELS = 3 };

// SR bits.
constexpr u32 AC97_SR_DCH = 0x01;
constexpr u32 AC97_SR_CELV = 0x02;
constexpr u32 AC97_SR_LVBCI = 0x04;
constexpr u32 AC97_SR_BCIS = 0x08;
constexpr u32 AC97_SR_FIFOE = 0x10;
// CR bits.
constexpr u32 AC97_CR_RPBM = 0x01;
constexpr u32 AC97_CR_RR = 0x02;
constexpr u32 AC97_CR_LVBIE = 0x04;
constexpr u32 AC97_CR_FEIE = 0x08;
constexpr u32 AC97_CR_IOCE = 0x10;
constexpr u32 AC97_CR_DMA64 = 0x80;
// glob_cnt bits.
constexpr u32 AC97_GC_GIE = 0x01;
constexpr u32 AC97_GC_COLD = 0x02;
constexpr u32 AC97_GC_WARM = 0x04;
constexpr u32 AC97_GC_PRIE = 0x10;
constexpr u32 AC97_GC_SRIE = 0x20;
// glob_sta bits.
constexpr u32 AC97_GS_GSCI = 0x01;
constexpr u32 AC97_GS_PCR = 0x100;
constexpr u32 AC97_GS_PRI = 0x400;
constexpr u32 AC97_GS_SRI = 0x800;
constexpr u32 AC97_GS_RCS = 0x8000;
constexpr u32 AC97_GS_IRQ_BITS = 0xCE7;
// pv_flags bits.
constexpr u32 AC97_PV_PRESENT = 0x1;
constexpr u32 AC97_PV_4CH = 0x10;
constexpr u32 AC97_PV_6CH = 0x20;
constexpr u32 AC97_PV_8CH = 0x40;
constexpr u32 AC97_PV_PCM32 = 0x100;
constexpr u32 AC97_PV_FLOAT = 0x200;
constexpr u32 AC97_PV_SPDIF = 0x400;
constexpr u32 AC97_PV_PCM20_24 = 0x800;
// Descriptor control bits.
constexpr u16 AC97_BD_BUP = 0x4000;
constexpr u16 AC97_BD_IOC = 0x8000;

struct Ac97ChannelRegs {
    u32 bdbar;
    u32 bdbar_hi;
    u32 civ;
    u32 lvi;
    u32 sr;
    u32 picb;
    u32 piv;
    u32 cr;
    char name[8];
    u32 bufd_addr;
    u16 bufd_len;
    u16 bufd_ctl;
    u32 bufd_addr_hi;
    u32 _rsv34;
    u32 rate_mul;           // samples per rate_div microseconds (the host's)
    u32 rate_div;
    u32 samples_in_frame;
    u32 bytes_per_sample;
    u32 samples_per_ms;     // look-ahead, the host's
    u32 kept;               // samples of a frame the last buffer left
    u8 partial[AC97_FRAME_MAX_BYTES];
};
MON_CHECK_OFFSET(Ac97ChannelRegs, name, 0x20);
MON_CHECK_OFFSET(Ac97ChannelRegs, bufd_addr, 0x28);
MON_CHECK_OFFSET(Ac97ChannelRegs, rate_mul, 0x38);
MON_CHECK_OFFSET(Ac97ChannelRegs, samples_per_ms, 0x48);
MON_CHECK_OFFSET(Ac97ChannelRegs, partial, 0x50);
MON_CHECK_SIZE(Ac97ChannelRegs, 112);

struct Ac97SharedArea {
    u16 mixer[128];
    Ac97ChannelRegs ch[AC97_CHANNELS];
    u32 glob_cnt;
    u32 glob_sta;
    volatile u32 glob_cas;
    volatile u32 pv_flags;  // the host's
};
MON_CHECK_OFFSET(Ac97SharedArea, ch, 0x100);
MON_CHECK_OFFSET(Ac97SharedArea, glob_cnt, 0x250);
MON_CHECK_OFFSET(Ac97SharedArea, pv_flags, 0x25C);
MON_CHECK_SIZE(Ac97SharedArea, 608);

struct Ac97Channel;

// A channel's side of the sample transfer; null: none.
struct Ac97Hooks {
    void (*pfnReset)(Ac97Channel* ch);
    void (*pfnStop)(Ac97Channel* ch);
    void (*pfnTransfer)(Ac97Channel* ch, u32 target);
    void (*pfnBufferEnd)(Ac97Channel* ch);
    void (*pfnBufferStart)(Ac97Channel* ch);
};

// The channel's performance counters, in registration order.
enum Ac97Counter : u32 {
    AC97_CNT_FIFO_LOAD,
    AC97_CNT_FIFO_MOVED,
    AC97_CNT_BUFD_SIZE,
    AC97_CNT_ERR_SONG,
    AC97_CNT_SPEEDUP_SONG,
    AC97_CNT_SMALL_BUFS,
    AC97_CNT_ERR_CURRENT,
    AC97_CNT_ERR_1MS,
    AC97_CNT_ERR_5MS,
    AC97_CNT_ERR_BIG,
    AC97_CNT_ERR_MIN,
    AC97_CNT_ERR_MAX,
    AC97_CNT_JITTER_COUNT,
    AC97_CNT_JITTER_LAST,
    AC97_CNT_JITTER_MAX,
    AC97_CNT_LOST,
    AC97_CNT_THRESHOLD,
    AC97_CNT_RESERVED,
    AC97_COUNTERS,
};

struct Ac97Channel {
    Ac97ChannelRegs* regs;
    ElementRing* fifo;
    SysTimer RunTimer;
    RTimer IdleTimer;
    i32 iAsyncIndex;
    u32 uIrqBit;
    u64 uDescAddr;
    u64 uBufferTime;
    u64 uDmaAddr;
    u32 uPosition;
    u64 uFetchTime;
    u64 uPositionTime;   // clock value the position a guest reads was last brought up to
    u64 uSongStart;
    u64 uSongTime;
    u64 uSongSamples;
    i32 iTimingError;
    i32 iSpeedup;
    i32 iDirection;
    u32 uBuffers;
    u32 uSmallBuffers;
    i32 iTotalError;
    i32 iCorrection;
    u32 uWithin1ms;
    u32 uWithin5ms;
    u32 uBeyond;
    i32 iMinError;
    i32 iMaxError;
    const Ac97Hooks* pHooks;
    PerfCounter* Counters[AC97_COUNTERS];
};

// MonState.Emulate.SndCard.
struct SndCardState {
    u32 MixerBasePort;
    u32 BusMasterBasePort;
    DevIrqInfo Int;
    PCIDevice_t* pPci;
    Ac97SharedArea* pShared;
    SpinLock Lock;
    Ac97Channel Channels[AC97_CHANNELS];
    u64 uRamTopLow;
    u64 uRamTopHigh;
};

extern SndCardState g_SndCard;

} // namespace Mon
