#include "Application.h"
#include "GdbBridge.h"
#include "MonitorDebugEnd.h"
#include "MonSymbols.h"
#include "NetEnd.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/CheckAsync.h"
#include "DeviceBackEnds.h"
#include "DeviceEnds.h"
#include "Emulation/Storage/Fdc.h"
#include "GuestCpu.h"
#include "Emulation/Storage/IdeState.h"
#include "Emulation/Mainboard/ahci/AhciState.h"
#include "Emulation/Scsi/LsiState.h"
#include "Platform.h"
#include "UsbEnd.h"

namespace Host {

namespace {

using Clock = std::chrono::steady_clock;

// A cli-halt has no time-out; the wait looks at its conditions this often.
constexpr uint64_t kCliHaltPollUsec = 100000;
// Halts kept per VCPU for Halts().
constexpr size_t kHaltRecords = 256;
constexpr size_t kSignalStackBytes = 64 * 1024;
constexpr char kAbortMessageKey[] = "mon.abort.message = ";
// The host vector with which the timer thread and the wake-ups make a VCPU
// leave guest code.
constexpr uint8_t kTimerKickVector = 0xEE;
// A paused VCPU looks at its conditions this often.
constexpr auto kPausePoll = std::chrono::milliseconds(100);

uint32_t DataU32(const Mon::AppMessage* m, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, m->Data + offset, sizeof v);
    return v;
}

// The ring of protected pages the host changed: its data size in the
// 4096-byte buffer.
constexpr uint32_t kDirtyProtectedRingBytes = 2048;
// The media state in the reply of the optical drive's media check.
constexpr uint32_t kCdCheckStateOffset = 16;
constexpr char kLockAllMemKey[] = "kernel.lock_all_mem=";

// Whether the monitor keeps all guest memory locked: the first record of
// the setting decides (a value without a leading digit reads 0), else the
// open request's words.
bool GuestMemoryLocked(const Mon::MonitorConfig& c)
{
    std::string settings(c.Settings, strnlen(c.Settings, sizeof c.Settings));
    for (size_t at = settings.find(kLockAllMemKey); at != std::string::npos;
         at = settings.find(kLockAllMemKey, at + 1)) {
        if (at != 0 && settings[at - 1] != ';' && settings[at - 1] != '\n' && settings[at - 1] != ',')
            continue;
        return std::strtoul(settings.c_str() + at + sizeof kLockAllMemKey - 1, nullptr, 0) != 0;
    }
    return (c.uVtdParam | c.uLockAllMem) != 0;
}

// Signals in monitor code are taken on a stack of their own: the monitor
// stack is small.
class SignalStack {
public:
    SignalStack()
    {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return;
        m_stack.resize(kSignalStackBytes);
        stack_t ss{};
        ss.ss_sp = m_stack.data();
        ss.ss_size = m_stack.size();
        m_installed = sigaltstack(&ss, nullptr) == 0;
    }
    ~SignalStack()
    {
        if (!m_installed)
            return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }

private:
    std::vector<char> m_stack;
    bool m_installed = false;
};

} // namespace

Application::Application(Driver& driver) : m_driver(driver) { m_driver.SetApplication(this); }

bool Application::AttachIde(uint32_t n, DiskKind kind, const DiskImage& image)
{
    uint8_t* records = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    Mon::MonBufEntry* data = m_driver.FindEntry(Mon::IDE_REQUEST_MEMORY, n);
    if (!records || !data || n >= DiskWorker::kIdeUnits)
        return false;
    m_disks.AttachIde(n, kind, reinterpret_cast<Mon::IdeRequest*>(records + n * Mon::IDE_RECORD_SIZE),
                      m_driver.HostView(Mon::IDE_REQUEST_MEMORY, n), data->uSize, image);
    return true;
}

bool Application::AttachAhci(uint32_t port, DiskKind kind, const DiskImage& image)
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    if (!async || port >= DiskWorker::kAhciPorts)
        return false;
    m_disks.AttachAhci(port, kind, async, image);
    return true;
}

