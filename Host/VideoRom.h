// The video BIOS the host places in guest RAM at 0xC0000-0xCBFFF before the
// guest runs: the legacy option-ROM area, which the PCI video function's
// expansion ROM also shows. The default is the firmware package's VGA BIOS
// for a plain VGA register file: its image carries no PCI data structure,
// so it names no other device's identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Host {

constexpr const char* kDefaultVideoRom = "/usr/share/seabios/vgabios-isavga.bin";
constexpr uint32_t kVideoRomFirstPage = 0xC0;
constexpr size_t kVideoRomMaxBytes = 0xC000;

// Reads an option-ROM image: 55 AA, a length byte of 512-byte blocks that
// the file holds, at most 48 KB. False with `why` set otherwise.
bool LoadVideoRom(const std::string& path, std::vector<uint8_t>* image, std::string* why);

} // namespace Host
