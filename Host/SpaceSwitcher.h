// The host driver's space switcher: the code that moves a VCPU thread
// between the host and the monitor. The driver places a header pointing at
// it, its own context and the monitor's context in each VCPU's
// SPACE_SWITCHER_MEMORY buffer; the monitor calls its entry (with that
// buffer in RBX) for every return to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/MonitorStructures.h"

namespace Host {

class Driver;

// The switcher's own context (HyperswitchHostContext: only the size is the
// monitor's). The offsets of the two stack pointers are the assembly's.
struct __attribute__((packed)) SwitchHostContext {
    uint64_t hostRsp;          // 0x00 the VCPU thread's stack in HostSwitchEnterMonitor
    uint64_t monRsp;           // 0x08 the monitor's stack at its last switch to the host
    Driver* driver;            // 0x10
    uint8_t* page;             // 0x18 the switcher buffer, host view
    uint32_t vcpu;             // 0x20
    void* fiberSave;           // 0x24 the sanitizer's record of the stack left
    const void* hostStack;     // 0x2C lowest address and size of the thread's stack
    size_t hostStackSize;
    const void* monStack;      // 0x3C the same of the VCPU's monitor stack
    size_t monStackSize;
    uint8_t _rsv[0x7D - 0x4C];
    uint64_t size;             // 0x7D HYPERSWITCH_HOST_CONTEXT_SIZE
};
static_assert(offsetof(SwitchHostContext, monRsp) == 0x08);
static_assert(offsetof(SwitchHostContext, size) == 0x7D);
static_assert(sizeof(SwitchHostContext) == Mon::HYPERSWITCH_HOST_CONTEXT_SIZE);

// Where the driver places the two contexts in the switcher buffer.
constexpr uint32_t kSwitchHostContextOffset = 0x100;
constexpr uint32_t kSwitchMonContextOffset = 0x200;

// Makes the sanitizer follow the thread onto the monitor's stack; the
// switch itself must follow at once.
void SwitchToMonitorStack(SwitchHostContext* ctx);
// After the thread has left the monitor for good: its monitor stack holds
// no live frame any more.
void ForgetMonitorStack(SwitchHostContext* ctx);

} // namespace Host

extern "C" {
// The switcher's code; the entry lies inside it.
extern const uint8_t HostSwitchCode[];
void HostSwitchEntry();
// The first entry of a VCPU thread: keeps the thread's stack in ctx and
// continues on the monitor stack at monRsp, whose frame holds the register
// slots, the flags and the address to return to. Returns when the driver
// leaves the VCPU for good.
void HostSwitchEnterMonitor(Host::SwitchHostContext* ctx, uint64_t monRsp);
}
