// The AC'97 bus master (NABM): the channels' and the global registers, and
// the DMA engine that walks each channel's descriptor list at the pace of
// its clock.
#include "Emulation/MultiMedia/Ac97.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "PerfCount/PerfLib/PerfCounter.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\MultiMedia\\SoundCard"

namespace Mon {

namespace {

constexpr u32 IDLE_TIMEOUT_USEC = 2000000;
constexpr u32 BAD_DESCRIPTORS_MAX = 32;
constexpr u32 SHORT_BUFFERS_MAX = 5;
constexpr u32 CORRECTION_MAX = 1500;
// A position read this soon after the one that brought the position up to
// date reads the same, as a controller's moves with its FIFO's bursts: a
// driver polls CIV and PICB until two reads in a row agree, however slowly
// the guest's processor runs between them, and then reads the position of
// the poll's first read, not of a step boundary before it.
constexpr u64 POSITION_HOLD_USEC = 1000;

Ac97SharedArea* Sh() { return g_SndCard.pShared; }
u32 Pv() { return AtomicRead32(&Sh()->pv_flags); }
const char* NameOf(const Ac97Channel* ch) { return ch->regs->name; }
void Count(Ac97Channel* ch, u32 counter, u64 value) { PerfCountSet(ch->Counters[counter], value); }

// The host writes the rates; either being 0 leaves the channel without a
// clock, so it is stopped rather than divided by.
bool RatesOf(Ac97Channel* ch, u64* mul, u64* div)
{
    *mul = AtomicRead32(&ch->regs->rate_mul);
    *div = AtomicRead32(&ch->regs->rate_div);
    if (*mul && *div)
        return true;
    if (*mul)
        OutputToLog(0, "[sound.%s] picb_rate_div is zero: channel stalled", NameOf(ch));
    else
        OutputToLog(0, "[sound.%s] picb_rate_mul is zero: channel stalled", NameOf(ch));
    ch->regs->sr |= AC97_SR_DCH;
    ch->regs->cr &= ~AC97_CR_RPBM;
    StopTimer(&ch->RunTimer);
    return false;
}

bool InRam(u64 address, u64 length)
{
    const u64 end = address + length;
    if (end < address)
        return false;
    return end <= g_SndCard.uRamTopLow || (address >= 0x100000000ull && end <= g_SndCard.uRamTopHigh);
}

void Transfer(Ac97Channel* ch, u32 target)
{
    ch->pHooks->pfnTransfer(ch, target);
    Ac97RefreshLoad(ch);
}

void LowerIfQuiet()
{
    if (!(Sh()->glob_sta & AC97_GS_IRQ_BITS))
        PicLowerIrq(&g_SndCard.Int);
}

void ClockStep(Ac97Channel* ch, u64 t, u64 reference)
{
    const u64 back = reference - t;
    PerfCountInc(ch->Counters[AC97_CNT_JITTER_COUNT]);
    Count(ch, AC97_CNT_JITTER_LAST, back);
    PerfCounter* max = ch->Counters[AC97_CNT_JITTER_MAX];
    if (max && max->uValue < back)
        max->uValue = back;
}

void StartSong(Ac97Channel* ch)
{
    ch->uSongStart = Ac97Now();
    ch->uSongTime = ch->uSongSamples = 0;
    ch->iTimingError = ch->iSpeedup = ch->iTotalError = ch->iMinError = ch->iMaxError = 0;
    ch->uBuffers = ch->uSmallBuffers = ch->uWithin1ms = ch->uWithin5ms = ch->uBeyond = 0;
    static constexpr u32 RESET[] = {AC97_CNT_ERR_SONG, AC97_CNT_SPEEDUP_SONG, AC97_CNT_SMALL_BUFS,
                                    AC97_CNT_ERR_CURRENT, AC97_CNT_ERR_1MS,      AC97_CNT_ERR_5MS,
                                    AC97_CNT_ERR_BIG,     AC97_CNT_ERR_MIN,      AC97_CNT_ERR_MAX};
    for (u32 c : RESET)
        Count(ch, c, 0);
}

void CompleteBuffer(Ac97Channel* ch, u64 mul, u64 div)
{
    Ac97ChannelRegs* r = ch->regs;
    r->picb = 0;
    Transfer(ch, r->bufd_len);
    if (ch->pHooks->pfnBufferEnd)
        ch->pHooks->pfnBufferEnd(ch);
    if ((r->bufd_ctl & AC97_BD_IOC) && (r->cr & AC97_CR_IOCE))
        r->sr |= AC97_SR_BCIS;
    if (r->civ == r->lvi) {
        r->sr |= AC97_SR_CELV;
        if (r->cr & AC97_CR_LVBIE)
            r->sr |= AC97_SR_LVBCI;
    }
    ac97_dma_update_irq(ch);
    ch->uSongSamples += r->bufd_len;
    ch->uBuffers++;
    ch->uSongTime = (u64)(u32)ch->uSongSamples * div / mul;
    const u64 t = Ac97Now();
    if (t < ch->uSongStart) {
        ClockStep(ch, t, ch->uSongStart);
        return;
    }
    const i32 error = (i32)((u32)(t - ch->uSongStart) - (u32)(ch->uSongTime - (u64)(i64)ch->iSpeedup));
    ch->iTimingError = error;
    ch->iMinError = error < ch->iMinError ? error : ch->iMinError;
    ch->iMaxError = error > ch->iMaxError ? error : ch->iMaxError;
    const u32 magnitude = error < 0 ? 0u - (u32)error : (u32)error;
    if (magnitude < 1000)
        Count(ch, AC97_CNT_ERR_1MS, ++ch->uWithin1ms);
    else if (magnitude < 5000)
        Count(ch, AC97_CNT_ERR_5MS, ++ch->uWithin5ms);
    else
        Count(ch, AC97_CNT_ERR_BIG, ++ch->uBeyond);
    Count(ch, AC97_CNT_ERR_SONG, (u64)(i64)error);
    Count(ch, AC97_CNT_ERR_MIN, (u64)(i64)ch->iMinError);
    Count(ch, AC97_CNT_ERR_MAX, (u64)(i64)ch->iMaxError);
}

// Formats of this file's descriptor lines only.
void LogDescriptor(const char* fmt, Ac97Channel* ch)
{
    const Ac97ChannelRegs* r = ch->regs;
    (OutputToLog)(1, fmt, NameOf(ch), r->civ, r->lvi, r->bufd_addr_hi, r->bufd_addr, r->bufd_len,
                (r->bufd_ctl & AC97_BD_BUP) ? "BUP " : "", (r->bufd_ctl & AC97_BD_IOC) ? "IOC " : "", ch->uDescAddr);
}

// Reads the descriptor at CIV into the register block; false when the
// entry or its buffer lies outside guest RAM or the buffer is empty.
bool ReadDescriptor(Ac97Channel* ch)
{
    Ac97ChannelRegs* r = ch->regs;
    const bool wide = (r->cr & AC97_CR_DMA64) && (Pv() & AC97_PV_PRESENT);
    const u64 size = wide ? 16 : 8;
    const u64 base = wide ? ((u64)r->bdbar_hi << 32 | r->bdbar) : r->bdbar;
    const u64 entry = base + r->civ * size;
    if (!InRam(entry, size)) {
        if (LogLevelOn(1) && wide)
            OutputToLog(1, "[sound.%s] Skip invalid DMA64 list @ 0x%llx", NameOf(ch), entry);
        else if (LogLevelOn(1))
            OutputToLog(1, "[sound.%s] Skip invalid DMA list @ 0x%llx", NameOf(ch), entry);
        return false;
    }
    u8 desc[16] = {};
    PhyMemRead(entry, (u32)size, desc);
    memcpy(&r->bufd_addr, desc, 4);
    memcpy(&r->bufd_len, desc + 4, 2);
    memcpy(&r->bufd_ctl, desc + 6, 2);
    memcpy(&r->bufd_addr_hi, desc + 8, 4);
    memcpy(&r->_rsv34, desc + 12, 4);
    ch->uDescAddr = entry;
    ch->uDmaAddr = wide ? ((u64)r->bufd_addr_hi << 32 | r->bufd_addr) : r->bufd_addr;
    if (!r->bufd_len) {
        if (LogLevelOn(1))
            LogDescriptor("[sound.%s] Skip zero-sized DMA, CIV: %d LVI: %d BUFD: 0x%.8x%.8x:%u (%s%s) @ 0x%llx", ch);
        return false;
    }
    if (!InRam(ch->uDmaAddr, (u64)r->bufd_len * r->bytes_per_sample)) {
        if (LogLevelOn(1))
            LogDescriptor("[sound.%s] Skip OOM DMA, CIV: %d LVI: %d BUFD: 0x%.8x%.8x:%u (%s%s) @ 0x%llx", ch);
        return false;
    }
    return true;
}

i32 Abs(i32 v) { return v < 0 ? -v : v; }

// The deadline correction of the buffer, steered by the host's fill.
void Correct(Ac97Channel* ch)
{
    const u64 errorSize = (u64)Abs(ch->iTimingError);
    u64 c = errorSize <= ch->uBufferTime ? errorSize : ch->uBufferTime / 2;
    c = c < CORRECTION_MAX ? c : CORRECTION_MAX;
    ch->iCorrection = ch->iTimingError < 0 ? -(i32)c : (i32)c;
    const PerfCounter* threshold = ch->Counters[AC97_CNT_THRESHOLD];
    const u64 level = threshold ? AtomicRead64(&threshold->uValue) : 0;
    const u64 fill = Ac97FifoFill(ch);
    i32 d = 0;
    if (fill < level)
        d = (i32)c;
    else if (fill > 2 * level)
        d = -(i32)c;
    if (d && c) {
        ch->iSpeedup += (d - ch->iCorrection) * ch->iDirection;
        ch->iCorrection = d * ch->iDirection;
        Count(ch, AC97_CNT_SPEEDUP_SONG, (u64)(i64)ch->iSpeedup);
    }
    Count(ch, AC97_CNT_ERR_CURRENT, (u64)(i64)ch->iCorrection);
}

void ac97_dma_fetch_buffer(Ac97Channel* ch, u64 mul, u64 div)
{
    Ac97ChannelRegs* r = ch->regs;
    u32 bad = 0, shortBuffers = 0;
    for (;;) {
        ch->uFetchTime = Ac97Now();
        if (bad > BAD_DESCRIPTORS_MAX) {
            OutputToLog(0, "[sound.%s] Broken DMA list, channel stalled", NameOf(ch));
            r->sr |= AC97_SR_DCH;
            r->cr &= ~AC97_CR_RPBM;
            return;
        }
        if (shortBuffers > SHORT_BUFFERS_MAX)
            return;
        RTimerStop(&ch->IdleTimer);
        r->sr &= ~AC97_SR_DCH;
        r->civ = r->piv;
        r->piv = (r->piv + 1) & 31;
        r->bufd_len = 0;
        if (!ReadDescriptor(ch)) {
            bad++;
            continue;
        }
        Count(ch, AC97_CNT_BUFD_SIZE, r->bufd_len);
        r->picb = r->bufd_len;
        ch->uPosition = 0;
        if (ch->pHooks->pfnBufferStart)
            ch->pHooks->pfnBufferStart(ch);
        ch->uBufferTime = (u64)r->bufd_len * div / mul;
        Correct(ch);
        const i64 wait = (i64)ch->uBufferTime - ch->iCorrection;
        if (wait > 999) {
            const u32 ahead = AtomicRead32(&r->samples_per_ms);
            Transfer(ch, r->bufd_len < ahead ? r->bufd_len : ahead);
            StartTimer(&ch->RunTimer, (u64)wait, 0);
            return;
        }
        ch->uSmallBuffers++;
        Count(ch, AC97_CNT_SMALL_BUFS, ch->uSmallBuffers);
        StopTimer(&ch->RunTimer);
        CompleteBuffer(ch, mul, div);
        shortBuffers++;
        // The last valid buffer ends the burst as it ends the list: what
        // lies beyond LVI is not the guest's to play yet.
        if (r->sr & AC97_SR_CELV)
            return;
    }
}

bool Stop(Ac97Channel* ch)
{
    StopTimer(&ch->RunTimer);
    if (!(ch->IdleTimer.Flags & RTIMER_STARTED))
        RTimerStart(&ch->IdleTimer, IDLE_TIMEOUT_USEC);
    ch->pHooks->pfnStop(ch);
    ch->iTotalError = (i32)(u32)(Ac97Now() - ch->uSongTime - ch->uSongStart);
    if (Abs(ch->iTotalError) > 10000 && LogLevelOn(1))
        OutputToLog(1, "[sound.%s] Bad emulation timing, average error %d us", NameOf(ch), ch->iTotalError);
    return true;
}

void ac97_bm_reset(Ac97Channel* ch)
{
    Ac97CheckLocked("ac97_bm_reset() without lock");
    if (ac97_dma_engine(ch, AC97_MODE_SYNC) && LogLevelOn(1))
        OutputToLog(1, "[sound] [%s] Reset inside DMA", NameOf(ch));
    Ac97ChannelRegs* r = ch->regs;
    r->bdbar = r->bdbar_hi = r->civ = r->lvi = r->picb = r->piv = 0;
    r->sr = AC97_SR_DCH;
    Sh()->glob_sta &= ~ch->uIrqBit;
    LowerIfQuiet();
    r->cr &= AC97_CR_LVBIE | AC97_CR_FEIE | AC97_CR_IOCE;
    if (ch->pHooks->pfnReset)
        ch->pHooks->pfnReset(ch);
    Ac97RefreshLoad(ch);
}

// The channel blocks end where glob_cnt begins.
Ac97Channel* ChannelAt(u32 offset) { return offset < 0x2C ? &g_SndCard.Channels[offset >> 4] : nullptr; }

u32 ChannelRead(Ac97Channel* ch, u32 reg, u32 size, bool* kick)
{
    Ac97ChannelRegs* r = ch->regs;
    switch (reg) {
    case 0x0:
        return r->bdbar;
    case 0x4:
        *kick = ac97_dma_engine(ch, AC97_MODE_POSITION);
        return size == 1 ? r->civ : size == 2 ? r->civ | r->lvi << 8 : r->civ | r->lvi << 8 | r->sr << 16;
    case 0x5:
        return r->lvi;
    case 0x6:
        *kick = ac97_dma_engine(ch, AC97_MODE_SYNC);
        return r->sr;
    case 0x8:
        *kick = ac97_dma_engine(ch, AC97_MODE_POSITION);
        return r->picb;
    case 0xA:
        *kick = ac97_dma_engine(ch, AC97_MODE_SYNC);
        return r->piv;
    case 0xB:
        return r->cr;
    default:
        return 0;
    }
}

void ControlWrite(Ac97Channel* ch, u32 value, bool* kick)
{
    Ac97ChannelRegs* r = ch->regs;
    const u32 before = r->cr;
    r->cr = value;
    if (value & AC97_CR_RR) {
        ac97_bm_reset(ch);
        return;
    }
    r->cr &= 0x9F;
    if (!(Pv() & AC97_PV_PRESENT))
        r->cr &= ~AC97_CR_DMA64;
    if ((r->cr & AC97_CR_RPBM) && !(before & AC97_CR_RPBM))
        r->sr &= ~AC97_SR_CELV;
    *kick = ac97_dma_engine(ch, AC97_MODE_SYNC);
}

// Status bits are write-one-to-clear.
void StatusWrite(Ac97Channel* ch, u32 value)
{
    ch->regs->sr &= ~(value & (AC97_SR_LVBCI | AC97_SR_BCIS | AC97_SR_FIFOE));
    ac97_dma_update_irq(ch);
}

IoPortStatus ChannelWrite(Ac97Channel* ch, u32 reg, u32 size, u32 value, bool* kick)
{
    Ac97ChannelRegs* r = ch->regs;
    switch (reg) {
    case 0x0:
        if (!(r->sr & AC97_SR_DCH))
            OutputToLog(0, "[sound] write to BDBAR inside DMA PANIC@125.8");
        r->bdbar = value & ~7u;
        return IOPORT_DONE;
    case 0x5:
        r->lvi = value & 0x1F;
        r->sr &= ~AC97_SR_CELV;
        *kick = ac97_dma_engine(ch, AC97_MODE_SYNC);
        return IOPORT_DONE;
    case 0x6:
        if (size == 4)
            return IOPORT_SPLIT;
        StatusWrite(ch, value);
        return IOPORT_DONE;
    case 0xB:
        if (ch != &g_SndCard.Channels[AC97_MIC_IN])
            ControlWrite(ch, value, kick);
        return IOPORT_DONE;
    default:
        return IOPORT_DONE;
    }
}

// Returns the format change to tell the host of; 0: none.
u32 GlobalControlWrite(u32 v)
{
    Ac97SharedArea* s = Sh();
    if (!(v & AC97_GC_COLD)) {
        ac97_reset_all();
        return ~0u;
    }
    const u32 pv = Pv();
    u32 n = v & 0x03F0003F;
    const u32 channels = (n >> 20) & 3;
    static constexpr u32 CHANNEL_OFFER[4] = {0, AC97_PV_4CH, AC97_PV_6CH, AC97_PV_8CH};
    if (channels && !(pv & CHANNEL_OFFER[channels]))
        n &= ~(3u << 20);
    const u32 format = (n >> 22) & 0xF;
    u32 offer = 0;
    switch (format) {
    case 1: case 2: offer = AC97_PV_PCM20_24; break;
    case 3: offer = AC97_PV_PCM32; break;
    case 4: offer = AC97_PV_FLOAT; break;
    case 8: offer = AC97_PV_SPDIF; break;
    default: break;
    }
    if (offer && !(pv & offer))
        n &= ~(0xFu << 22);
    n &= ~AC97_GC_WARM;
    const u32 change = (n ^ s->glob_cnt) & 0x03F00002;
    if (change && !(g_SndCard.Channels[AC97_PCM_OUT].regs->sr & AC97_SR_DCH))
        OutputToLog(0, "[sound] Change playback format inside DMA PANIC@125.7");
    s->glob_cnt = n;
    if (!(n & AC97_GC_GIE))
        s->glob_sta &= ~AC97_GS_GSCI;
    if (!(n & AC97_GC_PRIE))
        s->glob_sta &= ~AC97_GS_PRI;
    if (!(n & AC97_GC_SRIE))
        s->glob_sta &= ~AC97_GS_SRI;
    LowerIfQuiet();
    return change;
}

void SendFormat()
{
    u32 format = Sh()->glob_cnt;
    SendApiRequest(API_SOUND_ICH_PO_FORMAT, &format, sizeof format, 0);
}

void KickAll(const bool (&kick)[AC97_CHANNELS])
{
    for (u32 i = 0; i < AC97_CHANNELS; i++)
        if (kick[i])
            Ac97Kick(&g_SndCard.Channels[i]);
}

} // namespace

bool ac97_dma_engine(Ac97Channel* ch, u32 mode)
{
    Ac97CheckLocked("ac97_dma_engine() without lock");
    Ac97ChannelRegs* r = ch->regs;
    if (r->cr & AC97_CR_RPBM) {
        u64 mul, div;
        if (!RatesOf(ch, &mul, &div))
            return false;
        for (u32 pass = 0;; pass++) {
            if ((r->cr & AC97_CR_RR) || (r->sr & AC97_SR_CELV))
                break;
            if ((r->sr & AC97_SR_DCH) || mode == AC97_MODE_RESTART) {
                StartSong(ch);
                ac97_dma_fetch_buffer(ch, mul, div);
                return true;
            }
            if (pass == 1) {
                ac97_dma_fetch_buffer(ch, mul, div);
                return true;
            }
            u64 t = Ac97Now();
            if (t < ch->uFetchTime) {
                ClockStep(ch, t, ch->uFetchTime);
                t = ch->uFetchTime;
            }
            if (mode == AC97_MODE_TIMER) {
                CompleteBuffer(ch, mul, div);
                continue;
            }
            if (mode == AC97_MODE_POSITION && ch->uPositionTime >= ch->uFetchTime && t >= ch->uPositionTime &&
                t - ch->uPositionTime < POSITION_HOLD_USEC)
                return false;
            ch->uPositionTime = t;
            const i64 at = (i64)t + ch->iCorrection;
            if (at <= (i64)ch->uFetchTime)
                return false;
            const u64 elapsed = (u64)(at - (i64)ch->uFetchTime) * mul / div;
            if (AtomicRead32(&r->samples_per_ms) + elapsed < r->bufd_len) {
                r->picb = r->bufd_len - (u32)elapsed;
                Transfer(ch, (u32)elapsed);
                return false;
            }
            CompleteBuffer(ch, mul, div);
        }
    }
    if (r->sr & AC97_SR_DCH)
        return false;
    return Stop(ch);
}

void ac97_dma_update_irq(Ac97Channel* ch)
{
    Ac97CheckLocked("ac97_dma_update_irq() without lock");
    if (!g_SndCard.BusMasterBasePort) {
        OutputToLog(0, "[sound.%s] disconnected from PCI, but still alive", NameOf(ch));
        return;
    }
    Ac97SharedArea* s = Sh();
    if (ch->regs->sr & (AC97_SR_LVBCI | AC97_SR_BCIS))
        s->glob_sta |= ch->uIrqBit;
    else
        s->glob_sta &= ~ch->uIrqBit;
    if (s->glob_sta & AC97_GS_IRQ_BITS)
        PicRaiseIrq(&g_SndCard.Int);
    else
        PicLowerIrq(&g_SndCard.Int);
}

void ac97_reset_all()
{
    Ac97CheckLocked("ac97_reset_all() without lock");
    Ac97SharedArea* s = Sh();
    ac97_mixer_reset_values();
    for (Ac97Channel& ch : g_SndCard.Channels) {
        ac97_bm_reset(&ch);
        ch.regs->cr = 0;
    }
    s->glob_cnt = 0;
    PicLowerIrq(&g_SndCard.Int);
    const u32 pv = Pv();
    u32 sta = AC97_GS_PCR;
    if (pv & (AC97_PV_PCM32 | AC97_PV_PCM20_24))
        sta |= 0xC00000;
    if (pv & AC97_PV_8CH)
        sta |= 0x300000;
    else if (pv & AC97_PV_6CH)
        sta |= 0x200000;
    else if (pv & AC97_PV_4CH)
        sta |= 0x100000;
    s->glob_sta = sta;
}

void Ac97ColdResetRequests()
{
    SendApiRequest(API_SOUND_AC97_MIXER_RESET, nullptr, 0, 0);
    SendFormat();
}

u32 ac97_on_run_timer(u64, u64 argument)
{
    Ac97Channel* ch = &g_SndCard.Channels[argument];
    Ac97Lock();
    const bool kick = !TimerIsQueued(&ch->RunTimer) && ac97_dma_engine(ch, AC97_MODE_TIMER);
    Ac97Unlock();
    if (kick)
        Ac97Kick(ch);
    return 0;
}

void ac97_on_idle_timer(u64 argument)
{
    Ac97Channel* ch = &g_SndCard.Channels[argument];
    bool kick = false;
    Ac97Lock();
    if (ch->regs->cr & AC97_CR_RPBM) {
        kick = ac97_dma_engine(ch, AC97_MODE_SYNC);
    } else if (!(ch->regs->sr & AC97_SR_DCH)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[sound.%s] DMA stop timeout", NameOf(ch));
        ch->regs->sr |= AC97_SR_DCH;
    }
    Ac97Unlock();
    if (kick)
        Ac97Kick(ch);
}

IoPortStatus ac97_nabm_read(u16 port, u32 size, u64 count, void* data, void*)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    memset(data, 0, size);
    Ac97SharedArea* s = Sh();
    if (!s)
        return IOPORT_DONE;
    const u32 offset = (u32)(port - g_SndCard.BusMasterBasePort) & 0xFF;
    u32 value = 0;
    switch (offset) {
    case 0x34:
        value = AtomicOr32(&s->glob_cas, 1) & 1;
        break;
    case 0x90:
        value = (Pv() & AC97_PV_PRESENT) ? 0x00544E56 : 0;
        break;
    case 0x94:
        value = (Pv() & AC97_PV_PRESENT) ? Pv() : 0;
        break;
    default: {
        bool kick[AC97_CHANNELS] = {};
        Ac97Lock();
        if (Ac97Channel* ch = ChannelAt(offset)) {
            const u32 i = (u32)(ch - g_SndCard.Channels);
            value = ChannelRead(ch, offset & 0xF, size, &kick[i]);
        } else if (offset == 0x2C) {
            value = s->glob_cnt;
        } else if (offset == 0x30) {
            value = s->glob_sta;
        } else if ((offset == 0xA0 || offset == 0xB0 || offset == 0xC0) && (Pv() & AC97_PV_PRESENT)) {
            value = g_SndCard.Channels[(offset - 0xA0) >> 4].regs->bdbar_hi;
        }
        Ac97Unlock();
        KickAll(kick);
        break;
    }
    }
    memcpy(data, &value, size);
    return IOPORT_DONE;
}

