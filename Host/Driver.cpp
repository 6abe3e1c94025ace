/*
 * Runs a monitor from a host process: it reserves the monitor's linear area, builds the shared
 * registry of buffers, makes the host calls that open, initialise and close the monitor, and
 * enters its VCPUs. Setup comes first, as the other steps use the registry, the parameter block
 * and the call context it creates; Open then registers the device buffers before its call and
 * gives memory to the buffers the monitor asks for after it. While a call runs, the monitor calls
 * back through CallOutEntry, and OnCallOut answers in the same parameter block that carried the
 * command. A running VCPU asks for the same memory services through ServeSwitch, so both paths
 * meet in ServeMemoryRequest. Log text reaches the host through a ring in shared memory, which
 * DrainLog empties under the log mutex into a bounded copy, the echo stream and the log file.
 */
#include "Driver.h"
#include "Dbg/Debugger.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <x86intrin.h>

#include "Application.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/HostCpu.h"
#include "Core/HostLink/MonBufHostFlags.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorInit.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorStructures.h"
#include "Emulation/Mainboard/ahci/AhciState.h"
#include "Emulation/MultiMedia/Ac97State.h"
#include "Emulation/Scsi/LsiState.h"
#include "Core/Paging/SystemFlags.h"
#include "DeviceBackEnds.h"
#include "Emulation/Storage/IdeState.h"
#include "Emulation/Storage/Fdc.h"
#include "Emulation/Usb/UsbState.h"
#include "Emulation/Video/VgaState.h"
#include "Hw.h"
#include "PerfCount/PerfLib/PerfCounter.h"
#include "Platform.h"
#include "SpaceSwitcher.h"

// PrepareOpen passes the address of this routine to the monitor as its host callback.
extern "C" void HostCallbackTrampoline();

// C linkage keeps the symbol unmangled and hidden visibility keeps it inside this binary, so that
// assembly code can call it by its plain name.
extern "C" __attribute__((visibility("hidden"))) void HostCallbackFromMonitor(void* context)
{
    Host::Driver::CallOutEntry(context);
}

