#include "DeviceEnds.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Application.h"
#include "Emulation/Mainboard/Devices.h"

namespace Host {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(10);

DeviceEnds* g_Ends = nullptr;
std::thread g_PollThread;
std::atomic<bool> g_PollStop{false};

uint8_t* AsyncView(Application& app) { return app.HostDriver().HostView(Mon::ASYNC_MEMORY, 0); }

void ServeSerial(Application& app, uint32_t uart, uint32_t bits)
{
    if (!bits)
        return;
    g_Ends->com[uart]->Post(bits);
    app.PostEvents(Mon::AsyncEventSerial(uart));
}

// The key script waits for the keyboard's start-up, which writes the
// queue's marker.
void TypeKeys(Application& app, Mon::KbdReq* queue, size_t* typed)
{
    if (*typed >= g_Ends->keys.size() || queue->uMarker != Mon::KBD_REQ_MARKER)
        return;
    const std::vector<uint8_t> rest(g_Ends->keys.begin() + (long)*typed, g_Ends->keys.end());
    const uint32_t n = PostKeyBytes(queue, rest);
    *typed += n;
    if (n)
        app.PostEvents(Mon::ASYNC_EVENT_KBD_MOUSE);
}

void Poll(Application* app)
{
    auto* keys = reinterpret_cast<Mon::KbdReq*>(AsyncView(*app) + Mon::KBD_REQ_OFFSET);
    size_t typed = 0;
    while (!g_PollStop.load()) {
        for (uint32_t i = 0; i < Mon::UART_COUNT; i++)
            if (g_Ends->com[i])
                ServeSerial(*app, i, g_Ends->com[i]->Receive());
        TypeKeys(*app, keys, &typed);
        std::this_thread::sleep_for(kPollPeriod);
    }
}

template <class End, size_t N>
bool OpenEach(const std::string (&specs)[N], std::unique_ptr<End> (&out)[N], const char* option, std::string* error)
{
    for (size_t i = 0; i < N; i++) {
        if (specs[i].empty())
            continue;
        std::string why;
        out[i] = End::Open(specs[i], &why);
        if (!out[i]) {
            *error = std::string(option) + std::to_string(i + 1) + " " + why;
            return false;
        }
    }
    return true;
}

} // namespace

bool OpenDeviceEnds(const Options& options, DeviceEnds* ends, std::string* error)
{
    char bad = 0;
    ends->keys.clear();
    // The parser has checked every character.
    ScanCodesOf(options.keys, &ends->keys, &bad);
    if (!OpenEach(options.com, ends->com, "--com", error) || !OpenEach(options.lpt, ends->lpt, "--lpt", error))
        return false;
    ends->sound = SoundEnd::Open(options.audioOut, options.audioIn, error);
    return ends->sound != nullptr;
}

void SetDeviceEnds(DeviceEnds* ends) { g_Ends = ends; }

void DeviceEndsStart(Application& app)
{
    if (!g_Ends)
        return;
    uint8_t* async = AsyncView(app);
    for (uint32_t i = 0; i < Mon::UART_COUNT; i++)
        if (g_Ends->com[i])
            g_Ends->com[i]->Attach(Mon::SerialSharedBlock(async, i));
    for (uint32_t i = 0; i < Mon::LPT_COUNT; i++)
        if (g_Ends->lpt[i])
            g_Ends->lpt[i]->Attach(Mon::ParPortSharedSlot(async, i));
    if (g_Ends->sound) {
        auto* capture = reinterpret_cast<Mon::ElementRing*>(app.HostDriver().HostView(Mon::SOUND_BUFF_MEMORY, 0));
        auto* playback = reinterpret_cast<Mon::ElementRing*>(app.HostDriver().HostView(Mon::SOUND_BUFF_MEMORY, 1));
        if (capture && playback)
            g_Ends->sound->Attach(reinterpret_cast<Mon::Ac97SharedArea*>(async + Mon::AC97_SHARED_OFFSET), capture,
                                  Mon::AC97_FIFO_BUFFER_BYTES, playback, Mon::AC97_FIFO_BUFFER_BYTES);
    }
    g_PollStop = false;
    g_PollThread = std::thread(Poll, &app);
}

void DeviceEndsStop(Application& app)
{
    if (!g_PollThread.joinable())
        return;
    g_PollStop = true;
    g_PollThread.join();
    // What the guest queued last.
    for (uint32_t i = 0; i < Mon::UART_COUNT; i++)
        if (g_Ends->com[i])
            g_Ends->com[i]->Transmit();
    for (uint32_t i = 0; i < Mon::LPT_COUNT; i++)
        if (g_Ends->lpt[i])
            g_Ends->lpt[i]->Drain();
}

template <uint32_t UART> void SerialEndActivate(Application& app)
{
    if (g_Ends && g_Ends->com[UART])
        ServeSerial(app, UART, g_Ends->com[UART]->Transmit());
}

template <uint32_t LPT> void ParallelEndActivate(Application&)
{
    if (g_Ends && g_Ends->lpt[LPT])
        g_Ends->lpt[LPT]->Drain();
}

// A stop that waits for the ring to drain hears of it through the
// completion event.
template <uint32_t STREAM> void SoundEndActivate(Application& app)
{
    if (!g_Ends || !g_Ends->sound)
        return;
    if (STREAM == Mon::AC97_PCM_IN)
        g_Ends->sound->Capture();
    else if (g_Ends->sound->Playback())
        app.PostEvents(Mon::ASYNC_EVENT_AC97);
}

void DeviceEndsSoundChanged()
{
    if (g_Ends && g_Ends->sound)
        g_Ends->sound->Configure();
}

bool DeviceEndsFinishSound(std::string* error) { return !g_Ends || !g_Ends->sound || g_Ends->sound->Finish(error); }

void DeviceEndsDrainPrinter(uint32_t lpt)
{
    if (g_Ends && lpt < Mon::LPT_COUNT && g_Ends->lpt[lpt])
        g_Ends->lpt[lpt]->Drain();
}

template void SerialEndActivate<0>(Application&);
template void SerialEndActivate<1>(Application&);
template void SerialEndActivate<2>(Application&);
template void SerialEndActivate<3>(Application&);
template void SoundEndActivate<0>(Application&);
template void SoundEndActivate<1>(Application&);
template void ParallelEndActivate<0>(Application&);
template void ParallelEndActivate<1>(Application&);
template void ParallelEndActivate<2>(Application&);

} // namespace Host