bool Application::AttachScsi(uint32_t target, DiskKind kind, const DiskImage& image)
{
    if (target >= DiskWorker::kScsiTargets)
        return false;
    m_disks.AttachScsi(target, kind, image);
    return true;
}

bool Application::AttachScsiController(bool lsi)
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    if (!async)
        return false;
    if (!lsi) {
        m_disks.AttachBusLogic(async);
        return true;
    }
    m_disks.DescribeLsi(async);
    auto* fifos = reinterpret_cast<Mon::LsiIocFifos*>(m_driver.HostView(Mon::LSI_SCSI_IOC_MEMORY, 0));
    Mon::LsiTargetRings* rings[DiskWorker::kScsiTargets] = {};
    for (uint32_t t = 0; t < DiskWorker::kScsiTargets; t++)
        rings[t] = reinterpret_cast<Mon::LsiTargetRings*>(m_driver.HostView(Mon::LSI_SCSI_DEV_MEMORY, t));
    if (!fifos || !rings[Mon::LSI_HOST_TARGET])
        return false;
    m_disks.AttachLsiBuffers(fifos, rings);
    return true;
}

bool Application::AttachFloppy(const DiskImage& image)
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    if (!async)
        return false;
    m_disks.AttachFloppy(reinterpret_cast<Mon::FdcRequestBlock*>(async + Mon::FDC_REQUEST_OFFSET), image);
    return true;
}

Application::~Application()
{
    StopVcpus();
    m_driver.SetApplication(nullptr);
}

bool Application::StartVcpus()
{
    m_vcpuCount = m_driver.VcpuCount();
    Mon::HypmonData* hyp = m_hypmon = m_driver.Hypmon();
    if (m_vcpuCount == 0 || !hyp) {
        m_error = "the monitor has no VCPUs to run";
        return false;
    }
    m_vcpus = std::make_unique<Vcpu[]>(m_vcpuCount);
    m_stopping = false;
    // Vectors posted to a VCPU thread interrupt the monitor code it runs.
    Plat::SetInterruptHandler(Plat::MonitorInterruptHandler);
    AttachPhysMem();
    PublishTimeBases(*hyp, m_vcpuCount, m_clock);
    m_timerThread = std::make_unique<TimerThread>(*hyp, m_vcpuCount, m_clock, KickThroughHostApic(*hyp, kTimerKickVector));
    m_timerThread->Start();
    if (m_hostTickWanted)
        m_hostTick = std::make_unique<HostTick>(m_vcpuCount, [this](uint32_t v) { return m_vcpus[v].cpuId.load(); });
    for (const DeviceBackEnd& b : kDeviceBackEnds)
        if (b.start)
            b.start(*this);
    StartVcpu(0);
    return true;
}

// Each VCPU's thread starts once; the thread table is sized at StartVcpus.
void Application::StartVcpu(uint32_t vcpu)
{
    if (vcpu >= m_vcpuCount || m_stopping || m_vcpus[vcpu].started.exchange(true))
        return;
    m_vcpus[vcpu].running = true;
    m_vcpus[vcpu].thread = std::thread([this, vcpu] { RunVcpu(vcpu); });
}

bool Application::Started(uint32_t vcpu) const { return vcpu < m_vcpuCount && m_vcpus[vcpu].started; }

