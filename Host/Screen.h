// The screen end of the VGA: renders the guest's screen from the shared
// register file and the four planes, as text with the built-in font in 8-
// or 9-dot cells with the cursor, as 256-colour pixels or from the planes
// of a 16-colour mode, or the paravirtual high-resolution mode from video
// memory, and saves it as a PNG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulation/Video/VgaState.h"

namespace Host {

struct ScreenImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;     // 3 bytes a pixel, row after row
};

// The largest screen rendered; CRTC values beyond it are clamped.
constexpr uint32_t kScreenMaxWidth = 2048;
constexpr uint32_t kScreenMaxHeight = 1536;

// The part of video memory the host copied out: bytes [first, first + size)
// of it. Bytes outside read as 0.
struct VideoMemoryView {
    const uint8_t* bytes = nullptr;
    uint64_t first = 0;
    uint64_t size = 0;
};

// Bytes of video memory the paravirtual mode shows: [*first, *first +
// *size); 0 bytes outside that mode.
void DisplayedVideoBytes(const Mon::VgaState& vga, uint64_t* first, uint64_t* size);

// What the guest shows now. The paravirtual mode is drawn from `video` at
// 8 (through the DAC), 15, 16, 24 and 32 bits per pixel; another depth
// gives an empty image.
ScreenImage RenderScreen(const Mon::VgaState& vga, const uint8_t* planes, const VideoMemoryView& video = {});

// Writes an 8-bit RGB PNG; false with a reason in `error` when it cannot.
bool WritePng(const std::string& path, const ScreenImage& image, std::string* error);

} // namespace Host
