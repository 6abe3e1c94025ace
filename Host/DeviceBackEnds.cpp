#include "DeviceBackEnds.h"

#include <cstring>

#include "Application.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/MonitorInit.h"
#include "DeviceEnds.h"
#include "Driver.h"
#include "Emulation/Network/NetCardsState.h"
#include "NetEnd.h"
#include "ScreenBackEnd.h"
#include "UsbEnd.h"

namespace Host {

namespace {

void DrainLog(Application& app) { app.HostDriver().DrainLog(); }

template <uint32_t N> void ActivateIde(Application& app) { app.Disks().Activate(N); }
template <uint32_t P> void ActivateAhci(Application& app) { app.Disks().Activate(DiskWorker::kAhciFirstUnit + P); }
void ActivateScsi(Application& app) { app.Disks().Activate(DiskWorker::kScsiUnit); }
void ActivateFloppy(Application& app) { app.Disks().Activate(DiskWorker::kFloppyUnit); }
void StartDisks(Application& app) { app.Disks().Start(); }
void StopDisks(Application& app) { app.Disks().Stop(); }

constexpr uint32_t AsyncDeviceCount()
{
    uint32_t n = 0;
    for (const DeviceBackEnd& b : kDeviceBackEnds)
        n += b.asyncType != kNoAsyncDevice;
    return n;
}

constexpr uint32_t MonitorDeviceCount()
{
    uint32_t n = 0;
    for (const DeviceBackEnd& b : kDeviceBackEnds)
        n += b.monitorDevice;
    return n;
}

} // namespace

constexpr DeviceBackEnd kDeviceBackEnds[BACK_END_COUNT] = {
    {.name = "log", .asyncType = Mon::ASYNC_DEV_TYPE_LOG, .activate = DrainLog},
    {.name = "clear pages",
     .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_CLEAR_PAGES, Mon::MONEV_SUBKIND_CLEAR_PAGES, Mon::MONEV_ID_CLEAR_PAGES}},
    // The first serial row starts and stops the poll of every end.
    {.name = "com1", .asyncType = Mon::ASYNC_DEV_TYPE_COM, .asyncInstance = 0, .start = DeviceEndsStart,
     .activate = SerialEndActivate<0>, .stop = DeviceEndsStop},
    {.name = "com2", .asyncType = Mon::ASYNC_DEV_TYPE_COM, .asyncInstance = 1, .activate = SerialEndActivate<1>},
    {.name = "com3", .asyncType = Mon::ASYNC_DEV_TYPE_COM, .asyncInstance = 2, .activate = SerialEndActivate<2>},
    {.name = "com4", .asyncType = Mon::ASYNC_DEV_TYPE_COM, .asyncInstance = 3, .activate = SerialEndActivate<3>},
    {.name = "lpt1", .asyncType = Mon::ASYNC_DEV_TYPE_LPT, .asyncInstance = 0, .activate = ParallelEndActivate<0>},
    {.name = "lpt2", .asyncType = Mon::ASYNC_DEV_TYPE_LPT, .asyncInstance = 1, .activate = ParallelEndActivate<1>},
    {.name = "lpt3", .asyncType = Mon::ASYNC_DEV_TYPE_LPT, .asyncInstance = 2, .activate = ParallelEndActivate<2>},
    {.name = "ide0", .asyncType = Mon::ASYNC_DEV_TYPE_IDE, .asyncInstance = 0, .start = StartDisks,
     .activate = ActivateIde<0>, .stop = StopDisks},
    {.name = "ide1", .asyncType = Mon::ASYNC_DEV_TYPE_IDE, .asyncInstance = 1, .activate = ActivateIde<1>},
    {.name = "ide2", .asyncType = Mon::ASYNC_DEV_TYPE_IDE, .asyncInstance = 2, .activate = ActivateIde<2>},
    {.name = "ide3", .asyncType = Mon::ASYNC_DEV_TYPE_IDE, .asyncInstance = 3, .activate = ActivateIde<3>},
    {.name = "screen", .start = ScreenStart, .stop = ScreenStop},
    {.name = "fdc", .asyncType = Mon::ASYNC_DEV_TYPE_FLOPPY, .asyncInstance = 0, .activate = ActivateFloppy},
    // HBA 0's ports: instance HBA x 32 + port.
    {.name = "sata0", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 0, .activate = ActivateAhci<0>},
    {.name = "sata1", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 1, .activate = ActivateAhci<1>},
    {.name = "sata2", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 2, .activate = ActivateAhci<2>},
    {.name = "sata3", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 3, .activate = ActivateAhci<3>},
    {.name = "sata4", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 4, .activate = ActivateAhci<4>},
    {.name = "sata5", .asyncType = Mon::ASYNC_DEV_TYPE_SATA, .asyncInstance = 5, .activate = ActivateAhci<5>},
    {.name = "buslogic", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI, .asyncInstance = 0, .activate = ActivateScsi},
    // Each LSI target's worker: all are one unit of the disk worker.
    {.name = "lsi0", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 0, .activate = ActivateScsi},
    {.name = "lsi1", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 1, .activate = ActivateScsi},
    {.name = "lsi2", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 2, .activate = ActivateScsi},
    {.name = "lsi3", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 3, .activate = ActivateScsi},
    {.name = "lsi4", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 4, .activate = ActivateScsi},
    {.name = "lsi5", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 5, .activate = ActivateScsi},
    {.name = "lsi6", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 6, .activate = ActivateScsi},
    {.name = "lsi7", .asyncType = Mon::ASYNC_DEV_TYPE_SCSI_DEV, .asyncInstance = 7, .activate = ActivateScsi},
    // The network ends; the first row starts and stops their thread.
    {.name = "net0", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 0, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 0}, .start = NetEndsStart,
     .activate = NetEndActivate<0>, .stop = NetEndsStop},
    {.name = "net1", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 1, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 1}, .activate = NetEndActivate<1>},
    {.name = "net2", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 2, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 2}, .activate = NetEndActivate<2>},
    {.name = "net3", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 3, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 3}, .activate = NetEndActivate<3>},
    {.name = "net4", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 4, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 4}, .activate = NetEndActivate<4>},
    {.name = "net5", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 5, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 5}, .activate = NetEndActivate<5>},
    {.name = "net6", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 6, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 6}, .activate = NetEndActivate<6>},
    {.name = "net7", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 7, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 7}, .activate = NetEndActivate<7>},
    {.name = "net8", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 8, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 8}, .activate = NetEndActivate<8>},
    {.name = "net9", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 9, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 9}, .activate = NetEndActivate<9>},
    {.name = "net10", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 10, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 10}, .activate = NetEndActivate<10>},
    {.name = "net11", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 11, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 11}, .activate = NetEndActivate<11>},
    {.name = "net12", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 12, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 12}, .activate = NetEndActivate<12>},
    {.name = "net13", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 13, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 13}, .activate = NetEndActivate<13>},
    {.name = "net14", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 14, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 14}, .activate = NetEndActivate<14>},
    {.name = "net15", .asyncType = Mon::ASYNC_DEV_TYPE_NET_NIC, .asyncInstance = 15, .monitorDevice = true,
     .monitorKey = {Mon::MONEV_KIND_NET, Mon::MONEV_SUBKIND_NET, 15}, .activate = NetEndActivate<15>},
    {.name = "sound.in", .asyncType = Mon::ASYNC_DEV_TYPE_SOUND, .asyncInstance = 0, .activate = SoundEndActivate<0>},
    {.name = "sound.out", .asyncType = Mon::ASYNC_DEV_TYPE_SOUND, .asyncInstance = 1, .activate = SoundEndActivate<1>},
    {.name = "usb", .asyncType = Mon::ASYNC_DEV_TYPE_USB, .asyncInstance = 0, .start = UsbEndStart,
     .activate = UsbEndActivate, .stop = UsbEndStop},
};

