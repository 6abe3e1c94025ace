// The screen end: a rendered screen written as a PNG file reads back with
// the same pixels; what cannot be written is refused with its reason; the
// host program saves the guest's screen when asked on its command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "Screen.h"
#include "host/HostProgram.h"
#include "support/ScreenDigest.h"
#include "support/ScreenText.h"

extern "C" const uint8_t GuestVgaDraw[], GuestVgaDrawEnd[];

namespace {

// A 16-colour screen of 8x2 pixels over planes the test fills: each pixel
// its own colour through the identity palette and a DAC of distinct greys.
TEST(Screen, APlanarScreenRoundTripsThroughPng)
{
    std::vector<uint64_t> bytes((sizeof(Mon::VgaState) + 7) / 8, 0);
    auto& vga = *reinterpret_cast<Mon::VgaState*>(bytes.data());
    std::vector<uint8_t> planes(Mon::VGA_MEMORY_BYTES, 0);
    vga.bGraphicsMode = 1;
    vga.cColorPlaneEnable = 0x0F;
    vga.aCrtc[1] = 0;        // one character clock: 8 pixels
    vga.aCrtc[0x12] = 1;     // two lines
    vga.aCrtc[0x13] = 0;     // packed lines
    for (uint8_t i = 0; i < 16; i++) {
        vga.aAttrPalette[i] = i;
        vga.aDac[i] = {uint8_t(i << 2), uint8_t(i << 3), uint8_t(i << 4), 0};
    }
    // Line 0: colours 0-7; line 1: colours 8-15.
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 8; x++) {
            const uint32_t colour = y * 8 + x;
            for (uint32_t p = 0; p < 4; p++)
                if (colour & (1u << p))
                    planes[p * Mon::VGA_PLANE_BYTES + y] |= uint8_t(0x80 >> x);
        }
    const Host::ScreenImage image = Host::RenderScreen(vga, planes.data());
    ASSERT_EQ(image.width, 8u);
    ASSERT_EQ(image.height, 2u);
    const uint8_t* colour13 = &image.rgb[(8 + 5) * 3];
    EXPECT_EQ(colour13[0], uint8_t((13 << 4) | (13 >> 2))) << "red is the stored component at 8 bits";
    EXPECT_EQ(colour13[1], uint8_t((13 << 3) | (13 >> 3)));
    EXPECT_EQ(colour13[2], uint8_t((13 << 2) | (13 >> 4)));

    const std::string path = ::testing::TempDir() + "screen-roundtrip.png";
    std::string error;
    ASSERT_TRUE(Host::WritePng(path, image, &error)) << error;
    const Host::ScreenImage back = ReadPng(path);
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_EQ(back.rgb, image.rgb);
    std::remove(path.c_str());
}

struct Vga {
    std::vector<uint64_t> bytes = std::vector<uint64_t>((sizeof(Mon::VgaState) + 7) / 8, 0);
    std::vector<uint8_t> planes = std::vector<uint8_t>(Mon::VGA_MEMORY_BYTES, 0);
    Mon::VgaState& s() { return *reinterpret_cast<Mon::VgaState*>(bytes.data()); }
};

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

