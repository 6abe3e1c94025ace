// The request codes the monitor answers itself. Every size a handler uses
// comes from the guest, so each is checked against the payload before use.
#include "Emulation/ToolsGate/OtgHandlers.h"
#include "AtomicOps.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/Ws.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/MonStateShare.h"
#include "Emulation/Input/KbdMou.h"
#include "Emulation/ToolsGate/OtgRequest.h"
#include "Emulation/Video/VideoState.h"
#include "Std/Runtime.h"

// Answers tools requests inside the monitor, working in place on the payload of the VCPU's request
// block. OtgDispatch picks a handler by request code; the handler writes its answer over the
// input, sets outSize to the bytes to copy back and returns a status. OTG_STATUS_HOST and
// OTG_STATUS_NOT_HERE make OtgProcessRequest forward the block, so a handler can do its own part
// first and still let the host see the request. Mouse handlers share the event ring under ev_lock,
// and suspend polling shares two words in host-visible memory, with copies kept for save and
// restore.
#define MON_SOURCE_FILE "Emulation\\ToolsGate\\OtgHandlers"

namespace Mon {

namespace {

constexpr u32 MOUSE_MIN_INPUT = 16;
constexpr u32 MOUSE_RECORD_BYTES = 28;
constexpr u32 HID_FORMAT = 1;
constexpr u32 RESOLUTION_INPUT = 16;
constexpr u32 TIME_RECORD_BYTES = 128;
constexpr u32 TIME_RECORD_VERSION_MAX = 0x68;
constexpr u32 TIME_BACKLOG_AT = 47;
constexpr u32 POLL_MIN_INPUT = 20;
// The list addresses start at offset 32, so the 48-byte minimum holds two of them.
constexpr u32 FREE_PAGES_MIN_INPUT = 48;
constexpr u32 FREE_PAGES_LIST_AT = 32;
constexpr u32 PFNS_PER_LIST_PAGE = PAGE_SIZE / sizeof(u64);
// The size of the Ziva registration block the monitor keeps.
constexpr u32 ZIVA_STATE_BYTES = 212;
constexpr u32 ZIVA_STATUS_AT = 0x0C;
constexpr u32 ZIVA_BLOCK_AT = 0x10;
constexpr u32 ZIVA_STATUS_REFUSED = 4;

// Copying bytes allows an offset of any alignment. Bounds are the caller's business: the 16-byte
// minimum in OtgProcessRequest covers offsets up to 12, and a word further on needs a size check
// of its own.
u32 Word(const u8* payload, u32 offset)
{
    u32 v;
    memcpy(&v, payload + offset, sizeof v);
    return v;
}
void SetWord(u8* payload, u32 offset, u32 v) { memcpy(payload + offset, &v, sizeof v); }
void SetHalf(u8* payload, u32 offset, u16 v) { memcpy(payload + offset, &v, sizeof v); }

#define EV_LOCK_SITE(line) MON_LOCK_SITE_AT("&MouReq->ev_lock", line)

// The host only writes events; the VCPUs take them under the lock.
void FlushEvents(MouReq* m)
{
    // Moving the read position up to the write position discards what is queued. The lock keeps
    // this from crossing a SlidingMouseCopyEvents on another VCPU, which advances the same read
    // position.
    SpinLockAcquire(&m->ev_lock, EV_LOCK_SITE(61));
    AtomicWrite32(&m->EvRing.uReadPos, AtomicRead32(&m->EvRing.uWritePos));
    SpinLockRelease(&m->ev_lock, EV_LOCK_SITE(63));
}

// The guest's room for events, bounded by its buffer and by the payload
// beyond the header.
u32 EventRoom(const u8* payload, u32 capacity)
{
    u32 limit = capacity < OTG_PAYLOAD_BYTES ? capacity : OTG_PAYLOAD_BYTES;
    // A buffer that does not reach past the header gives 0; a plain subtraction would wrap to a
    // huge unsigned room.
    limit = limit > OTG_HID_EVENTS_OFFSET ? limit - OTG_HID_EVENTS_OFFSET : 0;
    const u32 room = Word(payload, 20);
    return room < limit ? room : limit;
}

i32 PointerState(u8* payload, u32 inSize, u32* outSize)
{
    if (inSize < MOUSE_RECORD_BYTES) {
        OutputToLog(0, "SlidingMouseHandler: invalid exchange buffer size:[%u], in - %u", MOUSE_RECORD_BYTES, inSize);
        return OTG_STATUS_BAD_SIZE;
    }
    MouReq* m = KbdMouMouseQueue();
    memset(payload, 0, 16);
    // Buttons are reported even while the pointer is not valid; the coordinates below are then 0.
    SetHalf(payload, 16, m ? (u16)m->uButtons : 0);
    const bool valid = m && m->bPointerValid;
    SetHalf(payload, 18, valid ? (u16)m->aPointer[0] : 0);
    SetHalf(payload, 20, valid ? (u16)m->aPointer[1] : 0);
    SetHalf(payload, 22, valid ? (u16)m->aPointer[3] : 0);
    // This fills the answer up to byte 25; bytes 26 and 27 of the 28 go back as the guest sent
    // them.
    SetHalf(payload, 24, valid ? (u16)m->aPointer[4] : 0);
    *outSize = MOUSE_RECORD_BYTES;
    return OTG_STATUS_DONE;
}

// Registration copies the driver's block into a record of fixed size: a
// larger block is refused before it reaches it.
i32 PvRegister(u8* payload, u32 inSize, u32* outSize, bool registering)
{
    // The word at 0x10 is the block's own size. A size of 216 exceeds 212, so the guest finds
    // status 4 at 0x0C; the request itself still counts as done and does not go to the host.
    if (registering && inSize >= ZIVA_BLOCK_AT + 4 && Word(payload, ZIVA_BLOCK_AT) > ZIVA_STATE_BYTES) {
        SetWord(payload, ZIVA_STATUS_AT, ZIVA_STATUS_REFUSED);
        *outSize = inSize;
        return OTG_STATUS_DONE;
    }
    return registering ? ZivaRegister(payload, inSize, outSize) : ZivaUnregister(payload, inSize, outSize);
}

// Copies of the two shared polling words. They outlast the shared area, and the flags copy also
// decides whether the handler offers polling at all.
u32 g_uPollFlagsCopy;
u32 g_uPollEventsCopy;

volatile u32* PollWord(u32 offset)
{
    // The result depends on the shared area alone, so one null test covers both the flags and the
    // events word.
    return g_MonBufPtrs.pAsync ? reinterpret_cast<volatile u32*>(static_cast<u8*>(g_MonBufPtrs.pAsync) + offset)
                               : nullptr;
}

} // namespace

i32 SlidingMouseCopyEvents(u8* payload, u32 capacity, u32* outSize)
{
    if (Word(payload, 12))
        PerfCountInc(g_PerfCounters.pMouseSlidingDropped);
    u32 room = EventRoom(payload, capacity);
    if (room < MOU_EVENT_BYTES) {
        OutputToLog(0, "SlidingMouseHandler: invalid exchange buffer size:[%u], in - %u", MOU_EVENT_BYTES,
                    Word(payload, 20));
        return OTG_STATUS_BAD_SIZE;
    }
    MouReq* m = KbdMouMouseQueue();
    u32 copied = 0;
    // The ring is tested without the lock, so another VCPU may take the last event before this one
    // gets it. ElementRingGet then returns 0, which is counted as a miss and ends the loop with
    // what was copied so far.
    while (m && ElementRingFilled(&m->EvRing) && copied + MOU_EVENT_BYTES <= room) {
        SpinLockAcquire(&m->ev_lock, EV_LOCK_SITE(135));
        const u32 taken = ElementRingGet(&m->EvRing, payload + OTG_HID_EVENTS_OFFSET + copied, 1);
        SpinLockRelease(&m->ev_lock, EV_LOCK_SITE(137));
        if (!taken) {
            PerfCountInc(g_PerfCounters.pMouseSlidingMissed);
            break;
        }
        PerfCountInc(g_PerfCounters.pMouseSlidingTaken);
        copied += MOU_EVENT_BYTES;
        // Worked out again from the current word at 20, so the next copy is bounded by that word
        // as well as by the buffer and the payload.
        room = EventRoom(payload, capacity);
    }
    // The word at 20 held the guest's room on the way in and holds the bytes copied on the way
    // out. With no events the answer is the 28-byte record alone.
    SetWord(payload, 20, copied);
    *outSize = copied ? OTG_HID_EVENTS_OFFSET + copied : MOUSE_RECORD_BYTES;
    return OTG_STATUS_DONE;
}

i32 SlidingMouseHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize)
{
    if (inSize < MOUSE_MIN_INPUT) {
        OutputToLog(0, "SlidingMouseHandler: invalid exchange buffer size: %u [%u], in - %u", capacity,
                    MOUSE_MIN_INPUT, inSize);
        return OTG_STATUS_BAD_SIZE;
    }
    const u32 type = Word(payload, 8);
    switch (type) {
    case OTG_MOUSE_FLUSH_ABSOLUTE:
    case OTG_MOUSE_FLUSH_RELATIVE:
        // The monitor drops its queued events first, and the host then gets the same request.
        // Without a queue there is nothing to drop and the host is still told.
        if (MouReq* m = KbdMouMouseQueue())
            FlushEvents(m);
        return OTG_STATUS_HOST;
    case OTG_MOUSE_POINTER: return PointerState(payload, inSize, outSize);
    case 3:
    case 4:
    case 7: return OTG_STATUS_HOST;
    case OTG_MOUSE_HID:
        if (inSize < MOUSE_RECORD_BYTES) {
            OutputToLog(0, "SlidingMouseHandlerEx: invalid exchange buffer size:[%u], in - %u", MOUSE_RECORD_BYTES,
                        inSize);
            return OTG_STATUS_BAD_SIZE;
        }
        // Another format is not an error here: OTG_STATUS_NOT_HERE passes the request on to the
        // host.
        if (Word(payload, 16) != HID_FORMAT) {
            OutputToLog(0, "HIDRequest: bad data format requested:[%u], in - %u", Word(payload, 16), HID_FORMAT);
            return OTG_STATUS_NOT_HERE;
        }
        return SlidingMouseCopyEvents(payload, capacity, outSize);
    default: return OTG_STATUS_BAD_DATA;
    }
}

