#include "VideoRom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace Host {

bool LoadVideoRom(const std::string& path, std::vector<uint8_t>* image, std::string* why)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::string("takes a readable option-ROM file (") + std::strerror(errno) + ")";
        return false;
    }
    std::vector<uint8_t> bytes(kVideoRomMaxBytes + 1);
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    bytes.resize(n);
    const size_t declared = n >= 3 ? size_t(bytes[2]) * 512 : 0;
    if (n > kVideoRomMaxBytes || n < 3 || bytes[0] != 0x55 || bytes[1] != 0xAA || declared == 0 || declared > n) {
        *why = "takes an option ROM of at most 48 KB (55 AA and a length it holds)";
        return false;
    }
    bytes.resize(declared);
    *image = std::move(bytes);
    return true;
}

} // namespace Host
