// "tg3": a small PCI function of the tools gate that the monitor answers
// alone. Its requests are records in guest memory that must lie within
// one page, as must their buffers; a request that fails a check is left as
// it was.
#include "Emulation/ToolsGate/ToolsGatePci.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/ToolsGate/ToolsGatePciState.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u32 TG3_DEVICE_ID = 0x1112;
constexpr u32 TG3_VENDOR_ID_MODE0 = 0xAAAA;
constexpr u32 TG3_STATE_READY = 8;
constexpr u32 TG3_CMD_STATE = 1;
constexpr u32 TG3_CMD_ANSWERS = 2;
enum : u32 { TG3_MODE_REQUESTS = 1, TG3_MODE_EMPTY = 2, TG3_MODE_COUNT = 3, TG3_MODE_TABLE = 4 };
constexpr u32 TG3_MAX_PENDING = 2;
constexpr u32 RECORD_BYTES = 32;
constexpr u32 RECORD_DONE = 3;
constexpr u32 STATUS_NAME_NOT_FOUND = 0xC0000034;
constexpr u32 QUERY_INPUT_BYTES = 20;
constexpr u32 QUERY_PROPERTY = 102;
constexpr u32 QUERY_LIST = 0;
constexpr u32 QUERY_LEVEL = 5;

Toolgate3State& Tg3() { return g_ToolsGate.Tg3; }

const PciDeviceOps TG3_OPS = {
    .ResourceChanged = ToolsGate3ResourceChanged,
    .GetBarSize = ToolsGatePciGetBarSize,
};

constexpr IoPortClaim PORT_CLAIMS[] = {
    {.uFirst = 0, .uCount = TOOLS_GATE_PCI_PORTS, .uReadSizes = IOPORT_SIZES_ALL, .uWriteSizes = IOPORT_SIZES_ALL,
     .uFlags = 0, .pfnRead = ToolsGate3PortRead, .pfnWrite = ToolsGate3PortWrite, .pContext = nullptr},
};

// The copy through memcpy lets a field lie at any byte offset, since Map does not ask for an
// aligned address.
u32 Word(const u8* p, u32 offset)
{
    u32 v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}
void SetWord(u8* p, u32 offset, u32 v) { memcpy(p + offset, &v, sizeof v); }

// The monitor's view of `bytes` of guest RAM at a guest-physical address
// inside one page, or null.
u8* Map(u64 address, u32 bytes, bool write)
{
    // With 4096-byte pages a 32-byte record may start at offset 4064 at the latest: 0x1FE0 passes
    // and 0x1FE1 does not. The page number must also fit the u32 it is cut to below.
    if ((address & (PAGE_SIZE - 1)) > PAGE_SIZE - bytes || (address >> PAGE_SHIFT) > 0xFFFFFFFFull)
        return nullptr;
    const u32 page = (u32)(address >> PAGE_SHIFT);
    // Guest RAM only: a device's page would call its handlers from here.
    const u32 type = PhyMemFindRange(page)->uType;
    if (type != PHY_MEM_TYPE_CONVENTIONAL && type != GUEST_PHY_MEM_TYPE_MIDDLE && type != GUEST_PHY_MEM_TYPE_HIGH)
        return nullptr;
    u8* base = static_cast<u8*>(PhyPageCacheMapPage(page, write ? 1 : 0));
    return base ? base + (address & (PAGE_SIZE - 1)) : nullptr;
}