// Before any VCPU runs: the first start reads the header's limits.
void Application::AttachPhysMem()
{
    PhysMemWorker::Shared shared;
    shared.phyMemMan = m_driver.HostView(Mon::PHY_MEM_MAN_MEMORY, 0);
    shared.reqSync = m_driver.HostView(Mon::PMM_REQ_SYNC_DATA, 0);
    if (!shared.phyMemMan || !shared.reqSync)
        return;
    const Mon::MonitorConfig& config = m_driver.OpenedConfig();
    shared.vcpuCount = m_vcpuCount;
    shared.ramPages = config.uGuestMemMb * 256;
    shared.swapPages = shared.ramPages + config.uGuestMem2Mb * 256;
    shared.asyncEvents = EventWord();
    shared.migratePages = reinterpret_cast<uint32_t*>(m_driver.HostView(Mon::MIGRATE_PAGES_MEMORY, 0));
    shared.migrateBitmap = reinterpret_cast<const uint32_t*>(m_driver.HostView(Mon::MIGRATE_BITMAP_MEMORY, 0));
    shared.wsBitmap = reinterpret_cast<const uint32_t*>(m_driver.HostView(Mon::WS_BITMAP_BUF, 0));
    if (auto* ring = reinterpret_cast<Mon::ByteRing*>(m_driver.HostView(Mon::DIRTY_PROTECTED_PAGES_RBUF, 0))) {
        if (ring->uSize == 0)
            Mon::ByteRingInit(ring, kDirtyProtectedRingBytes);
        shared.dirtyProtected = ring;
    }
    shared.protectionBitmap = reinterpret_cast<const uint32_t*>(m_driver.HostView(Mon::PROTECTION_BITMAP_MEMORY, 0));
    shared.signalProtectedChanges = [this] { SignalClearPages(); };
    m_physMem.Attach(shared);

    int64_t vmm = int64_t(m_driver.Memory().HeldPages());
    int64_t limit = vmm + shared.swapPages;
    m_physMem.SetUsedVmm(vmm);
    m_physMem.SetLimits(limit, GuestMemoryLocked(config) ? limit : 0, limit);
}

void Application::GrowGuestRam(uint32_t megabytes)
{
    m_physMem.GrowRam(megabytes * 256);
}

// The clear-pages device's event, for VCPU 0, which drains the ring.
void Application::SignalClearPages() { PostMonitorDeviceEvent(0, MonitorDeviceIndexOf(BACK_END_CLEAR_PAGES)); }

void Application::RunVcpu(uint32_t vcpu)
{
    SignalStack signalStack;
    m_vcpus[vcpu].cpuId = Plat::CurrentCpuId();
    // A wake-up posted before the thread could take interrupts is not lost.
    if (m_vcpus[vcpu].wake)
        Plat::PostInterrupt(m_vcpus[vcpu].cpuId, kTimerKickVector);
    if (!m_driver.RunVcpu(vcpu)) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_error = m_driver.Error();
        m_driver.HostLog("monhost: " + m_error);
    }
    // The thread's guest processor, when guest code ran on it.
    Plat::GuestCpuClose();
    m_vcpus[vcpu].running = false;
}

uint64_t* Application::EventWord()
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    return async ? reinterpret_cast<uint64_t*>(async + Mon::ASYNC_EVENT_WORD_OFFSET) : nullptr;
}

void Application::StopVcpus()
{
    if (!m_vcpus || m_stopping)
        return;
    m_stopping = true;
    if (uint64_t* events = EventWord())
        __atomic_fetch_or(events, Mon::ASYNC_EVENT_STOP, __ATOMIC_SEQ_CST);
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        Wake(v);
    // Threads started meanwhile are joined as well.
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        if (m_vcpus[v].thread.joinable())
            m_vcpus[v].thread.join();
    m_timerThread.reset();
    m_hostTick.reset();
    for (uint32_t i = BACK_END_COUNT; i-- > 0;)
        if (kDeviceBackEnds[i].stop)
            kDeviceBackEnds[i].stop(*this);
    Plat::SetInterruptHandler(nullptr);
    // The records of the VCPUs stay for the host to read.
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        m_vcpus[v].cpuId = 0;
}

// The host's IPI to the VCPU's processor: it ends a wait at the host and
// makes guest code exit.
void Application::Wake(uint32_t vcpu)
{
    if (vcpu >= m_vcpuCount)
        return;
    m_vcpus[vcpu].wake = true;
    uint32_t cpu = m_vcpus[vcpu].cpuId;
    if (cpu) {
        Plat::PostInterrupt(cpu, kTimerKickVector);
        Plat::KickCpu(cpu);
    }
}

void Application::PostEvents(uint64_t bits)
{
    if (uint64_t* events = EventWord())
        __atomic_fetch_or(events, bits, __ATOMIC_SEQ_CST);
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        Wake(v);
}

