// The INT 13h disk service. The function table and the drive table are
// filled before any guest call and only read while calls run, so the
// service takes no lock.
#include "Emulation/Storage/int13_mon.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Std/Runtime.h"

// Answers INT 13h calls on a saved register frame: AH selects an entry in the function table, the
// drive number selects an entry in the drive table, and the chosen function writes its result into
// the frame and a status byte into the BIOS data area. int13_reset empties the drive table, so it
// has to run before int13_register_handler. int13_dispatch stores the drive's device type before
// it calls the function, because sector size and status byte address are derived from it. Sector
// data never passes through this code: the drive's handler is given the buffer address.
// int13_generic_transfer reaches the same handlers without registers or status bytes.
#define MON_SOURCE_FILE "Emulation\\Storage\\int13_mon"

namespace Mon {

int13_drive g_Int13Drives[INT13_DRIVES];

namespace {

using int13_function = void (*)(int13_request* request);

// Indexed by AH. After int13_reset no entry is null, since unimplemented numbers point to
// FnInvalid.
int13_function int13_functions[INT13_FUNCTIONS];
// The device type of the drive being served, kept between calls.
u32 g_uInt13DeviceType;

constexpr u64 BDA_DISKETTE_STATUS = 0x441;
constexpr u64 BDA_FIXED_DISK_STATUS = 0x474;
constexpr u64 BDA_FIXED_DISKS = 0x475;

constexpr u16 FLAGS_CF = 0x0001;
// First drive number of each bus, indexed by bus type: device 1 on bus 2 becomes drive 0xC1.
constexpr u32 INT13_BUS_BASE[] = {0x00, 0x80, 0xC0};
constexpr u32 LARGE_DISK_CYLINDERS = 16383;
constexpr u32 LARGE_DISK_HEADS = 255;
constexpr u32 LARGE_DISK_SECTORS = 63;

constexpr u32 DISK_PACKET_BYTES = 16;
constexpr u32 EXT_PARAMS_BYTES = 26;
constexpr u32 SPEC_PACKET_BYTES = 19;

// The mask keeps the index below 256, the size of the table, whatever the high byte of the request
// holds.
int13_drive& Drive(const int13_request* r) { return g_Int13Drives[r->drive & 0xFF]; }
bool IsDisk() { return g_uInt13DeviceType == INT13_DEVICE_DISK; }
u32 SectorBytes() { return IsDisk() ? 512 : 2048; }
u64 StatusByteAddress() { return IsDisk() ? BDA_FIXED_DISK_STATUS : BDA_DISKETTE_STATUS; }

u8 ReadBdaByte(u64 address)
{
    u8 value = 0;
    if (ReadGuestLinear(address, &value, 1) != 0)
        MON_ABORT("HDD. Error getting value at addr 0x%llX", (unsigned long long)address);
    return value;
}

void WriteBdaByte(u64 address, u8 value)
{
    if (WriteGuestLinear(address, &value, 1) != 0)
        MON_ABORT("HDD. Error setting value at addr 0x%llX", (unsigned long long)address);
}

void SetAh(int13_request* r, u8 ah) { r->regs.ax = (u16)((r->regs.ax & 0x00FF) | (ah << 8)); }
void SetAl(int13_request* r, u8 al) { r->regs.ax = (u16)((r->regs.ax & 0xFF00) | al); }
u8 Ah(const int13_request* r) { return (u8)(r->regs.ax >> 8); }
u8 Al(const int13_request* r) { return (u8)r->regs.ax; }
void SetCarry(int13_request* r, bool on) { r->regs.flags = (u16)(on ? r->regs.flags | FLAGS_CF : r->regs.flags & ~FLAGS_CF); }

void Ok(int13_request* r)
{
    // AL is left alone, so a successful CHS transfer returns the sector count the caller asked
    // for.
    WriteBdaByte(StatusByteAddress(), 0);
    SetAh(r, 0);
    SetCarry(r, false);
}

// The error of a call: status byte 1, AH = 1, CF set.
void Fail(int13_request* r, u64 statusByte)
{
    WriteBdaByte(statusByte, 1);
    SetAh(r, 1);
    SetCarry(r, true);
}
void Error(int13_request* r) { Fail(r, StatusByteAddress()); }

// Handlers take physical addresses, so the A20 line has to be applied by hand. With a mask that
// clears bit 20, FFFF:0010 (0x100000) wraps to 0.
u64 A20(u64 address) { return address & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageAddrMask); }
u64 SegOff(u16 segment, u16 offset) { return (u64)segment * 16 + offset; }

// Announces what a device wrote into guest memory.
void AnnounceRead(u64 buffer, u32 count) { PhyMemClearRange(buffer, count * SectorBytes()); }

void FnOk(int13_request* r) { Ok(r); }
void FnInvalid(int13_request* r) { Error(r); }

void FnStatus(int13_request* r)
{
    // Reading the status does not reset it, so a second status call returns the same byte.
    SetAl(r, ReadBdaByte(StatusByteAddress()));
    SetCarry(r, false);
}

void ChsTransfer(int13_request* r, u32 operation)
{
    const int13_drive& d = Drive(r);
    const u8 cl = (u8)r->regs.cx, ch = (u8)(r->regs.cx >> 8), dh = (u8)(r->regs.dx >> 8);
    // CL carries cylinder bits 8 and 9 in its top two bits and the sector in the low six. CL =
    // 0x41 with CH = 0x02 gives cylinder 258, sector 1.
    const u32 cylinder = ((u32)(cl & 0xC0) << 2) + ch;
    // Sectors count from 1: sector 0 names no sector.
    if ((cl & 0x3F) == 0) {
        SetAl(r, 0);
        Error(r);
        return;
    }
    // Worked in 64 bits from the registered geometry. With 255 heads and 63 sectors, cylinder 1,
    // head 2, sector 3 gives 2 + 63 * (2 + 255) = 16193.
    const u64 start = (u64)(cl & 0x3F) - 1 + (u64)d.sectors * (dh + (u64)cylinder * d.heads);
    const u32 count = Al(r);
    const u64 buffer = A20(SegOff(r->regs.es, r->regs.bx));
    if (d.handler(d.device_index, operation, start, count, buffer, d.context) != 0) {
        // AL is the count of sectors moved, so a failed transfer must not leave the requested
        // count there.
        SetAl(r, 0);
        Error(r);
        return;
    }
    // Only a read changes guest memory; a write takes data out of it and has nothing to announce.
    if (operation == INT13_OP_READ)
        AnnounceRead(buffer, count);
    Ok(r);
}

void FnReadChs(int13_request* r)
{
    if (!IsDisk()) {
        Fail(r, BDA_DISKETTE_STATUS);
        return;
    }
    ChsTransfer(r, INT13_OP_READ);
}

void FnWriteChs(int13_request* r)
{
    if (!IsDisk()) {
        SetAl(r, 3);
        Fail(r, BDA_DISKETTE_STATUS);
        return;
    }
    ChsTransfer(r, INT13_OP_WRITE);
}

void FnParameters(int13_request* r)
{
    const int13_drive& d = Drive(r);
    // DH returns the highest head number, not the count: 255 heads give 254.
    const u8 dh = (u8)(d.heads - 1);
    const u8 dl = IsDisk() ? ReadBdaByte(BDA_FIXED_DISKS) : 2;
    // One cylinder is kept back and the result is the highest number, not a count, hence minus 2.
    // The signed type lets 0 or 1 cylinders go negative and take the 0x3FF limit, as large drives
    // do: 1024 cylinders give 1022, while 1305 give 1023.
    i64 m = (i64)d.cylinders - 2;
    if (m > 0x3FE || m < 0)
        m = 0x3FF;
    const u8 ch = (u8)(m & 0xFF);
    // Inverse of the split in ChsTransfer. The sector count must fit in six bits or it would carry
    // into the cylinder bits. A maximum of 1022 with 63 sectors gives CL = 0xFF and CH = 0xFE.
    const u8 cl = (u8)(((m >> 2) & 0xC0) + d.sectors);
    r->regs.dx = (u16)(dl | (dh << 8));
    r->regs.cx = (u16)(cl | (ch << 8));
    Ok(r);
}

void FnDriveType(int13_request* r)
{
    if (!IsDisk()) {
        Fail(r, BDA_DISKETTE_STATUS);
        return;
    }
    const int13_drive& d = Drive(r);
    // The last cylinder is kept back; a drive without cylinders has none.
    const u32 sectors = d.cylinders ? (u32)d.heads * d.sectors * (d.cylinders - 1) : 0;
    // The 32-bit count is returned as CX:DX. 1024 cylinders, 16 heads and 63 sectors give 1031184,
    // so CX = 0x000F and DX = 0xBC10.
    r->regs.cx = (u16)(sectors >> 16);
    r->regs.dx = (u16)sectors;
    // AH carries a result here, so status byte and carry are set by hand; Ok would clear AH.
    r->regs.ax = 0x0300;
    WriteBdaByte(StatusByteAddress(), 0);
    SetCarry(r, false);
}

void FnSetMultiple(int13_request* r)
{
    const u8 al = Al(r);
    // Accepts powers of two from 2 to 128: 64 & 63 is 0, but 96 & 95 is 64. The value is only
    // checked, not stored.
    if (al >= 2 && al <= 128 && (al & (al - 1)) == 0)
        Ok(r);
    else
        Error(r);
}

void FnIdentify(int13_request* r)
{
    const int13_drive& d = Drive(r);
    const u64 buffer = SegOff(r->regs.es, r->regs.bx);
    if (d.handler(d.device_index, INT13_OP_IDENTIFY, 0, 512, buffer, d.context) == 0)
        Ok(r);
    else
        Error(r);
}

void FnExtensions(int13_request* r)
{
    if (r->regs.bx != 0x55AA) {
        Error(r);
        return;
    }
    r->regs.bx = 0xAA55;
    // AH must reach the caller as part of the answer, which is why this path does not end in Ok.
    SetAh(r, 0x21);
    r->regs.cx = 5;
    WriteBdaByte(StatusByteAddress(), 0);
    SetCarry(r, false);
}

void ExtendedTransfer(int13_request* r, u32 operation)
{
    u8 packet[DISK_PACKET_BYTES];
    if (ReadGuestLinear(SegOff(r->regs.ds, r->regs.si), packet, sizeof packet) != 0) {
        OutputToLog(0, "HDD. Error getting hdd pkt");
        Error(r);
        return;
    }
    // A longer packet is accepted, but only its first 16 bytes are read and used.
    if (packet[0] < DISK_PACKET_BYTES) {
        OutputToLog(0, "HDD. Error invalid hdd pkt");
        Error(r);
        return;
    }
    u16 offset, segment;
    u64 start;
    memcpy(&offset, packet + 4, 2);
    memcpy(&segment, packet + 6, 2);
    memcpy(&start, packet + 8, 8);
    // The count is a single byte, so one call moves at most 255 sectors.
    const u32 count = packet[2];
    const u64 buffer = A20(SegOff(segment, offset));
    const int13_drive& d = Drive(r);
    if (d.handler(d.device_index, operation, start, count, buffer, d.context) != 0) {
        Error(r);
        return;
    }
    if (operation == INT13_OP_READ)
        AnnounceRead(buffer, count);
    Ok(r);
}

void FnExtendedRead(int13_request* r) { ExtendedTransfer(r, INT13_OP_READ); }
void FnExtendedWrite(int13_request* r) { ExtendedTransfer(r, INT13_OP_WRITE); }

// Guest memory layout, copied in and out whole, so field order and packing must not change.
struct MON_PACKED ExtParams {
    u16 size;
    u16 flags;
    u32 cylinders;
    u32 heads;
    u32 sectors;
    u64 total;
    u16 bytesPerSector;
};
MON_CHECK_SIZE(ExtParams, EXT_PARAMS_BYTES);

void FnExtendedParameters(int13_request* r)
{
    const u64 address = SegOff(r->regs.ds, r->regs.si);
    ExtParams p;
    if (ReadGuestLinear(address, &p, sizeof p) != 0) {
        OutputToLog(0, "HDD. Error get hdd ext params.");
        Error(r);
        return;
    }
    // The answer is 26 bytes long; a caller announcing less room is refused before anything is
    // written past its buffer.
    if (p.size < EXT_PARAMS_BYTES) {
        Error(r);
        return;
    }
    const int13_drive& d = Drive(r);
    p.size = EXT_PARAMS_BYTES;
    if (d.total < (1ull << 24))
        p.flags = 2;
    p.cylinders = d.cylinders;
    p.heads = d.heads;
    p.sectors = d.sectors;
    p.total = d.total;
    p.bytesPerSector = 512;
    // The guest's buffer may take reads and refuse writes.
    if (WriteGuestLinear(address, &p, sizeof p) != 0) {
        OutputToLog(0, "HDD. Error save hdd ext params.");
        Error(r);
        return;
    }
    Ok(r);
}

void FnEmulationStatus(int13_request* r)
{
    if (IsDisk() || r->regs.ax != 0x4B01) {
        Error(r);
        return;
    }
    const u64 address = SegOff(r->regs.ds, r->regs.si);
    u8 packet[SPEC_PACKET_BYTES];
    if (ReadGuestLinear(address, packet, sizeof packet) != 0) {
        OutputToLog(0, "DVD. Error get dvd spec packet.");
        Error(r);
        return;
    }
    // The first byte is the caller's buffer size. Capping it at 19 keeps the copy below inside
    // both local arrays.
    u32 size = packet[0];
    if (size > SPEC_PACKET_BYTES) {
        OutputToLog(0, "DVD. Invalid length of spec packet %u", size);
        size = SPEC_PACKET_BYTES;
    }
    const u16 one = 1, heads = Drive(r).heads;
    u8 answer[SPEC_PACKET_BYTES] = {};
    answer[0] = (u8)size;
    answer[2] = (u8)r->regs.dx;
    memcpy(answer + 8, &one, 2);
    memcpy(answer + 12, &heads, 2);
    answer[16] = 0x4F;
    answer[17] = 0x0F;
    answer[18] = 1;
    // Only the caller's size is cleared and filled.
    memcpy(packet, answer, size);
    // A size of 0 skips the write and still succeeds.
    if (size && WriteGuestLinear(address, packet, size) != 0) {
        OutputToLog(0, "DVD. Error writing spec packet value at addr 0x%llX", (unsigned long long)address);
        Error(r);
        return;
    }
    Ok(r);
}

struct FunctionRow {
    u8 ah;
    int13_function function;
};
// Rows with FnOk report success and do nothing else. int13_reset uses ah as an index without a
// check, so each must stay below INT13_FUNCTIONS.
constexpr FunctionRow IMPLEMENTED[] = {
    {0x00, FnOk},           {0x01, FnStatus},      {0x02, FnReadChs},      {0x03, FnWriteChs},
    {0x04, FnOk},           {0x08, FnParameters},  {0x09, FnOk},           {0x0C, FnOk},
    {0x0D, FnOk},           {0x10, FnOk},          {0x11, FnOk},           {0x14, FnOk},
    {0x15, FnDriveType},    {0x24, FnSetMultiple}, {0x25, FnIdentify},     {0x41, FnExtensions},
    {0x42, FnExtendedRead}, {0x43, FnExtendedWrite}, {0x44, FnOk},         {0x47, FnOk},
    {0x48, FnExtendedParameters}, {0x4B, FnEmulationStatus},
};
static_assert(MON_ARRAY_SIZE(IMPLEMENTED) == 22);

} // namespace

