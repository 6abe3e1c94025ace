// The drawing guest program (tests/guest/VgaDraw.s), run by the emulation
// from the reset vector: it programs the VGA's registers for 80x25 text,
// 320x200 in 256 colours and 640x480 in 16 colours and draws in each, and
// the host's screen end renders each picture. A picture is checked at a
// few pixels of known colour and whole by a digest of its pixels; on a
// mismatch it is written as a PNG file beside the test's temporary files.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "Emulation/Cpu-64/Emulate.h"
#include "Screen.h"
#include "support/DebugPort.h"
#include "support/ScreenDigest.h"
#include "video/VgaFixture.h"

extern "C" const uint8_t GuestVgaDraw[], GuestVgaDrawEnd[];

using namespace Mon;

namespace {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
    return os << text;
}

Rgb Pixel(const Host::ScreenImage& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = &image.rgb[(size_t(y) * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}

constexpr Rgb kBlack{0, 0, 0}, kBlue{0, 0, 0xAA}, kWhite{0xFF, 0xFF, 0xFF}, kGreen{0, 0xAA, 0},
    kCyan{0, 0xAA, 0xAA}, kDarkGrey{0x55, 0x55, 0x55}, kYellow{0xFF, 0xFF, 0x55}, kRed{0xAA, 0, 0},
    kLightGrey{0xAA, 0xAA, 0xAA};

class VgaGuest : public VgaMachine {
protected:
    void SetUp() override
    {
        VgaMachine::SetUp();
        StartAtResetVector(GuestVgaDraw, GuestVgaDrawEnd, 0x7000);
    }

    // Runs to the HLT; the picture at each checkpoint by its step.
    std::map<uint32_t, Host::ScreenImage> Run(uint32_t limit = 4000000)
    {
        std::map<uint32_t, Host::ScreenImage> pictures;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit && !AtHlt(); n++) {
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (port.count != before)
                pictures[port.value] = Host::RenderScreen(S(), Planes());
        }
        EXPECT_TRUE(AtHlt());
        return pictures;
    }

    // Compares the digest; writes the picture where a person can look at it.
    void ExpectDigest(const Host::ScreenImage& image, uint64_t expected, const char* name)
    {
        const uint64_t got = ScreenDigest(image);
        if (got == expected)
            return;
        const std::string path = ::testing::TempDir() + name;
        std::string error;
        const bool saved = Host::WritePng(path, image, &error);
        ADD_FAILURE() << name << ": digest 0x" << std::hex << got << ", expected 0x" << expected << "; "
                      << (saved ? "the picture is in " + path : error);
    }
};

TEST_F(VgaGuest, TheGuestDrawsInTextIn256ColoursAndInPlanarMode)
{
    std::map<uint32_t, Host::ScreenImage> pictures = Run();
    ASSERT_EQ(pictures.size(), 3u);

    const Host::ScreenImage& text = pictures[1];
    // The mode's sequencer asks for 9-dot cells.
    ASSERT_EQ(text.width, 720u);
    ASSERT_EQ(text.height, 400u);
    // Row 2, column 2: 'H' in white on blue; its cell's top line is blank,
    // and its ninth column is background.
    EXPECT_EQ(Pixel(text, 18, 32), kBlue);
    EXPECT_EQ(Pixel(text, 19, 35), kWhite) << "the H's left stroke";
    EXPECT_EQ(Pixel(text, 18 + 8, 35), kBlue) << "the ninth column of a letter";
    // Row 4: full blocks in the foreground of each attribute; a line-drawing
    // character repeats its eighth column in the ninth.
    EXPECT_EQ(Pixel(text, 9 * 3 + 3, 64 + 8), kBlue);
    EXPECT_EQ(Pixel(text, 9 * 3 + 8, 64 + 8), kBlue);
    EXPECT_EQ(Pixel(text, 9 * 17 + 3, 64 + 8), kWhite);
    EXPECT_EQ(Pixel(text, 0, 0), kBlack);
    // The cursor at the start of the screen: scan lines 13 and 14 of its
    // cell in the cell's foreground.
    EXPECT_EQ(Pixel(text, 4, 12), kBlack);
    EXPECT_EQ(Pixel(text, 4, 13), kLightGrey);
    EXPECT_EQ(Pixel(text, 8, 14), kLightGrey);
    EXPECT_EQ(Pixel(text, 4, 15), kBlack);
    ExpectDigest(text, kVgaDrawTextDigest, "vga-text.png");

    const Host::ScreenImage& chained = pictures[2];
    ASSERT_EQ(chained.width, 320u);
    ASSERT_EQ(chained.height, 200u);
    EXPECT_EQ(Pixel(chained, 0, 0), kBlack);
    EXPECT_EQ(Pixel(chained, 8, 0), kGreen) << "colour 2";
    EXPECT_EQ(Pixel(chained, 0, 4), Pixel(chained, 4, 0)) << "diagonal bands";
    EXPECT_EQ(Pixel(chained, 16, 0), kRed) << "colour 4";
    ExpectDigest(chained, kVgaDraw256Digest, "vga-256.png");

    const Host::ScreenImage& planar = pictures[3];
    ASSERT_EQ(planar.width, 640u);
    ASSERT_EQ(planar.height, 480u);
    EXPECT_EQ(Pixel(planar, 0, 0), kDarkGrey) << "bar of colour 8";
    EXPECT_EQ(Pixel(planar, 639, 127), kWhite) << "bar of colour 15";
    EXPECT_EQ(Pixel(planar, 64, 160), kCyan);
    EXPECT_EQ(Pixel(planar, 127, 223), kCyan);
    EXPECT_EQ(Pixel(planar, 128, 160), kBlack);
    EXPECT_EQ(Pixel(planar, 0, 240), kYellow);
    EXPECT_EQ(Pixel(planar, 9, 249), kYellow);
    EXPECT_EQ(Pixel(planar, 10, 249), kBlack) << "the bit mask kept the latches' pixels";
    EXPECT_EQ(Pixel(planar, 300, 470), kDarkGrey) << "line 0 copied through the latches";
    EXPECT_EQ(Pixel(planar, 300, 471), kBlack);
    ExpectDigest(planar, kVgaDrawPlanarDigest, "vga-planar.png");
}

} // namespace