void Application::PostMonitorDeviceEvent(uint32_t vcpu, uint32_t index)
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    if (!async || vcpu >= m_vcpuCount || index >= Mon::MONEV_MAX_DEVICES)
        return;
    auto* bitmap = reinterpret_cast<uint32_t*>(async + Mon::ASYNC_MONEV_BITMAP_OFFSET) + Mon::MONEV_BITMAP_WORDS * vcpu;
    __atomic_fetch_or(&bitmap[index / 32], 1u << (index % 32), __ATOMIC_SEQ_CST);
    __atomic_fetch_or(async + Mon::ASYNC_MONEV_PENDING_OFFSET + vcpu, uint8_t{1}, __ATOMIC_SEQ_CST);
    Wake(vcpu);
}

void Application::RequestProblemReport() { PostEvents(Mon::ASYNC_EVENT_PROBLEM_REPORT); }

void Application::PauseVcpus(bool skipFlush)
{
    m_paused = true;
    PostEvents(Mon::ASYNC_EVENT_SUSPEND | (skipFlush ? Mon::ASYNC_EVENT_PAUSE_NO_FLUSH : 0));
}

// The suspend bits go before the VCPUs come back, so that they leave the
// pause loop.
void Application::ResumeVcpus()
{
    if (uint64_t* events = EventWord())
        __atomic_fetch_and(events, ~(Mon::ASYNC_EVENT_SUSPEND | Mon::ASYNC_EVENT_PAUSE_NO_FLUSH), __ATOMIC_SEQ_CST);
    m_paused = false;
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        if (m_vcpus[v].cpuId)
            Plat::KickCpu(m_vcpus[v].cpuId);
}

void Application::EndReset()
{
    m_resetRequested = false;
    ResumeVcpus();
}

void Application::RequestStateSave()
{
    m_saveRequested = true;
    PostEvents(Mon::ASYNC_EVENT_SAVE);
}

uint32_t Application::PausedCount() const { return m_pausedCount; }

// A paused VCPU stays at the host until the machine resumes or stops.
bool Application::WaitWhilePaused()
{
    m_pausedCount++;
    while (m_paused && !m_stopping && !m_saveRequested)
        Plat::WaitForInterrupt(std::chrono::duration_cast<std::chrono::microseconds>(kPausePoll).count());
    m_pausedCount--;
    return true;
}

std::vector<Application::HaltRecord> Application::Halts(uint32_t vcpu) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (vcpu >= m_vcpuCount)
        return {};
    return std::vector<HaltRecord>(m_vcpus[vcpu].halts.begin(), m_vcpus[vcpu].halts.end());
}

// Sub-code 0 (after STARTUP IPIs) and 3 (an NMI for a VCPU that does not
// run) start the threads of the mask; 5 wakes the halted VCPUs of it.
void Application::VcpuSignal(const Mon::AppMessage* m)
{
    uint8_t code = m->Data[Mon::APP_DATA_SIGNAL_CODE];
    uint32_t mask = DataU32(m, Mon::APP_DATA_SIGNAL_MASK);
    for (uint32_t v = 0; v < m_vcpuCount; v++) {
        if (!(mask & (1u << v)))
            continue;
        if ((code == Mon::VCPU_SIGNAL_APIC || code == Mon::VCPU_SIGNAL_STARTUP) && !m_vcpus[v].started)
            StartVcpu(v);
        else
            Wake(v);
    }
}

uint32_t Application::Count(uint32_t vcpu, uint32_t command) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_counts.find({vcpu, command});
    return it == m_counts.end() ? 0 : it->second;
}

uint32_t Application::ApiCount(uint32_t api) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_apiCounts.find(api);
    return it == m_apiCounts.end() ? 0 : it->second;
}

bool Application::Running(uint32_t vcpu) const { return vcpu < m_vcpuCount && m_vcpus[vcpu].running; }

