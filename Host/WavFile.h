// WAV files of linear PCM: what the host writes of the guest's sound (the
// speaker's tones, the AC'97 playback) and reads to feed its recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Host {

struct WavFormat {
    uint32_t rate = 0;              // frames a second
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
};

// The samples as one PCM WAV file; false when it cannot be written.
bool WriteWavFile(const std::string& path, const WavFormat& format, const uint8_t* data, size_t bytes);
// The format and samples of a PCM WAV file; false with the reason in
// *error when it cannot be read or is not linear PCM.
bool ReadWavFile(const std::string& path, WavFormat* format, std::vector<uint8_t>* data, std::string* error);

} // namespace Host