namespace Host {

namespace {

constexpr uint64_t kPage = 4096;
// The context's IDT area: its gates start on a 512-byte boundary.
constexpr uint64_t kIdtAreaOffset = 0x200 - Mon::HPC_IDT_GATES_OFFSET;
// A long-mode gate takes 16 bytes, so the table is 16 * 256 = 4096 bytes and the limit that Call
// loads is 4095.
constexpr uint32_t kIdtGates = 256;
constexpr size_t kIstStackBytes = 16 * 1024;
constexpr uint32_t kDynPhyIdxPages = 4096;   // the page-index room of MON_DYN_PHY_IDX_BUF
// The flag of the buffers that the pool needs below 4 GB.
constexpr uint32_t kMonBufBelow4G = 0x100;

// Reads the i-th 8-byte word of a request area. The copy avoids an unaligned or wrongly typed
// access, as the areas are plain bytes inside larger blocks.
uint64_t Word(const uint8_t* area, int i)
{
    uint64_t v;
    std::memcpy(&v, area + 8 * i, sizeof v);
    return v;
}

void SetWord(uint8_t* area, int i, uint64_t v) { std::memcpy(area + 8 * i, &v, sizeof v); }

// Rounds up to whole pages: 4096 bytes give 1 page, 4097 give 2, and 0 bytes give 0. Callers that
// need at least one page have to pass at least 1.
uint64_t PagesFor(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

// The first setting of a text that reaches past the bytes the monitor
// keeps; empty when only separators lie beyond them.
std::string SettingCutOff(const std::string& text, size_t kept)
{
    // Separators right behind the kept bytes cost nothing when they are lost, so the search starts
    // at the first byte that matters. A text no longer than the kept size ends here too.
    size_t end = kept;
    while (end < text.size() && Mon::SystemFlagIsSeparator(text[end]))
        end++;
    if (end >= text.size())
        return {};
    // The setting may begin inside the kept part, so its start is sought backwards. With three
    // letters, a separator, four letters and kept = 5, end is 5, start goes back to 4 and end
    // moves on to 8: the whole second setting is returned, not just its lost half.
    size_t start = end;
    while (start > 0 && !Mon::SystemFlagIsSeparator(text[start - 1]))
        start--;
    while (end < text.size() && !Mon::SystemFlagIsSeparator(text[end]))
        end++;
    return text.substr(start, end - start);
}

} // namespace

// The block a host call works on. The context has to stay the first member, because CallOutEntry
// turns the context pointer it gets back into a pointer to this struct to find the owner. The
// padding puts idtArea at kIdtAreaOffset, so that the gates inside it lie 0x200 bytes from the
// start of the struct.
struct Driver::HostCallContext {
    Mon::HpcContext context;
    uint8_t _pad[kIdtAreaOffset - sizeof(Mon::HpcContext)];
    uint8_t idtArea[Mon::HPC_IDT_GATES_OFFSET + 16 * kIdtGates];
    Driver* owner;
};

namespace {
// The clock and the time-stamp counter as the program starts: the rate is
// measured over what the program does before it first asks, so that it
// seldom waits for it.
using TscClock = std::chrono::steady_clock;
// The clock and the counter are read back to back, in the order of their definitions, so that both
// mark nearly the same moment. Code between them would skew the measured rate.
const TscClock::time_point g_clockAtStart = TscClock::now();
const uint64_t g_tscAtStart = __rdtsc();
} // namespace

// Gives the counter's rate, measured once. The static's initialisation is thread-safe, so callers
// that arrive together wait for one measurement and get the same value.
uint64_t HostTscHz()
{
    static const uint64_t hz = [] {
        // Two milliseconds at least.
        TscClock::time_point t1 = TscClock::now();
        // A very short interval would let the delay between the two reads weigh too much. If the
        // program has already run for 2 ms, the loop ends at once.
        while (t1 - g_clockAtStart < std::chrono::milliseconds(2))
            t1 = TscClock::now();
        // Read right after the last clock sample, to match the pair taken at the start. For
        // example, 6,000,000 ticks over 2,000,000 ns give 6,000,000 * 10^9 / 2,000,000 = 3 * 10^9
        // Hz. In 64 bits the product would overflow beyond about 18.4 * 10^9 ticks, some six
        // seconds at that rate.
        const uint64_t c1 = __rdtsc();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - g_clockAtStart).count();
        // In 128 bits: the interval may be minutes long.
        return static_cast<uint64_t>(static_cast<unsigned __int128>(c1 - g_tscAtStart) * 1000000000u /
                                     static_cast<uint64_t>(ns));
    }();
    return hz;
}

Driver::Driver(FILE* echo) : m_echo(echo) {}

// Defined here because the context's owning pointer needs the complete HostCallContext to delete
// it.
Driver::~Driver() = default;

// A base of 0 means that nothing was reserved. The window leaves the simulated MMU before the
// range is released, so that the MMU does not go on serving addresses that the process may reuse.
Driver::Reservation::~Reservation()
{
    if (!base)
        return;
    Plat::MmuRemoveWindow(base);
    Plat::ReleaseLinear(reinterpret_cast<void*>(base), kMonLinearBytes);
}

// Threads that run without the monitor's page tables see its linear area
// as the host mapped it.
bool Driver::HostTranslate(void* self, uint64_t linear, uint64_t* page, bool* writable)
{
    return static_cast<Driver*>(self)->m_memory.Translate(linear, page, writable);
}

Mon::HpcContext* Driver::Context() { return &m_context->context; }
// Params, OpenRequest and the request in Init are views of the same bytes. Filling one overwrites
// the others, so whatever is needed from a request after the next call must be copied out first.
Mon::HpcParams* Driver::Params() { return reinterpret_cast<Mon::HpcParams*>(m_params.data()); }
Mon::MonitorOpenRequest* Driver::OpenRequest() { return reinterpret_cast<Mon::MonitorOpenRequest*>(m_params.data()); }
Mon::HpcIdtArea* Driver::IdtArea() { return reinterpret_cast<Mon::HpcIdtArea*>(m_context->idtArea); }

// Builds what the other methods rely on, in order of dependence: linear area, locked memory mapped
// into it, registry, buffers, call context. On failure it returns false with the reason in
// m_error, and the steps after the failed one have not run.
bool Driver::Setup()
{
    if (!Plat::PhysMemInit()) {
        m_error = "cannot create the host-physical memory file";
        return false;
    }
    m_base = reinterpret_cast<uint64_t>(Plat::ReserveLinear(kMonLinearBytes, kMonLinearAlign));
    if (!m_base) {
        m_error = "cannot reserve the monitor's linear area";
        return false;
    }
    m_memory.AddMappableRegion(m_base, kMonLinearBytes);
    // Pages the monitor maps later reach the process through the
    // simulated MMU, as its page tables and flushes say.
    Plat::MmuAddWindow(m_base, kMonLinearBytes, &Driver::HostTranslate, this);

    // The monitor area and the shared area: host kernel memory, locked, and
    // mapped where the monitor expects them during host calls.
    uint64_t area = m_memory.Alloc(kMonAreaBytes);
    m_mmShHost = m_memory.Alloc(kMmShBytes);
    if (!area || !m_mmShHost) {
        m_error = "no host memory for the monitor area";
        return false;
    }
    // The descriptors are kept because PrepareOpen passes them on to the monitor with the sizes
    // and addresses of the two areas.
    m_areaDesc = m_memory.Lock(area, kMonAreaBytes);
    m_mmShDesc = m_memory.Lock(m_mmShHost, kMmShBytes);
    std::vector<uint64_t> pages(PagesFor(kMonAreaBytes));
    bool mapped = m_memory.PageNumbers(m_areaDesc, 0, pages.size(), pages.data()) &&
                  m_memory.MapAt(m_base, pages.data(), pages.size());
    // The page list is reused for the second area; the monitor area's numbers have been mapped by
    // now and are no longer needed.
    pages.resize(PagesFor(kMmShBytes));
    mapped = mapped && m_memory.PageNumbers(m_mmShDesc, 0, pages.size(), pages.data()) &&
             m_memory.MapAt(MmShAddress(), pages.data(), pages.size());
    if (!mapped) {
        m_error = "cannot map the monitor area";
        return false;
    }

    // Fresh pages are zero: the entries are empty.
    m_registry = reinterpret_cast<Mon::MonBufRegistry*>(m_mmShHost);
    m_registry->uCount = 0;
    m_registry->uCapacity = kRegistryCapacity;

    // The chain stops at the first buffer that fails. On success the FindEntry calls below cannot
    // return null for these types, which is why their results are used unchecked.
    if (!RegisterHostBuffer(Mon::RING_LOG_BUFF_STATE, sizeof(Mon::LogRingState) + kLogRingBytes) ||
        !RegisterHostBuffer(Mon::ASYNC_MEMORY, kAsyncMemoryBytes) ||
        !RegisterHostBuffer(Mon::ASYNCDEV_SHAREDINFO_BUFFER, sizeof(Mon::AsyncDevTable)) ||
        !RegisterHostBuffer(Mon::MONEVENT_SHAREDINFO_BUFFER, kMonEventInfoBytes) ||
        !RegisterHostBuffer(Mon::VGA_STATE_MEMORY, sizeof(Mon::VgaState)) ||
        !RegisterHostBuffer(Mon::VGA_MEMORY, Mon::VGA_MEMORY_BYTES) ||
        !RegisterHostBuffer(Mon::DEBUGGER_BUFFER, sizeof(Mon::DebuggerHostBuffer))) {
        m_error = "cannot register the host's buffers";
        return false;
    }
    m_logState = reinterpret_cast<Mon::LogRingState*>(FindEntry(Mon::RING_LOG_BUFF_STATE, 0)->uHostKernelAddr);
    Mon::ByteRingInit(&m_logState->Ring, kLogRingBytes);
    PublishDeviceBackEnds(
        reinterpret_cast<Mon::AsyncDevTable*>(FindEntry(Mon::ASYNCDEV_SHAREDINFO_BUFFER, 0)->uHostKernelAddr),
        HostView(Mon::MONEVENT_SHAREDINFO_BUFFER, 0));

    m_context = std::make_unique<HostCallContext>();
    // Must come before the owner and the context fields are set, as it wipes the whole struct.
    std::memset(m_context.get(), 0, sizeof(HostCallContext));
    m_context->owner = this;
    // The context keeps the address of this block, so the vector must not be resized later: a
    // reallocation would leave uParams pointing at freed memory.
    m_params.assign(Mon::HPC_PARAMS_SIZE, 0);
    Mon::HpcContext& c = m_context->context;
    c.uMagic = Mon::HPC_CONTEXT_MAGIC;
    c.uIdtAreaOffset = offsetof(HostCallContext, idtArea);
    c.uParams = reinterpret_cast<uint64_t>(m_params.data());
    m_istStack.assign(kIstStackBytes, 0);
    return true;
}

// A host buffer: host kernel memory, mapped in the host's window of the
// monitor's linear area, with its page-index array behind the registry's
// entries in the shared area. The monitor maps it itself when it builds its
// own address space (0x2000).
bool Driver::RegisterHostBuffer(uint32_t type, uint32_t bytes, uint32_t index)
{
    // The new entry goes into the first free slot. Nothing checks for an existing entry of the
    // same type and index, so callers that may run twice, such as Open, ask FindEntry first.
    uint32_t slot = m_registry->uCount;
    uint64_t count = PagesFor(bytes);
    // The shared area holds the registry header, then room for kRegistryCapacity entries, then the
    // page arrays one after another. The offset counts the full capacity, so later entries cannot
    // run into the arrays.
    uint64_t arrayOffset = sizeof(Mon::MonBufRegistry) + sizeof(Mon::MonBufEntry) * kRegistryCapacity + m_pageArraysUsed;
    // The slot, the array room and the window room are checked before memory is taken, so that a
    // full registry changes nothing.
    if (slot >= kRegistryCapacity || arrayOffset + 8 * count > kMmShBytes ||
        m_windowUsed + count * kPage > kHostWindowBytes)
        return false;
    uint64_t kernel = m_memory.Alloc(bytes);
    if (!kernel)
        return false;
    // The array is written through the host's address of the shared area, while the entry below
    // records the address at which the monitor sees the same bytes; both use arrayOffset.
    auto* array = reinterpret_cast<uint64_t*>(m_mmShHost + arrayOffset);
    uint64_t monAddr = m_base + kHostWindowOffset + m_windowUsed;
    if (!m_memory.PageNumbers(kernel, 0, count, array) || !m_memory.MapAt(monAddr, array, count))
        return false;
    // The room is taken once the mapping has worked. A buffer of 10000 bytes needs 3 pages: its
    // array uses 24 bytes and the window moves on by 4 pages, 16384 bytes, with the last one left
    // unmapped.
    m_pageArraysUsed += 8 * count;
    m_windowUsed += (count + 1) * kPage;   // a gap page between buffers

    Mon::MonBufEntry& e = Mon::MonBufEntries(m_registry)[slot];
    e.uType = type;
    e.iPart = 0;
    e.uIndex = index;
    e.uFlags = Mon::MONBUF_MAP_AT_START;
    e.uSize = bytes;
    e.uReserve = 0;
    e.uPhyPagesAddr = MmShAddress() + arrayOffset;
    e.uMonAddr = monAddr;
    e.uHostKernelAddr = kernel;
    // Raised last, so that the slot is not counted before its fields are filled in.
    m_registry->uCount = slot + 1;
    return true;
}

// Gives the host's own pointer to a buffer, kernel memory before application memory. The result is
// null both when there is no entry and when the entry has no memory yet.
uint8_t* Driver::HostView(uint32_t type, uint32_t index)
{
    Mon::MonBufEntry* e = FindEntry(type, index);
    if (!e)
        return nullptr;
    return reinterpret_cast<uint8_t*>(e->uHostKernelAddr ? e->uHostKernelAddr : e->uHostAppAddr);
}

// Host memory for every buffer that the monitor locks at init and nobody
// has given memory yet: kernel memory of its size, or, for a buffer that
// may grow (a reserve past a size it has, with memory hot-add),
// application memory with room for the whole reserve, which the monitor's
// extensions lock part by part.
bool Driver::AllocateMonitorBuffers()
{
    // The count lies in memory shared with the monitor, so it is read once and held to the
    // capacity; the loop then stays inside the table whatever the count says.
    uint32_t count = m_registry->uCount;
    uint32_t n = std::min(count, m_registry->uCapacity);
    Mon::MonBufEntry* entries = Mon::MonBufEntries(m_registry);
    for (uint32_t i = 0; i < n; i++) {
        Mon::MonBufEntry& e = entries[i];
        // Buffers that already have memory are passed over, which keeps the host's own
        // registrations as they are and makes a second run harmless to the first one's memory.
        if (!(e.uFlags & Mon::MONBUF_LOCK_AT_INIT) || e.uHostKernelAddr || e.uHostAppAddr)
            continue;
        const bool below4G = (e.uFlags & kMonBufBelow4G) != 0;
        // With a size of 4 MB and a reserve of 64 MB, 64 MB of application memory are taken. With
        // a reserve of 0, or one equal to the size, just the size is taken as kernel memory.
        if (e.uSize && e.uReserve > e.uSize)
            e.uHostAppAddr = m_memory.Alloc(e.uReserve, false, below4G);
        else
            e.uHostKernelAddr = m_memory.Alloc(e.uSize, false, below4G);
        if (!e.uHostKernelAddr && !e.uHostAppAddr) {
            m_error = std::string("no host memory for ") + Mon::MonBufTypeName(e.uType);
            return false;
        }
        // Host pages are handed out zero-filled (fresh, or punched out when
        // freed): the monitor may skip clearing them.
        e.uFlags |= Mon::MONBUF_HOST_ZEROED;
    }
    return true;
}

// Each VCPU's switcher buffer: the header, the switcher's own context and
// the monitor's context, which init fills.
void Driver::PlaceSwitchers()
{
    for (uint32_t v = 0; v < VcpuCount(); v++) {
        // Not null here: VcpuCount counts a VCPU when this same view of its buffer exists. That is
        // why the buffers must have their memory before this method runs.
        uint8_t* page = HostView(Mon::SPACE_SWITCHER_MEMORY, v);
        auto* header = reinterpret_cast<Mon::HyperswitchHeader*>(page);
        header->uHostContextOffset = kSwitchHostContextOffset;
        header->uMonContextOffset = kSwitchMonContextOffset;
        header->uCodeBase = reinterpret_cast<uint64_t>(HostSwitchCode);
        // The entry is given as a distance from the code base, not as an address of its own.
        header->uEntryOffset = reinterpret_cast<uint64_t>(&HostSwitchEntry) - header->uCodeBase;
        header->uSize = Mon::HYPERSWITCH_HEADER_SIZE;
        reinterpret_cast<SwitchHostContext*>(page + kSwitchHostContextOffset)->size =
            Mon::HYPERSWITCH_HOST_CONTEXT_SIZE;
        reinterpret_cast<Mon::HyperswitchMonContext*>(page + kSwitchMonContextOffset)->uSize =
            Mon::HYPERSWITCH_MON_CONTEXT_SIZE;
    }
}

// Counts the switcher buffers that have memory, from VCPU 0 up to the first gap: with buffers for
// 0, 1 and 3 the answer is 2. Before AllocateMonitorBuffers has given them memory it is 0.
uint32_t Driver::VcpuCount()
{
    uint32_t n = 0;
    while (n < Mon::MAX_VCPUS && HostView(Mon::SPACE_SWITCHER_MEMORY, n))
        n++;
    return n;
}

// Returns the first entry with this type and index, or null, also when Setup has not made the
// registry yet. The pointer leads into the shared table itself, so writes through it change the
// registry.
Mon::MonBufEntry* Driver::FindEntry(uint32_t type, uint32_t index)
{
    if (!m_registry)
        return nullptr;
    uint32_t count = m_registry->uCount;
    uint32_t n = std::min(count, m_registry->uCapacity);
    Mon::MonBufEntry* entries = Mon::MonBufEntries(m_registry);
    for (uint32_t i = 0; i < n; i++)
        if (entries[i].uType == type && entries[i].uIndex == index)
            return &entries[i];
    return nullptr;
}

// Fills the open request from the VM's configuration without calling the monitor. It fails when
// the settings text would lose a setting; the request is then partly filled and Open does not send
// it.
bool Driver::PrepareOpen(const VmConfig& config)
{
    m_error.clear();
    // Clears what an earlier call left in the block, so that fields not set below are zero.
    std::memset(m_params.data(), 0, sizeof(Mon::MonitorOpenRequest));
    Mon::MonitorOpenRequest& r = *OpenRequest();
    r.uHostCallback = reinterpret_cast<uint64_t>(&HostCallbackTrampoline);
    r.uMonAreaSize = kMonAreaBytes;
    r.uMonAreaLockDesc = m_areaDesc;
    r.uMmShAddr = MmShAddress();
    r.uMmShLockDesc = m_mmShDesc;
    r.uLogState = config.withLogState ? reinterpret_cast<uint64_t>(m_logState) : 0;

    Mon::MonitorConfig& c = r.Config;
    c.uVersion = config.version;
    c.uTscFrequency = config.tscHz ? config.tscHz : HostTscHz();
    // The division drops the fraction: 2,999,999,999 Hz becomes 2999 MHz.
    c.uCpuMhz = static_cast<uint32_t>(c.uTscFrequency / 1000000);
    c.uBusSpeed = config.busSpeed;
    c.uResume = config.resume ? 1 : 0;
    for (uint32_t i = 0; i < Mon::MONITOR_NET_CARDS; i++) {
        uint32_t present = (config.netCards >> i) & 1;
        // An entry has the presence flag in its first 4 bytes, the model at byte 8 and the 6
        // address bytes at 17 to 22. These are plain byte offsets, so the flag is copied instead
        // of stored through a cast pointer.
        uint8_t* entry = c.DeviceConfig.Bytes + Mon::DEVCFG_NET_CARDS + Mon::MONITOR_NET_CARD_ENTRY_SIZE * i;
        std::memcpy(entry, &present, sizeof present);
        entry[8] = config.netModels[i];
        std::memcpy(entry + 17, config.netMacs[i], 6);
    }
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t com = (config.comPorts >> i) & 1, lpt = (config.lptPorts >> i) & 1;
        std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_SERIAL_PORTS + 4 * i, &com, sizeof com);
        // There are four serial ports but three parallel ones; a fourth bit in lptPorts is
        // ignored, as its slot would lie behind the parallel table.
        if (i < 3)
            std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_PARALLEL_PORTS + 4 * i, &lpt, sizeof lpt);
    }
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_IDE_DEVICES, &config.ideDevices, sizeof config.ideDevices);
    // The controller with native command queuing; its drives are the ones
    // the disk worker describes in their shared descriptors.
    const uint32_t ahci = config.ahciPorts ? 1 : 0;
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_AHCI_ENABLE2, &ahci, sizeof ahci);
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_AHCI_NCQ, &ahci, sizeof ahci);
    const uint32_t scsiType = config.scsiLsi ? 1 : 0;
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_SCSI_TYPE, &scsiType, sizeof scsiType);
    // One setting drives both fields: the drive's type and whether an image is in it. Drive B is
    // reported as absent further down.
    const uint32_t floppyType = config.floppyA ? Mon::FDC_TYPE_144M : Mon::FDC_TYPE_NONE, floppyImage = config.floppyA;
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_FLOPPY_A_TYPE, &floppyType, sizeof floppyType);
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_FLOPPY_A_IMAGE, &floppyImage, sizeof floppyImage);
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_FLOPPY_B_TYPE, &Mon::FDC_TYPE_NONE, sizeof Mon::FDC_TYPE_NONE);
    const uint32_t sound = config.sound ? 1 : 0;
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_SOUND_PRESENT, &sound, sizeof sound);
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_USB_CONTROLLERS, &config.usbControllers,
                sizeof config.usbControllers);
    const uint32_t speaker = config.hostSpeaker ? 1 : 0;
    std::memcpy(c.DeviceConfig.Bytes + Mon::DEVCFG_SPEAKER_PASSTHROUGH, &speaker, sizeof speaker);
    c.iPrimaryOsType = 1;    // Linux
    c.uPrimaryOsWidth = 3;   // 64-bit
    c.uGuestMemMb = config.guestMemMb;
    c.uGuestMem2Mb = config.guestMem2Mb;
    c.uMemHotPlug = config.memHotPlug ? 1 : 0;
    c.uMonBase = m_base;
    c.iOsType = config.guestOsType;
    c.uHvtCapabilityWord = config.hvtCapabilityWord;
    c.uFirmwareImage = config.firmware ? 1 : 0;
    c.uVpidParam = config.vpidSlot;
    c.uChipset = config.chipset;
    c.uVcpuCount = config.vcpuCount;
    // The same number as above, so the VM starts with its VCPUs all online.
    c.uOnlineVcpus = config.vcpuCount;
    // A text that is too long just by trailing separators passes and is shortened by the copy
    // below. One that would lose part of a setting is refused, with that setting named, because
    // half a setting could be read as a different one.
    std::string cut = SettingCutOff(config.settings, Mon::SYSTEM_FLAGS_MAX_HOST_TEXT);
    if (!cut.empty()) {
        m_error = "the settings text is " + std::to_string(config.settings.size()) + " bytes, more than the " +
                  std::to_string(Mon::SYSTEM_FLAGS_MAX_HOST_TEXT) + " the monitor keeps: \"" + cut +
                  "\" does not fit";
        return false;
    }
    // The rest of the field stays zero from the clearing at the top; a text of the full length
    // leaves no zero behind it in the copied range.
    std::memcpy(c.Settings, config.settings.data(),
                std::min<size_t>(config.settings.size(), Mon::SYSTEM_FLAGS_MAX_HOST_TEXT));
    c.uPlatformFlags = config.platformFlags;
    c.uVtdParam = config.passThrough;

    // The guest is offered what a 64-bit VM may have and this processor
    // has: the monitor derives the CR4 bits the guest may set from these
    // masks alone.
    Mon::CPU_FEATURES_INFO cpu{};
    // If the processor check fails, the masks stay zero and no features are offered.
    Mon::CpuFeatureMasks masks{};
    if (Mon::HostCpuValidate(&cpu)) {
        Mon::CpuFeatureMasks defaults{};
        Mon::CpuDefaultFeatureMasks(1, &cpu, &defaults);   // long mode offered
        Mon::CpuApplyFeatureMasks(&cpu, &defaults, &masks);
    }
    std::memcpy(&c.FeatureMasks, &masks, sizeof masks);
    return true;
}

