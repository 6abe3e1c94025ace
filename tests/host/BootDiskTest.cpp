// The boot disk the host program boots by default, run on the CPU emulator
// library with the firmware services it calls answered here: the boot
// sector loads the second stage (by the extended read or by CHS), which
// greets, takes the E820 map, enters long mode, reports the map on COM1
// and in VGA text memory, and writes S5 to the PM1 control register of the
// ISA bridge's power-management block, placing the block first when the
// firmware did not.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "TestPaths.h"

// The two symbols bracket a block of machine code; its size is their difference. Boot copies it
// into guest memory and starts there.
extern "C" const uint8_t GuestUnicornRealMode[], GuestUnicornRealModeEnd[];

namespace {

// This is the memory really mapped, enough for the boot code and the text screen at 0xB8000. The
// map below describes 128 MB, which the guest only prints.
constexpr uint64_t kRam = 2 << 20;
// Packed as in configuration address bits 8-15, device << 3 | function: 31 << 3 = 0xF8.
constexpr uint32_t kBridge = 0xF8;          // bus 0, device 31, function 0
constexpr uint16_t kSerial = 0x3F8;

// The compiler pads this to 24 bytes, while the firmware's reply is 20, so the fields are copied
// out one by one.
struct E820Entry {
    uint64_t base, length;
    uint32_t type;
};
const E820Entry kMap[] = {
    {0, 0x9FC00, 1},
    {0xF0000, 0x10000, 2},
    {0x100000, 0x7F00000, 1},
};

// State shared by the three hooks, which each get it as their user pointer. The test sets the
// disk, read method, geometry and PMBASE before Boot; the hooks fill in the output, the register
// writes and anything they don't recognise.
struct Firmware {
    std::vector<uint8_t> disk;
    bool extendedRead = true;
    // CHS geometry of the drive: 0 takes it from the end of the boot
    // sector's first partition, as the hard-disk emulation of an optical
    // drive does.
    uint32_t sectorsPerTrack = 63;
    uint32_t pmBase = 0;                    // the bridge's PMBASE register (offset 0x40)
    uint8_t acpiControl = 0;                // offset 0x44
    uint32_t pciAddress = 0;
    std::string serial, teletype;
    // Each write to configuration data as "register=value" in hex, in the order made, for example
    // "40=600".
    std::vector<std::string> pciWrites;
    uint32_t sleepPort = 0, sleepValue = 0, sleepSize = 0;
    uint32_t lineCount = 0;
    bool divisorLatch = false;              // LCR bit 7: 3F8h/3F9h are the divisor
    std::vector<std::string> unexpected;
};

// The emulator stores only two bytes for a 16-bit register, so v must start at zero.
uint16_t Reg16(uc_engine* uc, int reg)
{
    uint64_t v = 0;
    uc_reg_read(uc, reg, &v);
    return (uint16_t)v;
}

// Carry, bit 0 of EFLAGS, is how the disk and memory map services tell their caller that they
// failed.
void SetCarry(uc_engine* uc, bool carry)
{
    uint64_t flags = 0;
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
    flags = carry ? flags | 1 : flags & ~1ull;
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
}

bool ReadSectors(uc_engine* uc, Firmware& f, uint64_t lba, uint32_t count, uint64_t linear)
{
    // A read that runs past the image fails whole and copies nothing. The 1 MiB disk has 2048
    // sectors: sector 2047 with count 1 passes, with count 2 it fails.
    if ((lba + count) * 512 > f.disk.size())
        return false;
    return uc_mem_write(uc, linear, f.disk.data() + lba * 512, count * 512) == UC_ERR_OK;
}

// Answers a firmware call by its vector and the function number in AH. A branch that handles the
// call returns; whatever reaches the end is recorded as unexpected and gets carry set.
void OnInterrupt(uc_engine* uc, uint32_t vector, void* user)
{
    Firmware& f = *static_cast<Firmware*>(user);
    const uint16_t ax = Reg16(uc, UC_X86_REG_AX);
    if (vector == 0x10 && (ax >> 8) == 0x0E) {
        f.teletype += (char)(ax & 0xFF);
        if ((ax & 0xFF) == '\n') {
            // The BIOS data area keeps the cursor of page 0 at 0x450, column first and then row.
            // Updating it on each newline lets code that writes to text memory itself continue
            // below the greeting.
            const uint8_t cursor[2] = {0, (uint8_t)++f.lineCount};
            uc_mem_write(uc, 0x450, cursor, 2);
        }
        return;
    }
    if (vector == 0x13 && (ax >> 8) == 0x41) {
        if (f.extendedRead) {
            // The installation check answers with the signature 0xAA55 and bit 0 of CX, which
            // announces the packet-based reads. Without them carry is set and the loader has to
            // use CHS.
            uint64_t bx = 0xAA55, cx = 1;
            uc_reg_write(uc, UC_X86_REG_BX, &bx);
            uc_reg_write(uc, UC_X86_REG_CX, &cx);
        }
        SetCarry(uc, !f.extendedRead);
        return;
    }
    if (vector == 0x13 && (ax >> 8) == 0x42 && f.extendedRead) {
        // DS:SI points at the disk address packet: sector count at byte 2, buffer offset at 4,
        // buffer segment at 6 and the 64-bit start sector at 8.
        const uint64_t packet = (uint64_t)Reg16(uc, UC_X86_REG_DS) * 16 + Reg16(uc, UC_X86_REG_SI);
        uint8_t p[16];
        uc_mem_read(uc, packet, p, sizeof p);
        uint16_t count, offset, segment;
        uint64_t lba;
        std::memcpy(&count, p + 2, 2);
        std::memcpy(&offset, p + 4, 2);
        std::memcpy(&segment, p + 6, 2);
        std::memcpy(&lba, p + 8, 8);
        SetCarry(uc, !ReadSectors(uc, f, lba, count, (uint64_t)segment * 16 + offset));
        return;
    }
    if (vector == 0x13 && (ax >> 8) == 0x02) {
        const uint16_t cx = Reg16(uc, UC_X86_REG_CX), dx = Reg16(uc, UC_X86_REG_DX);
        // The first partition entry starts at byte 446 and its byte 6 holds the end sector in the
        // low six bits; the upper two belong to the cylinder.
        const uint32_t spt = f.sectorsPerTrack ? f.sectorsPerTrack : f.disk[446 + 6] & 0x3F;
        const uint32_t sector = cx & 0x3F, count = ax & 0xFF;
        // Only cylinder 0, head 0 is served, and a read may not leave the track. With 63 sectors
        // per track, sector 2 with count 62 ends at 63 and passes; count 63 would fail.
        const bool firstTrack = (cx >> 8) == 0 && (cx & 0xC0) == 0 && (dx >> 8) == 0 && sector >= 1 &&
                                sector + count - 1 <= spt;
        const uint64_t linear = (uint64_t)Reg16(uc, UC_X86_REG_ES) * 16 + Reg16(uc, UC_X86_REG_BX);
        // CHS sectors count from 1, linear ones from 0.
        SetCarry(uc, !firstTrack || !ReadSectors(uc, f, sector - 1, count, linear));
        return;
    }
    if (vector == 0x15) {
        uint64_t eax = 0, ebx = 0, edx = 0;
        uc_reg_read(uc, UC_X86_REG_EAX, &eax);
        uc_reg_read(uc, UC_X86_REG_EBX, &ebx);
        uc_reg_read(uc, UC_X86_REG_EDX, &edx);
        // EDX must hold the signature "SMAP", and EBX is the index of the wanted entry, 0 on the
        // first call.
        if ((uint32_t)eax == 0xE820 && (uint32_t)edx == 0x534D4150 && ebx < std::size(kMap)) {
            const E820Entry& e = kMap[ebx];
            uint8_t out[20];
            std::memcpy(out, &e.base, 8);
            std::memcpy(out + 8, &e.length, 8);
            std::memcpy(out + 16, &e.type, 4);
            uc_mem_write(uc, (uint64_t)Reg16(uc, UC_X86_REG_ES) * 16 + Reg16(uc, UC_X86_REG_DI), out, sizeof out);
            // EBX returns the index to ask for next, and 0 after the last entry ends the guest's
            // loop: 0 gives 1, 1 gives 2, 2 gives 0.
            uint64_t next = ebx + 1 < std::size(kMap) ? ebx + 1 : 0, size = 20;
            eax = 0x534D4150;
            uc_reg_write(uc, UC_X86_REG_EAX, &eax);
            uc_reg_write(uc, UC_X86_REG_EBX, &next);
            uc_reg_write(uc, UC_X86_REG_ECX, &size);
            SetCarry(uc, false);
            return;
        }
    }
    uint64_t rip = 0;
    uc_reg_read(uc, UC_X86_REG_RIP, &rip);
    f.unexpected.push_back("int " + std::to_string(vector) + " ax " + std::to_string(ax) + " at " +
                           std::to_string(Reg16(uc, UC_X86_REG_CS)) + ":" + std::to_string(rip));
    SetCarry(uc, true);
}

uint32_t OnIn(uc_engine* uc, uint32_t port, int size, void* user)
{
    Firmware& f = *static_cast<Firmware*>(user);
    if (port == kSerial + 5)
        return 0x60;                        // transmitter empty
    if (port == 0xCFC && size == 4) {
        // The address written to 0xCF8 has the device and function in bits 8-15 and the register
        // in the low byte, rounded down to a dword.
        const uint32_t fn = (f.pciAddress >> 8) & 0xFF, reg = f.pciAddress & 0xFC;
        // Bit 31 enables the access. Every other function reads as all ones, which a bus scan
        // takes as no device.
        if (!(f.pciAddress & 0x80000000) || fn != kBridge)
            return 0xFFFFFFFF;
        switch (reg) {
        // Class 06, subclass 01 in the top two bytes is an ISA bridge, by which the guest can
        // recognise the function.
        case 0x08: return 0x06010000;
        case 0x40: return f.pmBase;
        case 0x44: return f.acpiControl;
        default: return 0;
        }
    }
    f.unexpected.push_back("in " + std::to_string(port));
    return 0xFFFFFFFF;
}

void OnOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user)
{
    Firmware& f = *static_cast<Firmware*>(user);
    // There is no return here: the write is also one of the serial registers accepted below.
    if (port == kSerial + 3)
        f.divisorLatch = (value & 0x80) != 0;
    // With the latch set, this port takes the low byte of the baud rate divisor, which must not
    // end up in the text.
    if (port == kSerial && !f.divisorLatch) {
        f.serial += (char)value;
        return;
    }
    if (port >= kSerial && port <= kSerial + 4)
        return;
    if (port == 0xCF8 && size == 4) {
        f.pciAddress = value;
        return;
    }
    if (port == 0xCFC && size == 4) {
        const uint32_t reg = f.pciAddress & 0xFC;
        char text[32];
        std::snprintf(text, sizeof text, "%02x=%x", reg, value);
        f.pciWrites.push_back(text);
        // The register keeps address bits 7-15 and reads bit 0 as one, marking I/O space: a write
        // of 0x600 reads back as 0x601.
        if (reg == 0x40)
            f.pmBase = (value & 0xFF80) | 1;
        if (reg == 0x44)
            f.acpiControl = (uint8_t)value;
        return;
    }
    // The PM1 control register lies 4 bytes into the block: PMBASE 0x601 gives port 0x604, 0x1001
    // gives 0x1004. While PMBASE is 0 no port matches.
    if (f.pmBase > 1 && port == (f.pmBase & 0xFF80) + 4) {
        f.sleepPort = port;
        f.sleepValue = value;
        f.sleepSize = size;
        uc_emu_stop(uc);
        return;
    }
    f.unexpected.push_back("out " + std::to_string(port));
}

