// Conversion of items that older monitors saved in other layouts.
#include "Core/Sare/SareConvert.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareTables.h"
#include "Core/Vcpu/FpuState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

// A descriptor record as the 32-bit monitor laid it out.
struct MON_PACKED DescriptorInfo32 {
    u64 Descr;
    u32 uBase;
    u32 uLimitInBytes;
    u32 bValid;
};
MON_CHECK_SIZE(DescriptorInfo32, 20);

// The first soft version whose FPU areas are whole; a shorter item of
// such an image is read as legacy areas with a line in the log.
constexpr u32 SARE_SOFT_FPU_AREA = 0x30031;

// Runs of a legacy FXSAVE image that land at the same place of an area:
// FCW..FOP, FIP, MXCSR and its mask, and XMM0-15 with the rest of the
// image. FDP/FDS (16-23) keep the area's value; the x87 registers go
// 10 bytes of each 16-byte slot.
struct Run {
    u32 uOff, uLen;
};
constexpr Run g_FxRuns[] = {{0, 8}, {8, 8}, {24, 8}, {FPU_AREA_XMM0, FPU_AREA_LEGACY_SIZE - FPU_AREA_XMM0}};
constexpr u32 FX_X87_REGS = 8, FX_X87_SLOT = 16, FX_X87_BYTES = 10;

} // namespace

u32 SareConvertDescriptorInfo(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    const u32 len = hdr->uLength;
    if (len == sizeof(DESCRIPTOR_INFO) && item->uSize == sizeof(DESCRIPTOR_INFO)) {
        memcpy(dest, saved, len);
        return 1;
    }
    if (len > item->uSize) {
        OutputToLog(0, "Data overhead. Item %s 0x%x, 0x%x, line=%u", item->name, len, item->uSize, __LINE__);
        return 0;
    }
    if (len != sizeof(DescriptorInfo32) || item->uSize != sizeof(DESCRIPTOR_INFO)) {
        OutputToLog(0, "Item %s DESCRIPTOR_INFO loading failed. 0x%x, 0x%x, 0x%x, line=%u", item->name, len,
                    item->uSize, (u32)sizeof(DESCRIPTOR_INFO), __LINE__);
        return 0;
    }
    if (g_SareVerbose)
        OutputToLog(0, "Restoring %s saved with x32 monitor...", item->name);
    DescriptorInfo32 old;
    memcpy(&old, saved, sizeof old);
    auto* d = (DESCRIPTOR_INFO*)dest;
    d->Descr64[0] = old.Descr;
    d->uBase = old.uBase;
    d->uLimitInBytes = old.uLimitInBytes;
    d->bValid = old.bValid;
    if (g_SareVerbose)
        OutputToLog(0, "Restoring %s saved with x32 monitor...OK", item->name);
    return 1;
}

u32 SareConvertFxGuestSave(const SareItem* item, const void* saved, u32 savedLength)
{
    static_assert(sizeof g_FxGuestSave == MAX_VCPUS * FPU_AREA_SIZE, "the areas lie back to back");
    if (savedLength % FPU_AREA_SIZE == 0 && savedLength <= sizeof g_FxGuestSave) {
        memcpy(g_FxGuestSave, saved, savedLength);
        return 1;
    }
    if (g_Snapshot.m_iSavFileVersionSoft >= SARE_SOFT_FPU_AREA)
        OutputToLog(0, "Item %s: 0x%x bytes where 0x%x stand, read as 512-byte FXSAVE areas", item->name,
                    savedLength, item->uSize);
    if (savedLength % FPU_AREA_LEGACY_SIZE) {
        OutputToLog(0, "Invalid data size. Item %s 0x%x, 0x%x, line=%u", item->name, savedLength, item->uSize,
                    __LINE__);
        return 0;
    }
    if (savedLength > MAX_VCPUS * FPU_AREA_LEGACY_SIZE) {
        OutputToLog(0, "Data overhead. Item %s 0x%x, 0x%x, line=%u", item->name, savedLength, item->uSize, __LINE__);
        return 0;
    }
    OutputToLog(0, "Restoring %s saved with old x64 monitor...", item->name);
    const u8* from = (const u8*)saved;
    for (u32 i = 0; i < savedLength / FPU_AREA_LEGACY_SIZE; i++, from += FPU_AREA_LEGACY_SIZE) {
        u8* to = g_FxGuestSave[i].abBytes;
        for (const Run& r : g_FxRuns)
            memcpy(to + r.uOff, from + r.uOff, r.uLen);
        for (u32 st = 0; st < FX_X87_REGS; st++)
            memcpy(to + FPU_AREA_ST0 + st * FX_X87_SLOT, from + FPU_AREA_ST0 + st * FX_X87_SLOT, FX_X87_BYTES);
    }
    OutputToLog(0, "Restoring %s saved with old x64 monitor...OK", item->name);
    return 1;
}

} // namespace Mon