// Makes one host call with the parameter block as the caller has filled it. It sets up the
// processor state, runs the call, puts the state back on both the normal and the fatal way out,
// and then collects the log.
CallResult Driver::Call(uint64_t command)
{
    Mon::HpcParams* p = Params();
    p->uCommand = command;
    // OnCallOut takes the marker in this word for a fatal error, so one left by an earlier call
    // must not survive into this one.
    m_context->context.uFatalWord = 0;

    // The processor state the call may change: a fault delivered through
    // the IDT clears the interrupt flag and loads the gate's code selector.
    Plat::SimCpu& cpu = Plat::CurrentCpu();
    // These values are read before sigsetjmp and not changed afterwards, so they are still defined
    // after a jump back. Locals changed between the two would not be, unless they were volatile.
    bool interrupts = cpu.interruptsEnabled;
    uint16_t cs = cpu.seg[Mon::HW_CS].selector;
    uint64_t ist1 = cpu.ist[1];
    // Stacks grow downwards, so the address given is the end of the buffer.
    Plat::SetInterruptStack(1, reinterpret_cast<uint64_t>(m_istStack.data() + m_istStack.size()));
    Plat::LoadHostCallIdt({static_cast<uint16_t>(16 * kIdtGates - 1),
                           reinterpret_cast<uint64_t>(m_context->idtArea + Mon::HPC_IDT_GATES_OFFSET)});

    CallResult r;
    // The first pass returns 0 and runs the call. OnCallOut comes back here with 1 when the
    // monitor reports a fatal error, which abandons the call in the middle; the argument 1 has the
    // signal mask saved and restored too.
    if (sigsetjmp(m_fatalJump, 1) == 0)
        ProcessRemoteHPCCall(&m_context->context);
    else
        r.fatal = true;
    // Read on both ways out. After a fatal end the value is not the call's own result, so callers
    // look at fatal first.
    r.result = p->uResult;

    Plat::UnloadHostCallIdt();
    Plat::SetInterruptStack(1, ist1);
    cpu.seg[Mon::HW_CS].selector = cs;
    cpu.interruptsEnabled = interrupts;
    DrainLog();
    return r;
}

