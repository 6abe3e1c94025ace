// The video BIOS the host places before the guest runs: in guest RAM at
// 0xC0000-0xCBFFF, the legacy option-ROM area, for a guest whose firmware
// does not deploy ROMs, and as the PCI video function's expansion ROM,
// whose pages are the host's alone (a firmware that deploys ROMs clears
// the option-ROM area first, then copies them there). The default is the
// firmware package's VGA BIOS for a plain VGA register file, which carries
// no PCI data structure of its own: the host adds one naming the video
// function (NameVideoRomFunction) so that a firmware deploys it through the
// function's expansion ROM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulation/Mainboard/Pci/PciVideo.h"

namespace Host {

constexpr const char* kDefaultVideoRom = "/usr/share/seabios/vgabios-isavga.bin";
constexpr uint32_t kVideoRomFirstPage = 0xC0;
constexpr uint32_t kVideoRomBarFirstSwap = Mon::PCI_VIDEO_ROM_FIRST_SWAP;
constexpr size_t kVideoRomMaxBytes = 0xC000;

// Reads an option-ROM image: 55 AA, a length byte of 512-byte blocks that
// the file holds, at most 48 KB. False with `why` set otherwise.
bool LoadVideoRom(const std::string& path, std::vector<uint8_t>* image, std::string* why);

// The PCI identity of the video function whose expansion ROM shows the image.
constexpr uint16_t kVideoFunctionVendor = 0x1BE7;
constexpr uint16_t kVideoFunctionDevice = 0x4005;

// Makes the image's PCI data structure ("PCIR") name the function: an
// existing one gets the IDs, an image without one gets one appended (the
// image grows by a 512-byte block that holds it); the length byte, the
// structure's image length and the checksum (the last byte) follow. False
// when the structure would not fit within 48 KB or an existing pointer
// leads outside the image.
bool NameVideoRomFunction(std::vector<uint8_t>* image, uint16_t vendor, uint16_t device);

} // namespace Host
