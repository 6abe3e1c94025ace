#include "ScreenBackEnd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "Application.h"
#include "Driver.h"
#include "Screen.h"

namespace Host {

namespace {

struct ScreenEnd {
    std::string path;
    std::string error;
    std::mutex lock;
    std::thread watcher;
    std::atomic<bool> stopping{false};
};

ScreenEnd& End()
{
    static ScreenEnd end;
    return end;
}

constexpr uint64_t kPageBytes = 4096;

volatile std::sig_atomic_t g_saveRequested = 0;

void OnSaveRequest(int) { g_saveRequested = 1; }

void Save(Application& app)
{
    Driver& driver = app.HostDriver();
    const auto* vga = reinterpret_cast<const Mon::VgaState*>(driver.HostView(Mon::VGA_STATE_MEMORY, 0));
    const uint8_t* planes = driver.HostView(Mon::VGA_MEMORY, 0);
    ScreenEnd& end = End();
    std::lock_guard<std::mutex> hold(end.lock);
    if (!vga || !planes) {
        end.error = "the VGA buffers are not there";
        return;
    }
    // The paravirtual mode's pages of video memory, which lies in the swap
    // pages behind guest RAM.
    uint64_t first = 0, size = 0;
    DisplayedVideoBytes(*vga, &first, &size);
    const Mon::MonitorConfig& config = driver.OpenedConfig();
    const uint64_t videoBytes = uint64_t(config.uGuestMem2Mb) << 20;
    size = first < videoBytes ? std::min(size, videoBytes - first) : 0;
    std::vector<uint8_t> copy;
    VideoMemoryView video;
    if (size) {
        const uint64_t firstPage = first / kPageBytes, pages = (first + size + kPageBytes - 1) / kPageBytes - firstPage;
        copy = app.PhysMem().CopyContents(uint32_t(config.uGuestMemMb * 256 + firstPage), uint32_t(pages));
        video = {copy.data(), firstPage * kPageBytes, copy.size()};
    }
    std::string error;
    end.error = WritePng(end.path, RenderScreen(*vga, planes, video), &error) ? "" : error;
}

} // namespace

void ScreenConfigure(const std::string& path) { End().path = path; }

std::string ScreenError()
{
    std::lock_guard<std::mutex> hold(End().lock);
    return End().error;
}

void ScreenStart(Application& app)
{
    ScreenEnd& end = End();
    if (end.path.empty())
        return;
    g_saveRequested = 0;
    end.stopping = false;
    std::signal(SIGUSR1, OnSaveRequest);
    end.watcher = std::thread([&app, &end] {
        while (!end.stopping) {
            if (g_saveRequested) {
                g_saveRequested = 0;
                Save(app);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void ScreenStop(Application& app)
{
    ScreenEnd& end = End();
    if (end.path.empty())
        return;
    end.stopping = true;
    if (end.watcher.joinable())
        end.watcher.join();
    std::signal(SIGUSR1, SIG_DFL);
    Save(app);
}

} // namespace Host