// The result tells three failures apart: refused when the host gave up before the call, fatal when
// the monitor ended it, and a nonzero result when the monitor returned an error. The buffers are
// registered before the call, so that the monitor finds them in the registry.
CallResult Driver::Open(const VmConfig& config)
{
    if (!PrepareOpen(config)) {
        CallResult refused;
        refused.refused = true;
        return refused;
    }
    // Copied now because later calls reuse the parameter block.
    m_openedConfig = OpenRequest()->Config;
    // The IDE devices' data buffers are the host's, mapped from the start.
    for (uint32_t n = 0; n < 4; n++) {
        // Bit n of ideDevices stands for device n. The search comes first so that opening again
        // does not register the same buffer twice.
        if ((config.ideDevices >> n & 1) && !FindEntry(Mon::IDE_REQUEST_MEMORY, n) &&
            !RegisterHostBuffer(Mon::IDE_REQUEST_MEMORY, Mon::IDE_DATA_WINDOW, n)) {
            m_error = "cannot register the IDE data buffers";
            CallResult refused;
            refused.refused = true;
            return refused;
        }
    }
    // The LSI controller's FIFOs and its targets' rings are the host's too;
    // its own target (the initiator's id) serves the requests for no disk.
    if (config.scsiLsi && config.scsiTargets) {
        bool registered = FindEntry(Mon::LSI_SCSI_IOC_MEMORY, 0) ||
                          RegisterHostBuffer(Mon::LSI_SCSI_IOC_MEMORY, sizeof(Mon::LsiIocFifos), 0);
        // The shift binds tighter than the or: disks 0 and 2 give the mask 5, to which the bit of
        // the host's own target is added.
        const uint32_t targets = config.scsiTargets | 1u << Mon::LSI_HOST_TARGET;
        for (uint32_t t = 0; t < Mon::LSI_TARGETS; t++)
            if ((targets >> t & 1) && !FindEntry(Mon::LSI_SCSI_DEV_MEMORY, t))
                registered = registered && RegisterHostBuffer(Mon::LSI_SCSI_DEV_MEMORY, sizeof(Mon::LsiTargetRings), t);
        if (!registered) {
            m_error = "cannot register the LSI controller's buffers";
            CallResult refused;
            refused.refused = true;
            return refused;
        }
    }
    // The sound card's sample rings are the host's.
    if (config.sound) {
        bool registered = true;
        for (uint32_t i = 0; i < 2; i++)
            registered = registered && (FindEntry(Mon::SOUND_BUFF_MEMORY, i) ||
                                        RegisterHostBuffer(Mon::SOUND_BUFF_MEMORY, Mon::AC97_FIFO_BUFFER_BYTES, i));
        if (!registered) {
            m_error = "cannot register the sound card's rings";
            CallResult refused;
            refused.refused = true;
            return refused;
        }
    }
    CallResult r = Call(Mon::HPC_CMD_OPEN);
    if (r.fatal || r.result != 0)
        return r;
    // The registry now also holds the buffers the monitor asked for during the call. They get
    // memory first, as the switchers and the counter storage are written into it.
    if (AllocateMonitorBuffers()) {
        PlaceSwitchers();
        InitPerfCounterStorage();
    } else {
        HostLog("monhost: " + m_error);
    }
    return r;
}

