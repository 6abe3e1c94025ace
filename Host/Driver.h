// The host driver: places the monitor's linear area, the shared area and
// the host's own buffers, builds the host-call context and the requests,
// calls ProcessRemoteHPCCall and answers the monitor's call-outs; allocates
// the monitor's buffers after the open and places the space switcher in
// them; enters the monitor on VCPU threads and answers the host-memory
// requests of their returns to the host, passing the others to the host
// application.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Diag/LogState.h"
#include "Core/HostLink/MonitorBuffersState.h"
#include "Core/MonitorOpenState.h"
#include "HostMemory.h"
#include "LogRepeats.h"

namespace Host {

class Application;

// The virtual machine as the host program describes it; PrepareOpen turns
// it into the byte-exact open request.
struct VmConfig {
    uint32_t version = Mon::MONITOR_CONFIG_VERSION;
    uint32_t vcpuCount = 1;
    uint32_t guestMemMb = 256;
    uint32_t guestMem2Mb = 0;
    bool memHotPlug = false;        // guest RAM may grow while the machine runs
    uint32_t guestOsType = 0;
    uint32_t chipset = 965;
    uint16_t netCards = 0;          // bit i: network card i present
    uint8_t netModels[16] = {};     // card i's model byte of the configuration table
    uint8_t netMacs[16][6] = {};    // card i's station address
    uint32_t platformFlags = 0;
    uint64_t hvtCapabilityWord = 0;
    uint16_t vpidSlot = 0;          // VT-x VPIDs and AMD-V ASIDs from 32 x slot on; 0: none
    uint64_t tscHz = 0;             // 0: the host's own rate
    uint32_t busSpeed = 100;
    bool hostSpeaker = false;       // the guest's speaker programming reaches the host's ports
    bool sound = false;             // an AC'97 sound card, with its sample rings
    uint32_t usbControllers = 0;    // bit 0 UHCI, bit 1 EHCI, bit 2 xHCI
    uint8_t comPorts = 0;           // bit i: COM(i+1) present
    uint8_t lptPorts = 0;           // bit i: LPT(i+1) present
    uint32_t ideDevices = 0;        // bit n: IDE device n present, with its data buffer
    uint32_t ahciPorts = 0;         // bit p: a drive on AHCI port p; any creates the controller
    uint32_t scsiTargets = 0;       // bit t: a drive on SCSI target t; any creates the controller
    bool scsiLsi = false;           // the SCSI controller is the LSI MPT, else the BusLogic adapter
    bool floppyA = false;           // a 1.44 MB drive A with an image
    bool firmware = false;          // a firmware image fills the firmware area; the reset vector is below 4 GB
    uint32_t passThrough = 0;       // non-zero: host functions are passed through (their records shared)
    std::string settings;
    bool withLogState = true;       // give the monitor a log state for host calls
    bool resume = false;            // the machine starts from a state image
};

struct CallResult {
    uint64_t result = 0;            // the request block's result word
    bool fatal = false;             // the call ended in the fatal report
    bool refused = false;           // the host did not call: Error() says why
};

// Host error codes of the call-outs.
constexpr uint32_t HOST_ERR_NO_MEMORY = 0xE0000001;
constexpr uint32_t HOST_ERR_BAD_HANDLE = 0xE0000002;
constexpr uint32_t HOST_ERR_BAD_REQUEST = 0xE0000003;

// The host's placement in the monitor's linear area (offsets from its
// 4 MB-aligned base): the monitor area, a window for the buffers the host
// registers itself, then the shared area, from 128 KB past which the
// monitor lays out its own buffers. Everything the monitor maps at start
// lies below the end of that layout.
constexpr uint64_t kMonLinearBytes = 4ull << 30;
// The area starts on a 1 GB boundary, so that the monitor area (far below
// 1 GB) lies in one 1 GB slot wherever the process's allocator puts it.
constexpr uint64_t kMonLinearAlign = 1ull << 30;
constexpr uint64_t kMonAreaBytes = 2ull << 20;
constexpr uint64_t kHostWindowOffset = kMonAreaBytes;
constexpr uint64_t kHostWindowBytes = 8ull << 20;
constexpr uint64_t kMmShOffset = kHostWindowOffset + kHostWindowBytes;
constexpr uint64_t kMmShBytes = 0x20000;
constexpr uint32_t kRegistryCapacity = 1024;
constexpr uint32_t kLogRingBytes = 1u << 20;
// The host keeps at most this much of the monitor's log, and past it the
// last kLogTailBytes (where an abort's message is).
constexpr size_t kLogLimitBytes = size_t{64} << 20;
constexpr size_t kLogTailBytes = size_t{64} << 10;
constexpr uint32_t kAsyncMemoryBytes = 65 * 4096;
constexpr uint32_t kMonEventInfoBytes = 4096;

// The vector of the monitor's IPIs that the host proposes at init.
constexpr uint32_t kMonitorIpiVector = 0xF2;

// The host CPU and local APIC id of the thread that runs VCPU v.
inline uint32_t HostApicIdOf(uint32_t vcpu) { return 0x10 + vcpu; }

class Driver {
public:
    // Log text also goes to echo when given.
    explicit Driver(FILE* echo = nullptr);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Places the areas and registers the host's buffers; false with Error().
    bool Setup();
    const std::string& Error() const { return m_error; }

