// The host's PC speaker on the stand-in's port bus: timer counter 2
// (ports 0x42 and 0x43) and system control port B (0x61), which the
// monitor writes when the open request's speaker setting passes the
// guest's speaker programming through. A tone sounds while port B has the
// timer-2 gate and the speaker data bits set; the speaker counts the tones
// and can write them as a WAV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Ports.h"

namespace Host {

class HostSpeaker {
public:
    struct Tone {
        uint32_t frequencyHz;        // of counter 2's count; 0 for a count of 1
        uint64_t startUsec;          // since the speaker was attached
        uint64_t durationUsec;
    };

    // Claims the ports on the port bus; Attached() says whether it could.
    HostSpeaker();
    ~HostSpeaker();
    HostSpeaker(const HostSpeaker&) = delete;
    HostSpeaker& operator=(const HostSpeaker&) = delete;
    bool Attached() const { return m_attached; }

    // The tones so far; one still sounding counts up to now.
    std::vector<Tone> Tones() const;
    // The tones as a square wave, 8-bit mono PCM at 22050 Hz, silence
    // between them; false when the file cannot be written.
    bool WriteWav(const std::string& path) const;

private:
    class Ports : public Plat::PortDevice {
    public:
        Ports(HostSpeaker& owner, uint16_t first) : m_owner(owner), m_first(first) {}
        uint32_t PortRead(uint16_t offset, unsigned size) override;
        void PortWrite(uint16_t offset, unsigned size, uint32_t value) override;

    private:
        HostSpeaker& m_owner;
        uint16_t m_first;
    };

    uint64_t NowUsec() const;
    // Caller holds m_mutex.
    void Update();

    Ports m_timerPorts{*this, 0x42};
    Ports m_portB{*this, 0x61};
    bool m_attached = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    mutable std::mutex m_mutex;     // guards what follows
    uint8_t m_port61 = 0;
    uint32_t m_count = 0x10000;     // counter 2's count
    uint8_t m_access = 3;           // 1 low byte, 2 high byte, 3 low then high
    bool m_highNext = false;
    bool m_sounding = false;
    std::vector<Tone> m_tones;
};

} // namespace Host