// The counter storage is the host's: it starts empty, with its lock free.
void Driver::InitPerfCounterStorage()
{
    auto* s = reinterpret_cast<Mon::PerfCounterStorage*>(HostView(Mon::PERF_COUNTERS_BUFFER, 0));
    if (!s)
        return;
    // Clears the header up to the entries, then sets the fields whose start value is not zero. A
    // registry without this buffer leaves nothing to do.
    std::memset(s, 0, offsetof(Mon::PerfCounterStorage, Entries));
    s->uMagic = Mon::PERF_STORAGE_MAGIC;
    s->spinlock.iValue = Mon::SPINLOCK_FREE;
    s->spinlock.uOwner = Mon::SPINLOCK_NO_OWNER;
}

// Comes after a successful Open, which has given memory to the buffers that the monitor locks
// during this call. The request shares the block with HpcParams, and Call adds the command.
CallResult Driver::Init(uint32_t ipiVector, uint32_t ipiShared)
{
    auto* r = reinterpret_cast<Mon::HpcInitRequest*>(m_params.data());
    r->uIpiVector = ipiVector;
    r->uIpiShared = ipiShared;
    return Call(Mon::HPC_CMD_INIT);
}

CallResult Driver::Close() { return Call(Mon::HPC_CMD_CLOSE); }