    // Builds the open request in the request block; tests may change it
    // before Call. False, with Error(), when the configuration does not fit
    // the request (a settings text longer than the monitor keeps).
    bool PrepareOpen(const VmConfig& config);
    CallResult Call(uint64_t command);
    // After a successful open the host allocates the buffers the monitor
    // locks at init and places its space switcher in them (Error() tells
    // when that fails, result 0 notwithstanding). A configuration that does
    // not fit the request is refused without a call.
    CallResult Open(const VmConfig& config);
    // The configuration the last Open handed the monitor: the request block
    // itself is the call-outs' scratch area from the open on.
    const Mon::MonitorConfig& OpenedConfig() const { return m_openedConfig; }
    CallResult Init(uint32_t ipiVector = 0, uint32_t ipiShared = 0);
    CallResult Close();

    // The VCPUs the open set up (their switcher buffers).
    uint32_t VcpuCount();
    // Runs VCPU v on the calling thread: loads its monitor context into the
    // thread's processor and enters the monitor at its first-entry frame;
    // returns once the application leaves the VCPU for good. False, with
    // Error(), when the VCPU cannot be entered.
    bool RunVcpu(uint32_t vcpu);
    // The returns to the host that are not host-memory requests go to it.
    void SetApplication(Application* app) { m_app = app; }
    // One return to the host of VCPU vcpu, on its thread, with the reason
    // in its switcher buffer or given; false leaves the VCPU for good.
    bool ServeSwitch(uint32_t vcpu, const uint8_t* switcher);
    bool ServeReturn(uint32_t vcpu, uint32_t reason);

    Mon::HpcContext* Context();
    Mon::HpcParams* Params();
    Mon::MonitorOpenRequest* OpenRequest();
    Mon::HpcIdtArea* IdtArea();

    // Everything drained from the log ring so far, with the host's own
    // lines between. Past the log's bound, the text up to the bound, a line
    // that says so, and the last kLogTailBytes of what came since.
    std::string Log();
    // The bound (kLogLimitBytes unless set), before any text arrives.
    void SetLogLimit(size_t bytes) { m_logLimit = bytes; }
    // Drains the log ring (the host's log reader).
    void DrainLog();
    // A line of the host's own into the log output.
    void HostLog(const std::string& line);
    // From now on the log output also goes to file as it is drained, with
    // repeated lines folded (in Log() too); write failures are kept.
    void SetLogFile(FILE* file);
    // Drains the ring and gives out what the folding held back; false when
    // a write to the log file failed, with the reason in LogFileError().
    bool FinishLog();
    std::string LogFileError();
    // Call-outs answered, by code.
    uint32_t CallOuts(uint32_t code) const;

    uint64_t MonitorBase() const { return m_base; }
    uint64_t MmShAddress() const { return m_base + kMmShOffset; }
    Mon::MonBufRegistry* Registry() { return m_registry; }
    // The registry entry of (type, index) in the host's view, or null.
    Mon::MonBufEntry* FindEntry(uint32_t type, uint32_t index);
    // A buffer as the host reaches it (its host kernel or application
    // address), or null.
    uint8_t* HostView(uint32_t type, uint32_t index);
    Mon::HypmonData* Hypmon() { return reinterpret_cast<Mon::HypmonData*>(HostView(Mon::HYPMON_DATA_TYPE, 0)); }
    Mon::AppMessage* Exchange(uint32_t vcpu)
    {
        return reinterpret_cast<Mon::AppMessage*>(HostView(Mon::APP_MESSAGE_MEMORY, vcpu));
    }
    void DumpRegistry(FILE* out);
    HostMemory& Memory() { return m_memory; }

    // The memory requests, by call-out code, on a request area of u64
    // words; page numbers of a page-index reply go to pages (room for
    // maxPages). Returns the host's result.
    uint32_t ServeMemoryRequest(uint32_t code, uint8_t* area, uint8_t* pages, uint64_t maxPages);

    // Where the callback trampoline lands, with the context from RBX.
    static void CallOutEntry(void* context);

private:
    struct HostCallContext;

    void OnCallOut();
    void ServeMemoryReturn(uint32_t vcpu, uint32_t callOut);
    bool RegisterHostBuffer(uint32_t type, uint32_t bytes, uint32_t index = 0);
    bool AllocateMonitorBuffers();
    void PlaceSwitchers();
    void InitPerfCounterStorage();
    void AppendLog(const char* text, size_t n);
    void EmitLog(const std::string& text);
    void WriteLogOut(const char* text, size_t n);
    std::string LogTail() const;

    // The monitor's linear area; released after every mapping in it.
    static bool HostTranslate(void* self, uint64_t linear, uint64_t* page, bool* writable);

    struct Reservation {
        uint64_t base = 0;
        ~Reservation();
    };

    FILE* m_echo;
    std::string m_error;
    std::mutex m_logMutex;
    std::string m_log;
    FILE* m_logFile = nullptr;
    LogRepeats m_repeats;
    std::string m_logFileError;
    size_t m_logLimit = kLogLimitBytes;
    bool m_logFull = false;
    std::string m_logTail;
    Application* m_app = nullptr;
    Reservation m_linear;
    HostMemory m_memory;
    uint64_t& m_base = m_linear.base;
    uint64_t m_areaDesc = 0;
    uint64_t m_mmShHost = 0;
    uint64_t m_mmShDesc = 0;
    Mon::MonBufRegistry* m_registry = nullptr;
    uint64_t m_pageArraysUsed = 0;     // bytes of page-index arrays behind the entries
    uint64_t m_windowUsed = 0;
    Mon::LogRingState* m_logState = nullptr;
    std::unique_ptr<HostCallContext> m_context;
    std::vector<uint8_t> m_params;
    Mon::MonitorConfig m_openedConfig{};
    std::vector<uint8_t> m_istStack;
    std::map<uint32_t, uint32_t> m_callOuts;
    sigjmp_buf m_fatalJump;
};

// The host's own processor rate, measured once.
uint64_t HostTscHz();

} // namespace Host
