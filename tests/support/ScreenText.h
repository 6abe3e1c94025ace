// A saved screen read back: the PNG's pixels, and the text of a text-mode
// screen read from its cells by the screen end's own font.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>

#include "Font8x16.h"
#include "Screen.h"

// Empty when the file is no PNG.
inline Host::ScreenImage ReadPng(const std::string& path)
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

// The printable character whose glyph the cell at (column, row) shows in
// two colours (a blank cell is a space), or '?' for none: 9x16 cells with
// the ninth column blank, as the text modes draw them.
inline char ScreenCell(const Host::ScreenImage& image, uint32_t column, uint32_t row)
{
    constexpr uint32_t kWidth = 9;
    auto colour = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &image.rgb[(size_t(y) * image.width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    for (int c = ' '; c < 0x7F; c++) {
        const uint8_t* glyph = Host::FontGlyph(uint8_t(c));
        int64_t colours[2] = {-1, -1};   // background, foreground
        bool fits = true;
        for (uint32_t y = 0; fits && y < Host::kFontRows; y++) {
            for (uint32_t x = 0; fits && x < kWidth; x++) {
                const bool set = x < 8 && ((glyph[y] >> (7 - x)) & 1);
                const uint32_t seen = colour(column * kWidth + x, row * Host::kFontRows + y);
                int64_t& want = colours[set];
                if (want < 0)
                    want = seen;
                fits = want == seen;
            }
        }
        if (fits && colours[0] != colours[1])
            return char(c);
    }
    return '?';
}

// A text screen of 9x16 cells, row after row, each ended by a newline.
inline std::string ScreenText(const Host::ScreenImage& image)
{
    std::string text;
    for (uint32_t row = 0; row < image.height / Host::kFontRows; row++) {
        for (uint32_t column = 0; column < image.width / 9; column++)
            text += ScreenCell(image, column, row);
        text += '\n';
    }
    return text;
}
