#include "support/DebugPort.h"

#include <cstring>

#include "Core/MonitorState.h"
#include "Emulation/IoPorts.h"

using namespace Mon;

namespace DebugPort {

namespace {

Writes g_writes[MAX_VCPUS];

IoPortStatus Write(u16, u32 size, u64 count, void* data, void*)
{
    Writes& w = g_writes[GetCurrentVcpuNumber()];
    w.size = size;
    w.value = 0;
    std::memcpy(&w.value, (const u8*)data + (count - 1) * size, size);
    w.count += (uint32_t)count;
    return IOPORT_DONE;
}

} // namespace

void Claim()
{
    std::memset(g_writes, 0, sizeof g_writes);
    IoPortSetWriteHandler(Write, kPort, nullptr);
}

void Release() { IoPortSetWriteHandler(NULL_WRITE_HANDLER, kPort, nullptr); }

const Writes& Of(uint32_t vcpu) { return g_writes[vcpu]; }

} // namespace DebugPort
