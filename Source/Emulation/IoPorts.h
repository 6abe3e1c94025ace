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

// Claims a range for owner (a device row's name) with the sizes its
// handlers take. Refused, with a log line naming both owners, when a port
// of it is another owner's; a range the owner holds already is replaced.
bool IoPortClaimRange(const char* owner, const IoPortClaim& claim);
// Gives back the owner's ports in count ports from first (the defaults
// again); another owner's ports there are left alone.
void IoPortReleaseRange(const char* owner, u32 first, u32 count);
// Gives back every port the owner holds.
void IoPortReleaseOwner(const char* owner);
// The owner of a claimed port, or null.
const char* IoPortOwnerOf(u16 port);
// A PCI function's I/O BAR moved or its decoding changed: the claim leaves
// oldBase (0: it had none) and, when newBase is not 0, takes newBase with
// the claim's handlers. Refused as a claim is when the new range is taken.
bool IoPortMoveClaim(const char* owner, const IoPortClaim& claim, u32 oldBase, u32 newBase);

} // namespace Mon
