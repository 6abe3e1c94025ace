// The I/O port table: every guest port access, whatever engine ran the
// instruction, is dispatched here to the handler a device registered for
// the port. A port no device claims reads all ones and ignores writes.
#pragma once

#include "Emulation/IoPortsState.h"

namespace Mon {

// The default handlers: all ones are read, writes are dropped. Registering
// them with a null context releases a port.
IoPortStatus NULL_READ_HANDLER(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus NULL_WRITE_HANDLER(u16 port, u32 size, u64 count, void* data, void* context);

// Every port back to the default handlers (platform start-up, before any
// device registers). The pages are kept.
void IoPortTableReset();

// Installs a handler and its context for one port (the low 16 bits of
// port). Replacing another device's handler is logged and allowed.
void IoPortSetReadHandler(IoPortHandler handler, u32 port, void* context, u32 flags = 0);
void IoPortSetWriteHandler(IoPortHandler handler, u32 port, void* context, u32 flags = 0);

// Dispatch one guest access of count elements of size bytes each (count 1
// for IN and OUT, the repeat count for INS and OUTS); data holds count
// elements. What a device fails to answer reads as all ones.
void IoPortRead(u16 port, u32 size, void* data, u64 count);
void IoPortWrite(u16 port, u32 size, void* data, u64 count);

// The handler registered for a port (diagnostics).
IoPortHandler IoPortGetReadHandler(u16 port);
IoPortHandler IoPortGetWriteHandler(u16 port);

} // namespace Mon