// The answer of a request record; false leaves it untouched.
bool Answer(u8* record)
{
    // Words of the record used here: status at 4, type at 12, input size and address at 16 and 20,
    // output size and address at 24 and 28. Each path makes its checks and mappings before its
    // first write, which is what keeps a refused record unchanged.
    const u32 type = Word(record, 12);
    if (type == 1) {
        if (Word(record, 24) < 4)
            return false;
        u8* out = Map(Word(record, 28), 4, true);
        if (!out)
            return false;
        SetWord(out, 0, 0);
        SetWord(record, 24, 4);
        SetWord(record, 4, 0);
        return true;
    }
    // Types 0x00030000 to 0x0003FFFF go on as queries. Any other type is still answered, with an
    // error status, so it counts as done and raises the interrupt.
    if ((type >> 16) != 3) {
        SetWord(record, 4, STATUS_NAME_NOT_FOUND);
        return true;
    }
    if (Word(record, 16) < QUERY_INPUT_BYTES)
        return false;
    const u8* in = Map(Word(record, 20), QUERY_INPUT_BYTES, false);
    if (!in)
        return false;
    const u32 what = Word(in, 0), level = Word(in, 4);
    const u32 outBytes = what == QUERY_PROPERTY ? 21 : 20;
    // The property query takes level 5 only; the list query takes level 5 or 1.
    if (what == QUERY_PROPERTY ? level != QUERY_LEVEL
                               : what != QUERY_LIST || (level != QUERY_LEVEL && level != 1))
        return false;
    if (Word(record, 24) < outBytes)
        return false;
    u8* out = Map(Word(record, 28), outBytes, true);
    if (!out)
        return false;
    // Only the last of the 21 bytes, or the word at offset 8 of the 20, is written. The rest of
    // the guest's buffer keeps its contents.
    if (what == QUERY_PROPERTY)
        out[20] = 0;
    else
        SetWord(out, 8, 0xFFFFFFFF);
    // The field held the capacity and now tells the size used: 64 becomes 21 for a property query.
    SetWord(record, 24, outBytes);
    SetWord(record, 4, 0);
    return true;
}

void Request(u32 address)
{
    Toolgate3State& s = Tg3();
    u8* record = Map(address, RECORD_BYTES, true);
    // A refused request gets no done mark, no count and no interrupt.
    if (!record || !Answer(record))
        return;
    // The done mark goes in after the status and size, so a guest that polls this word finds the
    // answer in place. Raising the count also keeps the table slot the guest filled before the
    // request.
    SetWord(record, 0, RECORD_DONE);
    s.uCount++;
    PicRaiseIrq(&s.Int);
}

} // namespace

void ToolsGate3Init()
{
    Toolgate3State& s = Tg3();
    memset(&s, 0, sizeof s);
    s.uMode = TG3_MODE_EMPTY;
    DevIrqInitSource(&s.Int, 0, TOOLGATE3_OWNER);
    PCIDevice_t* dev = PCIeDeviceOn(&TG3_OPS, TOOLS_GATE_PCI_BDF, 1, &s.Int);
    if (!dev) {
        OutputToLog(0, "Toolgate3: initialization failed. Unable to register device");
        return;
    }
    // Set only once the device is registered; after a failure it keeps the zero from
    // ToolsGatePciStart.
    g_ToolsGate.bTg3 = 1;
    dev->DevContext = &s;
    PciConfSet(dev, PCI_VENDOR_ID, MonState.Param.uPciParam == 0 ? TG3_VENDOR_ID_MODE0 : PciGetConfiguredId(1), 2);
    PciConfSet(dev, PCI_DEVICE_ID, TG3_DEVICE_ID, 2);
    PciConfInit(dev, PCI_COMMAND, 0, 2, PCI_COMMAND_IO);
    PciConfInit(dev, PCI_STATUS, 0x0280, 2, 0);
    PciConfSet(dev, PCI_CLASS_CODE, 0xFF, 1);
    PciConfSet(dev, PCI_SUBSYSTEM_VENDOR, 0, 4);
    // Bit 0 of a BAR marks it as I/O space.
    PciConfSet(dev, PCI_BAR0, 0x00000001, 4);
}

