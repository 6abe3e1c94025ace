// The host application: runs a thread per VCPU through the host driver,
// gives the VCPUs their time bases and the timer thread, and answers their
// requests to the host (the exchange-area commands and the API requests):
// log flushes, buffer allocations, the clock's time requests, halts and
// wake-ups, VCPU signals (which start application processors after their
// STARTUP IPIs), pauses, the timer thread's wake-ups, stops, and the abort
// report. It posts device
// completions and its own requests as bits of the asynchronous event word
// and monitor-device events into the VCPUs' bitmaps. The device back ends
// of its table (DeviceBackEnds.h) start and stop with the VCPUs and serve
// the monitor's activations of their async-device entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiskWorker.h"
#include "Driver.h"
#include "Emulation/Mainboard/Devices.h"
#include "GuestClock.h"
#include "ToolsGateEnd.h"
#include "HostPower.h"
#include "PhysMemWorker.h"
#include "StateImage.h"
#include "TimeBase.h"
#include "HostTick.h"
#include "TimerThread.h"

namespace Host {

class GdbBridge;
class MonitorDebugEnd;

class Application {
public:
    explicit Application(Driver& driver);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Starts the thread of VCPU 0, which enters the monitor; the threads of
    // the application processors start when the monitor signals that their
    // STARTUP IPIs started them. False, with Error(), when VCPU 0 cannot
    // enter.
    bool StartVcpus();
    // Asks every VCPU to stop (the stop bit of the event word), wakes those
    // waiting at the host or running guest code and waits for every thread
    // to leave the monitor.
    void StopVcpus();
    // Ends the wait of VCPU vcpu at the host (a halt or a cli-halt) and
    // makes it leave guest code.
    void Wake(uint32_t vcpu);

    // Device completions and host requests: ORs bits into the asynchronous
    // event word and wakes every VCPU.
    void PostEvents(uint64_t bits);
    // Asks the monitor for a problem report in its log; the guest runs on.
    void RequestProblemReport();
    // A monitor-device event for device index on VCPU vcpu: its bit in the
    // VCPU's bitmap, its pending byte, and a wake-up.
    void PostMonitorDeviceEvent(uint32_t vcpu, uint32_t index);
    // Pauses the machine (the suspend bit, and with skipFlush the bit that
    // spares the page caches): every VCPU meets in the pause rendezvous and
    // waits at the host until ResumeVcpus.
    void PauseVcpus(bool skipFlush);
    void ResumeVcpus();
    // The host's side of the serialisation dialogue, when it takes part.
    void SetStateImage(StateImageHost* stateImage) { m_stateImage = stateImage; }
    // The gdb bridge that answers the guest debugger's requests, if any.
    void SetGdbBridge(GdbBridge* gdb) { m_gdb = gdb; }
    // The end that answers the monitor debugger's requests, if any.
    void SetMonitorDebugEnd(MonitorDebugEnd* end) { m_monitorDebug = end; }
    // With the machine paused: one VCPU leaves the pause to write the state
    // image; the others stay.
    void RequestStateSave();
    // VCPUs waiting at the host in the pause.
    uint32_t PausedCount() const;

    // A halt at the host as the host served it.
    struct HaltRecord {
        uint64_t timeoutUsec;
        uint64_t elapsedUsec;
        bool woken;              // ended by a wake-up or an interrupt before its time-out
    };
    std::vector<HaltRecord> Halts(uint32_t vcpu) const;
    // Whether the thread of VCPU vcpu was started.
    bool Started(uint32_t vcpu) const;

    const std::string& Error() const { return m_error; }
    // Requests of VCPU vcpu by exchange command, API requests by code.
    uint32_t Count(uint32_t vcpu, uint32_t command) const;
    uint32_t ApiCount(uint32_t api) const;
    // Whether the thread of VCPU vcpu is still inside the monitor.
    bool Running(uint32_t vcpu) const;
    // Whether VCPU vcpu waits at the host in a halt with interrupts off.
    // The host's periodic timer interrupt on the VCPUs' processors while
    // they run (for the profiler); before StartVcpus.
    void EnableHostTick() { m_hostTickWanted = true; }
    bool CliHalted(uint32_t vcpu) const { return vcpu < m_vcpuCount && m_vcpus[vcpu].cliHalted; }
    // The monitor's abort: the VCPU that reported it, its message and the
    // abort copy of the log.
    bool Aborted() const { return m_aborted; }
    uint32_t AbortVcpu() const { return m_abortVcpu; }
    std::string AbortMessage() const;
    std::string AbortCopy() const;

    // A return to the host of VCPU vcpu, on its thread; false leaves the
    // VCPU for good.
    bool OnRequest(uint32_t vcpu, uint32_t reason);

    Driver& HostDriver() { return m_driver; }

