// The screen end: a rendered screen written as a PNG file reads back with
// the same pixels; what cannot be written is refused with its reason; the
// host program saves the guest's screen when asked on its command line.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Screen.h"
#include "host/HostProgram.h"

namespace {

Host::ScreenImage ReadPng(const std::string& path)
{
    Host::ScreenImage image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return image;
    png.format = PNG_FORMAT_RGB;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr))
        return {};
    image.width = png.width;
    image.height = png.height;
    return image;
}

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
// controller: one character cell, one line.
TEST(Screen, TheHostProgramSavesTheScreenWhenItsVcpusStop)
{
    const std::string path = ::testing::TempDir() + "monhost-screen.png";
    std::remove(path.c_str());
    HostRun r = RunHost("--run-ms 2000 --vcpus 1 --screenshot " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: screen saved to " + path + "\n"), std::string::npos) << r.out;
    const Host::ScreenImage back = ReadPng(path);
    EXPECT_EQ(back.width, 8u);
    EXPECT_EQ(back.height, 1u);
    std::remove(path.c_str());

    r = RunHost("--screenshot /nonexistent-dir/screen.png");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "monhost: --screenshot takes a PNG file's name in a writable directory, not "
                     "'/nonexistent-dir/screen.png'\n");
}

} // namespace
