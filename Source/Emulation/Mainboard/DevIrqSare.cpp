// The check of a fixed interrupt source's lines in a state image.
#include "Emulation/Mainboard/DevIrqSare.h"
#include "Diag.h"
#include "Core/Sare/SareImage.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

u32 SareSameIrqLinesLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    u32 image[4] = {}, here[4];
    static_assert(sizeof image == SARE_IRQ_LINES_BYTES);
    memcpy(here, dest, sizeof here);
    if (hdr->uLength != sizeof image) {
        OutputToLog(0, "The state image's %s holds 0x%x bytes", item->name, hdr->uLength);
        return 0;
    }
    memcpy(image, saved, sizeof image);
    if (!memcmp(image, here, sizeof image))
        return 1;
    OutputToLog(0, "The state image's %s is IRQ %u bit 0x%x, IOAPIC IRQ %u bit 0x%x; this machine's IRQ %u bit 0x%x, "
                   "IOAPIC IRQ %u bit 0x%x",
                item->name, image[0], image[1], image[2], image[3], here[0], here[1], here[2], here[3]);
    return 0;
}

} // namespace Mon
