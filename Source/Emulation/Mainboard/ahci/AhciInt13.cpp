// The AHCI backend of the INT 13h disk service.
#include "Emulation/Mainboard/ahci/AhciInt13.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "Emulation/Storage/int13_mon.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\ahci\\ahci_int13"

namespace Mon {

namespace {

constexpr u32 MEDIA_QUERY = 0x69;

AHCI_HBA* Checked(void* context)
{
    if (!context)
        MON_ABORT("ahci_int13 handler. NULL context");
    return static_cast<AHCI_HBA*>(context);
}

bool Enabled(const AHCI_HBA* hba, u32 port) { return port < AHCI_MAX_PORTS && (hba->nr_portse_mask >> port & 1); }

u32 Send(AHCI_HBA* hba, u32 port, u32 operation, u64 start, u32 count, u64 buffer, u64* answer)
{
    AhciSyncRequest r = {};
    r.uHba = hba->uHbaNo;
    r.uPort = port;
    r.uCommand = AHCI_SYNC_BIOS;
    r.uStartSector = start;
    r.uBuffer = buffer;
    r.uSectorCount = count;
    r.uOperation = operation;
    SendApiRequest(API_AHCI_SYNC_REQ, &r, sizeof r, sizeof r);
    if (answer)
        *answer = r.uStartSector;
    return r.uOperation;
}

} // namespace

void AhciRegisterHbaInt13(AHCI_HBA* hba)
{
    int13_reset();
    for (u32 p = 0; p < hba->nr_ports; p++) {
        const AhciDriveDesc* d = AhciDrive(hba->uHbaNo, p);
        if (!d || !d->uAttached || (d->uDeviceType != AHCI_DRIVE_DISK && d->uDeviceType != AHCI_DRIVE_OPTICAL))
            continue;
        int13_register_handler(INT13_BUS_AHCI, p, reinterpret_cast<const int13_geometry*>(d), AhciInt13Transfer,
                               hba);
    }
}

void AhciRegisterInt13Backends()
{
    for (u32 h = 0; h < AHCI_HBAS; h++)
        if (g_Ahci.Hba[h].uHbaNo == h)
            AhciRegisterHbaInt13(&g_Ahci.Hba[h]);
}

i32 AhciInt13Transfer(u8 device, u32 operation, u64 start, u32 count, u64 buffer, void* context)
{
    AHCI_HBA* hba = Checked(context);
    if (!Enabled(hba, device))
        return 1;
    return (i32)Send(hba, device, operation, start, count, buffer, nullptr);
}

u32 AhciInt13MediaQuery(AHCI_HBA* hba, u32 port, u16* out)
{
    Checked(hba);
    if (!Enabled(hba, port))
        return 1;
    u64 answer = 0;
    if (Send(hba, port, MEDIA_QUERY, 0, 0, 0, &answer) != 0)
        return 1;
    *out = (u16)answer;
    return 0;
}

u32 AhciDrivePresent(AHCI_HBA* hba, u32 port, u16* out, u32 deviceType)
{
    const AhciDriveDesc* d = AhciDrive(hba->uHbaNo, port);
    const bool present = d && d->uDeviceType == deviceType;
    *out = present ? 1 : 0;
    return present ? 1 : 0;
}

} // namespace Mon
