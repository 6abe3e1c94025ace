#include "SoundEnd.h"

#include <cstring>

namespace Host {

namespace {

constexpr uint32_t kRingHeader = sizeof(Mon::ElementRing);

bool WavPath(const std::string& spec, std::string* path)
{
    if (spec.compare(0, 4, "wav=") != 0 || spec.size() == 4)
        return false;
    *path = spec.substr(4);
    return true;
}

uint32_t Load(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Publish(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

} // namespace

std::unique_ptr<SoundEnd> SoundEnd::Open(const std::string& out, const std::string& in, std::string* error)
{
    auto end = std::make_unique<SoundEnd>();
    if (!out.empty() && !WavPath(out, &end->m_outPath)) {
        *error = "--audio takes wav=FILE, not '" + out + "'";
        return nullptr;
    }
    if (!end->m_outPath.empty()) {
        FILE* f = std::fopen(end->m_outPath.c_str(), "ab");
        if (!f) {
            *error = "--audio cannot write " + end->m_outPath;
            return nullptr;
        }
        std::fclose(f);
    }
    std::string inPath;
    if (!in.empty() && !WavPath(in, &inPath)) {
        *error = "--audio-in takes wav=FILE, not '" + in + "'";
        return nullptr;
    }
    if (inPath.empty())
        return end;
    std::vector<uint8_t> samples;
    std::string why;
    if (!ReadWavFile(inPath, &end->m_inFormat, &samples, &why)) {
        *error = "--audio-in " + why;
        return nullptr;
    }
    const WavFormat& f = end->m_inFormat;
    if (f.bitsPerSample != 16 || (f.channels != 1 && f.channels != 2)) {
        *error = "--audio-in " + inPath + " is not 16-bit mono or stereo PCM";
        return nullptr;
    }
    // The guest records stereo frames: a mono file feeds both sides.
    if (f.channels == 1) {
        for (size_t i = 0; i + 2 <= samples.size(); i += 2) {
            end->m_input.insert(end->m_input.end(), samples.begin() + long(i), samples.begin() + long(i + 2));
            end->m_input.insert(end->m_input.end(), samples.begin() + long(i), samples.begin() + long(i + 2));
        }
    } else {
        end->m_input.assign(samples.begin(), samples.begin() + long(samples.size() / 4 * 4));
    }
    return end;
}

void SoundEnd::Attach(Mon::Ac97SharedArea* area, Mon::ElementRing* capture, uint32_t captureBytes,
                      Mon::ElementRing* playback, uint32_t playbackBytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_area = area;
    m_rings[Mon::AC97_PCM_IN] = capture;
    m_rings[Mon::AC97_PCM_OUT] = playback;
    m_ringBytes[Mon::AC97_PCM_IN] = captureBytes;
    m_ringBytes[Mon::AC97_PCM_OUT] = playbackBytes;
}

uint32_t SoundEnd::RateOf(uint32_t reg, uint32_t shift) const
{
    const uint32_t rate = m_area->mixer[reg / 2];
    return rate << ((m_area->mixer[0x70 / 2] >> shift) & 3);
}

// The largest ring of whole frames the buffer holds; the rates tell the
// monitor how many samples the stream takes a second.
void SoundEnd::AttachRing(Mon::ElementRing* ring, uint32_t bytes, uint32_t channel)
{
    Mon::Ac97ChannelRegs& r = m_area->ch[channel];
    const uint32_t frame = r.samples_in_frame * r.bytes_per_sample;
    if (!frame || frame > Mon::AC97_FRAME_MAX_BYTES || bytes <= kRingHeader)
        return;
    uint32_t capacity = 1;
    while (uint64_t(capacity) * 2 * frame <= bytes - kRingHeader)
        capacity *= 2;
    ring->uElementSize = frame;
    ring->uReadPos = 0;
    ring->uWritePos = 0;
    ring->uIndexMask = capacity - 1;
    ring->uPosMask = 2 * capacity - 1;
    Publish(&ring->uCapacity, capacity);
}

void SoundEnd::Configure()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_area)
        return;
    struct Stream {
        uint32_t channel, reg, shift;
    };
    for (const Stream& s : {Stream{Mon::AC97_PCM_OUT, 0x2C, 0}, Stream{Mon::AC97_PCM_IN, 0x32, 2}}) {
        Mon::Ac97ChannelRegs& r = m_area->ch[s.channel];
        const uint32_t rate = RateOf(s.reg, s.shift);
        if (!rate)
            continue;
        const uint32_t perSecond = rate * r.samples_in_frame;
        __atomic_store_n(&r.rate_mul, perSecond / 10, __ATOMIC_RELEASE);
        __atomic_store_n(&r.rate_div, 100000u, __ATOMIC_RELEASE);
    }
}

bool SoundEnd::Playback()
{
    std::lock_guard<std::mutex> g(m_mutex);
    Mon::ElementRing* ring = m_rings[Mon::AC97_PCM_OUT];
    if (!m_area || !ring)
        return false;
    if (!Load(&ring->uCapacity))
        AttachRing(ring, m_ringBytes[Mon::AC97_PCM_OUT], Mon::AC97_PCM_OUT);
    const uint32_t capacity = Load(&ring->uCapacity);
    if (!capacity)
        return false;
    m_outFormat.rate = RateOf(0x2C, 0);
    m_outFormat.channels = uint16_t(m_area->ch[Mon::AC97_PCM_OUT].samples_in_frame);
    m_outFormat.bitsPerSample = uint16_t(8 * m_area->ch[Mon::AC97_PCM_OUT].bytes_per_sample);
    const uint32_t size = ring->uElementSize;
    const uint8_t* elements = reinterpret_cast<const uint8_t*>(ring + 1);
    uint32_t read = ring->uReadPos;
    const uint32_t write = Load(&ring->uWritePos);
    while (((write - read) & ring->uPosMask) != 0) {
        const uint8_t* e = elements + size_t(read & ring->uIndexMask) * size;
        if (!m_outPath.empty())
            m_played.insert(m_played.end(), e, e + size);
        read = (read + 1) & ring->uPosMask;
    }
    Publish(&ring->uReadPos, read);
    const Mon::Ac97ChannelRegs& r = m_area->ch[Mon::AC97_PCM_OUT];
    return !(Load(&r.cr) & Mon::AC97_CR_RPBM) && !(Load(&r.sr) & Mon::AC97_SR_DCH);
}

void SoundEnd::Capture()
{
    std::lock_guard<std::mutex> g(m_mutex);
    Mon::ElementRing* ring = m_rings[Mon::AC97_PCM_IN];
    if (!m_area || !ring || m_input.empty())
        return;
    if (!Load(&ring->uCapacity))
        AttachRing(ring, m_ringBytes[Mon::AC97_PCM_IN], Mon::AC97_PCM_IN);
    const uint32_t capacity = Load(&ring->uCapacity);
    if (!capacity || ring->uElementSize != 4)
        return;
    uint8_t* elements = reinterpret_cast<uint8_t*>(ring + 1);
    uint32_t write = ring->uWritePos;
    const uint32_t read = Load(&ring->uReadPos);
    while (((write - read) & ring->uPosMask) < capacity && m_inputAt + 4 <= m_input.size()) {
        std::memcpy(elements + size_t(write & ring->uIndexMask) * 4, &m_input[m_inputAt], 4);
        m_inputAt += 4;
        write = (write + 1) & ring->uPosMask;
    }
    Publish(&ring->uWritePos, write);
}

WavFormat SoundEnd::PlayedFormat()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_outFormat;
}

std::vector<uint8_t> SoundEnd::Played()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_played;
}

bool SoundEnd::Finish(std::string* error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_outPath.empty())
        return true;
    WavFormat format = m_outFormat;
    if (!format.rate) {
        // Nothing was played: an empty file of the codec's reset format.
        format.rate = 48000;
        format.channels = 2;
        format.bitsPerSample = 16;
    }
    if (!WriteWavFile(m_outPath, format, m_played.data(), m_played.size())) {
        *error = "--audio cannot write " + m_outPath;
        return false;
    }
    return true;
}

} // namespace Host