static_assert(AsyncDeviceCount() <= Mon::ASYNC_DEV_MAX_ENTRIES, "the async-device table is full");
static_assert(MonitorDeviceCount() < Mon::MONEV_MAX_DEVICES &&
                  Mon::MONEV_SHARED_ENTRIES_OFFSET + MonitorDeviceCount() * sizeof(Mon::MonevDeviceDesc) <=
                      kMonEventInfoBytes,
              "the monitor-event information is full");

void PublishDeviceBackEnds(Mon::AsyncDevTable* table, uint8_t* monitorEventInfo)
{
    auto* entries = reinterpret_cast<Mon::MonevDeviceDesc*>(monitorEventInfo + Mon::MONEV_SHARED_ENTRIES_OFFSET);
    uint32_t asyncDevices = 0;
    uint16_t monitorDevices = 0;
    for (const DeviceBackEnd& b : kDeviceBackEnds) {
        if (b.asyncType != kNoAsyncDevice) {
            Mon::AsyncDevEntry& e = table->Entries[asyncDevices++];
            std::memset(&e, 0, sizeof e);
            e.uType = b.asyncType;
            e.uInstance = b.asyncInstance;
        }
        if (b.monitorDevice) {
            Mon::MonevDeviceDesc& d = entries[monitorDevices];
            std::memset(&d, 0, sizeof d);
            d.uKind = b.monitorKey.kind;
            d.uSubKind = b.monitorKey.subKind;
            d.uId = b.monitorKey.id;
            d.monev_index = monitorDevices++;
        }
    }
    table->uCount = asyncDevices;
    std::memcpy(monitorEventInfo, &monitorDevices, sizeof monitorDevices);
}

uint32_t MonitorDeviceIndexOf(DeviceBackEndId id)
{
    uint32_t index = 0;
    for (uint32_t i = 0; i < id; i++)
        index += kDeviceBackEnds[i].monitorDevice;
    return index;
}

const DeviceBackEnd* BackEndOfAsyncDevice(uint16_t type, uint16_t instance)
{
    for (const DeviceBackEnd& b : kDeviceBackEnds)
        if (b.asyncType == type && b.asyncInstance == instance)
            return &b;
    return nullptr;
}

} // namespace Host
