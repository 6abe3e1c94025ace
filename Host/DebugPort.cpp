#include "DebugPort.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Driver.h"
#include "Emulation/IoPorts.h"
#include "GuestExecutor.h"
#include "Svm.h"
#include "Vmx.h"

namespace Host {

namespace {

struct DebugPortState {
    std::mutex mutex;                 // guards what follows
    Driver* driver = nullptr;
    FILE* terminal = nullptr;
    std::string open;                 // the line being written
    std::vector<std::string> lines;
};
DebugPortState g_port;
std::atomic<bool> g_claimed{false};

// Under the lock.
void EndLine()
{
    std::string line;
    line.swap(g_port.open);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    g_port.lines.push_back(line);
    if (g_port.terminal) {
        std::fprintf(g_port.terminal, "%s\n", line.c_str());
        std::fflush(g_port.terminal);
    }
    if (g_port.driver)
        g_port.driver->HostLog("monhost: debug port: " + line);
}

Mon::IoPortStatus Read(uint16_t, uint32_t size, uint64_t count, void* data, void*)
{
    std::memset(data, 0, size * count);
    for (uint64_t i = 0; i < count; i++)
        static_cast<uint8_t*>(data)[i * size] = kDebugPortAnswer;
    return Mon::IOPORT_DONE;
}

// Each element's low byte is a character.
Mon::IoPortStatus Write(uint16_t, uint32_t size, uint64_t count, void* data, void*)
{
    std::lock_guard<std::mutex> g(g_port.mutex);
    for (uint64_t i = 0; i < count; i++) {
        const char c = static_cast<const char*>(data)[i * size];
        if (c == '\n')
            EndLine();
        else
            g_port.open += c;
    }
    return Mon::IOPORT_DONE;
}

void SetEntryHooks(void (*hook)(uint32_t))
{
    Plat::VmxSetEntryHook(hook);
    Plat::SvmSetEntryHook(hook);
    Plat::GuestSetEntryHook(hook);
}

// The monitor's first start has reset the port table and started the
// devices before any guest code runs: under VT-x or AMD-V, or from the
// translation cache, where a machine without unrestricted guest runs the
// firmware's real-mode and unpaged protected-mode code.
void OnEntry(uint32_t)
{
    if (g_claimed.exchange(true))
        return;
    Mon::IoPortSetReadHandler(Read, kDebugPort, nullptr);
    Mon::IoPortSetWriteHandler(Write, kDebugPort, nullptr);
    // The claim holds until the monitor closes: translated code, which
    // enters guest code very often, need not come here again.
    SetEntryHooks(nullptr);
}

} // namespace

void DebugPortAttach(Driver* driver, FILE* terminal)
{
    {
        std::lock_guard<std::mutex> g(g_port.mutex);
        g_port.driver = driver;
        g_port.terminal = terminal;
        g_port.open.clear();
        g_port.lines.clear();
    }
    g_claimed = false;
    SetEntryHooks(OnEntry);
}

void DebugPortDetach()
{
    SetEntryHooks(nullptr);
    std::lock_guard<std::mutex> g(g_port.mutex);
    if (!g_port.open.empty())
        EndLine();
    g_port.driver = nullptr;
    g_port.terminal = nullptr;
}

std::vector<std::string> DebugPortLines()
{
    std::lock_guard<std::mutex> g(g_port.mutex);
    return g_port.lines;
}

} // namespace Host
