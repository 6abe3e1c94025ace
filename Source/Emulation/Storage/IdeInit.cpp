// Start-up of the IDE devices: the channels' interrupts and ports, the
// device records, the disks' IDENTIFY DEVICE data and their CMOS entries.
#include "Emulation/IoPorts.h"
#include "Emulation/Storage/Ide.h"
#include "Emulation/Storage/IdeRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonParam.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Emulation/Storage/Atapi.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/CmosState.h"

// Sets up the four device records in the area shared with the host, and the ports and interrupts
// of the channels that serve them. IdeInit and IdeMachineReset both bring a record to its power-on
// values through one helper, which also builds the identify data of a present device. The device
// type and geometry the host left in each record decide what the identify words and the CMOS disk
// bytes say. Without the shared area, start-up claims no ports and a reset returns at once.
#define MON_SOURCE_FILE "Emulation\\Storage\\Ide"

namespace Mon {

PciIdeState g_PciIde;

namespace {

// 16,514,064 sectors, the most that 16383 cylinders, 16 heads and 63 sectors address. A disk of
// exactly this size still reports the host's geometry, as the test is for more.
constexpr u64 LARGE_DISK_SECTORS = 16383ull * 16 * 63;

// Halves the ratio of physical to logical sector size until it is used up, which gives its base-2
// logarithm: 4096 / 512 = 8 gives 3, and 512 gives 0.
u32 SectorSizeExponent(u32 physical)
{
    if (physical < IDE_SECTOR)
        return 15;
    u32 ratio = physical / IDE_SECTOR, k = 0;
    while (ratio >>= 1)
        k++;
    return k & 0xF;
}

// Fills nine bytes from base, so 0x1B to 0x23 for the master and 0x24 to 0x2C for the slave. The
// cylinder count goes in twice, low byte first: 16383 is stored as 0xFF, 0x3F.
void CmosDisk(const IdeRequest* r, u32 base, u8 control)
{
    u8* cmos = g_CmosState.aRegisters;
    cmos[base] = (u8)r->uCylinders;
    cmos[base + 1] = (u8)(r->uCylinders >> 8);
    cmos[base + 2] = (u8)r->uHeads;
    cmos[base + 3] = 0xFF;
    cmos[base + 4] = 0xFF;
    cmos[base + 5] = control;
    cmos[base + 6] = (u8)r->uCylinders;
    cmos[base + 7] = (u8)(r->uCylinders >> 8);
    cmos[base + 8] = (u8)r->uSectorsPerTrack;
}

// Null depends on the area alone, not on n, so a check of record 0 holds for all four. Device 3
// lies at offset 0x3000.
IdeRequest* Record(u32 n)
{
    u8* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return area ? reinterpret_cast<IdeRequest*>(area + n * IDE_RECORD_SIZE) : nullptr;
}

void BuildPresentIdentify(IdeRequest* r)
{
    if (r->uDeviceType == IDE_TYPE_DISK)
        IdeBuildIdentifyData(r);
    else if (r->uDeviceType == IDE_TYPE_ATAPI)
        AtapiBuildIdentifyData(r);
}

// A device record as the start-up leaves it, but for what stays across a
// reset: its place, its host link, its media state and what the host wrote.
void PowerOnRecord(IdeRequest* r, bool present)
{
    r->uStatus = IDE_STATUS_READY;
    r->uError = 0x01;
    r->uSectorCount = 1;
    r->uCountLast = 1;
    r->uLbaLow = 1;
    // Set before the identify data is built, because word 59 takes its low byte: 128 gives 0x0180.
    r->uMultipleCount = 128;
    if (present)
        BuildPresentIdentify(r);
}

} // namespace

u32 IdePresentMask()
{
    u32 mask;
    memcpy(&mask, MonState.DeviceConfig.Bytes + DEVCFG_IDE_DEVICES, sizeof mask);
    return mask & 0xF;
}

void IdeBuildIdentifyData(IdeRequest* r)
{
    r->uWriteCacheCopy = r->uWriteCache;
    memset(r->Identify, 0, sizeof r->Identify);
    const u64 total = r->uTotalSectors;
    // Above the limit the host's geometry gives way to 16383/16/63 in the words for cylinders,
    // heads and sectors; the true size is then found only in the sector counts.
    const bool large = total > LARGE_DISK_SECTORS;
    const u32 cylinders = large ? 16383 : r->uCylinders;
    const u32 heads = large ? 16 : r->uHeads;
    const u32 sectors = large ? 63 : r->uSectorsPerTrack;
    // Words 60 and 61 stop at the 28-bit limit: 0x10000000 sectors read as 0xFFFF and 0x0FFF
    // there, while words 100 to 103 carry the full 64-bit count.
    const u32 lba28 = total > 0x0FFFFFFF ? 0x0FFFFFFF : (u32)total;
    const u32 chsCapacity = total > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)total;

