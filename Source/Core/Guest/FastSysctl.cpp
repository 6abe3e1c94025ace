// Least forms: the fast system-call paths are not built yet. A SYSENTER
// fault is left to the generic path; an INT 0x80 already moved past resumes
// through a full pass of the run loop. The registration of each privilege
// level's system-call instruction is kept.
#include "Core/Guest/FastSysctl.h"
#include "Core/Diag/Diag.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/MonStateShare.h"

namespace Mon {

u32 FastSysctlHandleSysenterFault(GuestSwitchStack*, u32*) { return 0; }
u32 FastInt80Simulation(GuestSwitchStack*, u32) { return 0; }

u32 bReSysctlOpt;

FastSysctlState g_FastSysctl;

namespace {

const char* SysctlName(u8 secondByte)
{
    switch (secondByte) {
    case 0x34: return "SYSENTER";
    case 0x35: return "SYSEXIT";
    case 0x05: return "SYSCALL";
    default: return "SYSRET";
    }
}

// No instruction of guest code is patched in place until the state restore
// brings such code back, so none is performed here yet: the handler
// emulates it.
u32 Register(u8 secondByte)
{
    FastSysctlCheckRegistered(GetGuestCpl(GetCurrentVcpuNumber()), secondByte);
    return 0;
}

} // namespace

u32 FastSysctlCheckRegistered(u32 cpl, u8 secondByte)
{
    u8& registered = g_FastSysctl.auRegistered[cpl & 3];
    if (!registered) {
        registered = secondByte;
        OutputToLog(0, "%s is used as sysctl instruction for cpl %u", SysctlName(secondByte), cpl);
        return 1;
    }
    if (registered == secondByte)
        return 1;
    OutputToLog(0, "Warning: %s (0x%02x!=0x%02x) registration failed for cpl=%u, it will be emulated",
                SysctlName(secondByte), secondByte, registered, cpl);
    return 0;
}

u32 FastSysctlRegisterSysenter(DcInstruction*) { return Register(0x34); }
u32 FastSysctlRegisterSysexit(DcInstruction*) { return Register(0x35); }
u32 FastSysctlRegisterSyscall(DcInstruction*) { return Register(0x05); }
u32 FastSysctlRegisterSysret(DcInstruction*) { return Register(0x07); }

} // namespace Mon