std::vector<uint8_t> BootDisk()
{
    // A file that can't be opened yields an empty vector, which the size check in the test
    // catches.
    std::ifstream in(MON_BOOT_DISK_PATH, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs the disk from the boot sector at 0000:7C00 until the sleep write
// or a halt. The instance is a 64-bit one taken to real mode first: only
// there can the second stage enter long mode.
void Boot(Firmware& f, std::vector<uint8_t>* screen)
{
    // The prologue sits below the stack, which grows down from 0x7000, and the boot sector at
    // 0x7C00.
    constexpr uint64_t kPrologue = 0x600;
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0, kRam, UC_PROT_ALL), UC_ERR_OK);
    ASSERT_EQ(uc_mem_write(uc, 0x7C00, f.disk.data(), 512), UC_ERR_OK);
    ASSERT_EQ(uc_mem_write(uc, kPrologue, GuestUnicornRealMode, GuestUnicornRealModeEnd - GuestUnicornRealMode),
              UC_ERR_OK);
    uc_hook hooks[3];
    // A range whose begin (1) is above its end (0) makes a hook apply to all addresses.
    uc_hook_add(uc, &hooks[0], UC_HOOK_INTR, (void*)OnInterrupt, &f, 1, 0);
    uc_hook_add(uc, &hooks[1], UC_HOOK_INSN, (void*)OnIn, &f, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &hooks[2], UC_HOOK_INSN, (void*)OnOut, &f, 1, 0, UC_X86_INS_OUT);
    // The firmware passes the boot drive in DL; 0x80 is the first hard disk.
    uint64_t stack = 0x7000, drive = 0x80;
    uc_reg_write(uc, UC_X86_REG_RSP, &stack);
    uc_reg_write(uc, UC_X86_REG_DL, &drive);
    // The count of 10,000,000 instructions ends a guest that hangs. Reaching it is no error here,
    // so such a run shows in the test as a sleepPort still 0.
    EXPECT_EQ(uc_emu_start(uc, kPrologue, 0, 0, 10000000), UC_ERR_OK);
    screen->resize(80 * 25 * 2);
    uc_mem_read(uc, 0xB8000, screen->data(), screen->size());
    uc_close(uc);
}

