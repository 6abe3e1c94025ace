// The parallel ports. No lock: each port's registers change by single
// stores on the VCPU that touches them.
#include "Emulation/Comm/ParPort.h"
#include "Emulation/Comm/ParPortRow.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mbox.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/CmosState.h"

#define MON_SOURCE_FILE "Emulation\\Comm\\ParPort"

namespace Mon {

DevIrqInfo g_LptInt[LPT_COUNT];
ParPortStateRecord g_ParPortState;

namespace {

constexpr u32 LPT_IRQS[LPT_COUNT] = {7, 5, 7};
const char* const LPT_NAMES[LPT_COUNT] = {"lpt1", "lpt2", "lpt3"};
constexpr u8 CMOS_PARALLEL_PRESENT = 0x75;
constexpr u32 LPT_WAIT_USEC = 2000000;
constexpr u8 LPT_CONTROL_AT_INIT = LPT_CONTROL_INIT | LPT_CONTROL_SELECT_IN;
constexpr u8 LPT_STATUS_AT_INIT = LPT_STATUS_BUSY | LPT_STATUS_ACK | LPT_STATUS_ERROR;
constexpr u8 LPT_STATUS_AFTER_STROBE_KEEP = 0x3F;
constexpr u8 LPT_STATUS_AFTER_INIT_KEEP = 0x6F;
// Register numbers of the ECP registers (port - base).
constexpr u32 LPT_REG_ECP_FIFO = LPT_ECP_OFFSET;
constexpr u32 LPT_REG_ECP_CONTROL = LPT_ECP_OFFSET + 2;
constexpr u8 LPT_ECP_MODE_BITS = 0x18;

LPT_DESCRIPTOR& Lpt(u32 i) { return g_ParPortState.aLpt[i]; }

LptSharedSlot* Slot(u32 i) { return ParPortSharedSlot(static_cast<u8*>(g_MonBufPtrs.pAsync), i); }

bool Attached(u32 i) { return AtomicRead32(&Slot(i)->bAttached) != 0; }
bool PassThrough(u32 i) { return AtomicRead32(&Slot(i)->bPassThrough) != 0; }

// A claim's context is its port's descriptor.
u32 PortNumberOf(void* context) { return (u32)(static_cast<LPT_DESCRIPTOR*>(context) - g_ParPortState.aLpt); }
u16 BaseOf(void* context) { return LPT_PORT_BASES[PortNumberOf(context)]; }

u32 HostRead(u16 port, u32 size)
{
    switch (size) {
    case 1:
        return HwIn8(port);
    case 2:
        return HwIn16(port);
    default:
        return HwIn32(port);
    }
}

void HostWrite(u16 port, u32 size, u32 value)
{
    switch (size) {
    case 1:
        HwOut8(port, (u8)value);
        break;
    case 2:
        HwOut16(port, (u16)value);
        break;
    default:
        HwOut32(port, value);
        break;
    }
}

void StoreValue(void* data, u32 size, u32 value) { __builtin_memcpy(data, &value, size); }

u32 LoadValue(const void* data, u32 size)
{
    u32 value = 0;
    __builtin_memcpy(&value, data, size);
    return value;
}

u8 SelectBit(u32 i, u8 control)
{
    return (Attached(i) && (control & LPT_CONTROL_SELECT_IN)) ? LPT_STATUS_SELECT : 0;
}

u8 ReadStatus(u32 i)
{
    LPT_DESCRIPTOR& d = Lpt(i);
    const u8 value = (u8)((d.StatusReg & ~LPT_STATUS_SELECT) | SelectBit(i, d.ControlReg));
    if (!(d.StatusReg & LPT_STATUS_ACK)) {
        d.StatusReg |= LPT_STATUS_ACK;
        if (d.ControlReg & LPT_CONTROL_IRQ_ENABLE)
            PicLowerIrq(&g_LptInt[i]);
    }
    if (d.bInitMode) {
        d.StatusReg |= LPT_STATUS_BUSY;
        d.bInitMode = 0;
    }
    return value;
}

void Strobe(u32 i, u8 control)
{
    LPT_DESCRIPTOR& d = Lpt(i);
    LptSharedSlot* slot = Slot(i);
    if (ElementRingFree(&slot->OutRing) == 0) {
        LptWaitRequest request{};
        request.uPort = i;
        SendApiRequest(API_WAIT_LPT, &request, sizeof request, 0);
    }
    ElementRingPut(&slot->OutRing, &d.cData, 1);
    RTimerStart(&d.WaitTimer, LPT_WAIT_USEC);
    if (control & LPT_CONTROL_IRQ_ENABLE)
        PicRaiseIrq(&g_LptInt[i]);
    d.StatusReg = (u8)((d.StatusReg & LPT_STATUS_AFTER_STROBE_KEEP) | LPT_STATUS_BUSY);
}

void WriteControl(u32 i, u8 value)
{
    LPT_DESCRIPTOR& d = Lpt(i);
    const u8 old = d.ControlReg;
    d.ControlReg = value;
    if ((value & ~old & LPT_CONTROL_STROBE) && (d.StatusReg & LPT_STATUS_SELECT))
        Strobe(i, value);
    if (value & ~old & LPT_CONTROL_INIT) {
        d.bInitMode = 1;
        d.StatusReg &= LPT_STATUS_AFTER_INIT_KEEP;
    }
    d.StatusReg = (u8)((d.StatusReg & ~LPT_STATUS_SELECT) | SelectBit(i, value));
    if (value & ~old & LPT_CONTROL_IRQ_ENABLE)
        PicLowerIrq(&g_LptInt[i]);
}

IoPortStatus EmulatedRead(u32 i, u16 port, u32 reg, u8* value)
{
    const LPT_DESCRIPTOR& d = Lpt(i);
    switch (reg) {
    case 0:
        *value = (d.ControlReg & LPT_CONTROL_INPUT) ? 0xFF : d.cData;
        return IOPORT_DONE;
    case 1:
        *value = ReadStatus(i);
        return IOPORT_DONE;
    case 2:
        *value = d.ControlReg;
        return IOPORT_DONE;
    case LPT_REG_ECP_FIFO:
    case LPT_REG_ECP_FIFO + 1:
        *value = 0xFF;
        return IOPORT_DONE;
    case LPT_REG_ECP_CONTROL:
        *value = 0;
        return IOPORT_DONE;
    default:
        OutputToLog(0, "PANIC@64.1(0x%x,0x%x)", port, reg);
        return IOPORT_FAILED;
    }
}

IoPortStatus EmulatedWrite(u32 i, u16 port, u32 reg, u8 value)
{
    switch (reg) {
    case 0:
        Lpt(i).cData = value;
        return IOPORT_DONE;
    case 1:
    case LPT_REG_ECP_FIFO:
    case LPT_REG_ECP_FIFO + 1:
    case LPT_REG_ECP_CONTROL:
        return IOPORT_DONE;
    case 2:
        WriteControl(i, value);
        return IOPORT_DONE;
    default:
        OutputToLog(0, "PANIC@64.2(%u,0x%x,0x%x)", i, reg, port);
        return IOPORT_FAILED;
    }
}

// A present port's registers as the reset line leaves them, its interrupt
// line low and no busy time running. The bytes already in the ring are
// the host's to print.
void PowerOnPort(u32 i)
{
    LPT_DESCRIPTOR& d = Lpt(i);
    RTimerStop(&d.WaitTimer);
    if (g_LptInt[i].PicMask)
        PicLowerIrq(&g_LptInt[i]);
    d.ControlReg = LPT_CONTROL_AT_INIT;
    d.StatusReg = (u8)(LPT_STATUS_AT_INIT | (Attached(i) ? LPT_STATUS_SELECT : 0));
    d.cData = 0;
    d.bInitMode = 0;
}

void InitPort(u32 i)
{
    LPT_DESCRIPTOR& d = Lpt(i);
    d.iAsyncDev = -1;
    if (!g_MonBufPtrs.pAsync || !DeviceConfigU32(MonState.DeviceConfig, DEVCFG_PARALLEL_PORTS + 4 * i))
        return;
    d.iAsyncDev = AsyncDevGetIndex(ASYNC_DEV_TYPE_LPT, (u16)i);
    if (d.iAsyncDev < 0)
        MON_ABORT("Failed to get parallel-port (idx=%u) adev.", i);
    DevIrqInitSource(&g_LptInt[i], LPT_IRQS[i], LPT_NAMES[i]);
    DevIrqRegister(&g_LptInt[i], DEVIRQ_EDGE);
    g_CmosState.aRegisters[CMOS_PARALLEL_PRESENT + i] = 1;
    MboxSetValue(MBOX_PARALLEL1 + i, 1);
    ElementRingInit(&Slot(i)->OutRing, LPT_RING_BYTES, 1);
    for (const IoPortClaim& claim : PARPORT_CLAIMS)
        if (claim.pContext == &d)
            IoPortClaimRange(PARPORT_OWNER, claim);
    RTimerInit(&d.WaitTimer, ParPortWaitTimerCallback, i, 0, "ParPortTimer");
    PowerOnPort(i);
}

} // namespace

IoPortStatus ParPortRead(u16 port, u32 size, u64, void* data, void* context)
{
    const u32 i = PortNumberOf(context);
    const u32 reg = (u32)port - BaseOf(context);
    if (PassThrough(i)) {
        const u32 value = Attached(i) ? HostRead((u16)(AtomicRead32(&Slot(i)->uHostBase) + reg), size) : 0xFFFFFFFF;
        StoreValue(data, size, value);
        return IOPORT_DONE;
    }
    if (size > 1)
        return IOPORT_SPLIT;
    return EmulatedRead(i, port, reg, static_cast<u8*>(data));
}

IoPortStatus ParPortWrite(u16 port, u32 size, u64, void* data, void* context)
{
    const u32 i = PortNumberOf(context);
    const u32 reg = (u32)port - BaseOf(context);
    if (PassThrough(i)) {
        if (!Attached(i))
            return IOPORT_DONE;
        u32 value = LoadValue(data, size);
        if (reg == 2)
            value &= ~(u32)LPT_CONTROL_INPUT;
        else if (reg == LPT_REG_ECP_CONTROL)
            value &= ~(u32)LPT_ECP_MODE_BITS;
        HostWrite((u16)(AtomicRead32(&Slot(i)->uHostBase) + reg), size, value);
        return IOPORT_DONE;
    }
    if (size > 1)
        return IOPORT_SPLIT;
    return EmulatedWrite(i, port, reg, *static_cast<const u8*>(data));
}

void ParPortWaitTimerCallback(u64 port)
{
    const u32 i = (u32)port;
    LptSharedSlot* slot = Slot(i);
    const u32 before = AtomicXchg32(&slot->uPending, 1);
    if (PassThrough(i))
        Lpt(i).StatusReg &= (u8)~LPT_STATUS_BUSY;
    if (before == 0)
        SendAsyncProcessActivate3(Lpt(i).iAsyncDev);
}

void ParPortInit()
{
    for (u32 i = 0; i < LPT_COUNT; i++)
        InitPort(i);
}

void ParPortMachineReset()
{
    if (!g_MonBufPtrs.pAsync)
        return;
    for (u32 i = 0; i < LPT_COUNT; i++)
        if (Lpt(i).iAsyncDev >= 0)
            PowerOnPort(i);
}

void ParPortUninit()
{
    for (u32 i = 0; i < LPT_COUNT; i++) {
        LPT_DESCRIPTOR& d = Lpt(i);
        if (d.iAsyncDev < 0)
            continue;
        RTimerStop(&d.WaitTimer);
        DevIrqUnregister(&g_LptInt[i]);
        for (const IoPortClaim& claim : PARPORT_CLAIMS)
            if (claim.pContext == &d)
                IoPortReleaseRange(PARPORT_OWNER, claim.uFirst, claim.uCount);
        d.iAsyncDev = -1;
    }
}

} // namespace Mon
