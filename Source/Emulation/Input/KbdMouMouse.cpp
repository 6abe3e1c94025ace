// The mouse behind the PS/2 controller: the guest's mouse commands and the
// delivery of the host's packet bytes in the packet mode the guest chose.
#include "Emulation/Input/KbdMou.h"
#include "AtomicOps.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Emulation/Mainboard/Devices.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/DevIrq.h"

#define MON_SOURCE_FILE "Emulation\\Input\\KbdMou"

namespace Mon {

namespace {

constexpr u8 MOU_ACK = 0xFA;
constexpr u8 MOU_SELF_TEST_PASSED = 0xAA;
constexpr u8 MOU_ID_STANDARD = 0x00;
constexpr u8 MOU_ID_WHEEL = 0x03;
constexpr u8 MOU_ID_FIVE_BUTTONS = 0x04;
constexpr u32 MOU_GROUP_BYTES = 4;
constexpr u8 MOU_WHEEL_BITS = 0x0F;
constexpr u32 OLD_IMAGE_VERSION_LAST = 0x30024;

// Status byte of command 0xE9.
constexpr u8 MOU_STATUS_REPORTING = 0x20;
constexpr u8 MOU_STATUS_SCALE_2 = 0x10;

KbdMouStateRecord& State() { return g_KbdMouState; }
KbdMouseState& Mouse() { return State().MouseState; }

void Answer(u8 byte) { KbdMouQueueByte(byte, KBD_ENTRY_MOUSE); }

void SetFlags(u32 set, u32 clear)
{
    if (MouReq* q = KbdMouMouseQueue())
        AtomicWrite32(&q->uFlags, (AtomicRead32(&q->uFlags) & ~clear) | set);
}

u32 Flags()
{
    const MouReq* q = KbdMouMouseQueue();
    return q ? q->uFlags : 0;
}

void ClearRates() { memset(State().aSRates, 0, sizeof State().aSRates); }

void Defaults()
{
    Mouse().cScale = 1;
    Mouse().cSRate = 100;
    Mouse().cResolution = 4;
    ClearRates();
}

u8 ResolutionCode()
{
    switch (Mouse().cResolution) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        MON_ABORT("PANIC@86.13");
    }
}

u8 StatusByte()
{
    const u8 buttons = Mouse().cButtonsState;
    u8 value = 0;
    if (Flags() & MOU_FLAG_REPORTING)
        value |= MOU_STATUS_REPORTING;
    if (Mouse().cScale != 1)
        value |= MOU_STATUS_SCALE_2;
    if (buttons & 0x04)
        value |= 0x08;
    if (buttons & 0x01)
        value |= 0x04;
    if (buttons & 0x02)
        value |= 0x02;
    return value;
}

// The usual unlock sequences of the wheel and five-button modes end with
// a rate of 80 after 200 and 100, or 200 and 200.
void SampleRate(u8 rate)
{
    KbdMouStateRecord& s = State();
    Mouse().cSRate = rate;
    Answer(MOU_ACK);
    s.aSRates[2] = s.aSRates[1];
    s.aSRates[1] = s.aSRates[0];
    s.aSRates[0] = rate;
    if (rate != 80 || s.aSRates[2] != 200)
        return;
    if (s.aSRates[1] == 100)
        SetFlags(MOU_FLAG_WHEEL, 0);
    else if (s.aSRates[1] == 200)
        SetFlags(MOU_FLAG_FIVE_BUTTONS, 0);
    else
        return;
    KbdMouEmptyMouseQueue();
    ClearRates();
}

void FollowByte(u8 value)
{
    KbdControllerState& c = State().Controller;
    c.bFollowMouByte = 0;
    switch (c.cMouCommandValue) {
    case 0xF3:
        SampleRate(value);
        break;
    case 0xE8:
        if (value < 4)
            Mouse().cResolution = (u8)(1u << value);
        else
            OutputToLog(0, "PANIC@86.11(%u)", value);
        Answer(MOU_ACK);
        break;
    default:
        OutputToLog(0, "PANIC@86.12(0x%02x)", c.cMouCommandValue);
        break;
    }
}

void Deliver(u8 byte)
{
    KbdControllerState& c = State().Controller;
    const MouReq* q = KbdMouMouseQueue();
    Mouse().cButtonsState = (u8)q->uButtons;
    c.cMouOutBuf = byte;
    c.Status |= KBD_STATUS_OBF | KBD_STATUS_AUX;
    if (c.bMouIrqEnable)
        PicRaiseIrq(&mouInt);
}

} // namespace