i32 DynamicResolutionHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize)
{
    *outSize = 0;
    if (inSize != RESOLUTION_INPUT) {
        OutputToLog(0, "Dynamic Resolution: invalid exchange buffer size: %u [%u], in - %u", capacity,
                    RESOLUTION_INPUT, inSize);
        return OTG_STATUS_BAD_SIZE;
    }
    const i32 sub = (i32)Word(payload, 8);
    switch (sub) {
    case 0:
        if (Word(payload, 12) > 1) {
            OutputToLog(0, "Invalid data in Dynamic Resolution support packet: %u", Word(payload, 12));
            return OTG_STATUS_BAD_DATA;
        }
        return OTG_STATUS_HOST;
    case 1: {
        VgaState* vga = g_VideoState.pVga;
        // The exchange takes the pending flag in one step, so two VCPUs asking at once do not both
        // report the same change. It comes before the resolution is read, so a flag set later
        // stays for the next call. With nothing pending the answer is empty.
        if (vga && AtomicXchg32(&vga->bResolutionPending, 0)) {
            const u32 width = vga->uResolution & 0xFFFF, height = vga->uResolution >> 16;
            // Width goes in bits 0-12 and height in bits 13-25. For 1920x1080 that is 0x780 and
            // 0x438 shifted to 0x870000, together 0x870780.
            SetWord(payload, 12, ((height << 13) & 0x3FFFFFF) | (width & 0x1FFF));
            *outSize = RESOLUTION_INPUT;
        }
        return OTG_STATUS_DONE;
    }
    case 2:
    case 3:
    case 4:
    case 5: return OTG_STATUS_HOST;
    default:
        OutputToLog(0, "Dynamic Resolution: invalid subcommand ID (edited) %d", sub);
        return OTG_STATUS_BAD_SUBCOMMAND;
    }
}

