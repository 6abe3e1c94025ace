// Banner-framed hex dumps of memory into the log, at level 0. Unmapped
// pages are reported and shown as zero bytes, never touched.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Guest-linear [begin, end), 16 bytes a line.
void DumpMemory(u64 begin, u64 end);
// Monitor-linear [begin, end).
void DumpMonitorMemory(u64 begin, u64 end);
// The same dump of count bytes already read from the address (guest
// memory the caller fetched).
void DumpBytes(u64 begin, const volatile u8* bytes, u32 count);
// The address when the monitor's page tables map it, else 0.
u64 MonLinAddrIfMapped(u64 address);
// The memory of a segment: of the monitor's own descriptor tables with
// monitor set, else of the guest's (or its real-mode segment).
void DumpSegmentMemory(u16 selector, u32 monitor);
// Unframed lines of guest bytes [address - radius, address + radius), the
// byte at the address in angle brackets.
void DumpGuestBytes(u64 address, u32 radius);

} // namespace Mon
