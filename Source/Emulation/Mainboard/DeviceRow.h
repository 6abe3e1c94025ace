// A row of the device table: the whole device as constant data. Its state
// record, the ports and MMIO ranges it claims, its PCI function and its
// hooks. A device declares its row in its own folder (a *Row.h header
// beside its source); the table in Devices.cpp lists the rows in the
// start-up order and checks their claims against each other when the
// monitor is built.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/MmioState.h"
#include "Emulation/Mainboard/DeviceEvents.h"

namespace Mon {

// A device's event: called once with the event word the dispatch took when
// any of its bits is set in it.
using DeviceEventHandler = void (*)(u64 taken);

struct DeviceEvent {
    u64 uBits;
    DeviceEventHandler pfnHandler;
};

struct DeviceEventList {
    const DeviceEvent* pEvents;
    u32 uCount;
};

struct SareItem;

// No PCI function.
constexpr u32 DEVICE_NO_PCI = 0xFFFFFFFF;

// A row of the device table. Every column may be empty. Ports in pPorts
// are claimed for the row (its name owns them) before its start-up runs.
// Ports in pConfigPorts are the device's too but depend on the machine's
// configuration: the device claims those it has, under the row's name; the
// build checks them against every other row's claims all the same. Ports,
// windows and functions the guest places are claimed by the device itself,
// through the same dispatcher. MMIO claims in pMmio are the device's too: it
// claims them (MmioClaimRange) once its pages are in the physical map and
// the machine has them; the build checks them as it checks the ports.
struct DeviceDesc {
    const char* pszName = nullptr;
    // The device's state record.
    void* pState = nullptr;
    u32 uStateSize = 0;
    // Its fixed claims.
    const IoPortClaim* pPorts = nullptr;
    u32 uPortCount = 0;
    const IoPortClaim* pConfigPorts = nullptr;
    u32 uConfigPortCount = 0;
    const MmioClaim* pMmio = nullptr;
    u32 uMmioCount = 0;
    u32 uPciBdf = DEVICE_NO_PCI;  // or the function it registers
    // At VCPU 0's first start, in table order.
    void (*pfnInit)() = nullptr;
    // The INIT or reset of one VCPU: the device's state of that VCPU.
    void (*pfnVcpuReset)(u32 vcpu) = nullptr;
    // The reset of the machine, in table order.
    void (*pfnMachineReset)() = nullptr;
    // At monitor close, in reverse table order; also when the first start
    // never ran.
    void (*pfnClose)() = nullptr;
    // Its bits of the asynchronous event word. The order in which the
    // dispatch serves them is the table file's, not the rows'.
    DeviceEventList Events = {nullptr, 0};
    // Its state-descriptor table for the state image (SubSysStart, the
    // records, LastElem) and its record count; the table of the devices'
    // state places it at its fixed position. Required: a device that keeps
    // nothing across a save names SARE_NO_STATE (DeviceNoState.h).
    const SareItem* pSareItems = nullptr;
    u32 uSareItemCount = 0;
};

template <u32 N> constexpr DeviceEventList EventsOf(const DeviceEvent (&events)[N]) { return {events, N}; }

// One range of ports whose handlers take the same sizes in both directions.
constexpr IoPortClaim PortRange(u32 first, u32 count, u8 sizes, IoPortHandler read, IoPortHandler write,
                                void* context = nullptr, u32 flags = 0)
{
    return {.uFirst = (u16)first, .uCount = (u16)count, .uReadSizes = sizes, .uWriteSizes = sizes,
            .uFlags = (u16)flags, .pfnRead = read, .pfnWrite = write, .pContext = context};
}

} // namespace Mon