    struct Word {
        u16 uIndex;
        u32 uValue;
    };
    // Word 59 follows SET MULTIPLE MODE, so a later IDENTIFY shows it too.
    const Word words[] = {
        {0, 0x0440}, {1, cylinders}, {2, 0xC837}, {3, heads}, {4, (r->uSectorsPerTrack * 512) & 0xFFFF},
        {5, 512}, {6, sectors}, {20, 3}, {21, 0x1000}, {47, 0x8080}, {49, 0x0F00}, {50, 0x4000},
        {51, 0x0200}, {52, 0x0200}, {53, 7}, {54, cylinders}, {55, heads}, {56, sectors},
        {57, chsCapacity & 0xFFFF}, {58, chsCapacity >> 16}, {59, 0x0100 | (r->uMultipleCount & 0xFF)}, {60, lba28 & 0xFFFF},
        {61, lba28 >> 16}, {62, 0x08FF}, {63, 0x0407}, {64, 3}, {65, 1}, {66, 1}, {67, 1}, {68, 1},
        {80, 0x003E}, {81, 0x0015}, {82, 0x7020}, {83, 0x7400}, {84, 0x7000},
        {85, r->uWriteCache ? 0x4020u : 0x4000u}, {86, 0x7400}, {87, 0x7000}, {88, 0x203F},
        {93, (r->uStackIndex & 1) ? 0x6B00u : 0x600Bu}, {100, (u32)total & 0xFFFF},
        {101, (u32)(total >> 16) & 0xFFFF}, {102, (u32)(total >> 32) & 0xFFFF}, {103, (u32)(total >> 48)},
        {217, 7200},
    };
    for (const Word& w : words)
        AtaIdentifyWord(r->Identify, w.uIndex, w.uValue);
    // At two characters a word, the strings fill words 10 to 19, 23 to 26 and 27 to 46, clear of
    // the numeric words around them.
    AtaIdentifyString(r->Identify, 10, r->Serial, sizeof r->Serial);
    AtaIdentifyString(r->Identify, 23, r->Firmware, sizeof r->Firmware);
    AtaIdentifyString(r->Identify, 27, r->Model, sizeof r->Model);
    // Word 106 stays zero when both sector sizes are 512; a 4096-byte physical sector gives
    // 0x6003.
    if (const u32 k = SectorSizeExponent(r->uPhysicalSectorSize))
        AtaIdentifyWord(r->Identify, 106, 0x6000 | k);
    if (r->uFeatures == 0x33) {
        AtaIdentifyWord(r->Identify, 130, 0xC0DE);
        AtaIdentifyWord(r->Identify, 133, r->uStackIndex);
    }
    AtaIdentifySeal(r->Identify);
}

// Only the primary channel's two disks have entries here. Bytes of an absent disk are left as they
// were, not cleared.
void IdeWriteCmosEntries()
{
    const u32 present = IdePresentMask();
    u8* cmos = g_CmosState.aRegisters;
    const IdeRequest* master = Record(0);
    const IdeRequest* slave = Record(1);
    if (!master)
        return;
    if ((present & 1) && master->uDeviceType == IDE_TYPE_DISK) {
        cmos[0x12] = 0xF0;
        cmos[0x19] = 47;
        CmosDisk(master, 0x1B, master->uHeads > 8 ? 0xC8 : 0xC0);
    }
    if ((present & 2) && slave->uDeviceType == IDE_TYPE_DISK) {
        // Joins the master's high nibble, so it must follow the plain assignment above: two disks
        // give 0xFF.
        cmos[0x12] |= 0x0F;
        cmos[0x1A] = 47;
        CmosDisk(slave, 0x24, slave->uHeads >= 8 ? 0x80 : 0x00);
    }
}

