// Loaders the tables share.
#include "Core/Sare/SareLoaders.h"
#include "Diag.h"
#include "Core/Sare/SareImage.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

u32 SareSameWordLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    u32 value = 0, here;
    memcpy(&here, dest, 4);
    if (hdr->uLength != 4)
        return 0;
    memcpy(&value, saved, 4);
    if (value == here)
        return 1;
    OutputToLog(0, "The state image's %s is 0x%x, this machine's 0x%x", item->name, value, here);
    return 0;
}

u32 SareSameBytesLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    if (hdr->uLength != item->uSize) {
        OutputToLog(0, "The state image's %s holds 0x%x bytes, this machine's 0x%x", item->name, hdr->uLength,
                    item->uSize);
        return 0;
    }
    if (!memcmp(dest, saved, item->uSize))
        return 1;
    OutputToLog(0, "The state image's %s is not this machine's", item->name);
    return 0;
}

u32 SarePlaceLoader(void*, const void*, const SareItem* item, const SareFileItemHdr* hdr)
{
    if (hdr->uLength <= item->uSize)
        return 1;
    OutputToLog(0, "The state image's %s holds 0x%x bytes", item->name, hdr->uLength);
    return 0;
}

} // namespace Mon
