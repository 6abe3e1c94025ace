/*
 * Port writes become a list of timed tones. PortWrite decodes the timer and port B bytes under the
 * mutex and lets Update compare the result with the last tone, which it then ends, keeps or
 * follows with a new one. Readers take a copy through Tones, so WriteWav renders without holding
 * up the port bus.
 */
#include "Speaker.h"

#include <algorithm>
#include <cstdio>

#include "Platform.h"
#include "WavFile.h"

namespace Host {

namespace {

constexpr uint32_t kPitClockHz = 1193182;
constexpr uint8_t kGateAndData = 0x03;
constexpr uint32_t kWavRate = 22050;
// A WAV file holds at most this much of the tones.
constexpr uint64_t kWavMaxUsec = 60000000;

} // namespace

HostSpeaker::HostSpeaker()
{
    m_attached = Plat::PortBusAttach(0x42, 2, &m_timerPorts);
    // Both claims succeed or neither is kept: the destructor detaches both devices on the strength
    // of m_attached alone.
    if (m_attached && !Plat::PortBusAttach(0x61, 1, &m_portB)) {
        Plat::PortBusDetach(&m_timerPorts);
        m_attached = false;
    }
}

HostSpeaker::~HostSpeaker()
{
    if (m_attached) {
        Plat::PortBusDetach(&m_timerPorts);
        Plat::PortBusDetach(&m_portB);
    }
}

uint64_t HostSpeaker::NowUsec() const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count());
}

uint32_t HostSpeaker::Ports::PortRead(uint16_t offset, unsigned)
{
    std::lock_guard<std::mutex> g(m_owner.m_mutex);
    // Counter 2 is not read back; port B reads as last written.
    return m_first + offset == 0x61 ? m_owner.m_port61 : 0xFF;
}

void HostSpeaker::Ports::PortWrite(uint16_t offset, unsigned, uint32_t value)
{
    HostSpeaker& s = m_owner;
    std::lock_guard<std::mutex> g(s.m_mutex);
    const uint8_t v = static_cast<uint8_t>(value);
    switch (m_first + offset) {
    case 0x43:
        // Only a control word of counter 2 that sets its access mode.
        if ((v >> 6) == 2 && ((v >> 4) & 3)) {
            // Control word 0xB6 is binary 10 11 0110: counter 2, access 3, so the next byte at
            // 0x42 is the low one. The tone keeps its old count until then.
            s.m_access = (v >> 4) & 3;
            s.m_highNext = false;
        }
        return;
    case 0x42:
        if (s.m_access == 1 || (s.m_access == 3 && !s.m_highNext)) {
            s.m_count = v;
            s.m_highNext = s.m_access == 3;
            // The low byte of a pair returns before Update, so half a count starts no tone.
            if (s.m_highNext)
                return;
        } else if (s.m_access == 2) {
            s.m_count = static_cast<uint32_t>(v) << 8;
        } else {
            // Low byte 0xA9, then high byte 0x04, give 0x04A9 = 1193, which is 1000 Hz.
            s.m_count = (static_cast<uint32_t>(v) << 8) | (s.m_count & 0xFF);
            s.m_highNext = false;
        }
        // The counter takes 0 as 65536, its longest period, about 18 Hz.
        if (s.m_count == 0)
            s.m_count = 0x10000;
        break;
    default:
        s.m_port61 = v;
        break;
    }
    s.Update();
}

void HostSpeaker::Update()
{
    const bool sounding = (m_port61 & kGateAndData) == kGateAndData;
    const uint32_t frequency = m_count > 1 ? kPitClockHz / m_count : 0;
    // m_sounding implies that m_tones is not empty. Whole hertz are compared, so going from count
    // 1193 to 1192 (both 1000 Hz) continues the same tone.
    if (m_sounding && (!sounding || m_tones.back().frequencyHz != frequency)) {
        Tone& t = m_tones.back();
        t.durationUsec = NowUsec() - t.startUsec;
        m_sounding = false;
    }
    if (sounding && !m_sounding) {
        m_tones.push_back({frequency, NowUsec(), 0});
        m_sounding = true;
    }
}

std::vector<HostSpeaker::Tone> HostSpeaker::Tones() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<Tone> tones = m_tones;
    if (m_sounding)
        tones.back().durationUsec = NowUsec() - tones.back().startUsec;
    return tones;
}

bool HostSpeaker::WriteWav(const std::string& path) const
{
    const std::vector<Tone> tones = Tones();
    uint64_t endUsec = 0;
    for (const Tone& t : tones)
        endUsec = std::max(endUsec, t.startUsec + t.durationUsec);
    endUsec = std::min(endUsec, kWavMaxUsec);
    std::vector<uint8_t> samples(endUsec * kWavRate / 1000000, 0x80);
    for (const Tone& t : tones) {
        const uint64_t first = t.startUsec * kWavRate / 1000000;
        // A tone that starts beyond the time limit gets last <= first and writes nothing.
        const uint64_t last = std::min<uint64_t>((t.startUsec + t.durationUsec) * kWavRate / 1000000, samples.size());
        for (uint64_t i = first; i < last; i++) {
            // Two half waves per period.
            const uint64_t half = (i - first) * t.frequencyHz * 2 / kWavRate;
            // At 1000 Hz the level first flips at sample 12, since 12 * 2000 / 22050 is 1. A
            // frequency of 0 stays at one level.
            samples[i] = (half & 1) ? 0x40 : 0xC0;
        }
    }
    WavFormat format;
    format.rate = kWavRate;
    format.channels = 1;
    format.bitsPerSample = 8;
    return WriteWavFile(path, format, samples.data(), samples.size());
}

} // namespace Host