void int13_reset()
{
    // The default goes in first, so that the rows written next replace it.
    for (int13_function& f : int13_functions)
        f = FnInvalid;
    for (const FunctionRow& row : IMPLEMENTED)
        int13_functions[row.ah] = row.function;
    memset(g_Int13Drives, 0, sizeof g_Int13Drives);
}

u32 int13_register_handler(u32 bus, u32 device, const int13_geometry* geometry, int13_handler handler,
                           void* context)
{
    if (bus >= MON_ARRAY_SIZE(INT13_BUS_BASE))
        return 0;
    const u32 number = INT13_BUS_BASE[bus] + device;
    // Device 64 on bus 2 would be entry 256, one past the table, and is refused.
    if (number >= INT13_DRIVES)
        return 0;
    int13_drive& d = g_Int13Drives[number];
    // A second registration for an entry aborts instead of silently replacing the first backend.
    if (d.handler)
        MON_ABORT("An int13 handler for bus %d device %d was already registered", bus, device);
    d.device_type = geometry->device_type;
    // The handler is later called with the device's number on its own bus, not with the INT 13h
    // drive number.
    d.device_index = (u8)device;
    d.handler = handler;
    d.context = context;
    if (geometry->cylinders < LARGE_DISK_CYLINDERS) {
        d.heads = (u16)geometry->heads;
        d.sectors = (u16)geometry->sectors;
        d.cylinders = geometry->cylinders;
        d.total = geometry->total;
    } else {
        // From 16383 cylinders up, the backend's geometry is dropped and rebuilt from the sector
        // total, capped at 32 bits. 20971520 sectors divided by 255 * 63 = 16065 give 1305
        // cylinders; the remainder is reachable only by sector number.
        d.total = geometry->total > 0xFFFFFFFFull ? 0xFFFFFFFFull : geometry->total;
        d.heads = LARGE_DISK_HEADS;
        d.sectors = LARGE_DISK_SECTORS;
        d.cylinders = (u32)(d.total / (LARGE_DISK_HEADS * LARGE_DISK_SECTORS));
    }
    return 1;
}

u32 int13_dispatch(int13_request* request)
{
    const u8 ah = Ah(request);
    const int13_drive& d = Drive(request);
    if (ah < INT13_FUNCTIONS && d.handler && int13_functions[ah]) {
        // Must come before the call, since IsDisk and all that builds on it read this value.
        g_uInt13DeviceType = d.device_type;
        int13_functions[ah](request);
        return 1;
    }
    // Reached for an AH of 0x50 or more, or a drive nobody registered. The failure travels in the
    // registers, so the return value stays 1.
    Error(request);
    return 1;
}

u32 int13_generic_transfer(const int13_generic_request* request)
{
    // The drive field is one byte and so cannot index past the 256 entries.
    const int13_drive& d = g_Int13Drives[request->drive];
    if (!d.handler)
        return 0;
    const i32 status =
        d.handler(d.device_index, request->operation, request->start, request->count, request->buffer, d.context);
    // Failure, a missing drive and a request for zero sectors all return 0.
    return status == 0 ? request->count : 0;
}

} // namespace Mon
