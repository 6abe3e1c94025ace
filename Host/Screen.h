// The screen end of the VGA: renders the guest's screen from the shared
// register file and the four planes, as text with the built-in font, as
// 256-colour pixels or from the planes of a 16-colour mode, and saves it
// as a PNG file.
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

// What the guest shows now. The paravirtual high-resolution mode is not
// rendered: its framebuffer is not host memory here (an empty image).
ScreenImage RenderScreen(const Mon::VgaState& vga, const uint8_t* planes);

// Writes an 8-bit RGB PNG; false with a reason in `error` when it cannot.
bool WritePng(const std::string& path, const ScreenImage& image, std::string* error);

} // namespace Host