// Recovers the driver from the bare context pointer, which works because the context is the first
// member of HostCallContext.
void Driver::CallOutEntry(void* context)
{
    static_cast<HostCallContext*>(context)->owner->OnCallOut();
}

// Serves one request that the monitor makes in the middle of a host call. The block now holds the
// call-out's code where the command was, and the result goes back in the same block.
void Driver::OnCallOut()
{
    Mon::HpcParams* p = Params();
    uint32_t code = static_cast<uint32_t>(p->uCommand);
    m_callOuts[code]++;
    // A fatal error arrives as an unlock request with the marker set in the context; without the
    // marker it is an ordinary unlock.
    if (code == Mon::HPC_CALLOUT_UNLOCK_MEM && m_context->context.uFatalWord == Mon::HpcFatalMarker) {
        HostLog("monhost: the monitor reported a fatal error; the host call ends here");
        // The jump skips the frames between here and Call without running destructors. HostLog has
        // returned by then, so the log mutex is free when Call drains the log.
        siglongjmp(m_fatalJump, 1);
    }
    uint32_t result;
    if (code == Mon::HPC_CALLOUT_LOG_FLUSH) {
        DrainLog();
        result = 0;
    } else {
        uint8_t* block = m_params.data();
        result = ServeMemoryRequest(code, block + offsetof(Mon::HpcParams, uArg), block + Mon::HPC_PARAMS_PAGES_OFFSET,
                                    Mon::HPC_PARAMS_MAX_PAGES);
    }
    p->uResult = result;
}

// Carries out one memory request, whose arguments and answers are 8-byte words in area. Call-outs
// and returns from a running VCPU share this code and differ in where page numbers go and how many
// fit there.
uint32_t Driver::ServeMemoryRequest(uint32_t code, uint8_t* area, uint8_t* pagesOut, uint64_t maxPages)
{
    switch (code) {
    case Mon::HPC_CALLOUT_LOCK_MEM: {
        uint64_t descriptor = m_memory.Lock(Word(area, 0), Word(area, 1));
        // Written on failure too, so the monitor finds 0 instead of an old value.
        SetWord(area, 2, descriptor);
        return descriptor ? 0 : HOST_ERR_BAD_HANDLE;
    }
    case Mon::HPC_CALLOUT_GET_PHY_IDX: {
        // The memory may be named by either of two words; the first one counts unless it is zero.
        uint64_t handle = Word(area, 0) ? Word(area, 0) : Word(area, 1);
        uint64_t first = Word(area, 2), count = Word(area, 3);
        // Checked before the list is allocated and copied, since pagesOut has room for maxPages
        // numbers and no more.
        if (count > maxPages)
            return HOST_ERR_BAD_REQUEST;
        std::vector<uint64_t> pages(count);
        if (!m_memory.PageNumbers(handle, first, count, pages.data()))
            return HOST_ERR_BAD_HANDLE;
        if (count)
            std::memcpy(pagesOut, pages.data(), 8 * count);
        return 0;
    }
    case Mon::HPC_CALLOUT_MAP_TO_HPC: {
        uint64_t handle = Word(area, 0) ? Word(area, 0) : Word(area, 1);
        uint64_t count = Word(area, 2);
        std::vector<uint64_t> pages(count);
        if (!m_memory.PageNumbers(handle, 0, count, pages.data()))
            return HOST_ERR_BAD_HANDLE;
        // An empty buffer has nothing to map.
        if (count == 0)
            return 0;
        return m_memory.MapAt(Word(area, 3), pages.data(), count) ? 0 : HOST_ERR_BAD_REQUEST;
    }
    case Mon::HPC_CALLOUT_UNLOCK_MEM:
        return m_memory.Unlock(Word(area, 0)) ? 0 : HOST_ERR_BAD_HANDLE;
    case Mon::HPC_CALLOUT_ALLOC_CONT_MEM: {
        // Contiguous memory, so the number of the first page is enough to find the others.
        uint64_t address = m_memory.Alloc(Word(area, 0), true);
        uint64_t first = 0;
        if (!address || !m_memory.PageNumbers(address, 0, 1, &first))
            return HOST_ERR_NO_MEMORY;
        SetWord(area, 1, address);
        SetWord(area, 2, first);   // the monitor makes the physical address of it
        return 0;
    }
    case Mon::HPC_CALLOUT_FREE_CONT_MEM:
        // The address stands in word 1, where the allocation above left it.
        return m_memory.Free(Word(area, 1)) ? 0 : HOST_ERR_BAD_HANDLE;
    case Mon::HPC_CALLOUT_ALLOC_MEM: {
        // The caller's value is where the monitor wants the memory in the
        // host-call context (0: nowhere).
        uint64_t bytes = Word(area, 0), at = Word(area, 1);
        uint64_t kernel = m_memory.Alloc(bytes);
        // A request for 0 bytes is locked and mapped as 1 byte, which makes one page.
        uint64_t descriptor = kernel ? m_memory.Lock(kernel, bytes ? bytes : 1) : 0;
        std::vector<uint64_t> pages(PagesFor(bytes ? bytes : 1));
        bool ok = descriptor && (!at || (m_memory.PageNumbers(descriptor, 0, pages.size(), pages.data()) &&
                                         m_memory.MapAt(at, pages.data(), pages.size())));
        // Undone in reverse order, the lock before the memory it holds. Both answers are then set
        // to 0, so that the monitor gets no handle to memory that is gone.
        if (!ok) {
            m_memory.Unlock(descriptor);
            m_memory.Free(kernel);
            kernel = descriptor = 0;
        }
        SetWord(area, 2, kernel);
        SetWord(area, 3, descriptor);
        return ok ? 0 : HOST_ERR_NO_MEMORY;
    }
    case Mon::HPC_CALLOUT_FREE_MEM: {
        // The mapping goes first, then the lock, then the memory, so that nothing still refers to
        // the pages when they are freed.
        if (Word(area, 1))
            m_memory.UnmapAt(Word(area, 1));
        bool ok = m_memory.Unlock(Word(area, 3));
        // Free stands on the left so that it runs even when the unlock has failed; success needs
        // both.
        return m_memory.Free(Word(area, 2)) && ok ? 0 : HOST_ERR_BAD_HANDLE;
    }
    default:
        return Mon::HPC_STATUS_BAD_COMMAND;
    }
}