Rgb PixelAt(const Host::ScreenImage& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = &image.rgb[(size_t(y) * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}

// Two text cells of a 16-line font: the cell width the sequencer asks for,
// the ninth column of letters and of line-drawing characters, and the
// cursor with its start, end, switch and location.
TEST(Screen, TextCellsAndTheCursor)
{
    const Rgb kFg{0xFF, 0xFF, 0xFF}, kBg{0, 0, 0};
    struct Case {
        const char* name;
        uint8_t clocking;       // sequencer register 1
        uint8_t lineGraphics;   // attribute mode control bit 2
        uint8_t character;
        uint8_t cursorStart, cursorEnd;
        uint16_t cursorAt;
        uint32_t width;
        Rgb ninth;              // cell 0, line 8, ninth column
        Rgb cursorLine14;       // cell 1, line 14, column 3
    };
    const Case cases[] = {
        {"8 dots", 1, 0, 0xDB, 0x20, 0, 0, 16, kFg, kBg},
        {"9 dots, a letter", 0, 1, 'H', 0x20, 0, 0, 18, kBg, kBg},
        {"9 dots, a full block with line graphics", 0, 1, 0xDB, 0x20, 0, 0, 18, kFg, kBg},
        {"9 dots, a full block without", 0, 0, 0xDB, 0x20, 0, 0, 18, kBg, kBg},
        {"cursor on cell 1", 0, 0, ' ', 13, 14, 1, 18, kBg, kFg},
        {"cursor switched off", 0, 0, ' ', 0x20 | 13, 14, 1, 18, kBg, kBg},
        {"cursor starting below its end", 0, 0, ' ', 15, 14, 1, 18, kBg, kBg},
        {"cursor off the screen", 0, 0, ' ', 13, 14, 2, 18, kBg, kBg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vga v;
        Mon::VgaState& s = v.s();
        s.aCrtc[1] = 1;          // two columns
        s.aCrtc[9] = 15;         // 16-line cells
        s.aCrtc[0x12] = 15;      // one row
        s.aCrtc[0x0A] = c.cursorStart;
        s.aCrtc[0x0B] = c.cursorEnd;
        s.aCrtc[0x0F] = uint8_t(c.cursorAt);
        s.cClockingMode = c.clocking;
        s.bAttrLineGraphics = c.lineGraphics;
        s.cMemoryMap = 3;
        for (uint8_t i = 0; i < 16; i++)
            s.aAttrPalette[i] = i;
        s.aDac[15] = {0xFC, 0xFC, 0xFC, 0};
        uint8_t* text = v.planes.data() + 0x18000;
        text[0] = c.character, text[1] = 0x0F;
        text[2] = ' ', text[3] = 0x0F;
        const Host::ScreenImage image = Host::RenderScreen(s, v.planes.data());
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, 16u);
        EXPECT_EQ(PixelAt(image, 1, 8), c.character == ' ' ? kBg : kFg) << "the glyph";
        if (c.width == 18) {
            EXPECT_EQ(PixelAt(image, 8, 8), c.ninth);
        }
        EXPECT_EQ(PixelAt(image, c.width / 2 + 3, 14), c.cursorLine14);
        EXPECT_EQ(PixelAt(image, c.width / 2 + 3, 12), kBg) << "above the cursor";
    }
}

// The paravirtual mode: 3x2 pixels at each depth from video memory at the
// display start, lines of the mode's byte count apart.
TEST(Screen, TheParavirtualModeDrawsEachDepthFromVideoMemory)
{
    const Rgb want[6] = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}, {0x84, 0x10, 0x42}};
    struct Case {
        uint8_t depth;
        std::vector<uint8_t> pixels[6];
    };
    const Case cases[] = {
        {8, {{1}, {2}, {3}, {4}, {0}, {5}}},
        {15, {{0x00, 0x7C}, {0xE0, 0x03}, {0x1F, 0x00}, {0xFF, 0x7F}, {0, 0}, {0x48, 0x40}}},
        {16, {{0x00, 0xF8}, {0xE0, 0x07}, {0x1F, 0x00}, {0xFF, 0xFF}, {0, 0}, {0x88, 0x80}}},
        {24, {{0, 0, 0xFF}, {0, 0xFF, 0}, {0xFF, 0, 0}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}, {0x42, 0x10, 0x84}}},
        {32, {{0, 0, 0xFF, 9}, {0, 0xFF, 0, 9}, {0xFF, 0, 0, 9}, {0xFF, 0xFF, 0xFF, 9}, {0, 0, 0, 9}, {0x42, 0x10, 0x84, 9}}},
    };
    const uint32_t kStart = 0x3000, kLineBytes = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.depth));
        Vga v;
        Mon::VgaState& s = v.s();
        s.bVesaMode = 1;
        s.cModeDepth = c.depth;
        s.uModeWidth = 3;
        s.uModeLines = 2;
        s.uLineBytes = kLineBytes;
        s.uDisplayStart = kStart;
        s.aDac[1].cRed = 0xFC;
        s.aDac[2].cGreen = 0xFC;
        s.aDac[3].cBlue = 0xFC;
        s.aDac[4] = {0xFC, 0xFC, 0xFC, 0};
        s.aDac[5].cRed = 0x84, s.aDac[5].cGreen = 0x10, s.aDac[5].cBlue = 0x40;
        uint64_t first = 0, size = 0;
        Host::DisplayedVideoBytes(s, &first, &size);
        EXPECT_EQ(first, kStart);
        EXPECT_EQ(size, 2u * kLineBytes);
        std::vector<uint8_t> memory(size, 0xEE);
        for (uint32_t i = 0; i < 6; i++) {
            const size_t at = (i / 3) * kLineBytes + (i % 3) * c.pixels[i].size();
            std::copy(c.pixels[i].begin(), c.pixels[i].end(), memory.begin() + at);
        }
        const Host::ScreenImage image = Host::RenderScreen(s, v.planes.data(), {memory.data(), first, size});
        ASSERT_EQ(image.width, 3u);
        ASSERT_EQ(image.height, 2u);
        for (uint32_t i = 0; i < 6; i++) {
            Rgb expected = want[i];
            if (c.depth == 8 && i == 5)
                expected = {0x86, 0x10, 0x41};       // the DAC's 6-bit components
            EXPECT_EQ(PixelAt(image, i % 3, i / 3), expected) << i;
        }
    }
    // Another depth shows nothing; bytes outside the copy read as 0.
    Vga v;
    v.s().bVesaMode = 1;
    v.s().cModeDepth = 12;
    v.s().uModeWidth = v.s().uModeLines = 2;
    EXPECT_EQ(Host::RenderScreen(v.s(), v.planes.data()).width, 0u);
    v.s().cModeDepth = 32;
    const Host::ScreenImage dark = Host::RenderScreen(v.s(), v.planes.data());
    EXPECT_EQ(dark.rgb, std::vector<uint8_t>(2 * 2 * 3, 0));
}