// Each cell is a character byte followed by an attribute byte, hence the factor 2. Trailing spaces
// and NULs are cut; on a blank row the search gives npos, and npos + 1 = 0 yields an empty string.
std::string ScreenRow(const std::vector<uint8_t>& screen, int row)
{
    std::string s;
    for (int c = 0; c < 80; c++)
        s += (char)screen[(row * 80 + c) * 2];
    return s.substr(0, s.find_last_not_of(std::string(1, '\0') + " ") + 1);
}

TEST(BootDisk, GreetsReportsTheMemoryMapInLongModeAndPowersOff)
{
    const std::vector<uint8_t> disk = BootDisk();
    // This must stop the test on a mismatch, as the lines below and Boot index into the first
    // sector.
    ASSERT_EQ(disk.size(), 1u << 20) << MON_BOOT_DISK_PATH;
    ASSERT_EQ(disk[510], 0x55);
    ASSERT_EQ(disk[511], 0xAA);

    const struct {
        const char* name;
        bool extendedRead;
        uint32_t sectorsPerTrack;
        uint32_t pmBase;          // as the firmware left it
        uint32_t sleepPort;
        std::vector<std::string> pciWrites;
    } cases[] = {
        {"extended read, block not placed", true, 63, 0, 0x604, {"40=600", "44=80"}},
        {"CHS read, block placed by the firmware", false, 63, 0x1001, 0x1004, {"44=80"}},
        {"CHS read on the partition table's geometry", false, 0, 0, 0x604, {"40=600", "44=80"}},
    };
    const std::string map = "In long mode. 3 memory map entries from the firmware:\r\n"
                            "  base 0000000000000000 length 000000000009FC00 type 1\r\n"
                            "  base 00000000000F0000 length 0000000000010000 type 2\r\n"
                            "  base 0000000000100000 length 0000000007F00000 type 1\r\n"
                            "Powering off.\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware f;
        f.disk = disk;
        f.extendedRead = c.extendedRead;
        f.sectorsPerTrack = c.sectorsPerTrack;
        f.pmBase = c.pmBase;
        std::vector<uint8_t> screen;
        Boot(f, &screen);
        EXPECT_TRUE(f.unexpected.empty()) << f.unexpected.front();
        EXPECT_EQ(f.teletype, "Hello from the boot disk.\r\n");
        EXPECT_EQ(f.serial, "Hello from the boot disk.\r\n" + map);
        // The greeting took row 0, so the long mode text starts at row 1, and its five lines end
        // at row 5.
        EXPECT_EQ(ScreenRow(screen, 1), "In long mode. 3 memory map entries from the firmware:");
        EXPECT_EQ(ScreenRow(screen, 3), "  base 00000000000F0000 length 0000000000010000 type 2");
        EXPECT_EQ(ScreenRow(screen, 5), "Powering off.");
        EXPECT_EQ(f.pciWrites, c.pciWrites);
        EXPECT_EQ(f.sleepPort, c.sleepPort);
        EXPECT_EQ(f.sleepSize, 2u);
        // Sleep type 7 in bits 10-12 and the enable bit 13 make 0x3C00.
        EXPECT_EQ(f.sleepValue, (7u << 10) | (1u << 13)) << "S5 with SLP_EN";
    }
}

} // namespace