// The memory requests of a return to the host have the call-outs' layout
// from the data area on; page numbers go to the VCPU's MON_DYN_PHY_IDX_BUF.
void Driver::ServeMemoryReturn(uint32_t vcpu, uint32_t callOut)
{
    // Room for 4096 page numbers of 8 bytes, 32 KB, which covers 16 MB of memory in one request.
    std::vector<uint8_t> pages(8 * kDynPhyIdxPages);
    Mon::AppMessage* m = Exchange(vcpu);
    uint32_t result = ServeMemoryRequest(callOut, m->Data, pages.data(), kDynPhyIdxPages);
    uint8_t* indices = HostView(Mon::MON_DYN_PHY_IDX_BUF, vcpu);
    // Just a successful page-number request has something to copy. The count is read from the
    // message again, so the bound keeps the copy within the scratch list.
    if (callOut == Mon::HPC_CALLOUT_GET_PHY_IDX && result == 0 && indices)
        std::memcpy(indices, pages.data(), 8 * std::min<uint64_t>(Word(m->Data, 3), kDynPhyIdxPages));
}

// Memory requests are answered here and count as served whatever their outcome; other reasons go
// to the application, whose answer is passed on. Without an application the return is true.
bool Driver::ServeReturn(uint32_t vcpu, uint32_t reason)
{
    static const std::map<uint32_t, uint32_t> kMemoryReasons = {
        {Mon::HOST_RET_LOCK_MEM, Mon::HPC_CALLOUT_LOCK_MEM},
        {Mon::HOST_RET_UNLOCK_MEM, Mon::HPC_CALLOUT_UNLOCK_MEM},
        {Mon::HOST_RET_GET_PHY_IDX, Mon::HPC_CALLOUT_GET_PHY_IDX},
        {Mon::HOST_RET_ALLOC_MEM, Mon::HPC_CALLOUT_ALLOC_MEM},
        {Mon::HOST_RET_FREE_MEM, Mon::HPC_CALLOUT_FREE_MEM},
    };
    if (auto it = kMemoryReasons.find(reason); it != kMemoryReasons.end()) {
        ServeMemoryReturn(vcpu, it->second);
        return true;
    }
    return m_app ? m_app->OnRequest(vcpu, reason) : true;
}

bool Driver::ServeSwitch(uint32_t vcpu, const uint8_t* switcher)
{
    uint64_t reason;
    // The field has 64 bits; its low 32 are used as the reason.
    std::memcpy(&reason, switcher + Mon::HYPERSWITCH_REASON_OFFSET, sizeof reason);
    return ServeReturn(vcpu, static_cast<uint32_t>(reason));
}

// Enters the monitor on the calling thread and returns when the monitor's run on this VCPU has
// ended. False means that it was not entered: its switcher or stack is not there, or its context
// does not load.
bool Driver::RunVcpu(uint32_t vcpu)
{
    uint8_t* page = HostView(Mon::SPACE_SWITCHER_MEMORY, vcpu);
    Mon::MonBufEntry* stack = FindEntry(Mon::MONITOR_STACK_MEMORY, vcpu);
    if (!page || !stack) {
        m_error = "VCPU " + std::to_string(vcpu) + " has no switcher";
        return false;
    }
    auto* header = reinterpret_cast<Mon::HyperswitchHeader*>(page);
    auto* mon = reinterpret_cast<Mon::HyperswitchMonContext*>(page + header->uMonContextOffset);
    auto* host = reinterpret_cast<SwitchHostContext*>(page + header->uHostContextOffset);

    // Starts from a known processor state, so that nothing left by earlier work on this thread
    // leaks into the context loaded below.
    Plat::ResetCurrentCpu();
    Plat::SwitchContext c{};
    c.gdtr = {mon->Gdtr.uLimit, mon->Gdtr.uBase};
    c.idtr = {mon->Idtr.uLimit, mon->Idtr.uBase};
    c.ldtr = mon->uLdtr;
    c.tr = mon->uTr;
    c.cs = mon->uCs;
    c.ss = mon->uSs;
    c.gs = mon->uGs;
    c.cr0 = mon->uCr0;
    // The monitor runs in long mode, where CR4.PAE stays set: its context
    // value leaves the bit to the switcher, as the VT-x host state adds it.
    c.cr4 = mon->uCr4 | Mon::CR4_PAE;
    // Without the flag the monitor's value is not meant to be loaded, and 0 is passed in its
    // place.
    c.cr3 = (mon->uFlags & Mon::SWITCHER_FLAG_CR3_SET) ? mon->uCr3 : 0;
    // The base is the offset of this VCPU's block: VCPU 0 gets 0 and VCPU 2 gets twice the block
    // size.
    c.gsBase = vcpu * Mon::MON_STATE_SHARE_SIZE;
    if (!Plat::LoadSwitchContext(c)) {
        m_error = "the monitor context of VCPU " + std::to_string(vcpu) + " does not load";
        return false;
    }
    Plat::HostApicAssign(vcpu, HostApicIdOf(vcpu));
    Mon::HypmonVcpu& hyp = Hypmon()->Vcpu[vcpu];
    // The release order lets a thread that reads these fields with acquire also see what was
    // written before them.
    __atomic_store_n(&hyp.uHostCpuIndex, vcpu, __ATOMIC_RELEASE);
    __atomic_store_n(&hyp.uHostApicId, HostApicIdOf(vcpu), __ATOMIC_RELEASE);

    // Filled before the switch, as the entry code gets this structure and the stack pointer as its
    // arguments.
    host->driver = this;
    host->page = page;
    host->vcpu = vcpu;
    host->hostStack = nullptr;
    host->monStack = reinterpret_cast<const void*>(stack->uMonAddr);
    host->monStackSize = stack->uSize;
    // The kernel writes on this stack (signal frames) and takes no fault
    // of the simulated MMU there.
    Plat::MmuKeepResident(stack->uMonAddr, stack->uSize);
    // This call and ForgetMonitorStack enclose the stay on the monitor's stack and have to remain
    // a pair around the entry.
    SwitchToMonitorStack(host);
    HostSwitchEnterMonitor(host, mon->uRsp);
    ForgetMonitorStack(host);
    Plat::ResetCurrentCpu();
    return true;
}