IoPortStatus ac97_nabm_write(u16 port, u32 size, u64 count, void* data, void*)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    Ac97SharedArea* s = Sh();
    if (!s)
        return IOPORT_DONE;
    const u32 offset = (u32)(port - g_SndCard.BusMasterBasePort) & 0xFF;
    u32 value = 0;
    memcpy(&value, data, size);
    if (offset == 0x34) {
        AtomicWrite32(&s->glob_cas, value & 1);
        return IOPORT_DONE;
    }
    bool kick[AC97_CHANNELS] = {};
    u32 format = 0;
    IoPortStatus status = IOPORT_DONE;
    Ac97Lock();
    if (Ac97Channel* ch = ChannelAt(offset)) {
        status = ChannelWrite(ch, offset & 0xF, size, value, &kick[ch - g_SndCard.Channels]);
    } else if (offset == 0x2C) {
        format = GlobalControlWrite(value);
    } else if (offset == 0x30) {
        s->glob_sta = (s->glob_sta & ~0x30000u) | (value & 0x30000);
        s->glob_sta &= ~(value & (AC97_GS_GSCI | AC97_GS_PRI | AC97_GS_SRI | AC97_GS_RCS));
        LowerIfQuiet();
    } else if ((offset == 0xA0 || offset == 0xB0 || offset == 0xC0) && (Pv() & AC97_PV_PRESENT)) {
        Ac97ChannelRegs* r = g_SndCard.Channels[(offset - 0xA0) >> 4].regs;
        if (!(r->sr & AC97_SR_DCH))
            OutputToLog(0, "[sound] write to BDBARHI inside DMA PANIC@125.9");
        r->bdbar_hi = value;
    }
    Ac97Unlock();
    KickAll(kick);
    if (format == ~0u)
        Ac97ColdResetRequests();
    else if (format)
        SendFormat();
    return status;
}

} // namespace Mon
