// The host end of the guest's AC'97 sound: the worker that serves the
// controller's two streams through their sample rings. Playback is taken
// from its ring as the monitor hands it over (the monitor paces it) and
// kept for a WAV file at the rate and format the guest chose; recording is
// fed from a WAV file, or left unattached so that the guest records
// silence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/HostLink/ElementRingState.h"
#include "Emulation/MultiMedia/Ac97State.h"
#include "WavFile.h"

namespace Host {

class SoundEnd {
public:
    // From the options' "wav=FILE" forms (either may be empty); null with
    // the option and the reason in *error when one is malformed or its
    // file cannot be read.
    static std::unique_ptr<SoundEnd> Open(const std::string& out, const std::string& in, std::string* error);

    // The controller's register area and the two rings' buffers.
    void Attach(Mon::Ac97SharedArea* area, Mon::ElementRing* capture, uint32_t captureBytes,
                Mon::ElementRing* playback, uint32_t playbackBytes);
    // The monitor kicked a stream: playback takes what it was given;
    // capture tops its ring up. True: the monitor waits for the host
    // (a stop that waits for the ring to drain), post the completion.
    bool Playback();
    void Capture();
    // The guest changed the mixer or the format: the rates follow.
    void Configure();
    // The played samples as the WAV file, if one was asked for.
    bool Finish(std::string* error);

    WavFormat PlayedFormat();
    std::vector<uint8_t> Played();

private:
    void AttachRing(Mon::ElementRing* ring, uint32_t bytes, uint32_t channel);
    uint32_t RateOf(uint32_t reg, uint32_t shift) const;

    std::mutex m_mutex;
    std::string m_outPath;
    WavFormat m_inFormat;
    std::vector<uint8_t> m_input;       // frames of two 16-bit samples
    size_t m_inputAt = 0;
    Mon::Ac97SharedArea* m_area = nullptr;
    Mon::ElementRing* m_rings[2] = {};
    uint32_t m_ringBytes[2] = {};
    WavFormat m_outFormat;
    std::vector<uint8_t> m_played;
};

} // namespace Host
