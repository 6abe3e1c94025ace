// The APM BIOS interface answered for the guest firmware: its INT 15h
// AH=53h handler writes port 0xF5 with the guard value in EDX, and the
// monitor works on the calling VCPU's registers before the firmware
// returns from the interrupt.
#include "Emulation/Mainboard/Power/ApmBios.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Power/PowerMan.h"

namespace Mon {

namespace {

constexpr u64 RFLAGS_CARRY = 0x1;

// Error codes in AH.
constexpr u8 APM_ERR_DISABLED = 0x01;
constexpr u8 APM_ERR_REAL_CONNECTED = 0x02;
constexpr u8 APM_ERR_NOT_CONNECTED = 0x03;
constexpr u8 APM_ERR_PM16_CONNECTED = 0x05;
constexpr u8 APM_ERR_PM32_CONNECTED = 0x07;
constexpr u8 APM_ERR_BAD_DEVICE = 0x09;
constexpr u8 APM_ERR_BAD_PARAMETER = 0x0A;
constexpr u8 APM_ERR_NOT_ENGAGED = 0x0B;
constexpr u8 APM_ERR_NO_EVENT = 0x80;
constexpr u8 APM_ERR_NOT_PRESENT = 0x86;

// The connection in State.
constexpr u32 APM_NONE = 0;
constexpr u32 APM_REAL = 1;
constexpr u32 APM_PM16 = 2;
constexpr u32 APM_PM32 = 3;

constexpr u16 APM_DEVICE_BIOS = 0;
constexpr u16 APM_DEVICE_ALL = 1;
constexpr u16 APM_DEVICE_ALL_LEGACY = 0xFFFF;

constexpr u32 APM_ENTRY32_DEFAULT = 0x4F00;

constexpr u32 CPU_SPEED_IDLE = 2;
constexpr u32 CPU_SPEED_BUSY = 1;

// One call: its registers and its answer.
struct ApmCall {
    u32 vcpu;
    u8 function;
    u16 device;
    u16 parameter;
    bool error;
};

PowerManState& Pm() { return g_PowerManState; }

void SetWord(const ApmCall& c, u32 gpr, u16 value) { SetGuestGprOf(c.vcpu, gpr, 2, value); }

void SetAh(const ApmCall& c, u8 value)
{
    const u64 rax = GuestGprRead(c.vcpu, GPR_RAX);
    GuestGprWrite(c.vcpu, GPR_RAX, (rax & ~0xFF00ull) | (u64)value << 8);
}

// The first failing check gives its error code; false then.
bool Fail(ApmCall& c, u8 code)
{
    SetAh(c, code);
    c.error = true;
    return false;
}

bool DeviceIs(ApmCall& c, bool ok) { return ok || Fail(c, APM_ERR_BAD_DEVICE); }
bool ForBios(ApmCall& c) { return DeviceIs(c, c.device == APM_DEVICE_BIOS); }
bool ForAll(ApmCall& c) { return DeviceIs(c, c.device == APM_DEVICE_ALL); }
bool ForAllOrLegacy(ApmCall& c)
{
    return DeviceIs(c, c.device == APM_DEVICE_ALL || c.device == APM_DEVICE_ALL_LEGACY);
}
bool Connected(ApmCall& c) { return Pm().State != APM_NONE || Fail(c, APM_ERR_NOT_CONNECTED); }
bool Enabled(ApmCall& c) { return Pm().bAPMEnabled || Fail(c, APM_ERR_DISABLED); }
bool Engaged(ApmCall& c) { return Pm().bAPMEngaged || Fail(c, APM_ERR_NOT_ENGAGED); }
bool ParameterAtMost(ApmCall& c, u16 most) { return c.parameter <= most || Fail(c, APM_ERR_BAD_PARAMETER); }

void Done(ApmCall& c) { c.error = false; }

// A second connect answers with the connection that exists.
bool NotYetConnected(ApmCall& c)
{
    static const u8 kConnected[] = {0, APM_ERR_REAL_CONNECTED, APM_ERR_PM16_CONNECTED, APM_ERR_PM32_CONNECTED};
    const u32 state = Pm().State;
    return state == APM_NONE || Fail(c, kConnected[state < 4 ? state : APM_PM32]);
}

void ProtectedConnect(ApmCall& c, u32 state, u32* entry, u32 entryWidth)
{
    PowerManState& pm = Pm();
    pm.State = state;
    SetWord(c, GPR_RAX, 0xF000);
    const u64 caller = GuestGprRead(c.vcpu, GPR_RBX) & (entryWidth == 4 ? 0xFFFFFFFFull : 0xFFFFull);
    if (!*entry)
        *entry = (u32)caller;
    else
        SetGuestGprOf(c.vcpu, GPR_RBX, entryWidth, *entry);
    SetWord(c, GPR_RCX, 0xF000);
    SetWord(c, GPR_RSI, 0xFFFF);
    SetWord(c, GPR_RDI, 0xFFFF);
    Done(c);
}

void InstallationCheck(ApmCall& c)
{
    if (!ForBios(c))
        return;
    SetWord(c, GPR_RAX, 0x0101);
    SetWord(c, GPR_RBX, 0x504D);
    SetWord(c, GPR_RCX, 7);
    Done(c);
}

void RealConnect(ApmCall& c)
{
    if (ForBios(c) && NotYetConnected(c)) {
        Pm().State = APM_REAL;
        Done(c);
    }
}

void Pm16Connect(ApmCall& c)
{
    if (NotYetConnected(c))
        ProtectedConnect(c, APM_PM16, &Pm().APMEntry16, 2);
}

void Pm32Connect(ApmCall& c)
{
    if (ForBios(c) && NotYetConnected(c)) {
        ProtectedConnect(c, APM_PM32, &Pm().APMEntry32, 4);
        SetWord(c, GPR_RDX, 0xF000);
    }
}

void Disconnect(ApmCall& c)
{
    if (ForBios(c) && Connected(c)) {
        Pm().State = APM_NONE;
        Done(c);
    }
}

// The VCPU halts whatever the answer.
void CpuIdle(ApmCall& c)
{
    SetHaltRequest(c.vcpu, DEBUG_FLAGS_HALT);
    if (Connected(c) && Engaged(c)) {
        MonState.System.CpuSpeed = CPU_SPEED_IDLE;
        Done(c);
    }
}

void CpuBusy(ApmCall& c)
{
    if (Connected(c) && Engaged(c)) {
        MonState.System.CpuSpeed = CPU_SPEED_BUSY;
        Done(c);
    }
}

// Standby and suspend are refused with AH as it was.
void SetPowerState(ApmCall& c)
{
    if (!(ForAllOrLegacy(c) && Connected(c) && Enabled(c) && Engaged(c) && ParameterAtMost(c, 3)))
        return;
    if (c.parameter == 0) {
        Done(c);
    } else if (c.parameter == 3) {
        SendStopGuestExec(STOP_GUEST_EXEC_STOP);
        Done(c);
    }
}

void EnablePowerManagement(ApmCall& c)
{
    if (ForAllOrLegacy(c) && Connected(c) && Enabled(c) && Engaged(c) && ParameterAtMost(c, 1)) {
        Pm().bAPMEnabled = c.parameter == 1;
        Done(c);
    }
}

void RestoreDefaults(ApmCall& c)
{
    if (ForAllOrLegacy(c) && Connected(c) && Engaged(c))
        Done(c);
}

void PowerStatus(ApmCall& c)
{
    if (!ForAll(c))
        return;
    SetWord(c, GPR_RBX, 0x01FF);
    SetWord(c, GPR_RCX, 0x80FF);
    SetWord(c, GPR_RDX, 0xFFFF);
    Done(c);
}

void PmEvent(ApmCall& c)
{
    if (Connected(c) && Engaged(c))
        Fail(c, APM_ERR_NO_EVENT);
}

void PowerState(ApmCall& c)
{
    if (ForAll(c) && Enabled(c) && ParameterAtMost(c, 3)) {
        SetWord(c, GPR_RCX, (u16)Pm().PState);
        Done(c);
    }
}

void DriverVersion(ApmCall& c)
{
    if (ForBios(c) && Connected(c) && Engaged(c)) {
        SetWord(c, GPR_RAX, 0x0101);
        Done(c);
    }
}

void Engage(ApmCall& c)
{
    if (ForAll(c) && Connected(c) && Enabled(c) && ParameterAtMost(c, 1)) {
        Pm().bAPMEngaged = c.parameter == 1;
        Done(c);
    }
}

using ApmFunction = void (*)(ApmCall& c);

const ApmFunction kApmFunctions[] = {
    InstallationCheck,     RealConnect,     Pm16Connect, Pm32Connect,   // 00h-03h
    Disconnect,            CpuIdle,         CpuBusy,     SetPowerState, // 04h-07h
    EnablePowerManagement, RestoreDefaults, PowerStatus, PmEvent,       // 08h-0Bh
    PowerState,            EnablePowerManagement, DriverVersion, Engage, // 0Ch-0Fh
};

} // namespace

void ApmBiosInit()
{
    PowerManState& pm = Pm();
    pm.State = APM_NONE;
    pm.PState = 0;
    pm.bAPMEnabled = pm.bAPMEngaged = 1;
    pm.APMEntry16 = 0;
    pm.APMEntry32 = APM_ENTRY32_DEFAULT;
}

IoPortStatus ApmBiosCall(u16, u32, u64, void*, void*)
{
    ApmCall c{GetCurrentVcpuNumber(), 0, 0, 0, true};
    if (!DeviceConfigU32(MonState.DeviceConfig, DEVCFG_APM_SERVICE)) {
        SetAh(c, APM_ERR_NOT_PRESENT);
        SetGuestRflagsMasked(RFLAGS_CARRY, RFLAGS_CARRY, c.vcpu);
        return IOPORT_FAILED;
    }
    if ((u32)GuestGprRead(c.vcpu, GPR_RDX) != APM_BIOS_GUARD)
        return IOPORT_FAILED;
    c.function = (u8)GuestGprRead(c.vcpu, GPR_RAX);
    c.device = (u16)GuestGprRead(c.vcpu, GPR_RBX);
    c.parameter = (u16)GuestGprRead(c.vcpu, GPR_RCX);
    if (c.function < MON_ARRAY_SIZE(kApmFunctions))
        kApmFunctions[c.function](c);
    SetGuestRflagsMasked(c.error ? RFLAGS_CARRY : 0, RFLAGS_CARRY, c.vcpu);
    return IOPORT_DONE;
}

} // namespace Mon
