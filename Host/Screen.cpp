/*
 * Turns the guest's video state into an RGB image and saves it as a PNG. RenderScreen picks one
 * renderer by mode; each sets the image's dimensions through Size, then finds a memory offset and
 * a colour for every pixel and stores it with Put. Put checks no bounds, so Size must come first
 * and the loops must run over the clamped dimensions. Reads outside the plane memory or the copied
 * video memory give 0 or wrap within a plane, so odd register values change the picture and not
 * the memory reached.
 */
#include "Screen.h"

#include <png.h>

#include <cstdio>

#include "Font8x16.h"

namespace Host {

namespace {

using Mon::VgaState;

struct Rgb {
    uint8_t r, g, b;
};

// A stored DAC component (the guest's 6 bits shifted left by 2) at full
// 8-bit range.
uint8_t Full(uint8_t stored) { return uint8_t(stored | (stored >> 6)); }

Rgb DacColour(const VgaState& s, uint8_t index)
{
    const Mon::VgaDacEntry& e = s.aDac[index];
    return {Full(e.cRed), Full(e.cGreen), Full(e.cBlue)};
}

// A 4-bit colour through the attribute palette and the colour select
// register to the DAC.
Rgb PaletteColour(const VgaState& s, uint8_t colour)
{
    const uint8_t entry = s.aAttrPalette[colour & 0x0F] & 0x3F;
    // With colour select 0x05 and palette entry 0x2A, the first form replaces the entry's upper
    // two bits and gives 0x5A; the second keeps all six and gives 0x6A.
    const uint8_t index = s.bAttrP54Select ? uint8_t(((s.cColorSelect & 0x0F) << 4) | (entry & 0x0F))
                                           : uint8_t(((s.cColorSelect & 0x0C) << 4) | entry);
    return DacColour(s, index);
}

uint32_t Crtc(const VgaState& s, uint32_t i) { return s.aCrtc[i]; }

// Scan lines shown: the vertical display end with its overflow bits.
uint32_t DisplayLines(const VgaState& s)
{
    const uint32_t overflow = Crtc(s, 7);
    // The register holds the last line's number, hence the 1 added. With 0x8F in register 0x12 and
    // 0x1F in the overflow register, bit 8 is set and the result is 0x18F + 1 = 400 lines.
    return (Crtc(s, 0x12) | ((overflow >> 1) & 1) << 8 | ((overflow >> 6) & 1) << 9) + 1;
}

// The result lies between 1 and 32, so callers can divide by it without a zero check.
uint32_t CellHeight(const VgaState& s) { return (Crtc(s, 9) & 0x1F) + 1; }

uint32_t Clamp(uint32_t v, uint32_t max) { return v < max ? v : max; }

// Byte offset in VGA_MEMORY of the window the memory map selects, as the
// plain-memory modes see it.
uint32_t WindowOffset(const VgaState& s)
{
    // Offsets count from guest address A0000, so the window at B0000 is at 0x10000 and the one at
    // B8000 at 0x18000.
    static const uint32_t kOffsets[4] = {0, 0, 0x10000, 0x18000};
    return kOffsets[s.cMemoryMap & 3];
}

uint32_t StartAddress(const VgaState& s) { return Crtc(s, 0x0C) << 8 | Crtc(s, 0x0D); }

void Put(ScreenImage& image, uint32_t x, uint32_t y, Rgb c)
{
    uint8_t* p = &image.rgb[(size_t(y) * image.width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

// Clamps the size and fills the image with black. Dots that a renderer leaves out, such as a
// partial cell at the right edge, therefore stay black.
void Size(ScreenImage& image, uint32_t width, uint32_t height)
{
    image.width = Clamp(width, kScreenMaxWidth);
    image.height = Clamp(height, kScreenMaxHeight);
    image.rgb.assign(size_t(image.width) * image.height * 3, 0);
}

// Memory read with the window's end as the limit.
uint8_t At(const uint8_t* planes, uint32_t offset)
{
    return offset < Mon::VGA_MEMORY_BYTES ? planes[offset] : 0;
}

// The text cursor: scan lines start to end (CRTC 0x0A and 0x0B) of the cell
// at the cursor location (0x0E, 0x0F), in the cell's foreground colour;
// none when it is switched off (0x0A bit 5), starts below its end or lies
// off the screen.
void DrawCursor(const VgaState& s, const uint8_t* planes, ScreenImage& image, uint32_t base, uint32_t stride);

// Cells are 9 dots wide unless the sequencer's clocking mode asks for 8;
// the ninth column repeats the eighth for the line-drawing characters when
// the attribute controller asks for it, else it is background.
uint32_t CellWidth(const VgaState& s) { return (s.cClockingMode & 1) ? 8 : 9; }

// Returns a row of nine dots with the leftmost in bit 8 and the ninth in bit 0. A font byte of
// 0xFF gives 0x1FE, or 0x1FF when the eighth dot is repeated. Cells taller than the font get blank
// rows below it.
uint32_t GlyphBits(const VgaState& s, uint8_t character, uint32_t line)
{
    if (line >= kFontRows)
        return 0;
    const uint32_t bits = uint32_t(FontGlyph(character)[line]) << 1;
    const bool repeat = s.bAttrLineGraphics && character >= 0xC0 && character <= 0xDF;
    return repeat ? bits | ((bits >> 1) & 1) : bits;
}

ScreenImage RenderText(const VgaState& s, const uint8_t* planes)
{
    const uint32_t columns = Crtc(s, 1) + 1;
    const uint32_t cell = CellHeight(s);
    const uint32_t width = CellWidth(s);
    const uint32_t rows = DisplayLines(s) / cell;
    // The offset register is scaled by 4 here, so 40 gives 160 bytes, a row of 80 two-byte cells.
    // When it is 0, rows are taken as tightly packed.
    const uint32_t stride = Crtc(s, 0x13) ? Crtc(s, 0x13) * 4 : columns * 2;
    ScreenImage image;
    Size(image, columns * width, rows * cell);
    // The start address counts cells of a character and an attribute byte, so it is doubled.
    const uint32_t base = WindowOffset(s) + StartAddress(s) * 2;
    for (uint32_t y = 0; y < image.height; y++) {
        const uint32_t row = y / cell, line = y % cell;
        // Only whole cells are drawn: a width clamped to 2048 with 9-dot cells holds 227 of them.
        for (uint32_t col = 0; col < image.width / width; col++) {
            const uint32_t at = base + row * stride + col * 2;
            const uint8_t character = At(planes, at), attribute = At(planes, at + 1);
            // With blinking on, the top attribute bit is no longer part of the background: 0x9F
            // gives background 1, without blinking 9. The character is drawn in either phase, as a
            // still image has none.
            const uint8_t background = s.bAttrBlink ? (attribute >> 4) & 7 : attribute >> 4;
            const uint32_t bits = GlyphBits(s, character, line);
            const Rgb fg = PaletteColour(s, attribute & 0x0F), bg = PaletteColour(s, background);
            for (uint32_t x = 0; x < width; x++)
                Put(image, col * width + x, y, (bits & (0x100 >> x)) ? fg : bg);
        }
    }
    DrawCursor(s, planes, image, base, stride);
    return image;
}

void DrawCursor(const VgaState& s, const uint8_t* planes, ScreenImage& image, uint32_t base, uint32_t stride)
{
    const uint32_t start = Crtc(s, 0x0A), end = Crtc(s, 0x0B) & 0x1F;
    const uint32_t location = Crtc(s, 0x0E) << 8 | Crtc(s, 0x0F);
    // A location before the start address must be turned away here, since the unsigned subtraction
    // below would wrap.
    if ((start & 0x20) || (start & 0x1F) > end || location < StartAddress(s) || !stride)
        return;
    const uint32_t width = CellWidth(s), cell = CellHeight(s);
    const uint32_t offset = (location - StartAddress(s)) * 2;
    // With a stride of 160, a cursor 85 cells past the start has offset 170, which is row 1,
    // column 5.
    const uint32_t row = offset / stride, col = (offset % stride) / 2;
    // The whole cell has to fit, which keeps every Put below inside the image.
    if ((col + 1) * width > image.width || (row + 1) * cell > image.height)
        return;
    const Rgb fg = PaletteColour(s, At(planes, base + offset + 1) & 0x0F);
    for (uint32_t line = start & 0x1F; line <= end && line < cell; line++)
        for (uint32_t x = 0; x < width; x++)
            Put(image, col * width + x, row * cell + line, fg);
}

// Lines shown once a repeated scan line is taken away.
uint32_t GraphicsLines(const VgaState& s)
{
    // The cell height acts as a repeat count in graphics modes: 400 scan lines with a height of 2
    // are 200 distinct lines. Bit 7 of register 9 doubles lines once more, so it halves the
    // result.
    uint32_t lines = DisplayLines(s) / CellHeight(s);
    return (Crtc(s, 9) & 0x80) ? lines / 2 : lines;
}

ScreenImage Render256(const VgaState& s, const uint8_t* planes)
{
    ScreenImage image;
    // Each character clock covers four pixels here, so a register value of 79 gives a width of
    // 320.
    Size(image, (Crtc(s, 1) + 1) * 4, GraphicsLines(s));
    const uint32_t stride = Crtc(s, 0x13) ? Crtc(s, 0x13) * 8 : image.width;
    const uint32_t base = WindowOffset(s) + StartAddress(s);
    for (uint32_t y = 0; y < image.height; y++)
        for (uint32_t x = 0; x < image.width; x++)
            Put(image, x, y, DacColour(s, At(planes, base + y * stride + x)));
    return image;
}

ScreenImage RenderPlanar(const VgaState& s, const uint8_t* planes)
{
    ScreenImage image;
    Size(image, (Crtc(s, 1) + 1) * 8, GraphicsLines(s));
    const uint32_t stride = Crtc(s, 0x13) ? Crtc(s, 0x13) * 2 : image.width / 8;
    const uint32_t start = StartAddress(s);
    for (uint32_t y = 0; y < image.height; y++) {
        for (uint32_t x = 0; x < image.width; x++) {
            // One byte of a plane covers eight pixels, and offsets wrap at the plane's end.
            const uint32_t offset = (start + y * stride + x / 8) % Mon::VGA_PLANE_BYTES;
            uint8_t colour = 0;
            // Plane p supplies bit p of the colour, with the leftmost pixel in the top bit: pixel
            // 10 is in byte 1 of its row, shifted right by 5.
            for (uint32_t p = 0; p < Mon::VGA_PLANES; p++)
                colour |= uint8_t(((planes[p * Mon::VGA_PLANE_BYTES + offset] >> (7 - x % 8)) & 1) << p);
            // Planes that are switched off are masked out before the palette lookup, so they read
            // as 0 bits.
            Put(image, x, y, PaletteColour(s, colour & s.cColorPlaneEnable));
        }
    }
    return image;
}

uint32_t BytesPerLine(const VgaState& s)
{
    // Without a set line length, rows are packed with the pixel size rounded up to bytes: 800
    // pixels at depth 15 take 1600.
    return s.uLineBytes ? s.uLineBytes : uint32_t(s.uModeWidth) * ((s.cModeDepth + 7) / 8);
}

uint8_t VideoByte(const VideoMemoryView& v, uint64_t offset)
{
    // The offset is compared with first before the subtraction, which would otherwise wrap for
    // bytes ahead of the view.
    return v.bytes && offset >= v.first && offset - v.first < v.size ? v.bytes[offset - v.first] : 0;
}

// The top bits are repeated at the bottom so that full intensity stays full: 31 in 5 bits and 63
// in 6 bits both become 255.
uint8_t Scale(uint32_t value, uint32_t bits) { return uint8_t(bits == 5 ? value << 3 | value >> 2 : value << 2 | value >> 4); }

Rgb HighColour(const VgaState& s, const VideoMemoryView& v, uint64_t at)
{
    // Three bytes are read at every depth; the shallower ones ignore the extra bytes, and 32-bit
    // pixels ignore their fourth.
    const uint32_t b0 = VideoByte(v, at), b1 = VideoByte(v, at + 1), b2 = VideoByte(v, at + 2);
    const uint32_t word = b0 | b1 << 8;
    switch (s.cModeDepth) {
    case 8: return DacColour(s, uint8_t(b0));
    case 15: return {Scale((word >> 10) & 0x1F, 5), Scale((word >> 5) & 0x1F, 5), Scale(word & 0x1F, 5)};
    case 16: return {Scale((word >> 11) & 0x1F, 5), Scale((word >> 5) & 0x3F, 6), Scale(word & 0x1F, 5)};
    default: return {uint8_t(b2), uint8_t(b1), uint8_t(b0)};
    }
}

ScreenImage RenderHighResolution(const VgaState& s, const VideoMemoryView& v)
{
    const uint32_t depth = s.cModeDepth;
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32)
        return {};
    ScreenImage image;
    Size(image, s.uModeWidth, s.uModeLines);
    const uint32_t pixel = (depth + 7) / 8;
    for (uint32_t y = 0; y < image.height; y++)
        for (uint32_t x = 0; x < image.width; x++)
            Put(image, x, y, HighColour(s, v, uint64_t(s.uDisplayStart) + uint64_t(y) * BytesPerLine(s) + x * pixel));
    return image;
}

} // namespace

// Lines are clamped to the height that is rendered, so the range leaves out rows that are never
// drawn.
void DisplayedVideoBytes(const VgaState& vga, uint64_t* first, uint64_t* size)
{
    *first = vga.uDisplayStart;
    *size = vga.bVesaMode ? uint64_t(BytesPerLine(vga)) * Clamp(vga.uModeLines, kScreenMaxHeight) : 0;
}

ScreenImage RenderScreen(const VgaState& vga, const uint8_t* planes, const VideoMemoryView& video)
{
    // This mode is tested first because it needs no planes and the legacy mode flags do not apply
    // to it.
    if (vga.bVesaMode)
        return vga.uModeWidth && vga.uModeLines ? RenderHighResolution(vga, video) : ScreenImage{};
    if (!planes)
        return {};
    if (!vga.bGraphicsMode)
        return RenderText(vga, planes);
    if (vga.bAttr8BitColor)
        return Render256(vga, planes);
    return RenderPlanar(vga, planes);
}

// On failure `error` is written without a check, so it must not be null.
bool WritePng(const std::string& path, const ScreenImage& image, std::string* error)
{
    if (!image.width || !image.height) {
        *error = "nothing to show (no mode the screen end renders)";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // With no error handler given, libpng reports a failure by jumping back here with a nonzero
    // value, which leads to the else branch. The variables used after the jump are not changed
    // between setjmp and the libpng calls, so they keep their values.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < image.height; y++)
            png_write_row(png, const_cast<uint8_t*>(&image.rgb[size_t(y) * image.width * 3]));
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    // Both outcomes reach this call, also when creating either structure failed.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

} // namespace Host
