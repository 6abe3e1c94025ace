// The AC'97 sample transfer: the channels' hooks that move whole frames
// between guest memory and the host's sample rings, and the counters
// through which the monitor reports the streams.
#include "Emulation/MultiMedia/Ac97.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "PerfCount/PerfLib/PerfCounter.h"
#include "Std/Runtime.h"

// Moves samples for the AC'97 channels: playback frames go from guest memory into a ring the host
// drains, captured frames come from a ring the host fills, and the microphone channel receives
// silence. Callers enter through g_Ac97Hooks, and the transfer hooks advance uPosition and
// uDmaAddr together towards a target sample whether or not the host keeps pace. Playback publishes
// uWritePos and capture publishes uReadPos, each after the sample data is dealt with.
// Ac97TransferInit must run first, once the channels' regs and fifo pointers are set, because
// Stream relies on its size table.
#define MON_SOURCE_FILE "Emulation\\MultiMedia\\SoundCard"

namespace Mon {

namespace {

constexpr u32 RING_HEADER_BYTES = sizeof(ElementRing);

// The bytes each channel's ring may span: its buffer's size.
u32 g_auFifoBytes[AC97_CHANNELS];

// The order must match Ac97Counter, whose values index this table; %s receives the channel's name.
constexpr const char* COUNTER_NAMES[AC97_COUNTERS] = {
    "A@sound.%s.fifo.load",       "A@sound.%s.fifo.moved",       "A@sound.%s.bufd_size",
    "A@sound.%s.err.song",        "A@sound.%s.speedup.song",     "I@sound.%s.err.stat.small_bufs",
    "A@sound.%s.err.current",     "I@sound.%s.err.stat.1ms",     "I@sound.%s.err.stat.5ms",
    "I@sound.%s.err.stat.big",    "A@sound.%s.err.min",          "A@sound.%s.err.max",
    "I@sound.%s.clock.back",      "A@sound.%s.clock.back_last",  "A@sound.%s.clock.back_max",
    "I@sound.%s.fifo.lost",       "A@sound.%s.fifo.threshold.underrun", "A@sound.%s.fifo.threshold.overrun",
};
// One name serves all of the microphone's counter slots, so registrations after the first find it
// taken.
constexpr char MIC_COUNTER_NAME[] = "A@sound.mic_in.none";

PerfCounter* ac97_perf_counter_register(const char* name)
{
    PerfCounterStorage* storage = static_cast<PerfCounterStorage*>(g_MonBufPtrs.pPerfCounters);
    if (!storage || storage->uMagic != PERF_STORAGE_MAGIC)
        MON_ABORT("PANIC@125.11");
    PerfCounter* counter = nullptr;
    const i32 r = PerfCounterRegister(storage, name, &counter);
    // PERF_REG_EXISTS is as good as success: the counter found under that name is used and set
    // back to zero.
    if ((r != 0 && r != PERF_REG_EXISTS) || !counter)
        MON_ABORT("PANIC@125.12");
    counter->uValue = 0;
    return counter;
}

const char* NameOf(const Ac97Channel* ch) { return ch->regs->name; }

// The pointer must lie inside g_SndCard.Channels, as the result is its distance from the first
// element.
u32 IndexOf(const Ac97Channel* ch) { return (u32)(ch - g_SndCard.Channels); }

// The ring of an attached host stream, or null. The host writes the
// header: it is taken only when it describes a ring inside its buffer
// whose element is one frame of the channel's geometry.
ElementRing* Stream(Ac97Channel* ch)
{
    ElementRing* ring = ch->fifo;
    const u32 capacity = AtomicRead32(&ring->uCapacity);
    if (!capacity)
        return nullptr;
    // Two 16-bit samples make a 4-byte frame, which the ring's element size must equal.
    const u32 frame = ch->regs->samples_in_frame * ch->regs->bytes_per_sample;
    const u32 size = AtomicRead32(&ring->uElementSize);
    // Positions run over twice the capacity, so that a full ring differs from an empty one. With
    // capacity 1024 the mask is 2047, and write position 5 with read position 2045 gives a fill of
    // 8.
    const u32 fill = (AtomicRead32(&ring->uWritePos) - AtomicRead32(&ring->uReadPos)) & ring->uPosMask;
    // The masks need a power-of-two capacity, and its limit keeps 2 * capacity within 32 bits. The
    // 64-bit product is held against the room behind the header; where g_auFifoBytes equals the
    // header size that room is zero and no ring passes.
    const bool valid = (capacity & (capacity - 1)) == 0 && capacity <= 0x40000000 &&
                       ring->uIndexMask == capacity - 1 && ring->uPosMask == 2 * capacity - 1 && size &&
                       size <= AC97_FRAME_MAX_BYTES && size == frame && ch->regs->samples_in_frame <= AC97_FRAME_MAX_BYTES &&
                       (u64)capacity * size <= g_auFifoBytes[IndexOf(ch)] - (u64)RING_HEADER_BYTES && fill <= capacity;
    if (valid)
        return ring;
    if (LogLevelOn(1))
        OutputToLog(1, "[sound.%s] host ring refused (capacity %u, element %u, frame %u, fill %u)", NameOf(ch),
                    capacity, size, frame, fill);
    return nullptr;
}

u32 FrameOf(const Ac97Channel* ch) { return ch->regs->samples_in_frame; }

// Keeps the guest's stream moving without a host stream: the samples are skipped and the address
// is worked out afresh from the descriptor. Base 0x1000, target 100 and 2 bytes per sample give
// 0x10C8.
void ac97_on_null_transfer(Ac97Channel* ch, u32 target)
{
    Ac97CheckLocked("ac97_on_null_transfer() without lock");
    if (ch->uPosition >= target)
        return;
    const Ac97ChannelRegs* r = ch->regs;
    // The high address word counts when the channel has 64-bit DMA switched on and the host's
    // flags carry AC97_PV_PRESENT; otherwise the base is the low word alone.
    const bool wide = (r->cr & AC97_CR_DMA64) && (AtomicRead32(&g_SndCard.pShared->pv_flags) & AC97_PV_PRESENT);
    const u64 base = wide ? ((u64)r->bufd_addr_hi << 32 | r->bufd_addr) : r->bufd_addr;
    ch->uPosition = target;
    ch->uDmaAddr = base + (u64)target * r->bytes_per_sample;
}

void ac97_on_zero_transfer(Ac97Channel* ch, u32 target)
{
    Ac97CheckLocked("ac97_on_zero_transfer() without lock");
    if (ch->uPosition >= target)
        return;
    // This counts in samples, not frames, so the target is reached exactly.
    const u32 bytes = (target - ch->uPosition) * ch->regs->bytes_per_sample;
    PhyMemFill(ch->uDmaAddr, 0, bytes);
    ch->uDmaAddr += bytes;
    ch->uPosition = target;
}

void ac97_on_playback_transfer(Ac97Channel* ch, u32 target)
{
    Ac97CheckLocked("ac97_on_playback_transfer() without lock");
    ElementRing* ring = Stream(ch);
    if (!ring) {
        ac97_on_null_transfer(ch, target);
        return;
    }
    if (ch->uPosition >= target || !FrameOf(ch))
        return;
    // Whole frames move here. From position 3 to target 100 with 2 samples per frame, 48 frames go
    // and the position becomes 99; the odd sample waits for a later call or the buffer's end.
    const u32 frames = (target - ch->uPosition) / FrameOf(ch);
    if (!frames)
        return;
    const u32 size = ring->uElementSize;
    // The request is cut to the free elements, and two spans are needed because the reserved run
    // may wrap at the ring's end.
    const u32 free = ElementRingFree(ring);
    void* span[2];
    u32 count[2];
    const u32 reserved =
        ElementRingWriteSpans(ring, frames < free ? frames : free, &span[0], &count[0], &span[1], &count[1]);
    for (u32 i = 0; i < 2; i++) {
        if (!count[i])
            continue;
        PhyMemRead(ch->uDmaAddr, count[i] * size, span[i]);
        ch->uDmaAddr += (u64)count[i] * size;
    }
    // The samples must be visible before the new write position, or the host could play elements
    // not yet filled.
    StoreFence();
    AtomicWrite32(&ring->uWritePos, (ring->uWritePos + reserved) & ring->uPosMask);
    // Dropped frames count too, so a full ring does not hold up the guest's stream.
    ch->uPosition += frames * FrameOf(ch);
    PerfCountSet(ch->Counters[AC97_CNT_FIFO_MOVED], reserved);
    if (reserved < frames) {
        const u32 dropped = frames - reserved;
        ch->uDmaAddr += (u64)dropped * size;
        PerfCountAdd(ch->Counters[AC97_CNT_LOST], dropped);
        if (reserved && LogLevelOn(1))
            OutputToLog(1, "[sound.%s] playback overrun (drop %u of %u bytes)", NameOf(ch), dropped * size,
                        reserved * size);
    }
}

void ac97_on_capture_transfer(Ac97Channel* ch, u32 target)
{
    Ac97CheckLocked("ac97_on_capture_transfer() without lock");
    ElementRing* ring = Stream(ch);
    if (!ring) {
        ac97_on_zero_transfer(ch, target);
        return;
    }
    if (ch->uPosition >= target || !FrameOf(ch))
        return;
    const u32 frames = (target - ch->uPosition) / FrameOf(ch);
    const u32 size = ring->uElementSize;
    void* span[2];
    u32 count[2];
    const u32 taken = ElementRingReadSpans(ring, frames, &span[0], &count[0], &span[1], &count[1]);
    // Keeps the sample reads behind the look at the host's write position, so the data belongs to
    // the elements counted.
    LoadFence();
    for (u32 i = 0; i < 2; i++) {
        if (!count[i])
            continue;
        PhyMemWrite(ch->uDmaAddr, count[i] * size, span[i]);
        ch->uDmaAddr += (u64)count[i] * size;
    }
    // The copy must be finished before the read position moves, since that gives the elements back
    // to the host for reuse.
    StoreFence();
    AtomicWrite32(&ring->uReadPos, (ring->uReadPos + taken) & ring->uPosMask);
    ch->uPosition += frames * FrameOf(ch);
    PerfCountSet(ch->Counters[AC97_CNT_FIFO_MOVED], taken);
    // A shortage becomes silence: with 10 frames wanted and 6 taken, 4 * size zero bytes follow.
    if (taken < frames) {
        const u32 silent = (frames - taken) * size;
        PhyMemFill(ch->uDmaAddr, 0, silent);
        ch->uDmaAddr += silent;
        PerfCountAdd(ch->Counters[AC97_CNT_LOST], frames - taken);
        if (taken && LogLevelOn(1))
            OutputToLog(1, "[sound.%s] capture underrun (silence %u of %u bytes)", NameOf(ch), silent, taken * size);
    }
}

// Samples of a frame the buffer did not complete wait for the next one.
void ac97_on_playback_buffer_end(Ac97Channel* ch)
{
    Ac97ChannelRegs* r = ch->regs;
    const u32 length = r->bufd_len;
    u32 kept = length > ch->uPosition ? length - ch->uPosition : 0;
    // A 101-sample buffer left at position 100 keeps 1 sample. A remainder of 32 bytes or more
    // cannot be part of a single frame, nor is it stored in partial.
    if ((u64)kept * r->bytes_per_sample >= AC97_FRAME_MAX_BYTES)
        kept = 0;
    r->kept = kept;
    if (!kept)
        return;
    const u32 bytes = kept * r->bytes_per_sample;
    PhyMemRead(ch->uDmaAddr, bytes, r->partial);
    ch->uPosition = length;
    ch->uDmaAddr += bytes;
}

void ac97_on_playback_buffer_start(Ac97Channel* ch)
{
    Ac97ChannelRegs* r = ch->regs;
    const u32 kept = r->kept;
    const u32 frame = r->samples_in_frame * r->bytes_per_sample;
    const u32 keptBytes = kept * r->bytes_per_sample;
    // The kept samples must be fewer than a frame in the present geometry, or the subtractions
    // below would wrap.
    if (!kept || kept >= r->samples_in_frame || frame > AC97_FRAME_MAX_BYTES)
        return;
    // With 1 of 2 samples kept, the element takes that one from partial and the other from the new
    // buffer. Without a stream or a free element the frame is lost, but the position still moves
    // so that later frames stay aligned.
    if (ElementRing* ring = Stream(ch)) {
        void* element;
        if (ElementRingWriteSpan(ring, 1, &element)) {
            memcpy(element, r->partial, keptBytes);
            PhyMemRead(ch->uDmaAddr, frame - keptBytes, static_cast<u8*>(element) + keptBytes);
            StoreFence();
            AtomicWrite32(&ring->uWritePos, (ring->uWritePos + 1) & ring->uPosMask);
        }
    }
    ch->uPosition = r->samples_in_frame - kept;
    ch->uDmaAddr += frame - keptBytes;
}

void ac97_on_playback_reset(Ac97Channel* ch) { ch->regs->kept = 0; }

// What the host captured and the guest did not take is dropped.
void ac97_on_capture_reset(Ac97Channel* ch)
{
    Ac97CheckLocked("ac97_on_capture_reset() without lock");
    if (ElementRing* ring = Stream(ch)) {
        StoreFence();
        // Equal positions mean an empty ring; the write position stays the host's to change.
        AtomicWrite32(&ring->uReadPos, AtomicRead32(&ring->uWritePos));
    }
}

void ac97_on_capture_stop(Ac97Channel* ch) { ch->regs->sr |= AC97_SR_DCH; }

// A stopping stream runs until the host has played what it was given.
void ac97_on_playback_stop(Ac97Channel* ch)
{
    // A missing or refused ring counts as empty, so such a stream halts at once.
    if (!Ac97FifoFill(ch))
        ch->regs->sr |= AC97_SR_DCH;
}

} // namespace

// Ac97ChannelId indexes the rows, so they must keep its order.
const Ac97Hooks g_Ac97Hooks[AC97_CHANNELS] = {
    {ac97_on_capture_reset, ac97_on_capture_stop, ac97_on_capture_transfer, nullptr, nullptr},
    {ac97_on_playback_reset, ac97_on_playback_stop, ac97_on_playback_transfer, ac97_on_playback_buffer_end,
     ac97_on_playback_buffer_start},
    {nullptr, ac97_on_capture_stop, ac97_on_zero_transfer, nullptr, nullptr},
};

void Ac97TransferInit()
{
    for (u32 n = 0; n < AC97_COUNTERS; n++) {
        for (u32 i = 0; i < AC97_CHANNELS; i++) {
            Ac97Channel& ch = g_SndCard.Channels[i];
            char name[PERF_COUNTER_NAME_MAX + 1];
            if (i == AC97_MIC_IN)
                strncpy(name, MIC_COUNTER_NAME, sizeof name);
            else
                (snprintf)(name, sizeof name, COUNTER_NAMES[n], ch.regs->name);
            ch.Counters[n] = ac97_perf_counter_register(name);
        }
    }
    // A fifo that is not the host's sound buffer gets the header size alone, which makes Stream
    // refuse any ring found there.
    for (u32 i = 0; i < 2; i++)
        g_auFifoBytes[i] = g_SndCard.Channels[i].fifo == MonBufGetAddr(SOUND_BUFF_MEMORY, i)
                               ? MonBufGetSize(SOUND_BUFF_MEMORY, i)
                               : (u32)RING_HEADER_BYTES;
    g_auFifoBytes[AC97_MIC_IN] = RING_HEADER_BYTES;
}

void Ac97RefreshLoad(Ac97Channel* ch)
{
    // The exchange replaces all 64 bits at once for anyone reading the counter meanwhile.
    if (PerfCounter* c = ch->Counters[AC97_CNT_FIFO_LOAD])
        AtomicXchg64(&c->uValue, Ac97FifoFill(ch));
}

u32 Ac97FifoFill(Ac97Channel* ch)
{
    // The result is in frames, and zero stands for both an empty ring and no stream.
    ElementRing* ring = Stream(ch);
    return ring ? ElementRingFilled(ring) : 0;
}

} // namespace Mon
