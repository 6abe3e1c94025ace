#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Power/HotPlugRow.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/Mbox.h"
#include "Std/Runtime.h"
#include "Core/HostLink/Dpc.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Power"

namespace Mon {

HotPlugState g_HotPlugState;

namespace {

// 64 KB units: the PCI hole from 0xB0000000 to 4 GB.
constexpr u32 HOLE_START = 0xB000;
constexpr u32 HOLE_SIZE = 0x5000;
constexpr u32 FOUR_GB = 0x10000;
constexpr u32 FIRST_HOT_ADD_RECORD = 2;
constexpr u32 RECORD_IN_USE = 0xF;
constexpr u32 RECORD_ADDED = 0x1F;

HotPlugState& Hp() { return g_HotPlugState; }

bool IsAckPort(u16 port) { return port == CPU_HOTPLUG_ACK_PORT || port == CPU_HOTPLUG_ACK_PORT_2; }

void AddRecord(u32 i, u32 start, u32 end)
{
    HotPlugState& hp = Hp();
    hp.Added[i] = {hp.Added[i].state | RECORD_ADDED, start, end};
    hp.Guest[i] = hp.Added[i];
    OutputToLog(0, "MemHotPlug: Add memory device MEM%x: 0x%x-0x%x", i, start, end);
}

// The walk trusts the monitor's own copy of the devices it added, not the
// table the guest can write.
void MemoryHotAdd(u32 megabytes)
{
    HotPlugState& hp = Hp();
    OutputToLog(0, "MemHotPlug: Memory size is changed on 0x%x Mb", megabytes);
    const u32 target = megabytes * 16;
    const u32 cur = MonState.Param.uGuestMemPages / 16;
    if (target <= cur)
        return;
    u32 sum = 0;
    u32 i = FIRST_HOT_ADD_RECORD;
    for (; i < MEM_DEV_RECORDS; i++) {
        const MEM_DEV_CONF& r = hp.Added[i];
        if (!(r.state & RECORD_IN_USE))
            break;
        sum += r.end - r.start;
        if (sum > target)
            MON_ABORT("PANIC@97.6(0x%x,0x%x,0x%x)", cur, sum, target);
    }
    const bool twoRecords = cur < HOLE_START && target > HOLE_START;
    if (i >= MEM_DEV_RECORDS || (twoRecords && i + 1 >= MEM_DEV_RECORDS)) {
        OutputToLog(0, "MemHotPlug: Not found free memory devices, memory size not changed!");
        return;
    }
    if (cur < HOLE_START) {
        AddRecord(i, cur, target < HOLE_START ? target : HOLE_START);
        if (twoRecords)
            AddRecord(i + 1, FOUR_GB, target + HOLE_SIZE);
    } else {
        AddRecord(i, cur + HOLE_SIZE, target + HOLE_SIZE);
    }
    // A change still queued takes the newer size.
    hp.MemoryChangeDpc.uArgument = (u64)megabytes * 256;
    DpcEnqueueBlocking(&hp.MemoryChangeDpc);
}

} // namespace

AcpiReqBlock* AcpiReq()
{
    auto* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return area ? reinterpret_cast<AcpiReqBlock*>(area + ASYNC_ACPI_REQ_OFFSET) : nullptr;
}

void HotPlugPowerManStart()
{
    HotPlugState& hp = Hp();
    hp.uOnlineCpuCount = MonState.SmpData.uOnlineVcpus ? MonState.SmpData.uOnlineVcpus : MonState.SmpData.uVcpuCount;
    hp.uCpuHotPlugAck = hp.uOnlineCpuCount;
    DpcInit(&hp.MemoryChangeDpc, MemoryChangeHandler, 0);
}

// Memory the host added stays in the machine, so the guest finds its
// devices as the monitor added them; what the guest wrote into the table
// and its last acknowledged CPU count go.
void HotPlugMachineReset()
{
    HotPlugState& hp = Hp();
    memcpy(hp.Guest, hp.Added, sizeof hp.Guest);
    hp.uCpuHotPlugAck = hp.uOnlineCpuCount;
}

void HotPlugRaiseGpe(u16 bit)
{
    ACPI_STATE& a = g_PowerManState.ACPIState;
    AtomicOr16(&a.GPE0_STS, bit);
    a.GPE0_EN |= bit;
    PowerRaiseSci();
}

void HotPlugInstallPorts(bool on)
{
    if (!on) {
        IoPortReleaseOwner(HOTPLUG_OWNER);
        return;
    }
    for (const IoPortClaim& claim : HOTPLUG_CLAIMS)
        IoPortClaimRange(HOTPLUG_OWNER, claim);
}

void HotPlugChangeHandler()
{
    AcpiReqBlock* req = AcpiReq();
    if (!req)
        return;
    const u32 events = AtomicXchg32(&req->uPowerEvents, 0);
    ACPI_STATE& a = g_PowerManState.ACPIState;
    if (events & POWER_REQ_POWER_BUTTON) {
        AtomicOr16(&a.PM1_STS, PM1_STS_PWRBTN);
        if (a.PM1_EN & PM1_EN_PWRBTN)
            PowerRaiseSci();
    }
    if (events & POWER_REQ_SLEEP_BUTTON) {
        AtomicOr16(&a.PM1_STS, PM1_STS_SLPBTN);
        if (a.PM1_EN & PM1_EN_SLPBTN)
            PowerRaiseSci();
    }
    if (events & POWER_REQ_CPU_COUNT) {
        const u32 count = req->uOnlineCpus;
        OutputToLog(0, "The count of online CPUs is changed on 0x%x", count);
        Hp().uOnlineCpuCount = count;
        HotPlugRaiseGpe(GPE0_CPU_COUNT);
    }
    if (events & POWER_REQ_MEMORY_SIZE)
        MemoryHotAdd(req->uMemorySizeMb);
    if (events & POWER_REQ_BATTERY)
        EcBatteryEvent();
    if (events & POWER_REQ_GENERATION_ID) {
        for (u32 i = 0; i < 4; i++)
            MboxSetValue(MBOX_GENERATION_ID0 + i, req->auGenerationId[i]);
        HotPlugRaiseGpe(GPE0_GENERATION_ID);
    }
}

IoPortStatus CpuHotPlugPortRead(u16 port, u32 size, u64, void* data, void*)
{
    if (size != 2 && size != 4) {
        memset(data, 0xFF, size <= 4 ? size : 4);
        return IOPORT_DONE;
    }
    const u32 value = IsAckPort(port) ? Hp().uCpuHotPlugAck : Hp().uOnlineCpuCount;
    memcpy(data, &value, size);
    return IOPORT_DONE;
}

IoPortStatus CpuHotPlugPortWrite(u16, u32 size, u64, void* data, void*)
{
    if (size != 2 && size != 4)
        return IOPORT_DONE;
    u32 value = 0;
    memcpy(&value, data, size);
    Hp().uCpuHotPlugAck = value;
    SendApiRequest(API_HOT_PLUG_CPU, &value, sizeof value, 0);
    return IOPORT_DONE;
}

// Bytes past the end of the table read as ones and take no writes.
IoPortStatus MemHotPlugPortRead(u16 port, u32 size, u64, void* data, void*)
{
    const u32 offset = (u16)(port - MEM_HOTPLUG_PORT);
    const u32 n = size <= 4 ? size : 4;
    const u8* table = reinterpret_cast<const u8*>(Hp().Guest);
    u8* out = static_cast<u8*>(data);
    for (u32 i = 0; i < n; i++)
        out[i] = offset + i < MEM_HOTPLUG_BYTES ? table[offset + i] : 0xFF;
    return IOPORT_DONE;
}

IoPortStatus MemHotPlugPortWrite(u16 port, u32 size, u64, void* data, void*)
{
    const u32 offset = (u16)(port - MEM_HOTPLUG_PORT);
    const u32 n = size <= 4 ? size : 4;
    u8* table = reinterpret_cast<u8*>(Hp().Guest);
    for (u32 i = 0; i < n && offset + i < MEM_HOTPLUG_BYTES; i++)
        table[offset + i] = static_cast<const u8*>(data)[i];
    return IOPORT_DONE;
}

} // namespace Mon
