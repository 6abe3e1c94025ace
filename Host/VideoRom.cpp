/*
 * Prepares an option-ROM image in memory in two steps. LoadVideoRom checks the header and trims
 * the file to its declared length; NameVideoRomFunction then edits that vector in place to carry
 * the PCI IDs. The second step needs a size in whole 512-byte blocks, which the first guarantees.
 * The checksum byte is written last because it covers every other edit.
 */
#include "VideoRom.h"

#include "FileChecks.h"

#include <cstring>
#include <string>

namespace Host {

bool LoadVideoRom(const std::string& path, std::vector<uint8_t>* image, std::string* why)
{
    std::vector<uint8_t> bytes;
    uint64_t fileBytes = 0;
    std::string reason;
    if (!ReadRegularFile(path, kVideoRomMaxBytes, &bytes, &fileBytes, &reason)) {
        *why = "takes a readable option-ROM file (" + reason + ")";
        return false;
    }
    // A file too large for the window was not read.
    const size_t n = bytes.size();
    // The length byte counts 512-byte blocks, so 0x40 declares 32768 bytes. A file under three
    // bytes has none and yields 0, which is refused below.
    const size_t declared = n >= 3 ? size_t(bytes[2]) * 512 : 0;
    if (fileBytes > kVideoRomMaxBytes || n < 3 || bytes[0] != 0x55 || bytes[1] != 0xAA || declared == 0 ||
        declared > n) {
        *why = "takes an option ROM of at most 48 KB (55 AA and a length it holds)";
        return false;
    }
    bytes.resize(declared);
    *image = std::move(bytes);
    return true;
}

namespace {

constexpr size_t kRomBlock = 512;
constexpr size_t kPcirPointer = 0x18;
constexpr size_t kPcirBytes = 0x18;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

} // namespace

bool NameVideoRomFunction(std::vector<uint8_t>* image, uint16_t vendor, uint16_t device)
{
    std::vector<uint8_t>& b = *image;
    if (b.size() < kPcirPointer + 2 || b.size() % kRomBlock)
        return false;
    size_t pcir = Get16(b, kPcirPointer);
    if (pcir) {
        // The extra byte keeps the structure clear of the checksum at the end: in a 512-byte image
        // the highest accepted offset is 487.
        if (pcir + kPcirBytes > b.size() - 1 || std::memcmp(&b[pcir], "PCIR", 4) != 0)
            return false;
    } else {
        // In a block of its own behind the image, which may end in data.
        pcir = b.size();
        // Checked before the resize, so each false return leaves the image as it was. The 48 KB
        // limit also keeps the offset within 16 bits and the block count, at most 96, within the
        // length byte.
        const size_t size = b.size() + kRomBlock;
        if (size > kVideoRomMaxBytes)
            return false;
        b.resize(size, 0);
        std::memset(&b[pcir], 0, kPcirBytes);
        std::memcpy(&b[pcir], "PCIR", 4);
        Put16(b, pcir + 0x0A, kPcirBytes);
        b[pcir + 0x0F] = 0x03;     // class 03 00 00: VGA-compatible display
        b[pcir + 0x15] = 0x80;     // the last image
        Put16(b, kPcirPointer, uint16_t(pcir));
    }
    Put16(b, pcir + 4, vendor);
    Put16(b, pcir + 6, device);
    Put16(b, pcir + 0x10, uint16_t(b.size() / kRomBlock));
    b[2] = uint8_t(b.size() / kRomBlock);
    uint8_t sum = 0;
    // The old checksum is left out of the sum. If the other bytes add up to 0x30, the last becomes
    // 0xD0 and the total is 0 modulo 256.
    for (size_t i = 0; i + 1 < b.size(); i++)
        sum = uint8_t(sum + b[i]);
    b.back() = uint8_t(-sum);
    return true;
}

} // namespace Host
