#include "Firmware.h"

#include <algorithm>
#include <cstddef>

#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"

namespace Host {

namespace {
constexpr uint32_t kPage = 4096;
}

void PlaceFirmware(const std::vector<uint8_t>& image, uint32_t ramMb, PhysMemWorker* worker)
{
    const uint32_t pages = static_cast<uint32_t>(image.size() / kPage);
    // Guest pages below 1 MB are their own swap pages. Pages the guest has
    // locked already (a reset's second placement) get the bytes in place.
    const uint32_t areaEnd = Mon::PhyMemFirmwareAreaPage(ramMb * Mon::PAGES_PER_MB) + Mon::FIRMWARE_PAGES;
    const auto whole = image.begin() + std::ptrdiff_t{pages} * kPage;
    worker->StoreContents(areaEnd - pages, std::vector<uint8_t>(image.begin(), whole));
    const uint32_t shadowPages = static_cast<uint32_t>(std::min<uint64_t>(image.size(), kShadowBytes) / kPage);
    worker->StoreContents(static_cast<uint32_t>(kShadowEnd / kPage) - shadowPages,
                          std::vector<uint8_t>(whole - std::ptrdiff_t{shadowPages} * kPage, whole));
}

} // namespace Host