void IdeInit()
{
    PciIdeState& ide = g_PciIde;
    // Set ahead of the area check, so the pointer is valid even when no channel is laid out.
    ide.pfnControllerReset = IdeControllerReset;
    if (!Record(0)) {
        OutputToLog(0, "IDE: no request area; the channels stay unclaimed");
        return;
    }
    if (!ide.Channel[0].pMaster)
        PciIdePrepareChannels();
    const u32 present = IdePresentMask();
    // Devices 2 and 3 sit on the secondary channel, hence mask 0xC. The primary is claimed even
    // with no device on it.
    const bool secondary = MonState.Param.uIdeParam || (present & 0xC);
    for (u32 c = 0; c < (secondary ? 2u : 1u); c++) {
        IDE_CHANNEL* channel = &ide.Channel[c];
        char name[16];
        snprintf(name, sizeof name, "ide%d", (i32)c);
        DevIrqInitSource(&channel->IrqInfo, 14 + c, name);
        DevIrqRegister(&channel->IrqInfo, DEVIRQ_EDGE);
        // The claim table holds four entries a channel, so channel 1 takes entries 4 to 7.
        for (u32 k = 0; k < IDE_CHANNEL_CLAIMS; k++)
            IoPortClaimRange(IDE_OWNER, IDE_CLAIMS[c * IDE_CHANNEL_CLAIMS + k]);
    }
    for (u32 n = 0; n < IDE_DEVICES; n++) {
        IdeRequest* r = Record(n);
        SpinLockInit(&r->Lock, "&dev->lock @ Emulation\\Storage\\Ide:430");
        r->uDataBuffer = 0;
        // The index must be in place before PowerOnRecord, since identify word 93 differs between
        // even and odd devices.
        r->uStackIndex = n;
        PowerOnRecord(r, present >> n & 1);
        r->iAsyncIndex = -1;
        if (r->uDeviceType == IDE_TYPE_NONE)
            continue;
        r->iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_IDE, (u16)n);
        if (r->iAsyncIndex < 0)
            MON_ABORT("Failed to get ide (stack_index=0x%x) adev.", n);
        // The host registers the data buffers mapped from the start, as it
        // does the records' area.
        r->uDataBuffer = reinterpret_cast<u64>(MonBufGetAddr(IDE_REQUEST_MEMORY, n));
        if (!r->uDataBuffer)
            MON_ABORT("Failed to get ide (stack_index=0x%x) req.", n);
    }
    IdeWriteCmosEntries();
}

// A null master also makes IdeMachineReset return early and tells the next IdeInit to prepare the
// channels again.
void IdeClose()
{
    for (IDE_CHANNEL& c : g_PciIde.Channel) {
        c.pMaster = nullptr;
        c.pSlave = nullptr;
    }
}

// The reset line: a request still at the host is waited for and its
// completion dropped, so nothing of it reaches the machine after the reset.
void IdeMachineReset()
{
    PciIdeState& ide = g_PciIde;
    if (!Record(0) || !ide.Channel[0].pMaster)
        return;
    const u32 present = IdePresentMask();
    for (u32 n = 0; n < IDE_DEVICES; n++) {
        IdeRequest* r = Record(n);
        // Must come before the clearing below, which wipes the busy flag and with it the only sign
        // that the host still works on this record.
        if (r->uDeviceType != IDE_TYPE_NONE)
            CheckIdeRequestBusy(r);
        // These five fields lie inside the range cleared next, so they are carried across it by
        // hand.
        const u32 mediaState = r->uMediaState, mediaChange = r->uMediaChangePending;
        const i32 mediaCountdown = r->iMediaCountdown;
        const u32 stackIndex = r->uStackIndex;
        const i32 asyncIndex = r->iAsyncIndex;
        u8* bytes = reinterpret_cast<u8*>(r);
        // Clears offsets 0x200 to 0x4A7. The identify data before it, and the buffer address, lock
        // and host's fields after it, stay.
        memset(bytes + offsetof(IdeRequest, uPioOffset), 0,
               offsetof(IdeRequest, uDataBuffer) - offsetof(IdeRequest, uPioOffset));
        r->uMediaState = mediaState;
        r->uMediaChangePending = mediaChange;
        r->iMediaCountdown = mediaCountdown;
        r->uStackIndex = stackIndex;
        r->iAsyncIndex = asyncIndex;
        PowerOnRecord(r, present >> n & 1);
    }
    memset(ide.Registers, 0, sizeof ide.Registers);
    for (u32 c = 0; c < IDE_CHANNELS; c++) {
        IDE_CHANNEL& channel = ide.Channel[c];
        // Has to follow the clearing of the registers, which would otherwise take the capability
        // bits away.
        channel.pRegisters[BM_STATUS] = BM_STATUS_CAPABLE;
        ide.uiWaitingDev[c] = 0;
        // IdeInit may have left the secondary channel's interrupt source unset; the mask check
        // skips it then.
        if (channel.IrqInfo.PicMask)
            PicLowerIrq(&channel.IrqInfo);
    }
}

// Saved state includes the identify sector, so a loaded image brings the old one; this rebuilds it
// from the host's present fields and leaves the task file alone.
void IdeRefreshIdentifyData()
{
    const u32 present = IdePresentMask();
    for (u32 n = 0; n < IDE_DEVICES; n++)
        if (IdeRequest* r = Record(n); r && (present >> n & 1))
            BuildPresentIdentify(r);
    IdeWriteCmosEntries();
}

} // namespace Mon