TEST(Screen, WhatCannotBeWrittenIsRefusedWithItsReason)
{
    std::vector<uint64_t> bytes((sizeof(Mon::VgaState) + 7) / 8, 0);
    auto& vga = *reinterpret_cast<Mon::VgaState*>(bytes.data());
    std::vector<uint8_t> planes(Mon::VGA_MEMORY_BYTES, 0);
    vga.bVesaMode = 1;
    std::string error;
    EXPECT_FALSE(Host::WritePng(::testing::TempDir() + "x.png", Host::RenderScreen(vga, planes.data()), &error));
    EXPECT_NE(error.find("nothing to show"), std::string::npos) << error;

    Host::ScreenImage one;
    one.width = one.height = 1;
    one.rgb = {1, 2, 3};
    EXPECT_FALSE(Host::WritePng("/nonexistent-dir/x.png", one, &error));
    EXPECT_EQ(error, "cannot create /nonexistent-dir/x.png");
}

// The screen after the VGA's start-up is text over a zeroed CRT
// controller: one character cell of 9 dots (the sequencer's clocking mode
// is 0), one line.
TEST(Screen, TheHostProgramSavesTheScreenWhenItsVcpusStop)
{
    const std::string path = ::testing::TempDir() + "monhost-screen.png";
    std::remove(path.c_str());
    HostRun r = RunHost("--run-ms 2000 --vcpus 1 --screenshot " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: screen saved to " + path + "\n"), std::string::npos) << r.out;
    const Host::ScreenImage back = ReadPng(path);
    EXPECT_EQ(back.width, 9u);
    EXPECT_EQ(back.height, 1u);
    std::remove(path.c_str());

    r = RunHost("--screenshot /nonexistent-dir/screen.png");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "monhost: --screenshot takes a PNG file's name in a writable directory (its directory "
                     "/nonexistent-dir does not exist), not "
                     "'/nonexistent-dir/screen.png'\n");
}

// The drawing guest (tests/guest/VgaDraw.s) run from the reset vector by
// the host program under VT-x (real mode on the simulated processor): the
// screen saved at the end is the emulator's last picture, pixel for pixel.
// The program ends halted with interrupts off, which the host program
// waits out to the end of the run and reports as a stalled guest.
TEST(Screen, TheHostProgramRunsTheDrawingGuestUnderVtxToTheEmulatorsPicture)
{
    const std::string stem = ::testing::TempDir() + "monhost-vga-" + std::to_string(getpid());
    const std::string image = stem + ".bin", shot = stem + ".png";
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(GuestVgaDraw, 1, static_cast<size_t>(GuestVgaDrawEnd - GuestVgaDraw), f);
    std::fclose(f);
    const HostRun r =
        RunHost("--firmware " + image + " --backend vtx --vcpus 1 --ram 16 --run-ms 10000 --screenshot " + shot);
    std::remove(image.c_str());
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("monhost: VCPU 0: [1-9][0-9]* guest entries")))
        << "the guest ran on the simulated processor\n" << r.out;
    const Host::ScreenImage screen = ReadPng(shot);
    std::remove(shot.c_str());
    EXPECT_EQ(screen.width, 640u);
    EXPECT_EQ(screen.height, 480u);
    EXPECT_EQ(ScreenDigest(screen), kVgaDrawPlanarDigest) << std::hex << ScreenDigest(screen);
}

} // namespace