    // The power block and SMC keys the host serves.
    HostPower& Power() { return m_power; }
    // Sets power event bits through fn (a HostPower call) and posts the
    // hot-plug event.
    template <class Fn> bool PostPowerEvent(Fn fn)
    {
        if (!fn(m_power))
            return false;
        PostEvents(Mon::ASYNC_EVENT_HOT_PLUG);
        return true;
    }
    // The guest turned the machine off (a VCPU stopped with APP_CMD_STOP).
    bool PoweredOff() const { return m_poweredOff; }
    // The stop was the guest's abort call: its two words as text, or "".
    std::string GuestAbort() const;
    // A VCPU asked for a reset of the machine (a triple fault, the reset
    // control register, the keyboard controller): the machine is pausing,
    // and VCPU 0 waits at the host once the others are back in their INIT
    // state. EndReset lets it go on to the reset vector.
    bool ResetRequested() const { return m_resetRequested; }
    void EndReset();
    // The guest asked to sleep (S1 or S3): the host pauses the machine and
    // takes the request.
    bool TakeSleepRequest() { return m_sleepRequested.exchange(false); }
    // The waking vector the host answers a sleep request with: the reset
    // vector, from where the firmware resumes.
    static constexpr uint32_t kWakingVector = 0xFFFF0;

    // The memory-manager worker that backs guest memory; StartVcpus attaches
    // it and gives it limits that hold all guest memory (min = max when
    // guest memory is locked).
    PhysMemWorker& PhysMem() { return m_physMem; }
    // A memory hot-add: the worker serves guest RAM of megabytes (never
    // less than it serves), and its limits grow by what was added.
    void GrowGuestRam(uint32_t megabytes);
    // The guest's real-time clock the time requests read and set.
    GuestClock& Rtc() { return m_guestClock; }
    ToolsGateEnd& ToolsGate() { return m_toolsGate; }
    // The disk worker behind the IDE devices and the floppy.
    DiskWorker& Disks() { return m_disks; }
    // IDE device n (0-3) is a hard disk or an optical drive over the image,
    // before StartVcpus; the open gave it its data buffer. False when it
    // has none.
    bool AttachIde(uint32_t n, DiskKind kind, const DiskImage& image);
    bool AttachAhci(uint32_t port, DiskKind kind, const DiskImage& image);
    // The SCSI controller's targets over their images (t the target), then
    // the controller: the LSI MPT (its buffers the open registered) or the
    // BusLogic adapter. Before StartVcpus; false when a buffer is missing.
    bool AttachScsi(uint32_t target, DiskKind kind, const DiskImage& image);
    bool AttachScsiController(bool lsi);
    // Floppy drive A over the image, before StartVcpus.
    bool AttachFloppy(const DiskImage& image);

private:
    struct Vcpu {
        std::thread thread;
        std::atomic<bool> started{false};
        std::atomic<bool> wake{false};
        std::atomic<bool> running{false};
        std::atomic<bool> cliHalted{false};
        std::atomic<uint32_t> cpuId{0};   // the stand-in's processor number of the thread
        // The last 256 halts, oldest first (under m_mutex): a
        // long debugger stop halts many thousand times.
        std::deque<HaltRecord> halts;
    };

    void StartVcpu(uint32_t vcpu);
    void RunVcpu(uint32_t vcpu);
    void VcpuSignal(const Mon::AppMessage* m);
    bool WaitWhilePaused();
    uint64_t* EventWord();
    void AttachPhysMem();
    void SignalClearPages();
    bool Halt(uint32_t vcpu, uint64_t timeoutUsec, bool untilWoken);
    void ApiRequest(uint32_t vcpu, Mon::AppMessage* m);
    void DynBufAlloc(const uint8_t* payload);
    void AnswerMonSymbol(uint8_t* payload, uint32_t bytes);
    void DynBufFree(const uint8_t* payload, uint32_t bytes);
    void AsyncDeviceActivation(const Mon::AppMessage* m);
    void ReadAbortCopy();
    void Record(uint32_t vcpu, uint32_t command);

    Driver& m_driver;
    Mon::HypmonData* m_hypmon = nullptr;   // the host's view
    RealClock m_clock;
    std::unique_ptr<TimerThread> m_timerThread;
    bool m_hostTickWanted = false;
    std::unique_ptr<HostTick> m_hostTick;
    PhysMemWorker m_physMem;
    GuestClock m_guestClock;
    ToolsGateEnd m_toolsGate{[this](const std::string& line) { m_driver.HostLog(line); },
                             [this](uint64_t bits) { PostEvents(bits); }};
    // Bus-master and floppy transfers reach guest RAM through the memory
    // worker's pages.
    DiskWorker m_disks{
        GuestMemoryAccess{[this](uint64_t phys, void* dst, uint32_t length) { return m_physMem.GuestRead(phys, dst, length); },
                          [this](uint64_t phys, const void* src, uint32_t length) {
                              return m_physMem.GuestWrite(phys, src, length);
                          }},
        [this](uint64_t bits) { PostEvents(bits); }};
    std::string m_error;
    std::unique_ptr<Vcpu[]> m_vcpus;
    uint32_t m_vcpuCount = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_saveRequested{false};
    StateImageHost* m_stateImage = nullptr;
    GdbBridge* m_gdb = nullptr;
    MonitorDebugEnd* m_monitorDebug = nullptr;
    std::atomic<uint32_t> m_pausedCount{0};
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_poweredOff{false};
    std::atomic<bool> m_resetRequested{false};
    std::atomic<bool> m_sleepRequested{false};
    HostPower m_power{m_driver};
    uint32_t m_abortVcpu = 0;
    mutable std::mutex m_mutex;                      // guards what follows
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_counts;
    std::map<uint32_t, uint32_t> m_apiCounts;
    std::string m_abortCopy;
    std::string m_guestAbort;
};

} // namespace Host
