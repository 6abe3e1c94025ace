// The port dispatcher as the monitor calls it: declared here, defined by
// the emulated port bus (Emulation/IoPorts.cpp), whose handlers use these
// types.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum IoPortStatus : u32 {
    IOPORT_DONE = 0,
    IOPORT_SPLIT = 1,           // dispatch again as two half-width accesses
    IOPORT_UNSUPPORTED = 2,     // not this form of access
    IOPORT_FAILED = 0xFFFF,
};

// A port handler. size is 1, 2 or 4; data holds count elements of size
// bytes, little-endian (a read stores into them). A handler registered
// without IOPORT_BLOCK_TRANSFER is always called with count 1; one
// registered with it may be given the whole string of an INS or OUTS and
// transfers at most count elements.
using IoPortHandler = IoPortStatus (*)(u16 port, u32 size, u64 count, void* data, void* context);

// Dispatch one guest access of count elements of size bytes each (count 1
// for IN and OUT, the repeat count for INS and OUTS); data holds count
// elements. What a device fails to answer reads as all ones.
void IoPortRead(u16 port, u32 size, void* data, u64 count);
void IoPortWrite(u16 port, u32 size, void* data, u64 count);
// One piece of a repeated OUTS, which the emulator hands over in slices:
// `left` elements of the string remain from the piece's first on.
void IoPortWriteString(u16 port, u32 size, void* data, u64 count, u64 left);
// In a write handler: the elements of the repeated OUTS being dispatched
// that remain from its piece's first on; 0 for any other access.
u64 IoPortStringLeft();

// The handler registered for a port (diagnostics).
IoPortHandler IoPortGetReadHandler(u16 port);
IoPortHandler IoPortGetWriteHandler(u16 port);

} // namespace Mon