std::string Application::AbortMessage() const
{
    std::string log = m_driver.Log();
    size_t at = log.rfind(kAbortMessageKey);
    if (at == std::string::npos)
        return "";
    at += sizeof kAbortMessageKey - 1;
    return log.substr(at, log.find('\n', at) - at);
}

std::string Application::AbortCopy() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_abortCopy;
}

void Application::Record(uint32_t vcpu, uint32_t command)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_counts[{vcpu, command}]++;
}

// The halted mask tells the monitor which VCPUs a wake-up would reach. A
// halt ends at its time-out, on a wake-up or an interrupt for the VCPU, or
// when the VCPUs are stopping; a cli-halt only on a wake-up or the stop.
// True when woken.
bool Application::Halt(uint32_t vcpu, uint64_t timeoutUsec, bool untilWoken)
{
    Mon::HypmonData* h = m_hypmon;
    uint32_t bit = 1u << vcpu;
    if (!untilWoken)
        __atomic_fetch_or(&h->uHaltedMask, bit, __ATOMIC_SEQ_CST);
    else
        m_vcpus[vcpu].cliHalted = true;
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::microseconds(timeoutUsec);
    bool woken = false;
    for (;;) {
        if (m_vcpus[vcpu].wake.exchange(false) || (!untilWoken && Plat::InterruptPending())) {
            woken = true;
            break;
        }
        if (m_stopping)
            break;
        uint64_t wait = kCliHaltPollUsec;
        if (!untilWoken) {
            Clock::time_point now = Clock::now();
            if (now >= deadline)
                break;
            wait = std::min<uint64_t>(wait, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 1);
        }
        Plat::WaitForInterrupt(wait);
    }
    m_vcpus[vcpu].cliHalted = false;
    if (!untilWoken) {
        __atomic_fetch_and(&h->uHaltedMask, ~bit, __ATOMIC_SEQ_CST);
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        std::lock_guard<std::mutex> g(m_mutex);
        std::deque<HaltRecord>& halts = m_vcpus[vcpu].halts;
        if (halts.size() == kHaltRecords)
            halts.pop_front();
        halts.push_back({timeoutUsec, static_cast<uint64_t>(elapsed), woken});
    }
    return woken;
}

std::string Application::GuestAbort() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_guestAbort;
}