i32 TimeSyncHandler(u8* payload, u32, u32 inSize, u32* outSize)
{
    *outSize = 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    const i32 sub = (i32)Word(payload, 8);
    u8 record[TIME_RECORD_BYTES];
    // Zeroed so that bytes neither the guest nor the host fills go out as 0 and not as old stack
    // contents.
    memset(record, 0, sizeof record);
    switch (sub) {
    case 0: {
        // Version and length lie right behind the 128-byte record that starts at 16. Version 0x68
        // implies the full length, an older one states its own of at most 128, and a newer one is
        // refused.
        const u32 version = Word(payload, 0x90);
        u32 length = TIME_RECORD_BYTES;
        if (version > TIME_RECORD_VERSION_MAX)
            return -1;
        if (version < TIME_RECORD_VERSION_MAX) {
            length = Word(payload, 0x94);
            if (length > TIME_RECORD_BYTES)
                return OTG_STATUS_BAD_SIZE;
        }
        memcpy(record, payload + 16, length);
        PerfCountInc(PerfVcpu(vcpu).pToolsApiRequest);
        SendApiRequest(API_GET_SYSTEM_TIME, record, sizeof record, sizeof record);
        // Added after the call because the reply overwrites the record. It takes bytes 47 to 50,
        // so a guest whose stated length is 40 does not receive it.
        const u32 backlog = GetTimeBacklog();
        memcpy(record + TIME_BACKLOG_AT, &backlog, sizeof backlog);
        memcpy(payload + 16, record, length);
        break;
    }
    case 1:
    case 3:
    case 4: {
        const u32 api = sub == 1 ? API_GET_TIME_SETTINGS : sub == 3 ? API_GET_TIMEZONE_SETTINGS : API_GET_TIME_SETTINGS_V2;
        // The reply sizes belong to the three requests in turn: 10 bytes for sub-command 1, 4 for
        // 3 and 11 for 4. None of them sends input.
        const u32 reply = sub == 1 ? 10 : sub == 3 ? 4 : 11;
        PerfCountInc(PerfVcpu(vcpu).pToolsApiRequest);
        SendApiRequest(api, record, 0, reply);
        memcpy(payload + 16, record, reply);
        break;
    }
    case 2: return OTG_STATUS_DONE;
    case 5:
        // The host's reply lands in the local record and is not copied back, so the payload
        // returns as the guest sent it.
        memcpy(record, payload + 16, sizeof record);
        PerfCountInc(PerfVcpu(vcpu).pToolsApiRequest);
        SendApiRequest(API_SET_TIME, record, sizeof record, sizeof record);
        break;
    default:
        OutputToLog(0, "Time Synchronization: invalid subcommand ID: %d", sub);
        return OTG_STATUS_BAD_SUBCOMMAND;
    }
    *outSize = inSize;
    return OTG_STATUS_DONE;
}

