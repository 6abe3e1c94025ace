// The port gate on 0xE4 and 0xFEB0: the command in AX, one of the gate's
// keys in BX. String inputs fill the guest's buffer through the INS that
// reads them.
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Input/KbdMou.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u32 MOUSE_REQUEST_BYTES = 28;
constexpr u32 NOTIFY_REQUEST_BYTES = 16;
constexpr u32 POINTER_RECORD_BYTES = 12;
constexpr u32 TIME_REPLY_BYTES = 128;
constexpr u32 TIME_RECORD_BYTES = 56;
constexpr u32 TIME_QUERY_FLAG_AT = 40;
constexpr u32 TIME_SECONDS_AT = 52;
constexpr u16 BUTTONS_POINTER_INVALID = 0x8000;
// The array has a fixed size, so the bytes after the text are zero. Version sub-command 2 reports
// the size of the array, not the length of the text.
constexpr char PRODUCT_ID[OTG_PRODUCT_ID_BYTES] = "monitor guest tools gate, protocol version 2";

u32 Reg(u32 vcpu, u32 gpr, u32 width) { return (u32)GetGuestGprOf(vcpu, gpr, width); }

// Both port handlers check this first, so a wrong key fails the access before a register, the
// buffer or the request block changes. Only the low 16 bits of RBX count.
bool KeyValid(u32 vcpu)
{
    const u16 key = (u16)Reg(vcpu, GPR_RBX, 2);
    return key == OTG_PORT_KEY || key == OTG_PORT_KEY_ALT;
}

// AX gets OTG_PORT_KEY whichever of the two keys the guest used. Both writes are 2 bytes wide.
void Presence(u32 vcpu)
{
    SetGuestGprOf(vcpu, GPR_RAX, 2, OTG_PORT_KEY);
    SetGuestGprOf(vcpu, GPR_RBX, 2, 0);
}

// A request of up to a few words, placed in the VCPU's block and left to
// the host.
void Forward(u32 vcpu, const u32* words, u32 bytes)
{
    // Without a block the request is dropped, and the guest's port write still completes as done.
    OtgRequest* r = OtgRequestOf(vcpu);
    if (!r)
        return;
    // All ten header fields are rewritten, so nothing of the VCPU's previous request remains in
    // them. The input fits in one piece, hence position 0 and equal size and total. The block must
    // be complete before OtgForwardToHost.
    r->uRequestId = OTG_NEW_REQUEST;
    r->uPosition = 0;
    r->uOptions = 0;
    r->uInSize = bytes;
    r->uInTotal = bytes;
    r->uCapacity = bytes;
    r->uOutSize = 0;
    r->uOutTotal = 0;
    r->iStatus = OTG_STATUS_PENDING;
    r->uOneShotFlags = 0;
    memcpy(r->aPayload, words, bytes);
    OtgForwardToHost(vcpu);
}

// Up to `bytes` of a record into the access's buffer.
void Fill(void* data, u32 size, u64 count, const void* record, u32 bytes)
{
    // A 12-byte record read with size 4 and count 2 is cut to 8 bytes. With count 5 there is room
    // for 20, 12 are copied and the last 8 keep what the buffer held.
    const u64 room = size * count;
    memcpy(data, record, room < bytes ? room : bytes);
}

void PointerRecord(u8* record)
{
    const MouReq* m = KbdMouMouseQueue();
    // Without a mouse queue the record stays all zero, so the pointer-invalid bit is clear as
    // well. The sixth word is zero in either case.
    u16 words[6] = {};
    if (m) {
        words[0] = (u16)m->uButtons | (m->bPointerValid ? 0 : BUTTONS_POINTER_INVALID);
        // Each pair is stored with the higher index first: 1 before 0, then 4 before 3.
        words[1] = (u16)m->aPointer[1];
        words[2] = (u16)m->aPointer[0];
        words[3] = (u16)m->aPointer[4];
        words[4] = (u16)m->aPointer[3];
    }
    memcpy(record, words, POINTER_RECORD_BYTES);
}