bool Application::OnRequest(uint32_t vcpu, uint32_t reason)
{
    Mon::AppMessage* m = m_driver.Exchange(vcpu);
    uint32_t command = m->uCommand;
    Record(vcpu, command);
    switch (command) {
    case Mon::APP_CMD_HALT:
        Halt(vcpu, DataU32(m, Mon::APP_DATA_HALT_TIMEOUT), false);
        return true;
    case Mon::APP_CMD_CLI_HALT:
        // The VCPU stopped itself; the host restarts it with a wake-up.
        return Halt(vcpu, 0, true);
    case Mon::APP_CMD_STOP:
        // The guest's abort call ends the machine as a power-off does, but
        // is no success.
        if (m->uLength >= Mon::APP_DATA_GUEST_ABORT_BYTES) {
            uint64_t words[2];
            std::memcpy(words, m->Data + Mon::APP_DATA_GUEST_ABORT_WORDS, sizeof words);
            char text[64];
            std::snprintf(text, sizeof text, "0x%llx, 0x%llx", static_cast<unsigned long long>(words[0]),
                          static_cast<unsigned long long>(words[1]));
            bool first;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                first = m_guestAbort.empty();
                if (first)
                    m_guestAbort = text;
            }
            if (first)
                m_driver.HostLog("monhost: VCPU " + std::to_string(vcpu) + ": the guest aborted the machine: " + text);
        }
        // The host's own stop request ends the VCPU the same way.
        if (!m_stopping && !m_poweredOff.exchange(true) && GuestAbort().empty())
            m_driver.HostLog("monhost: VCPU " + std::to_string(vcpu) + ": the guest turned the machine off");
        return false;
    case Mon::APP_CMD_HIBERNATE:
        return false;
    case Mon::APP_CMD_ABORT:
        if (!m_aborted.exchange(true)) {
            m_abortVcpu = vcpu;
            ReadAbortCopy();
            m_driver.HostLog("monhost: the monitor aborted on VCPU " + std::to_string(vcpu) + ": " + AbortMessage());
        }
        return false;
    case Mon::APP_CMD_LOG_FLUSH:
        m_driver.DrainLog();
        return true;
    case Mon::APP_CMD_API_REQUEST:
        ApiRequest(vcpu, m);
        return true;
    case Mon::APP_CMD_API_ACTIVATE3:
        AsyncDeviceActivation(m);
        return true;
    case Mon::APP_CMD_VCPU_SIGNAL:
        VcpuSignal(m);
        return true;
    case Mon::APP_CMD_PAUSE:
        return WaitWhilePaused();
    case Mon::APP_CMD_SEND_MONDATA:
        ReadAbortCopy();
        return true;
    case Mon::APP_CMD_WAIT_LOCK:
        // The lock's holder is at the host: let its thread run.
        std::this_thread::yield();
        return true;
    case Mon::APP_CMD_DISABLE_TIMER_THREAD:
    case Mon::APP_CMD_WAKEUP_TIMER_THREAD:
        if (m_timerThread)
            m_timerThread->OnHostRet(reason);
        return true;
    case Mon::APP_CMD_RESET: {
        // The VCPUs meet in the pause rendezvous, which resets the machine
        // while the host puts back what a power-on placed in guest memory
        // (Main.cpp). The pause is asked for before this VCPU goes back.
        // A resume whose load failed ends with this request: that VCPU goes
        // no further, and the run ends as a failed resume.
        const bool loadFailed = m_stateImage && m_stateImage->Ended() && !m_stateImage->Succeeded();
        if (!m_stopping && !m_resetRequested.exchange(true)) {
            m_driver.HostLog("monhost: VCPU " + std::to_string(vcpu) + " asks for a reset of the machine");
            if (!loadFailed)
                PauseVcpus(true);
        }
        return !loadFailed;
    }
    case Mon::APP_CMD_SERIALIZATION:
        // The VCPU that took the save request is in the dialogue.
        m_saveRequested = false;
        if (m_stateImage)
            m_stateImage->Serve(m_driver);
        return true;
    case Mon::APP_CMD_DBG_REQUEST:
        // The instance's host slot: 0 the guest debugger, 1 the monitor's.
        if (m->Data[1] == 1) {
            if (m_monitorDebug)
                m_monitorDebug->OnRequest(m->Data[2]);
        } else if (m_gdb) {
            m_gdb->OnRequest(m->Data[2]);
        }
        return true;
    case Mon::APP_CMD_FREEZE:
    case Mon::APP_CMD_IRQ_REDIRECT:
    case Mon::APP_CMD_VCPU_GUEST_CTX:
        // Recorded; what the host does besides comes with the virtual machine
        // it runs (reset, the debugger, state saves).
        return true;
    default:
        m_driver.HostLog("monhost: VCPU " + std::to_string(vcpu) + " sent " + Mon::AppCmdName(command) + " (" +
                         std::to_string(command) + ", reason " + std::to_string(reason) + ")");
        return true;
    }
}

