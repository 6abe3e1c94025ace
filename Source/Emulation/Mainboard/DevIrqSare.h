// An interrupt source whose line the guest chooses, in a device's state
// table: its lines, its bits on them and its trigger.
#pragma once

#include "Core/Sare/SareItem.h"
#include "Emulation/Mainboard/DevIrqState.h"
#include <stddef.h>

namespace Mon {

// PicInt, PicMask, ApicInt and ApicMask.
constexpr u32 SARE_IRQ_LINES_BYTES = offsetof(DevIrqInfo, ApicMask) + sizeof(u32) - offsetof(DevIrqInfo, PicInt);
constexpr u32 SARE_IRQ_SOURCE_RECORDS = 2;

// A PCI function's INTx source is routed when the function is created, so
// an image of a machine of this shape holds the lines and bits the source
// has here: the loader accepts those and fails the load on any other.
u32 SareSameIrqLinesLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);

} // namespace Mon

#define SARE_IRQ_SOURCE_AT(label, off)                                                                           \
    ::Mon::SareClassField(label ".Lines", (off) + offsetof(::Mon::DevIrqInfo, PicInt), ::Mon::SARE_IRQ_LINES_BYTES), \
        ::Mon::SareClassField(label ".uLevelFlag", (off) + offsetof(::Mon::DevIrqInfo, uLevelFlag), 2)
#define SARE_IRQ_SOURCE(Type, member) SARE_IRQ_SOURCE_AT(#Type "::" #member, offsetof(Type, member))
// The four words of a PCI function's INTx source.
#define SARE_PCI_IRQ_SOURCE(Type, member)                                                              \
    ::Mon::SareClassField(#Type "::" #member ".Lines", offsetof(Type, member) + offsetof(::Mon::DevIrqInfo, PicInt), \
                          ::Mon::SARE_IRQ_LINES_BYTES, ::Mon::ClassField, ::Mon::SareSameIrqLinesLoader)
