// The INT 13h disk service: registration and its geometry, the dispatch by
// function number with a backend of the test's serving a 1 MB disk and an
// optical drive from memory, and a guest program that calls the service
// through the tools gate's RDPMC form.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Storage/int13_mon.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

extern "C" const uint8_t GuestInt13Disk[], GuestInt13DiskEnd[];

using namespace Mon;

namespace {

constexpr uint32_t kCylinders = 32, kHeads = 4, kSectors = 16;
constexpr uint32_t kDiskSectors = kCylinders * kHeads * kSectors;

struct Backend {
    std::vector<uint8_t> disk;
    uint32_t sectorBytes = 512;
    struct Call {
        uint8_t device;
        uint32_t operation;
        uint64_t start;
        uint32_t count;
        uint64_t buffer;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    bool fail = false;
};

i32 Serve(u8 device, u32 operation, u64 start, u32 count, u64 buffer, void* context)
{
    Backend& b = *static_cast<Backend*>(context);
    b.calls.push_back({device, operation, start, count, buffer});
    if (b.fail)
        return -1;
    if (operation == INT13_OP_IDENTIFY) {
        std::vector<uint8_t> id(512, 0x1D);
        return PhyMemWrite(buffer, 512, id.data()) ? 0 : -1;
    }
    const uint64_t bytes = (uint64_t)count * b.sectorBytes, offset = start * b.sectorBytes;
    if (start >= b.disk.size() / b.sectorBytes || offset + bytes > b.disk.size())
        return -1;
    if (operation == INT13_OP_READ)
        return PhyMemWrite(buffer, (u32)bytes, b.disk.data() + offset) ? 0 : -1;
    if (operation != INT13_OP_WRITE)
        return -1;
    PhyMemRead(buffer, (u32)bytes, b.disk.data() + offset);
    return 0;
}

class Int13 : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        disk_.disk.resize(kDiskSectors * 512);
        for (uint32_t i = 0; i < disk_.disk.size(); i++)
            disk_.disk[i] = (uint8_t)(i / 512 + i * 5);
        optical_.disk.resize(16 * 2048);
        optical_.sectorBytes = 2048;
        int13_reset();
        const int13_geometry disk = {INT13_DEVICE_DISK, 0, kCylinders, kHeads, kSectors, kDiskSectors};
        ASSERT_EQ(int13_register_handler(INT13_BUS_1, 0, &disk, Serve, &disk_), 1u);
        const int13_geometry optical = {INT13_DEVICE_OPTICAL, 0, 0, 0, 0, 16};
        ASSERT_EQ(int13_register_handler(INT13_BUS_AHCI, 3, &optical, Serve, &optical_), 1u);
        Poke<uint8_t>(0x475, 1);
    }
    void TearDown() override
    {
        int13_reset();
        GuestMachine::TearDown();
    }

    // One call with the registers given; the registers afterwards.
    int13_regs Call(uint8_t drive, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t es = 0,
                    uint16_t si = 0)
    {
        int13_request r{};
        r.drive = drive;
        r.regs.ax = ax;
        r.regs.bx = bx;
        r.regs.cx = cx;
        r.regs.dx = (uint16_t)(dx | drive);
        r.regs.es = es;
        r.regs.si = si;
        r.regs.flags = 0x0202;
        EXPECT_EQ(int13_dispatch(&r), 1u);
        return r.regs;
    }
    static bool Carry(const int13_regs& r) { return r.flags & 1; }
    static uint8_t Ah(const int13_regs& r) { return (uint8_t)(r.ax >> 8); }

    Backend disk_, optical_;
};