void Application::ApiRequest(uint32_t vcpu, Mon::AppMessage* m)
{
    uint32_t api = DataU32(m, Mon::APP_DATA_API_CODE);
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_apiCounts[api]++;
    }
    const uint8_t* payload = m->Data + Mon::APP_DATA_API_BYTES;
    uint32_t bytes = m->uLength >= 4 ? m->uLength - 4 : 0;
    if (m_physMem.Serve(vcpu, api, payload, bytes))
        return;
    if (m_guestClock.Serve(api, m->Data + Mon::APP_DATA_API_BYTES, bytes))
        return;
    if (m_toolsGate.Serve(m_driver.HostView(Mon::ASYNC_MEMORY, 0), api, m->Data + Mon::APP_DATA_API_BYTES, bytes))
        return;
    switch (api) {
    case Mon::API_WAIT_RESULT_IDE: {
        uint32_t device;
        std::memcpy(&device, payload, sizeof device);
        m_disks.WaitIdle(device);
        return;
    }
    case Mon::API_CD_DISK_CHECK: {
        uint32_t device;
        std::memcpy(&device, payload, sizeof device);
        const uint32_t state = m_disks.OpticalMediaState(device);
        std::memcpy(m->Data + Mon::APP_DATA_API_BYTES + kCdCheckStateOffset, &state, sizeof state);
        return;
    }
    case Mon::API_FDC_DISK_CHECK:
        m_disks.RefreshFloppy();
        return;
    case Mon::API_SCSI_SYNCH_REQUEST:
        m_disks.ScsiSync();
        return;
    case Mon::API_AHCI_SYNC_REQ: {
        Mon::AhciSyncRequest request{};
        if (bytes < sizeof request)
            return;
        std::memcpy(&request, payload, sizeof request);
        m_disks.AhciRequest(&request);
        std::memcpy(m->Data + Mon::APP_DATA_API_BYTES, &request, sizeof request);
        return;
    }
    case Mon::API_DYN_BUF_ALLOC:
        DynBufAlloc(payload);
        return;
    case Mon::API_SOUND_AC97_MIXER_WRITE:
    case Mon::API_SOUND_AC97_MIXER_RESET:
    case Mon::API_SOUND_ICH_PO_FORMAT:
        DeviceEndsSoundChanged();
        return;
    case Mon::API_USB_SYNC:
        UsbEndSync();
        return;
    case Mon::API_PROCESS_NETEVENT:
        NetEndsRequest(*this, payload, bytes);
        return;
    case Mon::API_VTD_MAP_DEVICE:
        // Our own devices reach guest RAM through no IOMMU: nothing to map.
        if (bytes >= 3)
            m_driver.HostLog("monhost: guest RAM mapped for the device at " + std::to_string(payload[0]) + ":" +
                             std::to_string(payload[1]) + "." + std::to_string(payload[2]));
        return;
    case Mon::API_DYN_BUF_FREE:
        DynBufFree(payload, bytes);
        return;
    case Mon::API_CPU_USAGE_MASK: {
        // Every VCPU is measured.
        uint64_t all = m_vcpuCount >= 64 ? ~0ull : (1ull << m_vcpuCount) - 1;
        std::memcpy(m->Data + Mon::APP_DATA_API_BYTES, &all, sizeof all);
        return;
    }
    case Mon::API_WAIT_LPT: {
        // The printer's ring is full: it is drained before the VCPU goes on.
        Mon::LptWaitRequest request;
        std::memcpy(&request, payload, sizeof request);
        DeviceEndsDrainPrinter(request.uPort);
        return;
    }
    case Mon::API_GUEST_SLEEP: {
        uint32_t alarm = 0;
        std::memcpy(&alarm, payload, sizeof alarm);
        m_driver.HostLog("monhost: the guest asks to sleep (alarm in " + std::to_string(alarm) + " s)");
        const uint32_t vector = kWakingVector;
        std::memcpy(m->Data + Mon::APP_DATA_API_BYTES, &vector, sizeof vector);
        m_sleepRequested = true;
        return;
    }
    case Mon::API_READY_TO_BOOT:
        m_driver.HostLog("monhost: the firmware is ready to boot");
        return;
    case Mon::API_HOT_PLUG_CPU: {
        uint32_t count = 0;
        std::memcpy(&count, payload, sizeof count);
        m_driver.HostLog("monhost: the guest brought " + std::to_string(count) + " CPUs online");
        return;
    }
    case Mon::API_GET_MON_SYM:
        AnswerMonSymbol(m->Data + Mon::APP_DATA_API_BYTES, bytes);
        return;
    case Mon::API_READ_SMC_KEY_DATA:
        m_power.AnswerSmcKey(m->Data + Mon::APP_DATA_API_BYTES, bytes);
        return;
    case Mon::API_GUI_MESSAGE: {
        Mon::GuiMessage msg;
        std::memcpy(&msg, payload, sizeof msg);
        char text[160];
        int n = std::snprintf(text, sizeof text, "monhost: GUI message 0x%08x parameter %u", msg.uCode, msg.uParameter);
        for (uint32_t i = 0; i < std::min<uint32_t>(msg.uCount, 4) && n > 0 && n < (int)sizeof text; i++)
            n += std::snprintf(text + n, sizeof text - n, " 0x%x", msg.Values[i]);
        m_driver.HostLog(text);
        return;
    }
    default:
        m_driver.HostLog("monhost: VCPU " + std::to_string(vcpu) + " sent " + Mon::ApiCodeName(api) + " (" +
                         std::to_string(api) + "), which this host does not serve");
        return;
    }
}

