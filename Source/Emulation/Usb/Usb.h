// The USB host controllers: UHCI at 00:1d.0 (I/O ports), EHCI at 00:1d.7
// (a 1 KB window) and xHCI at 00:1d.6 (a 4 KB window). The monitor keeps
// their register files in the area it shares with the host's USB worker,
// applies the guest's write rules, raises their interrupts and tells the
// worker what changed; the worker runs the schedules and rings.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/Usb/UsbState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/MmioState.h"

namespace Mon {

constexpr char USB_OWNER[] = "usb";
constexpr char USB_EHC_OWNER[] = "usb.ehc";
constexpr char USB_XHC_OWNER[] = "usb.xhc";
constexpr u32 UHC_BDF = 0xE800;   // 00:1d.0
constexpr u32 EHC_BDF = 0xEF00;   // 00:1d.7
constexpr u32 XHC_BDF = 0xEE00;   // 00:1d.6

// --- the common part (Usb.cpp) ---
// Device start-up: the controllers the open request's mask names.
void UsbInit();
// The controller mask the machine was opened with.
u32 UsbControllers();
// The shared area, or null before the host gave ASYNC_MEMORY.
UsbSharedArea* UsbArea();
// ORs the bits into `activity` and kicks the worker.
void UsbSetActivity(u32 bits);
// Kicks the worker without new activity.
void UsbKick();
// Sets READY once; true when this call set it.
bool UsbTakeReady();
// The synchronous request that lets the worker act on a UHCI change.
void UsbSync();
void UsbDumpState();
// The resume hooks in their order, for the controllers present.
void UsbAfterResume(u32 savedVersion);
// A machine reset: the controllers' registers back to their start-up
// values, their windows and ports gone with the bus's reset.
void UsbMachineReset();

// --- UHCI (Uhci.cpp) ---
void UhcInit();
void UhcReset();
void UhcOnHostInterrupt();
void UhcAfterResume(u32 savedVersion);
void UhcDumpState();
IoPortStatus UhcRegRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus UhcRegWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus UhcUnalignedRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus UhcUnalignedWrite(u16 port, u32 size, u64 count, void* data, void* context);

// --- EHCI (Ehci.cpp) ---
void EhcInit();
void EhcReset();
void EhcOnHostInterrupt();
void EhcAfterResume(u32 savedVersion);
void EhcDumpState();
void EhcMmioRead(u64 address, u32 size, void* data, void* context);
void EhcMmioWrite(u64 address, u32 size, void* data, void* context);

// --- xHCI (Xhci.cpp) ---
void XhcInit();
void XhcReset();
void XhcInstallHandlers();
void XhcPostEvent(u32 bits);
void XhcLowerIrq();
void XhcOnHostInterrupt();
void XhcAfterResume(u32 savedVersion);
void XhcDumpState();
void XhcMmio_Read(u64 address, u32 size, void* data, void* context);
void XhcMmio_Write(u64 address, u32 size, void* data, void* context);

} // namespace Mon
