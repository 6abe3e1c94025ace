// The INT 13h disk service answered by the monitor: the guest firmware hands
// the caller's registers over through the tools gate, and the drive's
// backend (a controller model that registered it) moves sectors straight
// into or out of guest memory.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 INT13_DRIVES = 256;
constexpr u32 INT13_FUNCTIONS = 0x50;

// Device types.
constexpr u32 INT13_DEVICE_DISK = 478;
constexpr u32 INT13_DEVICE_OPTICAL = 205;

// Bus types and the first drive entry of each.
enum Int13Bus : u32 {
    INT13_BUS_0 = 0,
    INT13_BUS_1 = 1,
    INT13_BUS_AHCI = 2,
};

// Backend operations.
enum Int13Operation : u32 {
    INT13_OP_READ = 1,
    INT13_OP_WRITE = 2,
    INT13_OP_IDENTIFY = 8,     // start 0, count 512: the 512-byte identify block
};

// (device index, operation, start sector, sector count, guest-physical
// buffer, context) -> 0 on success. Sectors are 512 bytes for disks and
// 2048 for optical drives.
using int13_handler = i32 (*)(u8 device, u32 operation, u64 start, u32 count, u64 buffer, void* context);

struct int13_drive {
    int13_handler handler;     // null: no drive
    void* context;
    u64 total;
    u32 cylinders;
    u16 heads;                 // optical: the last media query's value
    u16 sectors;
    u32 device_type;
    u8 device_index;
};

// The geometry a backend registers with (byte offsets, little-endian).
struct MON_PACKED int13_geometry {
    u32 device_type;
    u32 _rsv04;
    u32 cylinders;
    u32 heads;
    u32 sectors;
    u64 total;
};
MON_CHECK_OFFSET(int13_geometry, total, 20);

// The register frame of one call, as the caller pushed it.
struct MON_PACKED int13_regs {
    u16 _rsv00;
    u16 si;
    u16 _rsv04[2];
    u16 bx;
    u16 dx;
    u16 cx;
    u16 ax;
    u16 es;
    u16 ds;
    u16 _rsv20[2];
    u16 flags;
};
MON_CHECK_OFFSET(int13_regs, bx, 8);
MON_CHECK_OFFSET(int13_regs, ax, 14);
MON_CHECK_OFFSET(int13_regs, flags, 24);
MON_CHECK_SIZE(int13_regs, 26);

struct MON_PACKED int13_request {
    u16 frame_segment;
    u16 frame_offset;
    u16 drive;                 // the low byte indexes the drive table
    int13_regs regs;
};
MON_CHECK_SIZE(int13_request, 32);

struct int13_generic_request {
    u32 buffer;
    u32 start;
    u32 count;
    u8 drive;
    u8 _rsv0D[3];
    u32 operation;
};
MON_CHECK_OFFSET(int13_generic_request, operation, 16);
MON_CHECK_SIZE(int13_generic_request, 20);

// Every function to the invalid one, then the implemented ones; the drive
// table emptied.
void int13_reset();
// 1 registered, 0 for a bus type without drive numbers. The entry is
// base + device, below 256.
u32 int13_register_handler(u32 bus, u32 device, const int13_geometry* geometry, int13_handler handler,
                           void* context);
// Serves one call: its registers in the request are updated. Always 1.
u32 int13_dispatch(int13_request* request);
// The sector count the handler moved, or 0.
u32 int13_generic_transfer(const int13_generic_request* request);

// The drive table, by INT 13h drive number.
extern int13_drive g_Int13Drives[INT13_DRIVES];

} // namespace Mon