void SuspendResumePollingInit()
{
    // The parameter contributes its support bit alone, so polling starts with no registration and
    // no events. Restore then publishes the copies if the shared area exists.
    g_uPollFlagsCopy = MonState.Param.uSuspendResumePoll & OTG_POLL_SUPPORTED;
    g_uPollEventsCopy = 0;
    SuspendResumePollingRestore();
}

void SuspendResumePollingSave()
{
    // Without the shared area the copies keep their earlier values, and a later restore writes
    // those.
    if (volatile u32* flags = PollWord(OTG_POLL_FLAGS_OFFSET)) {
        g_uPollFlagsCopy = AtomicRead32(flags);
        g_uPollEventsCopy = AtomicRead32(PollWord(OTG_POLL_EVENTS_OFFSET));
    }
}

void SuspendResumePollingRestore()
{
    if (volatile u32* flags = PollWord(OTG_POLL_FLAGS_OFFSET)) {
        AtomicWrite32(flags, g_uPollFlagsCopy);
        AtomicWrite32(PollWord(OTG_POLL_EVENTS_OFFSET), g_uPollEventsCopy);
    }
}

i32 SuspendResumePollingHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize)
{
    volatile u32* flags = PollWord(OTG_POLL_FLAGS_OFFSET);
    // Support is judged by the monitor's copy, not by the shared word. Where it is off, the
    // request falls through to the host.
    if (!(g_uPollFlagsCopy & OTG_POLL_SUPPORTED) || !flags)
        return OTG_STATUS_NOT_HERE;
    if (inSize < POLL_MIN_INPUT) {
        if (LogLevelOn(2))
            OutputToLog(2, "[SuspendResumePollingHandler] invalid exchange buffer size: %u [%u], in - %u", capacity,
                        POLL_MIN_INPUT, inSize);
        return OTG_STATUS_BAD_SIZE;
    }
    volatile u32* events = PollWord(OTG_POLL_EVENTS_OFFSET);
    const u32 f = AtomicRead32(flags);
    const bool registered = (f & OTG_POLL_REGISTERED) != 0;
    switch (Word(payload, 8)) {
    case 0:
        // An unregistered guest gets its own word at 16 back unchanged.
        if (registered)
            SetWord(payload, 16, AtomicRead32(events));
        *outSize = POLL_MIN_INPUT;
        return OTG_STATUS_DONE;
    case 1:
        // The answer tells whether the guest was registered before this call, so it comes from the
        // flags read earlier and not from the word updated next.
        SetWord(payload, 16, registered ? 1 : 0);
        __sync_fetch_and_or(flags, OTG_POLL_SUPPORTED | OTG_POLL_REGISTERED);
        *outSize = POLL_MIN_INPUT;
        return OTG_STATUS_DONE;
    case 2:
    case 3:
        // The old value decides: of two VCPUs clearing the pending bit together, the one that
        // found it set forwards the request, and the other is done.
        return (__sync_fetch_and_and(flags, ~OTG_POLL_PENDING) & OTG_POLL_PENDING) ? OTG_STATUS_HOST
                                                                                   : OTG_STATUS_DONE;
    case 4: {
        if (!registered)
            return OTG_STATUS_DONE;
        // Registration and pending bits go in one exchange. The pending test uses the value the
        // exchange returned, so a bit set after the first read of the flags still reaches the
        // host.
        const u32 was = AtomicXchg32(flags, f & OTG_POLL_SUPPORTED);
        AtomicWrite32(events, 0);
        return (was & OTG_POLL_PENDING) ? OTG_STATUS_HOST : OTG_STATUS_DONE;
    }
    // The guest acknowledges the events it names at 16, and others stay set: events 0b0110 with a
    // word of 0b0010 leave 0b0100.
    case 5:
        if (registered)
            __sync_fetch_and_and(events, ~Word(payload, 16));
        return OTG_STATUS_DONE;
    default: return OTG_STATUS_NOT_HERE;
    }
}