// The monitor's offset from its base names a function of this program (the
// hosted monitor's code is in it): the name goes back in place of the
// offset, cut to the reply's room.
void Application::AnswerMonSymbol(uint8_t* payload, uint32_t bytes)
{
    uint64_t offset = 0;
    if (bytes < sizeof offset)
        return;
    std::memcpy(&offset, payload, sizeof offset);
    const std::string name = ProgramSymbol(m_driver.MonitorBase() + offset);
    const size_t n = std::min<size_t>(name.size(), bytes - 1);
    std::memcpy(payload, name.data(), n);
    payload[n] = 0;
}

// The buffer's memory at a host application address, with room for the
// whole reserve so that extensions follow it.
void Application::DynBufAlloc(const uint8_t* payload)
{
    uint32_t type, index;
    std::memcpy(&type, payload, sizeof type);
    std::memcpy(&index, payload + 4, sizeof index);
    Mon::MonBufEntry* e = m_driver.FindEntry(type, index);
    if (!e || e->uHostAppAddr || e->uHostKernelAddr)
        return;
    e->uHostAppAddr = m_driver.Memory().Alloc(std::max(e->uSize, e->uReserve));
}

// {type, index}, or the whole entry after a lock that failed.
void Application::DynBufFree(const uint8_t* payload, uint32_t bytes)
{
    uint64_t address = 0;
    if (bytes >= sizeof(Mon::MonBufEntry)) {
        std::memcpy(&address, payload + offsetof(Mon::MonBufEntry, uHostAppAddr), sizeof address);
    } else {
        uint32_t type, index;
        std::memcpy(&type, payload, sizeof type);
        std::memcpy(&index, payload + 4, sizeof index);
        if (Mon::MonBufEntry* e = m_driver.FindEntry(type, index))
            address = e->uHostAppAddr;
    }
    if (address)
        m_driver.Memory().Free(address);
}

// The device's back end is served, then its activation is taken: a later
// request of the monitor activates it again.
void Application::AsyncDeviceActivation(const Mon::AppMessage* m)
{
    auto* table = reinterpret_cast<Mon::AsyncDevTable*>(m_driver.HostView(Mon::ASYNCDEV_SHAREDINFO_BUFFER, 0));
    uint32_t index = DataU32(m, Mon::APP_DATA_ACTIVATE_INDEX);
    if (!table || index >= std::min<uint32_t>(table->uCount, Mon::ASYNC_DEV_MAX_ENTRIES))
        return;
    Mon::AsyncDevEntry& e = table->Entries[index];
    const DeviceBackEnd* backEnd = BackEndOfAsyncDevice(e.uType, e.uInstance);
    if (backEnd && backEnd->activate)
        backEnd->activate(*this);
    __atomic_fetch_and(&e.uFlags, ~Mon::ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
}

// The abort copy of the log, as far as the monitor has written it.
void Application::ReadAbortCopy()
{
    auto* copy = reinterpret_cast<Mon::LogRingState*>(m_driver.HostView(Mon::MON_ABORT_BUFFER, 0));
    if (!copy)
        return;
    char chunk[4096];
    std::lock_guard<std::mutex> g(m_mutex);
    while (uint32_t n = Mon::ByteRingRead(&copy->Ring, chunk, sizeof chunk))
        m_abortCopy.append(chunk, n);
}

} // namespace Host
