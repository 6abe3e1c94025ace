// The keyboard behind the PS/2 controller: the guest's keyboard commands.
// Scan codes are the host's, passed through unchanged.
#include "Emulation/Input/KbdMou.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Paging/SystemFlags.h"

namespace Mon {

namespace {

constexpr u8 KBD_ACK = 0xFA;
constexpr u8 KBD_RESEND = 0xFE;
constexpr u8 KBD_ECHO = 0xEE;
constexpr u8 KBD_SELF_TEST_PASSED = 0xAA;
constexpr u8 KBD_ID_FIRST = 0xAB;
constexpr u8 KBD_LEDS_LIMIT = 8;
constexpr u8 KBD_SCAN_SET = 0x02;

KbdMouStateRecord& State() { return g_KbdMouState; }

void Answer(u8 byte) { KbdMouQueueByte(byte, KBD_ENTRY_KEYBOARD); }

u8 IdentityByte() { return SystemFlagGetU32("devices.keyboard.id", 0) == 1 ? 0x90 : 0x83; }

void SendLeds(u8 leds)
{
    KbdCommandRequest request{};
    request.uLeds = leds;
    request.uKind = KBD_COMMAND_LEDS;
    SendApiRequest(API_KBD_COMMAND, &request, sizeof request, sizeof request);
}

} // namespace

void KbdMouKeyboardWrite(u8 byte)
{
    KbdMouStateRecord& s = State();
    if (s.bFollowTypematic) {
        s.bFollowTypematic = 0;
        Answer(KBD_ACK);
        return;
    }
    // Set 2 is the only set: asked for (0), it is named; any set given is
    // acknowledged.
    if (s.bFollowScanSet) {
        s.bFollowScanSet = 0;
        Answer(KBD_ACK);
        if (byte == 0)
            Answer(KBD_SCAN_SET);
        return;
    }
    if (s.bFollowLedStatus) {
        s.bFollowLedStatus = 0;
        if (byte < KBD_LEDS_LIMIT) {
            if (KbdReq* q = KbdMouKeyboardQueue())
                AtomicWrite32(&q->uLeds, byte);
            SendLeds(byte);
        }
        Answer(KBD_ACK);
        return;
    }
    switch (byte) {
    case 0x05:
        s.Controller.Status |= KBD_STATUS_SYSTEM;
        Answer(KBD_RESEND);
        break;
    case 0xE6:
        break;
    // A keyboard acknowledges every command it knows, the scan-code-set
    // ones included; a host waits for that before it sends more.
    case 0xF0:
        s.bFollowScanSet = 1;
        Answer(KBD_ACK);
        break;
    case 0xED:
        s.bFollowLedStatus = 1;
        Answer(KBD_ACK);
        break;
    case 0xEE:
        Answer(KBD_ECHO);
        break;
    case 0xEF:
    case 0xF1:
        Answer(KBD_RESEND);
        break;
    case 0xF2:
        Answer(KBD_ACK);
        Answer(KBD_ID_FIRST);
        Answer(IdentityByte());
        break;
    case 0xF3:
        s.bFollowTypematic = 1;
        Answer(KBD_ACK);
        break;
    case 0xF4:
    case 0xF5:
    case 0xF6:
        KbdMouEmptyHostQueues();
        Answer(KBD_ACK);
        break;
    case 0xFF:
        KbdMouEmptyHostQueues();
        Answer(KBD_ACK);
        Answer(KBD_SELF_TEST_PASSED);
        break;
    case 0xFE:
        // Nothing was lost on the way: the acknowledgement stands in for
        // the last answer.
        Answer(KBD_ACK);
        break;
    default:
        Answer(KBD_ACK);
        break;
    }
}

} // namespace Mon
