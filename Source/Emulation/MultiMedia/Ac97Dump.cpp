// The AC'97 state as "sound." lines of the log. The abort path calls it
// too, so it never waits for the sound lock.
#include "Emulation/MultiMedia/Ac97.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Std/Runtime.h"

// Formats the sound card's live state into log lines, turning packed register words into numbers
// followed by the names of their set bits. ac97_dump_state first checks that the card exists, then
// tries for the card's lock and prints whether or not it got it. The shared area supplies the
// flags, the mixer words and the global registers, and each channel is handed to ac97_channel_dump
// between the mixer and global parts. The lock, if taken, is held until the last line is out.
#define MON_SOURCE_FILE "Emulation\\MultiMedia\\SoundCard"

namespace Mon {

namespace {

constexpr u32 NO_NEWLINE = 1u << 28;

// An unset bit yields an empty string, so a "%s" for it prints nothing. The names carry their own
// trailing space, which lets callers chain them without separators.
const char* Bit(u32 value, u32 bit, const char* name) { return (value & bit) ? name : ""; }
// Compares a two-bit field as a number, where Bit would test its bits singly. With value 0x2000
// and shift 12 the field is 2, so only the name passed with match 2 is printed.
const char* Field(u32 value, u32 shift, u32 match, const char* name) { return ((value >> shift) & 3) == match ? name : ""; }

// Formats of this file's volume lines only.
void Volume(const char* fmt, u16 v)
{
    (OutputToLog)(0, fmt, v, (v >> 8) & 0x3F, v & 0x3F, (v & 0x8000) ? "yes" : "no");
}

// The caller passes a four-bit field, so values up to 15 can arrive; those without a name must
// still return a string, because the result goes straight to a "%s".
const char* FormatName(u32 format)
{
    switch (format) {
    case 0: return "PCM16 ";
    case 1: return "PCM20 ";
    case 2: return "PCM24 ";
    case 3: return "PCM32 ";
    case 4: return "FLOAT ";
    case 8: return "SPDIF ";
    default: return "??? ";
    }
}

// Needs both ch->regs and ch->fifo to be set, as they are dereferenced without a test.
void ac97_channel_dump(Ac97Channel* ch)
{
    const Ac97ChannelRegs* r = ch->regs;
    const char* n = r->name;
    OutputToLog(0, "sound.%s.bdbar = 0x%.8x%.8x", n, r->bdbar_hi, r->bdbar);
    OutputToLog(0, "sound.%s.civ = %u", n, r->civ);
    OutputToLog(0, "sound.%s.lvi = %u", n, r->lvi);
    OutputToLog(0, "sound.%s.sr = %.4x (%s%s%s%s%s)", n, r->sr, Bit(r->sr, 1, "DCH "), Bit(r->sr, 2, "CELV "),
                Bit(r->sr, 4, "LVBCI "), Bit(r->sr, 8, "BCIS "), Bit(r->sr, 16, "FIFOE "));
    OutputToLog(0, "sound.%s.picb = %u", n, r->picb);
    OutputToLog(0, "sound.%s.piv = %u", n, r->piv);
    OutputToLog(0, "sound.%s.cr = %.4x (%s%s%s%s%s%s)", n, r->cr, Bit(r->cr, 1, "RPBM "), Bit(r->cr, 2, "RR "),
                Bit(r->cr, 4, "LVBIE "), Bit(r->cr, 8, "FEIE "), Bit(r->cr, 16, "IOCE "), Bit(r->cr, 0x80, "DMA64 "));
    OutputToLog(0, "sound.%s.bufd = 0x%.8x%.8x:%u (%s%s) @ 0x%llx", n, r->bufd_addr_hi, r->bufd_addr, r->bufd_len,
                Bit(r->bufd_ctl, AC97_BD_BUP, "BUP "), Bit(r->bufd_ctl, AC97_BD_IOC, "IOC "), ch->uDescAddr);
    ElementRing* ring = ch->fifo;
    const u32 capacity = ring->uCapacity;
    // The unsigned subtraction followed by the mask stays right after the write position wraps.
    // With a mask of 15, a write position of 2 and a read position of 14, the result is 4
    // elements.
    const u32 fill = (ring->uWritePos - ring->uReadPos) & ring->uPosMask;
    // This line is left open so that the next call completes it with the ring's figures.
    OutputToLog(NO_NEWLINE, "sound.%s.fifo = ", n);
    OutputToLog(0, "%sW: [%u], R: [%u], U/F/S/E: %u/%u/%u/%u%s", "(", ring->uWritePos, ring->uReadPos, fill,
                capacity - fill, capacity, ring->uElementSize, ")");
    OutputToLog(0, "sound.%s.picb_rate = %lu/%lu, %u samples/ms", n, (unsigned long)r->rate_mul,
                (unsigned long)r->rate_div, r->samples_per_ms);
    OutputToLog(0, "sound.%s.samples_in_frame = %u", n, r->samples_in_frame);
    OutputToLog(0, "sound.%s.dma = (timestamp: %llu, time: %llu, addr: 0x%llx, transfered: %lu)", n, ch->uFetchTime,
                ch->uBufferTime, ch->uDmaAddr, (unsigned long)ch->uPosition);
    OutputToLog(0, "sound.%s.song = (timestamp: %llu, time: %llu, samples: %llu, speedup=%d buffers: %u, small=%u)", n,
                ch->uSongStart, ch->uSongTime, ch->uSongSamples, ch->iSpeedup, ch->uBuffers, ch->uSmallBuffers);
    OutputToLog(0, "sound.%s.timing_error = (current: %d, total: %d, min: %d max: %d, 1ms=%d 5ms=%d big=%d)", n,
                ch->iTimingError, ch->iTotalError, ch->iMinError, ch->iMaxError, ch->uWithin1ms, ch->uWithin5ms,
                ch->uBeyond);
}

} // namespace

void ac97_dump_state()
{
    SndCardState& s = g_SndCard;
    Ac97SharedArea* sh = s.pShared;
    // The pointer is tested first, since everything below reads through it. Returning here also
    // comes before the lock attempt, so there is nothing to release.
    if (!sh || !DeviceConfigU32(MonState.DeviceConfig, DEVCFG_SOUND_PRESENT) ||
        MonState.DeviceConfig.Bytes[DEVCFG_SOUND_EXCLUDED]) {
        OutputToLog(0, "sound is not initialized");
        return;
    }
    bool taken = false;
    const char* locked = "no";
    // With spin locks inactive nothing is taken, and the log reports "no".
    if (SpinLocksActive()) {
        // A value above 0 counts as free, and the take is attempted only then. If either step
        // fails the dump goes on without the lock, so its values may come from different moments.
        taken = SpinLockValue(&s.Lock) > 0 && SpinLockTryTake(&s.Lock);
        if (!taken)
            locked = "yes (dirty dump)";
    }
    OutputToLog(0, "sound.locked = %s", locked);
    // Copied once so that the hex number and the decoded names describe the same value, even in a
    // dirty dump.
    const u32 pv = sh->pv_flags;
    static const char* const IN_RATES[4] = {"", "I:96K ", "I:192K ", "I:384K "};
    static const char* const OUT_RATES[4] = {"", "O:96K ", "O:192K ", "O:384K "};
    OutputToLog(0, "sound.pv_flags = 0x%x (%s%s%s%s%s%s%s%s%s%s%s%s%s)", pv, Bit(pv, 1, "PV "), Bit(pv, 0x10, "4.0 "),
                Bit(pv, 0x20, "5.1 "), Bit(pv, 0x40, "7.1 "), Bit(pv, 0x100, "PCM32 "), Bit(pv, 0x200, "FLOAT "),
                Bit(pv, 0x400, "SPDIF "), Field(pv, 12, 1, IN_RATES[1]), Field(pv, 12, 2, IN_RATES[2]),
                Field(pv, 12, 3, IN_RATES[3]), Field(pv, 14, 1, OUT_RATES[1]), Field(pv, 14, 2, OUT_RATES[2]),
                Field(pv, 14, 3, OUT_RATES[3]));
    OutputToLog(0, "sound.clock = %s", Ac97ClockIsHost() ? "host" : "guest");
    OutputToLog(0, "sound.pci.mixer_base = 0x%.4x", s.MixerBasePort);
    OutputToLog(0, "sound.pci.bm_base = 0x%.4x", s.BusMasterBasePort);
    // Reads the words directly instead of through ac97_nam_read, which would clear glob_cas and
    // return 0 for the registers hidden from the guest.
    const u16* m = sh->mixer;
    for (u32 row = 0; row < 8; row++) {
        // A row is 16 words, or 0x20 bytes of register offsets, so row 3 starts at word 48 and is
        // labelled 0x60.
        const u16* w = m + row * 16;
        OutputToLog(0,
                    "sound.mixer[0x%.2x] = %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, %.4x, "
                    "%.4x, %.4x, %.4x, %.4x",
                    row * 0x20, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13],
                    w[14], w[15]);
    }
    // The array holds 16-bit words, hence the register offset is halved. A reset value such as
    // 0x8808 decodes as left 8, right 8, mute yes.
    Volume("sound.mixer.master_vol = 0x%x (left: %u right: %u mute: %s)", m[0x02 / 2]);
    Volume("sound.mixer.clfe_vol = 0x%x (left: %u right: %u mute: %s)", m[0x36 / 2]);
    Volume("sound.mixer.surround_vol = 0x%x (left: %u right: %u mute: %s)", m[0x38 / 2]);
    Volume("sound.mixer.back_surround_vol = 0x%x (left: %u right: %u mute: %s)", m[0x16 / 2]);
    Volume("sound.mixer.record_gain = 0x%x (left: %u right: %u mute: %s)", m[0x1C / 2]);
    static const char* const SOURCES[8] = {"MIC", "CD", "VIDEO", "AUX", "LINE", "SMIX", "MMIX", "PHONE"};
    const u16 sel = m[0x1A / 2];
    // Masking with 7 keeps both indexes inside the eight names; 0x0504 gives left SMIX, right
    // LINE.
    OutputToLog(0, "sound.mixer.record_select = 0x%x (left: %s right: %s)", sel, SOURCES[(sel >> 8) & 7], SOURCES[sel & 7]);
    const u16 p = m[0x26 / 2];
    // The low four names are status bits that the mixer's write path derives from the inverse of
    // bits 8-11. Writing 0x0200 stores 0x020D, which prints every ready name but DAC_RDY, plus
    // DAC.
    OutputToLog(0, "sound.mixer.power = 0x%x (%s%s%s%s%s%s%s%s%s%s%s%s)", p, Bit(p, 1, "ADC_RDY "), Bit(p, 2, "DAC_RDY "),
                Bit(p, 4, "MIX_RDY "), Bit(p, 8, "VREF_RDY "), Bit(p, 0x100, "ADC "), Bit(p, 0x200, "DAC "),
                Bit(p, 0x400, "MIX "), Bit(p, 0x800, "VREF "), Bit(p, 0x1000, "ACLINK "), Bit(p, 0x2000, "CLOCK "),
                Bit(p, 0x4000, "LNLVL "), Bit(p, 0x8000, "AMP "));
    const u16 e = m[0x2A / 2];
    OutputToLog(0, "sound.mixer.ext_ctl = 0x%x (%s%s%s%s%s%s%s%s)", e, Bit(e, 1, "VRA "), Bit(e, 2, "DRA "),
                Bit(e, 0x40, "CDAC "), Bit(e, 0x80, "SDAC "), Bit(e, 0x100, "LDAC "), Bit(e, 0x800, "PRI "),
                Bit(e, 0x1000, "PRJ "), Bit(e, 0x2000, "PRK "));
    // Bits 0-1 are the shift for the three front rates and bits 2-3 the shift for the input rate.
    // The log shows rate and shift unmultiplied: 48000 << 1 means 96000.
    const u16 x = m[0x70 / 2];
    OutputToLog(0, "sound.mixer.front_samplerate = %u/%u/%u << %u", m[0x2C / 2], m[0x2E / 2], m[0x30 / 2], x & 3);
    OutputToLog(0, "sound.mixer.input_samplerate = %u << %u", m[0x32 / 2], (x >> 2) & 3);
    OutputToLog(0, "sound.mixer.vntc_exctl = 0x%x", x);
    for (Ac97Channel& ch : s.Channels)
        ac97_channel_dump(&ch);
    static const char* const CHANNEL_COUNTS[4] = {"MCH_2 ", "MCH_4 ", "MCH_6 ", "MCH_8 "};
    const u32 gc = sh->glob_cnt;
    // Bits 20-21 pick the channel count and bits 22-25 the sample format, so 0x00200002 prints
    // COLD, MCH_6 and PCM16.
    OutputToLog(0, "%s0x%.8x (%s%s%s%s%s%s%s%s)", "sound.glob_cnt = ", gc, Bit(gc, 1, "GIE "), Bit(gc, 2, "COLD "),
                Bit(gc, 4, "WARM "), Bit(gc, 8, "ACLOFF "), Bit(gc, 0x10, "PRIE "), Bit(gc, 0x20, "SRIE "),
                CHANNEL_COUNTS[(gc >> 20) & 3], FormatName((gc >> 22) & 0xF));
    const u32 gs = sh->glob_sta;
    OutputToLog(0, "%s0x%.8x (%s%s%s%s%s%s%s%s%s%s%s)", "sound.glob_sta = ", gs, Bit(gs, 0x20, "PIINT "),
                Bit(gs, 0x40, "POINT "), Bit(gs, 0x80, "MINT "), Bit(gs, 0x100, "PCR "), Bit(gs, 0x200, "SCR "),
                Bit(gs, 0x400, "PRI "), Bit(gs, 0x800, "SRI "), Bit(gs, 0x8000, "RCS "), Bit(gs, 0x10000, "AD3 "),
                Bit(gs, 0x100000, "MCH_4 "), Bit(gs, 0x200000, "MCH_6 "));
    OutputToLog(0, "sound.glob_cas = 0x%x", sh->glob_cas);
    // Releases only what this call took; after a dirty dump the lock may belong to another holder.
    if (taken)
        SpinLockReleaseAlways(&s.Lock, AC97_LOCK_SITE);
}

} // namespace Mon
