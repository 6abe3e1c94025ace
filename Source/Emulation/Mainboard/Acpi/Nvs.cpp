// The ACPI NVS window. The guest's accesses are all trapped: the bytes live
// in the host-shared async pages, and the command-block slots read and
// written here add the status, start and pending flags and the event
// request to the host.
#include "Emulation/Mainboard/Acpi/Nvs.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/MonStateShare.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mmio.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Acpi\\Nvs"

namespace Mon {

NvsState g_Nvs;

namespace {

constexpr u32 NVS_RANGE_TYPE = PHY_MEM_TYPE_NVS;
constexpr u32 EFI_RESERVED_PAGES = 0x200;

// Window offsets the monitor reads itself.
constexpr u32 NVS_STATUS = 0x014;
constexpr u32 NVS_RECORD = 0x060;
constexpr u32 NVS_SLOTS = 0x600;
constexpr u32 NVS_SLOT_COUNT = 20;

// Slots with side effects.
constexpr u32 SLOT_START = 2;
constexpr u32 SLOT_PENDING = 3;
constexpr u32 SLOT_RECORD = 5;
constexpr u32 SLOT_STATUS = 7;
constexpr u32 SLOT_EVENT_VALUE = 14;
constexpr u32 SLOT_EVENT = 16;
constexpr u32 SLOT_PENDING_2 = 17;

u8* Window() { return static_cast<u8*>(g_MonBufPtrs.pAsync) + NVS_ASYNC_FIRST_PAGE * PAGE_SIZE; }

u64 Read64(u32 offset)
{
    u64 v;
    memcpy(&v, Window() + offset, sizeof v);
    return v;
}

void SetSlot(u32 slot, u64 value) { memcpy(Window() + NVS_SLOTS + 8 * slot, &value, sizeof value); }

// Reading a pending slot takes the flag.
u64 TakePending()
{
    const u64 pending = g_Nvs.NvsEventPending;
    g_Nvs.NvsEventPending = 0;
    return pending;
}

void BeforeRead(u32 slot)
{
    switch (slot) {
    case SLOT_PENDING:
    case SLOT_PENDING_2: SetSlot(slot, TakePending()); break;
    case SLOT_RECORD: {
        const u64 record = Read64(NVS_RECORD);
        const u64 now = Read64(NVS_SLOTS + 8 * SLOT_RECORD);
        SetSlot(slot, !g_Nvs.NvsOpStarted && (now == 0 || now == record) ? record : ~0ull);
        break;
    }
    case SLOT_STATUS: {
        u32 status;
        memcpy(&status, Window() + NVS_STATUS, sizeof status);
        SetSlot(slot, !g_Nvs.NvsOpStarted && status ? 1 : 0);
        break;
    }
    default: break;
    }
}

// The host answers an event with whether the guest gets an NMI for it.
void EventRequest()
{
    u64 value = Read64(NVS_SLOTS + 8 * SLOT_EVENT_VALUE);
    if (!value)
        return;
    const u64 event = value;
    SendApiRequest(API_APEI_EVENT, &value, sizeof value, sizeof value);
    if (!value)
        return;
    OutputToLog(0, "[ACPI] Generate NMI because of 0x%02X event", (u32)(event & 0xFFFF));
    AtomicOr32(&MonState.System.Vcpu[GetCurrentVcpuNumber()].uReqFlags, VCPU_REQ_NMI);
}

void AfterWrite(u32 slot)
{
    if (slot == SLOT_START)
        g_Nvs.NvsOpStarted = 1;
    else if (slot == SLOT_EVENT)
        EventRequest();
}

bool InSlots(u32 x) { return x >= NVS_SLOTS && x < NVS_SLOTS + 8 * NVS_SLOT_COUNT; }

// The claim takes a piece of any length: plain bytes are copied as they
// come, and a slot's side effect follows the piece that starts in it.
void Access(u64 address, u32 length, void* data, bool write)
{
    const u64 first = (u64)g_Nvs.NvsPage * PAGE_SIZE;
    if (address < first)
        MON_ABORT("Check ACPI NVS memory layout");
    if (address - first >= NVS_WINDOW_BYTES)
        MON_ABORT("Check ACPI NVS region size");
    const u32 x = (u32)(address - first);
    const u32 n = length < NVS_WINDOW_BYTES - x ? length : NVS_WINDOW_BYTES - x;
    const u32 slot = (x - NVS_SLOTS) / 8;
    if (write) {
        memcpy(Window() + x, data, n);
        if (InSlots(x))
            AfterWrite(slot);
    } else {
        if (InSlots(x))
            BeforeRead(slot);
        memcpy(data, Window() + x, n);
    }
}

void NvsMmioRead(u64 address, u32 size, void* data, void*) { Access(address, size, data, false); }

void NvsMmioWrite(u64 address, u32 size, void* data, void*) { Access(address, size, data, true); }

} // namespace

void NvsInit()
{
    if (!(MonState.Param.uPlatformFlags & PLATFORM_FLAG_NVS))
        return;
    g_Nvs.NvsEventPending = 0;
    g_Nvs.NvsOpStarted = 0;
    u32 top = PhyMemRamPages() < LOW_RAM_END ? PhyMemRamPages() : LOW_RAM_END;
    if (MonState.Param.uFirmwareImage)
        top -= EFI_RESERVED_PAGES;
    g_Nvs.NvsPage = top - 2;
    PhyMemCreateGuestPhyPagesRangeEx(g_Nvs.NvsPage, 2, NVS_RANGE_TYPE, PHY_NO_SWAP, g_Nvs.PageInfo, NvsMapPage,
                                     nullptr, 0);
    MmioClaimRange(NVS_OWNER, {.uBase = (u64)g_Nvs.NvsPage * PAGE_SIZE, .uSize = NVS_WINDOW_BYTES,
                               .uReadSizes = MMIO_SIZES_ANY, .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_NVS,
                               .pfnRead = NvsMmioRead, .pfnWrite = NvsMmioWrite, .pContext = nullptr});
    IoPortClaimRange(NVS_OWNER, {.uFirst = NVS_EVENT_PORT, .uCount = 1, .uReadSizes = IOPORT_SIZES_ALL,
                                 .uWriteSizes = IOPORT_SIZE_1 | IOPORT_SIZE_2, .uFlags = 0, .pfnRead = nullptr,
                                 .pfnWrite = NvsEventPortWrite, .pContext = (void*)"iowrite"});
}

u64 NvsMapPage(PhyMemRange* range, u32 index, u64, u32)
{
    if (index >= 2) {
        OutputToLog(0, "Illegal APEI mapping page index=%u", index);
        return PHY_NO_HOST_PAGE;
    }
    if (range->pPageInfo != g_Nvs.PageInfo) {
        OutputToLog(0, "Illegal APEI mapping info: 0x%08llX", (unsigned long long)(uptr)range->pPageInfo);
        return PHY_NO_HOST_PAGE;
    }
    return g_MonBufPtrs.uAsyncPhyPages[NVS_ASYNC_FIRST_PAGE + index];
}

IoPortStatus NvsEventPortWrite(u16, u32, u64, void*, void*)
{
    g_Nvs.NvsEventPending = 1;
    return IOPORT_DONE;
}

} // namespace Mon
