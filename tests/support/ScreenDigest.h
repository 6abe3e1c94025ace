// A digest of a rendered screen (its size and pixels), and those of the
// pictures tests/guest/VgaDraw.s draws, as the emulator alone renders them:
// the same program on a hardware-assisted back end must draw the same.
#pragma once

#include <cstdint>

#include "Screen.h"

inline uint64_t ScreenDigest(const Host::ScreenImage& image)
{
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    for (uint32_t v : {image.width, image.height})
        for (int i = 0; i < 4; i++)
            mix(uint8_t(v >> (8 * i)));
    for (uint8_t b : image.rgb)
        mix(b);
    return h;
}

// VgaDraw's pictures: 80x25 text, 320x200 in 256 colours, 640x480 in 16
// colours (the last, on the screen when the program halts).
constexpr uint64_t kVgaDrawTextDigest = 0x3ca083fe7b245578ull;
constexpr uint64_t kVgaDraw256Digest = 0xd6238774cc3c7f0aull;
constexpr uint64_t kVgaDrawPlanarDigest = 0xc791fd3a7e92d75cull;