// The caller holds the log mutex. With a log file the text passes through m_repeats, which may
// hold some back until FinishLog flushes it; without one it goes on unchanged.
void Driver::AppendLog(const char* text, size_t n)
{
    if (m_logFile)
        EmitLog(m_repeats.Take(text, n));
    else
        EmitLog(std::string(text, n));
}

void Driver::WriteLogOut(const char* text, size_t n)
{
    if (n == 0)
        return;
    // Flushed on each write, so the text shows up at once. Errors of this stream are not recorded,
    // unlike those of the file.
    if (m_echo) {
        std::fwrite(text, 1, n, m_echo);
        std::fflush(m_echo);
    }
    // The file has the text as soon as it is drained, so that a crash or a
    // kill leaves it; the first failure is kept and stops the writing.
    if (m_logFile && m_logFileError.empty() &&
        (std::fwrite(text, 1, n, m_logFile) != n || std::fflush(m_logFile) != 0))
        m_logFileError = std::strerror(errno);
}

// Keeps the first m_logLimit bytes, and after them just the latest text. With a limit of 100, 90
// bytes stored and 25 arriving, 10 are kept and written, the note follows, and 15 start the tail.
// The caller holds the log mutex.
void Driver::EmitLog(const std::string& text)
{
    if (text.empty())
        return;
    if (m_logFull) {
        // Only a bounded tail from here on, written out when the log ends.
        m_logTail += text;
        // Cut back when twice the bound is reached, not on each append, so that the costly move of
        // the text happens rarely.
        if (m_logTail.size() > 2 * kLogTailBytes)
            m_logTail.erase(0, m_logTail.size() - kLogTailBytes);
        return;
    }
    // The min keeps the unsigned subtraction from wrapping round should the log be longer than the
    // limit.
    const size_t room = m_logLimit - std::min(m_logLimit, m_log.size());
    const size_t kept = std::min(text.size(), room);
    m_log.append(text, 0, kept);
    WriteLogOut(text.data(), kept);
    if (kept == text.size())
        return;
    // Set before the call below, which then takes the tail branch. Without it that call would find
    // no room, keep nothing and call itself again without end.
    m_logFull = true;
    const std::string note = "\nmonhost: the log passed " + std::to_string(m_logLimit) +
                             " bytes; only its last part is kept from here on\n";
    m_log += note;
    WriteLogOut(note.data(), note.size());
    EmitLog(text.substr(kept));
}

// The tail may have grown to twice its bound, so it is cut to the last kLogTailBytes here.
// FinishLog and Log call this with the mutex held.
std::string Driver::LogTail() const
{
    return m_logTail.size() <= kLogTailBytes ? m_logTail : m_logTail.substr(m_logTail.size() - kLogTailBytes);
}

// The file receives text that is handled from now on; what was logged earlier is not written to
// it. Nothing in the log code here closes it.
void Driver::SetLogFile(FILE* file)
{
    std::lock_guard<std::mutex> g(m_logMutex);
    m_logFile = file;
}

// Collects the last text, flushes what m_repeats holds back and reports whether the file took
// everything.
bool Driver::FinishLog()
{
    // Before the lock, because DrainLog takes the same mutex and a std::mutex cannot be locked
    // twice by one thread.
    DrainLog();
    std::lock_guard<std::mutex> g(m_logMutex);
    EmitLog(m_repeats.Flush());
    // Past the bound the file ends with the latest tail (an abort's message).
    if (m_logFull && m_logFile && m_logFileError.empty()) {
        const std::string tail = LogTail();
        if (std::fwrite(tail.data(), 1, tail.size(), m_logFile) != tail.size() || std::fflush(m_logFile) != 0)
            m_logFileError = std::strerror(errno);
        // Cleared so that a second call does not write the same tail again. From then on Log
        // returns the text without it.
        m_logTail.clear();
    }
    return m_logFileError.empty();
}

std::string Driver::LogFileError()
{
    std::lock_guard<std::mutex> g(m_logMutex);
    return m_logFileError;
}

// Moves what the ring holds into the log, until a read brings nothing. The mutex makes threads
// that drain at the same time take turns, which keeps the text in order. Before Setup there is no
// ring and nothing happens.
void Driver::DrainLog()
{
    if (!m_logState)
        return;
    std::lock_guard<std::mutex> g(m_logMutex);
    char chunk[4096];
    while (uint32_t n = Mon::ByteRingRead(&m_logState->Ring, chunk, sizeof chunk))
        AppendLog(chunk, n);
}

void Driver::HostLog(const std::string& line)
{
    // The monitor's earlier text is taken first, so that the host's line appears after it. The
    // line and its newline are then added under one lock, which keeps other text from coming
    // between them.
    DrainLog();
    std::lock_guard<std::mutex> g(m_logMutex);
    AppendLog(line.data(), line.size());
    AppendLog("\n", 1);
}

std::string Driver::Log()
{
    DrainLog();
    std::lock_guard<std::mutex> g(m_logMutex);
    return m_log + LogTail();
}

// Uses find because the index operator would add an entry for a code that has not occurred, and is
// not allowed in a const method.
uint32_t Driver::CallOuts(uint32_t code) const
{
    auto it = m_callOuts.find(code);
    return it == m_callOuts.end() ? 0 : it->second;
}

// Prints the registry for diagnosis. It needs Setup to have made the registry, and holds the count
// to the capacity as the other loops do, so the number printed is that of the rows below.
void Driver::DumpRegistry(FILE* out)
{
    uint32_t count = m_registry->uCount;
    uint32_t n = std::min(count, m_registry->uCapacity);
    std::fprintf(out, "buffer registry: %u entries (capacity %u)\n", n, m_registry->uCapacity);
    std::fprintf(out, "  %-28s %5s %10s %10s %7s %-18s %-18s %-18s %s\n", "type", "index", "size", "reserve", "flags",
                 "monitor", "host kernel", "host app", "lock");
    Mon::MonBufEntry* entries = Mon::MonBufEntries(m_registry);
    for (uint32_t i = 0; i < n; i++) {
        const Mon::MonBufEntry& e = entries[i];
        std::fprintf(out, "  %-28s %5u %10u %10u %#7x %#-18llx %#-18llx %#-18llx %#llx\n", Mon::MonBufTypeName(e.uType),
                     e.uIndex, e.uSize, e.uReserve, e.uFlags, static_cast<unsigned long long>(e.uMonAddr),
                     static_cast<unsigned long long>(e.uHostKernelAddr), static_cast<unsigned long long>(e.uHostAppAddr),
                     static_cast<unsigned long long>(e.uLockDesc));
    }
}

} // namespace Host
