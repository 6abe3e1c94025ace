// Loaders the tables share.
#pragma once

#include "Core/Sare/SareItem.h"

namespace Mon {

// A word of the machine's shape (a count, an address): the image must hold
// it as this machine has it, else the load fails with both values logged.
u32 SareSameWordLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
// The same for a field of any size (a table of places): the image's bytes
// must be this machine's.
u32 SareSameBytesLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
// Where the saved machine placed a window (a port or memory base): the
// bus's resume places it here from the loaded configuration space, so the
// live word, which says where the window is claimed in this machine, is
// not overwritten. Only a saved item larger than the field fails.
u32 SarePlaceLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);

} // namespace Mon
