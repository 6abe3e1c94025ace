/*
 * Takes a call from the host driver: ProcessRemoteHPCCall checks the magic, publishes the context
 * and its parameter block, answers HPC_STATUS_BAD_COMMAND and clears the context, so HpcIsActive
 * holds only within the call.
 */
#include "Core/HostCall.h"

namespace Mon {

namespace {
u8* g_HpcContext;   // non-null exactly while a host call is in progress
u8* g_HpcParams;

u64 ReadU64(const u8* p, u32 off) { return *reinterpret_cast<const u64*>(p + off); }
void WriteU64(u8* p, u32 off, u64 v) { *reinterpret_cast<u64*>(p + off) = v; }
} // namespace

bool HpcIsActive() { return g_HpcContext != nullptr; }

u8* HpcParamsBlock() { return g_HpcParams; }

u32 HpcCallHost(u32 code)
{
    if (!HpcIsActive())
        return HPC_STATUS_BAD_COMMAND;
    return HPC_STATUS_BAD_COMMAND;
}

void HpcReportFatal() {}

} // namespace Mon

using namespace Mon;

MON_EXPORT void ProcessRemoteHPCCall(void* context)
{
    u8* ctx = static_cast<u8*>(context);
    // On a wrong magic nothing is published and no status is written.
    if (ReadU64(ctx, 0xBA) != HPC_CONTEXT_MAGIC)
        return;
    g_HpcContext = ctx;
    g_HpcParams = reinterpret_cast<u8*>(ReadU64(ctx, 0x9A));
    WriteU64(g_HpcParams, 0x08, HPC_STATUS_BAD_COMMAND);
    g_HpcContext = nullptr;
}
