// The small ports that belong to no device: the POST code port 0x80, the
// system control port 0x92 and the coprocessor ports.
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Emulation/Input/KbdMou.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\AllDevices"

namespace Mon {

namespace {

constexpr u8 SYSTEM_CONTROL_RESET = 0x1;
constexpr u8 SYSTEM_CONTROL_A20 = 0x2;

// The guest's writes to port 0x80 stop exiting.
void PassPostCodePort()
{
    if (!(VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_HW_ASSIST))
        return;
    if (u8* map = static_cast<u8*>(MonBufGetAddr(HVT_IOPM_MEM, 0)))
        map[POST_CODE_PORT / 8] &= (u8)~(1u << (POST_CODE_PORT % 8));
}

} // namespace

namespace {

// Set while the ready-to-boot code has the POST code port released.
u32 g_bPostCodeReleased;

} // namespace

// The firmware starts over: its POST codes reach the port again until it
// is ready to boot. (Under hardware assistance the port's I/O bitmap bit is
// the start-up's already.)
void SystemPortsMachineReset()
{
    if (!g_bPostCodeReleased)
        return;
    g_bPostCodeReleased = 0;
    for (const IoPortClaim& claim : POST_CODE_CLAIMS)
        IoPortClaimRange(SYSTEM_PORTS_OWNER, claim);
}

IoPortStatus PostCodeWrite(u16, u32 size, u64, void* data, void*)
{
    u16 code = 0;
    memcpy(&code, data, size == 2 ? 2 : 1);
    if (LogLevelOn(3))
        OutputToLog(3, "POST CODE: 0x%x", code);
    if (code & 0xFF)
        return IOPORT_DONE;
    CmosUpdateChecksum();
    // From here on the keyboard takes the host's keys instead of dropping them.
    g_KbdMouState.bIsInitialized = 1;
    SendApiRequest(API_READY_TO_BOOT, nullptr, 0, 0);
    IoPortReleaseRange(SYSTEM_PORTS_OWNER, POST_CODE_PORT, 1);
    g_bPostCodeReleased = 1;
    PassPostCodePort();
    return IOPORT_DONE;
}

IoPortStatus SystemControlPortRead(u16, u32, u64, void* data, void*)
{
    *static_cast<u8*>(data) = AtomicReadRelaxed(&MonState.System.bLineA20) ? SYSTEM_CONTROL_A20 : 0;
    return IOPORT_DONE;
}

IoPortStatus SystemControlPortWrite(u16, u32, u64, void* data, void*)
{
    const u8 value = *static_cast<const u8*>(data);
    SetLineA20((value & SYSTEM_CONTROL_A20) ? 1 : 0);
    if (value & SYSTEM_CONTROL_RESET) {
        OutputToLog(0, "PANIC@88.2");
        SendResetRequest("system control port");
    }
    return IOPORT_DONE;
}

IoPortStatus CoprocessorPortRead(u16 port, u32 size, u64, void* data, void* context)
{
    CoprocessorPortWrite(port, size, 1, data, context);
    memset(data, 0, size);
    return IOPORT_DONE;
}

IoPortStatus CoprocessorPortWrite(u16 port, u32, u64, void*, void*)
{
    if (port == COPROCESSOR_CLEAR_BUSY_PORT)
        FpuIrqLower();
    else if (port == COPROCESSOR_RESET_PORT)
        Finit(GetCurrentVcpuNumber());
    return IOPORT_DONE;
}

} // namespace Mon
