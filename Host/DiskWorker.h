// The host's disk worker: the image files behind the monitor's storage
// devices, and the requests the monitor hands over in their shared records,
// served with pread/pwrite on the worker's own thread (or on the caller's
// when no thread runs). A finished request is posted as the device's bit of
// the asynchronous event word.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CdPackets.h"
#include "Emulation/Mainboard/DeviceEvents.h"

namespace Mon {
struct IdeRequest;
struct FdcRequestBlock;
struct AhciSyncRequest;
struct LsiIocFifos;
struct LsiTargetRings;
}

namespace Host {

enum DiskKind : uint32_t {
    DISK_KIND_HARD_DISK = 0,
    DISK_KIND_CDROM = 1,
    DISK_KIND_FLOPPY = 2,
    DISK_KIND_COUNT = 3,
};

struct DiskImage {
    int fd = -1;
    bool readOnly = false;
    uint64_t bytes = 0;
    std::string path;
};

// Opens an image file; false with a one-line reason in *error.
bool OpenDiskImage(const std::string& path, bool readOnly, DiskImage* image, std::string* error);
// Makes every write durable and closes the file.
void CloseDiskImage(DiskImage* image);

// Guest-physical memory as the worker reaches it; false when the range is
// not guest memory.
struct GuestMemoryAccess {
    std::function<bool(uint64_t phys, void* dst, uint32_t length)> read;
    std::function<bool(uint64_t phys, const void* src, uint32_t length)> write;
};

class DiskWorker {
public:
    // post sets event bits in the monitor's event word and wakes the VCPUs.
    DiskWorker(GuestMemoryAccess memory, std::function<void(uint64_t bits)> post);
    ~DiskWorker();
    DiskWorker(const DiskWorker&) = delete;
    DiskWorker& operator=(const DiskWorker&) = delete;

    // An IDE device at stack index n (0-3): its record's host fields are
    // filled in from the image (a hard disk, or the medium of an optical
    // drive: an image that is not open leaves the drive empty) before the
    // monitor starts.
    void AttachIde(uint32_t n, DiskKind kind, Mon::IdeRequest* record, uint8_t* dataBuffer, uint32_t dataBytes,
                   DiskImage image);
    // Floppy drive A over the image, served through the monitor's request
    // block.
    void AttachFloppy(Mon::FdcRequestBlock* block, DiskImage image);
    // A drive on port p (0-5) of the AHCI controller, whose register file
    // and shared words lie in the monitor's asynchronous area: its drive
    // descriptor is filled in before the monitor starts. Its command slots
    // are performed as an AHCI HBA performs them, through the command list,
    // the command tables and the received-FIS area in guest memory.
    void AttachAhci(uint32_t port, DiskKind kind, uint8_t* asyncArea, DiskImage image);
    // The monitor's synchronous request for an AHCI port (start, stop, the
    // BIOS disk service); the reply is written into the record.
    void AhciRequest(Mon::AhciSyncRequest* request);

    // Target t (0-15) of the SCSI controller, an LSI MPT or BusLogic
    // adapter whose shared words lie in the asynchronous area: a disk image
    // or an ISO in an optical drive, served by the SCSI target. Before the
    // monitor starts; the controller's own buffers follow with
    // AttachLsiBuffers or AttachBusLogic.
    void AttachScsi(uint32_t target, DiskKind kind, DiskImage image);
    // The LSI controller: its shared area (the targets are described there:
    // model, port, present-target mask), the IOC FIFO buffer and the
    // targets' ring buffers (index t, null for a target without one).
    void DescribeLsi(uint8_t* asyncArea);
    void AttachLsiBuffers(Mon::LsiIocFifos* fifos, Mon::LsiTargetRings* const* rings);
    // The BusLogic adapter: its shared area, where its targets are described.
    void AttachBusLogic(uint8_t* asyncArea);
    // API_SCSI_SYNCH_REQUEST: returns when the SCSI controller's requests
    // handed so far are finished.
    void ScsiSync();

