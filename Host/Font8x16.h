// The screen end's built-in 8x16 character font.
#pragma once

#include <cstdint>

namespace Host {

constexpr uint32_t kFontRows = 16;

// The 16 rows of a character's glyph, bit 7 the leftmost column. The
// printable ASCII characters have their own; a full block (0xDB) is solid;
// 0 and the space are blank; every other character is a hollow box.
const uint8_t* FontGlyph(uint8_t character);

} // namespace Host