void TimeRecord(u8* record)
{
    // One buffer carries the query out and the reply back, so the flag at offset 40 has to be set
    // before the call.
    u8 reply[TIME_REPLY_BYTES] = {};
    reply[TIME_QUERY_FLAG_AT] = 1;
    SendApiRequest(API_GET_SYSTEM_TIME, reply, sizeof reply, sizeof reply);
    memset(record, 0, TIME_RECORD_BYTES);
    // The first word of the reply lands in the last 4 bytes of the 56-byte record. A guest that
    // reads fewer than 56 bytes does not get all of it.
    memcpy(record + TIME_SECONDS_AT, reply, sizeof(u32));
}

} // namespace

bool OtgPortsOpenToAll() { return MonState.Param.uPciParam <= 1; }

IoPortStatus OtgPortWrite(u16, u32, u64, void*, void*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!KeyValid(vcpu))
        return IOPORT_FAILED;
    // The command comes from AX alone; the value and width of the port write are not used. An
    // unknown command completes without effect.
    switch (Reg(vcpu, GPR_RAX, 2)) {
    case OTG_PORT_PRESENCE: Presence(vcpu); break;
    case OTG_PORT_MOUSE_RELATIVE:
    case OTG_PORT_MOUSE_ABSOLUTE: {
        // Seven words, of which the last four are zero. The third is 1 for relative and 0 for
        // absolute, the values of OTG_MOUSE_FLUSH_RELATIVE and OTG_MOUSE_FLUSH_ABSOLUTE.
        const u32 words[MOUSE_REQUEST_BYTES / 4] = {
            OTG_CODE_MOUSE, 0, Reg(vcpu, GPR_RAX, 2) == OTG_PORT_MOUSE_RELATIVE ? 1u : 0u};
        Forward(vcpu, words, sizeof words);
        break;
    }
    case OTG_PORT_GUI_NOTIFY:
        // EDI must hold the check value too; otherwise nothing is forwarded, though the write
        // still succeeds.
        if (Reg(vcpu, GPR_RDI, 4) == OTG_PORT_CHECK_VALUE) {
            const u32 words[NOTIFY_REQUEST_BYTES / 4] = {6, 0, 7, 0};
            Forward(vcpu, words, sizeof words);
        }
        break;
    default: break;
    }
    return IOPORT_DONE;
}

IoPortStatus OtgPortRead(u16, u32 size, u64 count, void* data, void*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!KeyValid(vcpu))
        return IOPORT_FAILED;
    const u16 key = OTG_PORT_KEY;
    switch (Reg(vcpu, GPR_RAX, 2)) {
    case OTG_PORT_PRESENCE:
        Presence(vcpu);
        Fill(data, size, count, &key, sizeof key);
        break;
    case OTG_PORT_POINTER: {
        u8 record[POINTER_RECORD_BYTES];
        PointerRecord(record);
        Fill(data, size, count, record, sizeof record);
        break;
    }
    case OTG_PORT_NOTHING:
        SetGuestGprOf(vcpu, GPR_RAX, 8, 0);
        SetGuestGprOf(vcpu, GPR_RCX, 8, 0);
        memset(data, 0, size * count);
        break;
    case OTG_PORT_VERSION: {
        // SI picks the answer: 1 puts the version in RBX, 2 the size of the product id, and 3
        // sends the id itself through the buffer. For other values than 3 the buffer gets the key.
        // Sub-commands 1 and 2 overwrite the key in BX.
        const u32 which = Reg(vcpu, GPR_RSI, 2);
        if (which == 1)
            SetGuestGprOf(vcpu, GPR_RBX, 8, OTG_MONITOR_VERSION);
        else if (which == 2)
            SetGuestGprOf(vcpu, GPR_RBX, 8, OTG_PRODUCT_ID_BYTES);
        SetGuestGprOf(vcpu, GPR_RAX, 2, key);
        if (which == 3)
            Fill(data, size, count, PRODUCT_ID, sizeof PRODUCT_ID);
        else
            Fill(data, size, count, &key, sizeof key);
        break;
    }
    case OTG_PORT_TIME: {
        u8 record[TIME_RECORD_BYTES];
        TimeRecord(record);
        Fill(data, size, count, record, sizeof record);
        break;
    }
    // An unknown command leaves the buffer and the registers as they were.
    default: break;
    }
    return IOPORT_DONE;
}

} // namespace Mon