void KbdMouMouseWrite(u8 value)
{
    KbdMouStateRecord& s = State();
    KbdControllerState& c = s.Controller;
    if (c.bFollowMouByte) {
        FollowByte(value);
        return;
    }
    c.cMouCommandValue = value;
    switch (value) {
    case 0xE6:
    case 0xE7:
        Answer(MOU_ACK);
        Mouse().cScale = value == 0xE6 ? 1 : 2;
        break;
    case 0xE8:
    case 0xF3:
        Answer(MOU_ACK);
        c.bFollowMouByte = 1;
        break;
    case 0xE9:
        Answer(MOU_ACK);
        Answer(StatusByte());
        Answer(ResolutionCode());
        Answer(Mouse().cSRate);
        break;
    case 0xEA:
        Answer(MOU_ACK);
        break;
    case 0xEB:
        Answer(MOU_ACK);
        Answer((u8)((Mouse().cButtonsState & 0x0F) | 0x08));
        Answer(0x00);
        Answer(0x00);
        break;
    case 0xF2: {
        Answer(MOU_ACK);
        const u32 mode = Flags() & MOU_FLAG_MODE_MASK;
        if (mode == MOU_FLAG_FIVE_BUTTONS) {
            Answer(MOU_ID_FIVE_BUTTONS);
        } else if (mode == MOU_FLAG_WHEEL) {
            Answer(MOU_ID_WHEEL);
        } else {
            Answer(MOU_ID_STANDARD);
            SetFlags(0, MOU_FLAG_MODE_MASK);
            KbdMouEmptyMouseQueue();
        }
        break;
    }
    case 0xF4:
        SetFlags(MOU_FLAG_REPORTING, 0);
        Answer(MOU_ACK);
        KbdMouEmptyMouseQueue();
        break;
    case 0xF5:
        SetFlags(0, MOU_FLAG_REPORTING);
        Answer(MOU_ACK);
        KbdMouEmptyMouseQueue();
        break;
    case 0xF6:
        Defaults();
        SetFlags(0, MOU_FLAG_REPORTING);
        Answer(MOU_ACK);
        KbdMouEmptyMouseQueue();
        break;
    case 0xFF:
        KbdMouEmptyHostQueues();
        s.bFollowTypematic = 0;
        Defaults();
        SetFlags(0, ~0u);
        Answer(MOU_ACK);
        Answer(MOU_SELF_TEST_PASSED);
        Answer(0x00);
        break;
    default:
        break;
    }
}

void KbdMouDeliverMouseByte()
{
    MouReq* q = KbdMouMouseQueue();
    if (!q)
        return;
    for (;;) {
        const u32 tail = AtomicRead32(&q->uTail) % HOST_QUEUE_BYTES;
        u32 head = AtomicRead32(&q->uHead) % HOST_QUEUE_BYTES;
        if (head == tail)
            return;
        const u32 flags = AtomicRead32(&q->uFlags);
        if (!(flags & MOU_FLAG_REPORTING)) {
            KbdMouEmptyMouseQueue();
            return;
        }
        const u8 byte = q->aBytes[head];
        head = (head + 1) % HOST_QUEUE_BYTES;
        AtomicWrite32(&q->uHead, head);
        if ((tail - head) % MOU_GROUP_BYTES != 0) {
            Deliver(byte);
            return;
        }
        const u32 mode = flags & MOU_FLAG_MODE_MASK;
        if (mode == 0)
            continue;
        Deliver(mode == MOU_FLAG_FIVE_BUTTONS ? byte : (u8)(byte & MOU_WHEEL_BITS));
        return;
    }
}

void KbdMouTrimMouseQueue(u32 imageVersion)
{
    MouReq* q = KbdMouMouseQueue();
    if (!q || imageVersion > OLD_IMAGE_VERSION_LAST)
        return;
    const u32 head = AtomicRead32(&q->uHead) % HOST_QUEUE_BYTES;
    const u32 queued = (AtomicRead32(&q->uTail) - head) % HOST_QUEUE_BYTES;
    if (queued == 0 || (AtomicRead32(&q->uFlags) & MOU_FLAG_MODE_MASK))
        return;
    OutputToLog(0, "Trimming 3byte events mouse queue");
    // An old image queued 3-byte packets: what is left of a partial packet
    // is dropped, so that delivery starts at a packet's first byte.
    AtomicWrite32(&q->uHead, AtomicRead32(&q->uTail));
}

} // namespace Mon
