#include "support/DebugPort.h"

#include <cstring>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Emulation/IoPorts.h"

using namespace Mon;

namespace DebugPort {

namespace {

Writes g_writes[MAX_VCPUS];
std::vector<Checkpoint> g_streams[MAX_VCPUS];

IoPortStatus Write(u16, u32 size, u64 count, void* data, void*)
{
    Writes& w = g_writes[GetCurrentVcpuNumber()];
    w.size = size;
    w.value = 0;
    std::memcpy(&w.value, (const u8*)data + (count - 1) * size, size);
    w.count += (uint32_t)count;
    // Every engine keeps the guest's general registers in the VCPU's frame
    // while a port handler runs.
    const GuestSwitchStack* frame = MonState.Vcpu[GetCurrentVcpuNumber()].pGuestFrame;
    g_streams[GetCurrentVcpuNumber()].push_back({w.value, frame ? (uint32_t)frame->uEbx : 0});
    return IOPORT_DONE;
}

} // namespace

void Claim(uint16_t port)
{
    std::memset(g_writes, 0, sizeof g_writes);
    for (std::vector<Checkpoint>& s : g_streams)
        s.clear();
    IoPortSetWriteHandler(Write, port, nullptr);
}

void Release(uint16_t port) { IoPortSetWriteHandler(NULL_WRITE_HANDLER, port, nullptr); }

const Writes& Of(uint32_t vcpu) { return g_writes[vcpu]; }

const std::vector<Checkpoint>& Stream(uint32_t vcpu) { return g_streams[vcpu]; }

} // namespace DebugPort