// The registered geometry: below 16383 cylinders as given; from there on
// 255 heads, 63 sectors and total / 16065 cylinders, with the total cut to
// 32 bits. Bus types place drives at 0, 0x80 and 0xC0; others are refused,
// and registering an entry twice stops the monitor.
TEST_F(Int13, RegistrationKeepsOrServesTheGeometry)
{
    struct Case {
        uint32_t bus, device;
        int13_geometry geometry;
        uint32_t entry, cylinders, heads, sectors;
        uint64_t total;
    };
    const Case cases[] = {
        {INT13_BUS_1, 1, {INT13_DEVICE_DISK, 0, 2080, 16, 63, 2080ull * 16 * 63}, 0x81, 2080, 16, 63,
         2080ull * 16 * 63},
        {INT13_BUS_1, 2, {INT13_DEVICE_DISK, 0, 16383, 16, 63, 16383ull * 16 * 63}, 0x82, 16383ull * 16 * 63 / 16065,
         255, 63, 16383ull * 16 * 63},
        {INT13_BUS_AHCI, 0, {INT13_DEVICE_DISK, 0, 65535, 16, 63, 0x200000000ull}, 0xC0, 0xFFFFFFFFull / 16065,
         255, 63, 0xFFFFFFFF},
        {INT13_BUS_0, 1, {INT13_DEVICE_OPTICAL, 0, 0, 0, 0, 100}, 0x01, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(int13_register_handler(c.bus, c.device, &c.geometry, Serve, &disk_), 1u);
        const int13_drive& d = g_Int13Drives[c.entry];
        EXPECT_EQ(d.cylinders, c.cylinders) << std::hex << c.entry;
        EXPECT_EQ(d.heads, c.heads);
        EXPECT_EQ(d.sectors, c.sectors);
        EXPECT_EQ(d.total, c.total);
        EXPECT_EQ(d.device_type, c.geometry.device_type);
        EXPECT_EQ(d.device_index, c.device);
    }
    const int13_geometry g = {INT13_DEVICE_DISK, 0, 10, 2, 9, 180};
    EXPECT_EQ(int13_register_handler(3, 0, &g, Serve, &disk_), 0u);
    EXPECT_EQ(TestHost::RunCatchingAbort([&] { int13_register_handler(INT13_BUS_1, 0, &g, Serve, &disk_); }).message,
              "An int13 handler for bus 1 device 0 was already registered");
    int13_reset();
    EXPECT_EQ(g_Int13Drives[0x80].handler, nullptr);
}

// The functions that answer from the drive table and the data area alone.
TEST_F(Int13, FunctionsAnswerFromTheDriveTable)
{
    // AH 08h: 1024 cylinders of 16 heads and 63 sectors.
    const int13_geometry big = {INT13_DEVICE_DISK, 0, 1024, 16, 63, 1024ull * 16 * 63};
    ASSERT_EQ(int13_register_handler(INT13_BUS_1, 1, &big, Serve, &disk_), 1u);
    int13_regs r = Call(0x81, 0x0800);
    EXPECT_EQ(r.cx, 0xFEFF);
    EXPECT_EQ(r.dx, 0x0F01) << "DH = heads - 1, DL = the number of fixed disks";
    EXPECT_FALSE(Carry(r));
    r = Call(0x80, 0x0800);
    EXPECT_EQ(r.cx, (uint16_t)((30 << 8) | 16));
    r = Call(0xC3, 0x0800);
    EXPECT_EQ(r.cx, 0xFFFF & ((0xFF << 8) | (0xC0 + 0))) << "no cylinders: m wraps below 0 and becomes 0x3FF";
    EXPECT_EQ(r.dx & 0xFF, 2) << "DL = 2 for a drive that is not a disk";

    // AH 15h, 41h, 24h, 01h.
    r = Call(0x80, 0x1500);
    EXPECT_EQ(r.ax, 0x0300);
    EXPECT_EQ(((uint32_t)r.cx << 16) | r.dx, kHeads * kSectors * (kCylinders - 1));
    // A disk without cylinders has no sectors to report, not 2^32 - 1 cylinders' worth.
    const int13_geometry none = {INT13_DEVICE_DISK, 0, 0, 16, 63, 0};
    ASSERT_EQ(int13_register_handler(INT13_BUS_1, 2, &none, Serve, &disk_), 1u);
    r = Call(0x82, 0x1500);
    EXPECT_EQ(r.ax, 0x0300);
    EXPECT_EQ(r.cx, 0);
    EXPECT_EQ(r.dx, 0);
    r = Call(0x80, 0x4100, 0x55AA);
    EXPECT_EQ(r.bx, 0xAA55);
    EXPECT_EQ(Ah(r), 0x21);
    EXPECT_EQ(r.cx, 5);
    EXPECT_FALSE(Carry(r));
    struct Result {
        uint8_t drive;
        uint16_t ax, bx;
        bool carry;
    };
    const Result results[] = {
        {0x80, 0x4100, 0x1234, true}, {0x80, 0x2410, 0, false}, {0x80, 0x2403, 0, true}, {0x80, 0x2480, 0, false},
        {0x80, 0x5000, 0, true},      {0x80, 0x0500, 0, true},  {0x7F, 0x0000, 0, true}, {0x80, 0x0400, 0, false},
        {0xC3, 0x1500, 0, true},      {0x80, 0x4B01, 0, true},  {0xC3, 0x4B00, 0, true},
    };
    for (const Result& c : results) {
        r = Call(c.drive, c.ax, c.bx);
        EXPECT_EQ(Carry(r), c.carry) << std::hex << c.ax << " drive " << +c.drive;
        EXPECT_EQ(Ah(r), c.carry ? 1 : 0) << std::hex << c.ax;
    }
    // The status byte of the last disk call is what AH 01h reads.
    Call(0x80, 0x0000);
    EXPECT_EQ(Peek<uint8_t>(0x474), 0);
    Call(0x80, 0x2403);
    EXPECT_EQ(Peek<uint8_t>(0x474), 1);
    r = Call(0x80, 0x01AB);
    EXPECT_EQ(r.ax, 0x0101);
    EXPECT_FALSE(Carry(r));
}

// CHS and extended transfers reach the backend with their start sector,
// count and buffer; failures give AH 1 and CF, and a CHS failure AL 0.
TEST_F(Int13, TransfersReachTheBackend)
{
    struct Case {
        uint16_t ax, cx, dh;
        uint64_t start;
    };
    const Case cases[] = {
        {0x0201, 0x0001, 0, 0},
        {0x0201, 0x0102, 1, 1 + 16 * (1 + 1 * 4)},
        {0x0203, 0x0241, 0, (0x102ull * 4) * 16},   // cylinder 0x102: past the disk, the backend refuses
        {0x0301, 0x0005, 3, 4 + 16 * 3},
    };
    for (const Case& c : cases) {
        disk_.calls.clear();
        const int13_regs r = Call(0x80, c.ax, 0x3000, c.cx, (uint16_t)(c.dh << 8), 0x0100);
        ASSERT_EQ(disk_.calls.size(), 1u);
        const Backend::Call expected = {0, (c.ax >> 8) == 2 ? INT13_OP_READ : INT13_OP_WRITE, c.start,
                                        (uint32_t)(c.ax & 0xFF), 0x4000};
        EXPECT_EQ(disk_.calls[0], expected) << std::hex << c.cx;
        const bool fits = c.start + (c.ax & 0xFF) <= kDiskSectors;
        EXPECT_EQ(Carry(r), !fits);
        EXPECT_EQ(r.ax, fits ? (uint16_t)(c.ax & 0xFF) : 0x0100);
        if (fits && (c.ax >> 8) == 2) {
            EXPECT_EQ(Peek(0x4000, 512), std::vector<uint8_t>(disk_.disk.begin() + c.start * 512,
                                                                 disk_.disk.begin() + c.start * 512 + 512));
        }
    }
    // Sectors count from 1: sector 0 fails without reaching the backend.
    for (uint16_t ax : {0x0201, 0x0301}) {
        disk_.calls.clear();
        const int13_regs zero = Call(0x80, ax, 0x3000, 0x0100, 0, 0x0100);
        EXPECT_TRUE(disk_.calls.empty()) << std::hex << ax;
        EXPECT_TRUE(Carry(zero));
        EXPECT_EQ(zero.ax, 0x0100);
    }
    // A CHS call for a drive that is not a disk fails; a write gets AL 3.
    int13_regs r = Call(0xC3, 0x0302);
    EXPECT_EQ(r.ax, 0x0103);
    EXPECT_EQ(Peek<uint8_t>(0x441), 1);

    // The disk address packet: size, count, buffer segment:offset, LBA.
    uint8_t packet[16] = {16, 0, 3, 0, 0x00, 0x60, 0x00, 0x00};
    const uint64_t lba = 700;
    std::memcpy(packet + 8, &lba, 8);
    Poke(0x0800, packet, sizeof packet);
    disk_.calls.clear();
    r = Call(0x80, 0x4200, 0, 0, 0, 0, 0x0800);
    EXPECT_FALSE(Carry(r));
    ASSERT_EQ(disk_.calls.size(), 1u);
    EXPECT_EQ(disk_.calls[0], (Backend::Call{0, INT13_OP_READ, 700, 3, 0x6000}));
    EXPECT_EQ(Peek(0x6000, 3 * 512),
              std::vector<uint8_t>(disk_.disk.begin() + 700 * 512, disk_.disk.begin() + 703 * 512));
    packet[0] = 15;
    Poke(0x0800, packet, sizeof packet);
    LogCapture log;
    r = Call(0x80, 0x4300, 0, 0, 0, 0, 0x0800);
    EXPECT_TRUE(Carry(r));
    EXPECT_TRUE(log.Contains("HDD. Error invalid hdd pkt"));
    disk_.fail = true;
    r = Call(0x80, 0x2500, 0x1000);
    EXPECT_TRUE(Carry(r));
    disk_.fail = false;
    r = Call(0x80, 0x2500, 0x1000);
    EXPECT_FALSE(Carry(r));
    EXPECT_EQ(disk_.calls.back(), (Backend::Call{0, INT13_OP_IDENTIFY, 0, 512, 0x1000}));
    EXPECT_EQ(Peek<uint8_t>(0x11FF), 0x1D);
}

// AH 48h answers 26 bytes into a buffer of at least 26; AH 4Bh fills as
// much of the caller's emulation-status packet as its size byte asks, at
// most 19 bytes.
TEST_F(Int13, ParameterAndEmulationStatusPackets)
{
    uint8_t buffer[30] = {30, 0, 0x34, 0x12};
    std::memset(buffer + 4, 0xEE, sizeof buffer - 4);
    Poke(0x0900, buffer, sizeof buffer);
    int13_regs r = Call(0x80, 0x4800, 0, 0, 0, 0, 0x0900);
    EXPECT_FALSE(Carry(r));
    const std::vector<uint8_t> params = Peek(0x0900, 30);
    auto u16at = [&](uint32_t o) { return (uint16_t)(params[o] | params[o + 1] << 8); };
    auto u32at = [&](uint32_t o) { return (uint32_t)u16at(o) | (uint32_t)u16at(o + 2) << 16; };
    EXPECT_EQ(u16at(0), 26);
    EXPECT_EQ(u16at(2), 2);
    EXPECT_EQ(u32at(4), kCylinders);
    EXPECT_EQ(u32at(8), kHeads);
    EXPECT_EQ(u32at(12), kSectors);
    EXPECT_EQ(u32at(16), kDiskSectors);
    EXPECT_EQ(u32at(20), 0u);
    EXPECT_EQ(u16at(24), 512);
    EXPECT_EQ(params[26], 0xEE) << "bytes past the 26 stay";
    buffer[0] = 25;
    Poke(0x0900, buffer, sizeof buffer);
    EXPECT_TRUE(Carry(Call(0x80, 0x4800, 0, 0, 0, 0, 0x0900)));

    g_Int13Drives[0xC3].heads = 0x07C0;
    struct Case {
        uint8_t size, written;
        bool logged;
    };
    const Case cases[] = {{19, 19, false}, {13, 13, false}, {40, 19, true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> spec(24, 0xEE);
        spec[0] = c.size;
        Poke(0x0A00, spec.data(), (uint32_t)spec.size());
        LogCapture log;
        r = Call(0xC3, 0x4B01, 0, 0, 0x00E0, 0, 0x0A00);
        EXPECT_FALSE(Carry(r));
        EXPECT_EQ(log.Contains("DVD. Invalid length of spec packet 40"), c.logged);
        const uint8_t full[19] = {0, 0, 0xE3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xC0, 0x07, 0, 0, 0x4F, 0x0F, 1};
        std::vector<uint8_t> expected(full, full + c.written);
        expected[0] = c.written;
        expected.resize(24, 0xEE);
        EXPECT_EQ(Peek(0x0A00, 24), expected) << +c.size;
    }
}

// The service through the gate: a real-mode guest program issues RDPMC
// with the gate's command and a call record; its reads hold the disk's
// bytes and its writes land on the disk.
class Int13Guest : public Int13 {
protected:
    void SetUp() override
    {
        Int13::SetUp();
        StartAtResetVector(GuestInt13Disk, GuestInt13DiskEnd, 0x7000);
        IoPortTableReset();
        DebugPort::Claim();
    }
    void TearDown() override
    {
        IoPortTableReset();
        Int13::TearDown();
    }
};

TEST_F(Int13Guest, TheGuestCallsTheServiceThroughTheGate)
{
    std::vector<uint8_t> written(512);
    for (uint32_t i = 0; i < written.size(); i++)
        written[i] = (uint8_t)(0x5A + i * 7);
    Poke(0x4000, written.data(), 512);

    std::map<uint32_t, uint32_t> stream;
    const DebugPort::Writes& port = DebugPort::Of(VCPU);
    for (uint32_t n = 0; n < 20000 && !AtHlt(); n++) {
        const uint32_t before = port.count;
        Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        if (port.count != before)
            stream[port.value] = (uint32_t)env.Gpr(3);
    }
    ASSERT_TRUE(AtHlt());
    // FLAGS in the high word: the service cleared CF in the frame.
    const std::map<uint32_t, uint32_t> expected = {
        {0x400, 0x0000}, {0x401, (0x0301u << 16) | (30 << 8) | 16},
        {0x410, 0x0002}, {0x420, 0x0001},
        {0x430, 0x0000}, {0x440, 0x0000},
        {0x450, 0x0000}, {0x460, 0x2100}, {0x461, (5u << 16) | 0xAA55},
    };
    EXPECT_EQ(stream, expected);
    EXPECT_EQ(Peek(0x3000, 1024), std::vector<uint8_t>(disk_.disk.begin(), disk_.disk.begin() + 1024));
    EXPECT_EQ(std::vector<uint8_t>(disk_.disk.begin() + 2 * 512, disk_.disk.begin() + 3 * 512), written);
    EXPECT_EQ(Peek(0x5000, 1024), std::vector<uint8_t>(disk_.disk.begin() + 100 * 512, disk_.disk.begin() + 102 * 512));
    EXPECT_EQ(std::vector<uint8_t>(disk_.disk.begin() + 200 * 512, disk_.disk.begin() + 201 * 512), written);
    EXPECT_EQ(Peek<uint16_t>(0x0900), 26);
    EXPECT_EQ(Peek<uint32_t>(0x0900 + 16), kDiskSectors);
}

// A packet the guest lets the service read but not write back (a
// read-only page under paging with CR0.WP) is an error with CF set for the
// caller, not the end of the monitor.
TEST_F(Int13, APacketThatCannotBeWrittenBackIsAnError)
{
    UsePaging(Paging::Legacy);
    Map(0x0000, 0x0000, GPTE_P | GPTE_RW);      // the BDA's status bytes
    Map(0x9000, 0x9000, GPTE_P);
    uint8_t params[30] = {30};
    Poke(0x9000, params, sizeof params);
    uint8_t spec[19] = {19};
    Poke(0x9100, spec, sizeof spec);
    LogCapture log;
    int13_regs r = Call(0x80, 0x4800, 0, 0, 0, 0, 0x9000);
    EXPECT_TRUE(Carry(r));
    EXPECT_EQ(Ah(r), 1);
    EXPECT_EQ(Peek<uint8_t>(0x474), 1);
    r = Call(0xC3, 0x4B01, 0, 0, 0, 0, 0x9100);
    EXPECT_TRUE(Carry(r));
    EXPECT_EQ(Ah(r), 1);
    EXPECT_EQ(Peek<uint8_t>(0x441), 1);
    EXPECT_EQ(Peek(0x9000, 30), std::vector<uint8_t>(params, params + 30)) << "nothing written";
    EXPECT_TRUE(log.Contains("HDD. Error save hdd ext params."));
    EXPECT_TRUE(log.Contains("DVD. Error writing spec packet value at addr 0x9100"));
}

} // namespace
