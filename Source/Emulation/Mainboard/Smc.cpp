#include "Emulation/Mainboard/Smc.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Smc"

namespace Mon {

SmcRecord g_SmcState;

namespace {

constexpr u32 HACK_BOOTCAMP = 0x40;
constexpr u32 OS_FAMILY_SMC = 7;
constexpr u32 OS_CODE_SMC_MIN = 0x702;
constexpr u8 ACCESS_WRITABLE = 1;
constexpr u8 ACCESS_STATUS_DONE = 2;
constexpr u8 KEY_INFO_BYTES = 6;

enum SmcTransaction : u32 {
    SMC_IDLE = 0,
    SMC_KEY = 1,
    SMC_LENGTH = 2,
    SMC_VALUE = 3,
    SMC_INFO_KEY = 4,
    SMC_INFO = 5,
};

SmcRecord& Smc() { return g_SmcState; }

bool SmcConfigured() { return MonState.PrimaryOsInfo.uHostPlatformFlags & 1; }

void Reset()
{
    SmcRecord& s = Smc();
    s.State = SMC_IDLE;
    s.CurrOffs = 0;
    s.Status = 0;
}

SMC_ENTRY* Lookup()
{
    SmcRecord& s = Smc();
    for (u32 i = 0; i < s.MaxEntry; i++)
        if (!memcmp(s.Entry[i].Key, s.CurrKey, sizeof s.CurrKey))
            return &s.Entry[i];
    return nullptr;
}

void FindKey()
{
    SmcRecord& s = Smc();
    s.CurrEntry = Lookup();
    if (s.CurrEntry || !SmcConfigured())
        return;
    SmcKeyRequest r;
    memset(&r, 0, sizeof r);
    r.uTag = 0xFFFFFFFF;
    memcpy(r.Key, s.CurrKey, sizeof r.Key);
    SendApiRequest(API_READ_SMC_KEY_DATA, &r, sizeof r, sizeof r);
    if (r.ValLen == 0)
        return;
    if (s.MaxEntry >= SMC_MAX_ENTRIES) {
        OutputToLog(0, "PANIC@98.1");
        return;
    }
    SMC_ENTRY& e = s.Entry[s.MaxEntry];
    memset(&e, 0, sizeof e);
    e.ValLen = r.ValLen < SMC_VALUE_BYTES ? r.ValLen : SMC_VALUE_BYTES;
    memcpy(e.Key, r.Key, sizeof e.Key);
    memcpy(e.Type, r.Type, sizeof e.Type);
    memcpy(e.Val, r.Val, e.ValLen);
    s.MaxEntry++;
    s.CurrEntry = Lookup();
}

// The four key bytes of a read, write or information request.
void KeyByte(u8 byte, u32 next, u8 statusAfter)
{
    SmcRecord& s = Smc();
    s.CurrKey[s.CurrOffs++] = byte;
    if (s.CurrOffs < sizeof s.CurrKey) {
        s.Status = 4;
        return;
    }
    FindKey();
    s.CurrOffs = 0;
    s.State = next;
    s.Status = statusAfter;
}

void CommandWrite(u8 byte)
{
    SmcRecord& s = Smc();
    s.Cmd = byte;
    if (byte == SMC_CMD_READ_KEY || byte == SMC_CMD_WRITE_KEY || byte == SMC_CMD_KEY_INFO) {
        s.CurrOffs = 0;
        s.State = byte == SMC_CMD_KEY_INFO ? SMC_INFO_KEY : SMC_KEY;
        s.Status = 0x0C;
    } else {
        s.State = SMC_IDLE;
        s.Status = 0;
    }
}

// The guest's length byte names how many value bytes move; it is bounded
// by the value's storage, so the entry's length stays a valid one.
void DataWrite(u8 byte)
{
    SmcRecord& s = Smc();
    SMC_ENTRY* e = s.CurrEntry;
    switch (s.State) {
    case SMC_KEY:
        KeyByte(byte, SMC_LENGTH, 4);
        break;
    case SMC_INFO_KEY:
        KeyByte(byte, SMC_INFO, 5);
        break;
    case SMC_LENGTH:
        if (!e) {
            s.Status = 0;
            s.State = SMC_IDLE;
            break;
        }
        e->ValLen = byte < SMC_VALUE_BYTES ? byte : SMC_VALUE_BYTES;
        s.Status = s.Cmd == SMC_CMD_WRITE_KEY ? 4 : e->Access == ACCESS_STATUS_DONE ? 0 : 5;
        s.State = SMC_VALUE;
        break;
    case SMC_VALUE:
        if (!e)
            break;
        if (e->Access != ACCESS_WRITABLE) {
            Reset();
            break;
        }
        if (s.CurrOffs < e->ValLen)
            e->Val[s.CurrOffs++] = byte;
        if (s.CurrOffs >= e->ValLen)
            Reset();
        break;
    default:
        break;
    }
}

u8 DataRead()
{
    SmcRecord& s = Smc();
    const SMC_ENTRY& e = s.CurrEntry ? *s.CurrEntry : s.SmcNullEntry;
    if (s.State == SMC_VALUE) {
        if (s.CurrOffs >= e.ValLen || s.CurrOffs >= SMC_VALUE_BYTES)
            return 0;
        const u8 v = e.Val[s.CurrOffs++];
        if (s.CurrOffs == e.ValLen)
            Reset();
        return v;
    }
    if (s.State == SMC_INFO) {
        const u32 at = s.CurrOffs;
        if (at == 0) {
            s.CurrOffs = 1;
            return (u8)e.ValLen;
        }
        if (at < KEY_INFO_BYTES - 1) {
            s.CurrOffs++;
            return e.Type[at - 1];
        }
        Reset();
        return 0;
    }
    return 0;
}

} // namespace

u32 SmcInit()
{
    if (MonHackParam() & HACK_BOOTCAMP) {
        IoPortClaimRange(SMC_OWNER, SMC_BOOTCAMP_CLAIM);
        return 0;
    }
    const u32 os = (u32)MonState.Param.iOsType;
    if (((os >> 8) & 0xFF) != OS_FAMILY_SMC || (os & 0xFFFF) < OS_CODE_SMC_MIN || !SmcConfigured())
        return 0;
    memset(&Smc(), 0, sizeof(SmcRecord));
    for (const IoPortClaim& claim : SMC_CLAIMS)
        IoPortClaimRange(SMC_OWNER, claim);
    return 1;
}

// The SMC is a controller of its own that a reset of the processors does
// not restart: its keys keep their values, and only a transfer under way
// on its ports is dropped.
void SmcMachineReset()
{
    SmcRecord& s = Smc();
    Reset();
    s.Cmd = 0;
    s.CurrEntry = nullptr;
    memset(s.CurrKey, 0, sizeof s.CurrKey);
}

IoPortStatus SmcIoPortRead(u16 port, u32, u64, void* data, void*)
{
    SmcRecord& s = Smc();
    u8 v;
    if (port == SMC_DATA_PORT)
        v = DataRead();
    else if (port == SMC_COMMAND_PORT)
        v = s.Status;
    else if (port == SMC_ACCESS_PORT)
        v = (s.CurrEntry ? s.CurrEntry->Access : s.SmcNullEntry.Access) ? 0x84 : 0;
    else
        return IOPORT_UNSUPPORTED;
    *static_cast<u8*>(data) = v;
    return IOPORT_DONE;
}

IoPortStatus SmcIoPortWrite(u16 port, u32, u64, void* data, void*)
{
    const u8 byte = *static_cast<const u8*>(data);
    if (port == SMC_COMMAND_PORT)
        CommandWrite(byte);
    else if (port == SMC_DATA_PORT)
        DataWrite(byte);
    return IOPORT_DONE;
}

IoPortStatus SmcBootcampRead(u16 port, u32 size, u64, void* data, void*)
{
    if (LogLevelOn(1))
        OutputToLog(1, "[SMC] Warning: Read port %x, bootcamp workaround.", port);
    if (size == 0 || size > 4)
        return IOPORT_SPLIT;
    memset(data, 0, size);
    return IOPORT_DONE;
}

} // namespace Mon

