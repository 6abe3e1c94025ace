/*
 * Converts between raw sample bytes and RIFF files of linear PCM. Writing assembles the whole file
 * in memory, a 44-byte header and then the samples, and stores it in one call. Reading loads the
 * whole file and walks its chunks until a data chunk turns up after a format chunk. Header fields
 * pass through PutLe and GetLe, which keep them little-endian whatever the processor's byte order.
 */
#include "WavFile.h"

#include <cstdio>
#include <cstring>

#include "FileChecks.h"

namespace Host {

namespace {

constexpr uint64_t kWavMaxBytes = 1ull << 30;

void PutLe(std::vector<uint8_t>& out, uint32_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetLe(const uint8_t* p, unsigned bytes)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; i++)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

} // namespace

bool WriteWavFile(const std::string& path, const WavFormat& format, const uint8_t* data, size_t bytes)
{
    // Bytes in one frame across all channels: 2 channels of 16 bits give 4.
    const uint32_t block = format.channels * format.bitsPerSample / 8u;
    std::vector<uint8_t> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count: 1000
    // sample bytes give 1036.
    PutLe(file, static_cast<uint32_t>(36 + bytes), 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(file, 16, 4);
    PutLe(file, 1, 2);                 // PCM
    PutLe(file, format.channels, 2);
    PutLe(file, format.rate, 4);
    PutLe(file, format.rate * block, 4);
    PutLe(file, block, 2);
    PutLe(file, format.bitsPerSample, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    PutLe(file, static_cast<uint32_t>(bytes), 4);
    file.insert(file.end(), data, data + bytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first so that the file is closed after a short write too; its result counts
    // because buffered bytes may only fail to reach the file then.
    return std::fclose(f) == 0 && written;
}

bool ReadWavFile(const std::string& path, WavFormat* format, std::vector<uint8_t>* data, std::string* error)
{
    std::vector<uint8_t> file;
    uint64_t fileBytes = 0;
    std::string why;
    if (!ReadRegularFile(path, kWavMaxBytes, &file, &fileBytes, &why)) {
        *error = "cannot read " + path + " (" + why + ")";
        return false;
    }
    // An empty buffer with a nonzero file size means the reader left the contents out for
    // exceeding the limit; a truly empty file falls through to the signature check.
    if (file.empty() && fileBytes) {
        *error = path + " is too large";
        return false;
    }
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4)) {
        *error = path + " is not a WAV file";
        return false;
    }
    bool haveFormat = false;
    // The condition guarantees a full 8-byte chunk header, a four-character tag and a size, before
    // either is read.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = GetLe(&file[at + 4], 4);
        const size_t body = at + 8;
        const size_t room = file.size() - body;
        // Both the declared size and the bytes left must cover the 16 used here. A chunk that
        // fails this is passed over like an unknown one.
        if (!std::memcmp(&file[at], "fmt ", 4) && size >= 16 && room >= 16) {
            if (GetLe(&file[body], 2) != 1) {
                *error = path + " is not linear PCM";
                return false;
            }
            format->channels = uint16_t(GetLe(&file[body + 2], 2));
            format->rate = GetLe(&file[body + 4], 4);
            format->bitsPerSample = uint16_t(GetLe(&file[body + 14], 2));
            haveFormat = true;
        } else if (!std::memcmp(&file[at], "data", 4) && haveFormat) {
            // A declared size beyond the end of the file is cut to what is there, so a truncated
            // recording still yields its samples.
            data->assign(file.begin() + long(body), file.begin() + long(body + std::min<size_t>(size, room)));
            return true;
        }
        if (size > room)
            break;
        // Chunks start at even offsets: one at 12 with 5 bytes has its body at 20, and the next
        // begins at 26, past a pad byte.
        at = body + size + (size & 1);
    }
    *error = path + " has no PCM samples";
    return false;
}

} // namespace Host