    // The host takes the medium out of the optical drive at unit n and puts
    // `image` in (none when it is not open); the guest is told of the
    // change. Waits until the drive has no request in progress.
    void ChangeMedium(uint32_t n, DiskImage image);
    // The media check of the optical drive at unit n: 0 a medium is
    // present, 1 it changed since the last check, 2 there is none.
    uint32_t OpticalMediaState(uint32_t n);
    // The floppy's media check: the request block's media state and write
    // protection are brought up to date.
    void RefreshFloppy();

    void Start();
    // Finishes the queued requests, then flushes and closes every image.
    void Stop();

    // The monitor activated unit n.
    void Activate(uint32_t n);
    // Returns when unit n has no request queued or in progress.
    void WaitIdle(uint32_t n);
    // Until no unit has a request queued or in service.
    void WaitAllIdle();

    static constexpr uint32_t kUnits = 16;
    // Unit n of an IDE device is its stack index; its event bit is
    // Mon::AsyncEventIde(n).
    static constexpr uint32_t kIdeUnits = Mon::ASYNC_EVENT_IDE_DEVICES;
    // The floppy's unit; its event bit is Mon::ASYNC_EVENT_FDC.
    static constexpr uint32_t kFloppyUnit = 4;
    // AHCI port p is unit kAhciFirstUnit + p; its completions are posted as
    // Mon::ASYNC_EVENT_AHCI_COMPLETIONS.
    static constexpr uint32_t kAhciFirstUnit = 8;
    static constexpr uint32_t kAhciPorts = 6;
    // The SCSI controller's targets are one unit; its event bit is
    // Mon::ASYNC_EVENT_LSI or Mon::ASYNC_EVENT_BUSLOGIC.
    static constexpr uint32_t kScsiUnit = 5;
    static constexpr uint32_t kScsiTargets = 16;

private:
    struct Unit {
        DiskKind kind = DISK_KIND_HARD_DISK;
        DiskImage image;
        Mon::IdeRequest* record = nullptr;
        uint8_t* data = nullptr;
        uint32_t dataBytes = 0;
        uint64_t eventBit = 0;
        bool queued = false;
        bool busy = false;
        CdDrive cd;                         // an optical drive's state
        uint32_t mediaReport = 2;           // its next media check
        Mon::FdcRequestBlock* floppy = nullptr;
        uint8_t* ahci = nullptr;            // the asynchronous area of an AHCI port's unit
        uint32_t ahciPort = 0;
    };

    void Serve(uint32_t n);
    void ServeIde(Unit& unit);
    void ServeCd(Unit& unit);
    void ServeFloppy(Unit& unit);
    // Performs the slots handed to the port; false when there were none.
    bool ServeAhci(Unit& unit);
    bool ServeAhciIssued(Unit& unit);
    uint32_t AhciBios(Unit& unit, Mon::AhciSyncRequest* request);
    void WaitIdleLocked(std::unique_lock<std::mutex>& g, uint32_t n);
    // Unit n has no request queued or in service (m_mutex held).
    bool Idle(uint32_t n) const { return !m_units[n].queued && !m_units[n].busy; }
    // Performs what the SCSI controller handed over; false when nothing.
    bool ServeLsi();
    // A request frame and the reply frame handed with it.
    struct LsiHanded {
        uint32_t request = 0, frame = 0;
        bool terminated = false;        // by a later task-management request
        uint32_t terminations = 0;      // a task-management request's count
    };
    void LsiServeTarget(uint32_t target, std::vector<LsiHanded>& handed);
    void LsiRequest(uint32_t target, uint32_t request, uint32_t frame, uint32_t terminations);
    void LsiTerminate(uint32_t request, uint32_t frame);
    void LsiConfig(const uint8_t* request, uint64_t address, uint8_t* reply);
    bool ServeBusLogic();
    void BusLogicMailbox(uint32_t outgoing);
    void Run();

    // The SCSI controller's side (ScsiBus.h).
    struct ScsiBus;

    GuestMemoryAccess m_memory;
    std::function<void(uint64_t)> m_post;
    std::unique_ptr<ScsiBus> m_scsi;
    Unit m_units[kUnits];
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<uint32_t> m_queue;
    std::thread m_thread;
    bool m_running = false;
    bool m_stopping = false;
};

} // namespace Host