// The list-page addresses come from the request's own input: a count that
// needs more of them than it holds is refused.
i32 OtgFreePagesRequest(u8* payload, u32, u32 inSize, u32* outSize)
{
    *outSize = 0;
    if (inSize < FREE_PAGES_MIN_INPUT)
        return OTG_STATUS_BAD_SIZE;
    if (Word(payload, 8))
        return OTG_STATUS_NOT_HERE;
    u32 remaining = Word(payload, 24);
    // Rounded up to whole list pages of 512 entries: 1000 frame numbers need two pages, which is
    // just what a 48-byte input can name.
    const u32 lists = (remaining + PFNS_PER_LIST_PAGE - 1) / PFNS_PER_LIST_PAGE;
    if (lists > (inSize - FREE_PAGES_LIST_AT) / sizeof(u64))
        return OTG_STATUS_BAD_DATA;
    for (u32 k = 0; remaining; k++) {
        u64 list;
        memcpy(&list, payload + FREE_PAGES_LIST_AT + k * sizeof(u64), sizeof list);
        const u64* pfns = static_cast<const u64*>(PhyPageCacheMapPage((u32)(list >> PAGE_SHIFT), 0));
        // The mapping call takes a 32-bit frame number, so a list address beyond that range is
        // refused before the mapped page is used. Lists handled in earlier rounds have been freed
        // by then.
        if (!pfns || (list >> PAGE_SHIFT) > 0xFFFFFFFFull)
            return OTG_STATUS_BAD_DATA;
        // The last page may be partly used: 1000 frame numbers go as 512 and then 488.
        const u32 n = remaining < PFNS_PER_LIST_PAGE ? remaining : PFNS_PER_LIST_PAGE;
        WsFreePagesByPFNS(pfns, n);
        remaining -= n;
    }
    return OTG_STATUS_DONE;
}

i32 OtgDispatch(u32 code, u8* payload, u32 capacity, u32 inSize, u32* outSize, u32 cpl)
{
    switch (code) {
    case OTG_CODE_NONE: return OTG_STATUS_PENDING;
    case OTG_CODE_MOUSE: return SlidingMouseHandler(payload, capacity, inSize, outSize);
    case OTG_CODE_PING:
        // "Hi!" lies beyond the four bytes answered.
        memcpy(payload + 16, "Hi!", 4);
        *outSize = 4;
        return OTG_STATUS_DONE;
    case OTG_CODE_PV_REGISTER:
    case OTG_CODE_PV_UNREGISTER:
    case OTG_CODE_FREE_PAGES:
        // They patch the guest's kernel or take its memory away.
        if (cpl != 0)
            return OTG_STATUS_PRIVILEGED;
        if (code == OTG_CODE_FREE_PAGES)
            return OtgFreePagesRequest(payload, capacity, inSize, outSize);
        return PvRegister(payload, inSize, outSize, code == OTG_CODE_PV_REGISTER);
    case OTG_CODE_RESOLUTION: return DynamicResolutionHandler(payload, capacity, inSize, outSize);
    case OTG_CODE_TIME: return TimeSyncHandler(payload, capacity, inSize, outSize);
    case OTG_CODE_SUSPEND_POLL: return SuspendResumePollingHandler(payload, capacity, inSize, outSize);
    // Codes unknown to the monitor are left to the host.
    default: return OTG_STATUS_NOT_HERE;
    }
}

} // namespace Mon