u32 ToolsGate3ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (event != PCI_EVENT_IO)
        return enabled;
    // The low two bits of an I/O BAR are flags, not address.
    const u32 bar = PciConfRead(dev, PCI_BAR0, 4) & ~3u;
    // A range that starts at 0 or ends above port 0xFFFF becomes base 0.
    const u32 base = bar > 3 && bar + TOOLS_GATE_PCI_PORTS - 1 <= 0xFFFF ? bar : 0;
    pci_relocate_ports(TOOLGATE3_OWNER, enabled, &Tg3().uIoBase, base, PORT_CLAIMS, MON_ARRAY_SIZE(PORT_CLAIMS));
    return enabled;
}

IoPortStatus ToolsGate3PortRead(u16 port, u32 size, u64 count, void* data, void*)
{
    Toolgate3State& s = Tg3();
    if (size != 4) {
        memset(data, 0xFF, size * count);
        return IOPORT_DONE;
    }
    u32 value = 0xFFFFFFFF;
    switch ((u16)(port - s.uIoBase)) {
    case TG3_REG_STATE: value = s.uState; break;
    // Reading this register lowers the interrupt line but leaves the count alone; only table reads
    // in TG3_MODE_TABLE take it down.
    case TG3_REG_PENDING:
        value = s.uCount ? 1 : 0;
        PicLowerIrq(&s.Int);
        break;
    // Reads as ready only after TG3_CMD_ANSWERS was written and while at least one answer is
    // counted.
    case TG3_REG_READY: value = s.uCmd == TG3_CMD_ANSWERS && s.uCount ? TG3_STATE_READY : 0xFFFFFFFF; break;
    case TG3_REG_TABLE:
        // The table register depends on the mode: a zero or all-ones empty test, the count, or the
        // entries from last to first. With two entries the first read returns slot 1 and leaves a
        // count of 1. An empty table reads as all ones.
        if (s.uState != TG3_STATE_READY)
            break;
        if (s.uMode == TG3_MODE_EMPTY)
            value = s.uCount ? 0 : 0xFFFFFFFF;
        else if (s.uMode == TG3_MODE_COUNT)
            value = s.uCount;
        else if (s.uMode == TG3_MODE_TABLE && s.uCount && s.uCount <= TG3_TABLE_ENTRIES)
            value = s.aTable[--s.uCount];
        break;
    default: break;
    }
    // A string read gets the same value in each element, so it takes one table entry per access,
    // not one per element.
    u8* bytes = static_cast<u8*>(data);
    for (u64 i = 0; i < count; i++)
        memcpy(bytes + i * 4, &value, 4);
    return IOPORT_DONE;
}

IoPortStatus ToolsGate3PortWrite(u16 port, u32 size, u64, void* data, void*)
{
    Toolgate3State& s = Tg3();
    if (size != 4)
        return IOPORT_DONE;
    u32 value;
    memcpy(&value, data, sizeof value);
    switch ((u16)(port - s.uIoBase)) {
    // The same port reads uState but writes uCmd. To get ready, the guest writes TG3_CMD_STATE
    // here and then TG3_STATE_READY to the ready register; before that, mode writes are ignored.
    case TG3_REG_STATE: s.uCmd = value; break;
    case TG3_REG_READY:
        if (s.uCmd == TG3_CMD_STATE)
            s.uState = value;
        break;
    case TG3_REG_MODE:
        if (s.uState == TG3_STATE_READY)
            s.uMode = value;
        break;
    case TG3_REG_TABLE:
        // The value goes into the next slot without raising the count, so a second write before a
        // request replaces the first. The request that follows makes the entry count.
        if (s.uMode == TG3_MODE_REQUESTS && s.uCount < TG3_TABLE_ENTRIES)
            s.aTable[s.uCount] = value;
        break;
    case TG3_REG_REQUEST:
        // At two counted answers further requests are ignored, until table reads bring the count
        // down.
        if (s.uMode == TG3_MODE_REQUESTS && s.uCount < TG3_MAX_PENDING)
            Request(value);
        break;
    default: break;
    }
    return IOPORT_DONE;
}

} // namespace Mon
