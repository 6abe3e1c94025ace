#include "Firmware.h"

#include <algorithm>

#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"

namespace Host {

namespace {
constexpr uint32_t kPage = 4096;
}

void PlaceFirmware(const std::vector<uint8_t>& image, uint32_t ramMb, PhysMemWorker* worker)
{
    const uint32_t pages = static_cast<uint32_t>(image.size() / kPage);
    // Guest pages below 1 MB are their own swap pages.
    const uint32_t areaEnd = Mon::PhyMemFirmwareAreaPage(ramMb * Mon::PAGES_PER_MB) + Mon::FIRMWARE_PAGES;
    for (uint32_t i = 0; i < pages; i++)
        worker->SetContents(areaEnd - pages + i, image.data() + uint64_t{i} * kPage, kPage);
    const uint32_t shadowPages = static_cast<uint32_t>(std::min<uint64_t>(image.size(), kShadowBytes) / kPage);
    for (uint32_t i = 0; i < shadowPages; i++)
        worker->SetContents(static_cast<uint32_t>(kShadowEnd / kPage) - shadowPages + i,
                            image.data() + uint64_t{pages - shadowPages + i} * kPage, kPage);
}

} // namespace Host
