// The USB controllers' row: their start-up, the host's three interrupt
// events, the machine reset and the UHCI state table (the EHCI and xHCI
// tables stand at their own places of the devices' table).
#pragma once

#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Usb/Usb.h"

namespace Mon {

inline constexpr DeviceEvent USB_EVENTS[] = {
    {ASYNC_EVENT_UHCI, [](u64) { UhcOnHostInterrupt(); }},
    {ASYNC_EVENT_EHCI, [](u64) { EhcOnHostInterrupt(); }},
    {ASYNC_EVENT_XHCI, [](u64) { XhcOnHostInterrupt(); }},
};

constexpr u32 USB_UHC_SARE_RECORDS = 3;
constexpr u32 USB_EHC_SARE_RECORDS = 3;
constexpr u32 USB_XHC_SARE_RECORDS = 5;
extern const SareItem g_Emulate_Usb[USB_UHC_SARE_RECORDS + 2];
extern const SareItem g_Emulate_UsbEhc[USB_EHC_SARE_RECORDS + 2];
extern const SareItem g_Emulate_UsbXhc[USB_XHC_SARE_RECORDS + 2];

inline constexpr DeviceDesc USB_ROW = {
    .pszName = USB_OWNER,
    .pState = &g_Uhc,
    .uStateSize = sizeof(UhcState),
    .uPciBdf = UHC_BDF,
    .pfnInit = UsbInit,
    .pfnMachineReset = UsbMachineReset,
    .Events = EventsOf(USB_EVENTS),
    .pSareItems = g_Emulate_Usb,
    .uSareItemCount = USB_UHC_SARE_RECORDS,
};

} // namespace Mon
