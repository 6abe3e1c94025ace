// What the three USB controllers share: which exist, their start-up, the
// worker and activity words through which they wake the host's USB worker,
// the synchronous request, the resume order, the machine reset and the
// state dump.
#include "Emulation/Usb/Usb.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Usb\\Usb"

namespace Mon {

UhcState g_Uhc = {.iAsyncDevIndex = -1};

namespace {

u32 g_uControllers;

const char* Bit(u32 value, u32 bit, const char* name) { return (value & bit) ? name : ""; }

const char* PortOwner(u32 index) { return index < 2 ? "UHC" : index < 15 ? "EHC" : "XHC"; }

} // namespace

u32 UsbControllers() { return g_uControllers; }

UsbSharedArea* UsbArea()
{
    if (!g_MonBufPtrs.pAsync)
        return nullptr;
    return reinterpret_cast<UsbSharedArea*>(static_cast<u8*>(g_MonBufPtrs.pAsync) + USB_AREA_OFFSET);
}

void UsbInit()
{
    // Nothing of an earlier machine of this process points into its area.
    g_uControllers = 0;
    g_Uhc = {.iAsyncDevIndex = -1};
    // Cleared in place: an assignment from {} builds the whole state on the stack first.
    memset(&g_Ehc, 0, sizeof g_Ehc);
    memset(&g_Xhc, 0, sizeof g_Xhc);
    UsbSharedArea* area = UsbArea();
    // Without the shared area no controller can keep its registers.
    const u32 mask = area ? DeviceConfigU32(MonState.DeviceConfig, DEVCFG_USB_CONTROLLERS) & 7 : 0;
    OutputToLog(0, "[USB] Init: 0x%x (%s%s%s)", mask, Bit(mask, USB_UHC, "UHC "), Bit(mask, USB_EHC, "EHC "),
                Bit(mask, USB_XHC, "XHC "));
    if (!mask)
        return;
    g_Uhc.iLogLevel = area->log_level;
    g_Uhc.iAsyncDevIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_USB, 0);
    if (g_Uhc.iAsyncDevIndex < 0)
        MON_ABORT("Failed to register usb adev.");
    g_uControllers = mask;
    if (mask & USB_UHC)
        UhcInit();
    if (mask & USB_EHC)
        EhcInit();
    if (mask & USB_XHC)
        XhcInit();
}

void UsbKick()
{
    if (g_Uhc.iAsyncDevIndex >= 0)
        SendAsyncProcessActivate3(g_Uhc.iAsyncDevIndex);
}

void UsbSetActivity(u32 bits)
{
    AtomicOr32(&UsbArea()->activity, bits);
    UsbKick();
}

bool UsbTakeReady()
{
    UsbSharedArea* area = UsbArea();
    if (AtomicRead32(&area->worker) & USB_WORKER_READY)
        return false;
    return !(AtomicOr32(&area->worker, USB_WORKER_READY) & USB_WORKER_READY);
}

void UsbSync() { SendApiRequest(API_USB_SYNC, nullptr, 0, 0); }

void UsbAfterResume(u32 savedVersion)
{
    if (g_uControllers & USB_UHC)
        UhcAfterResume(savedVersion);
    if (g_uControllers & USB_EHC)
        EhcAfterResume(savedVersion);
    if (g_uControllers & USB_XHC)
        XhcAfterResume(savedVersion);
}

// The bus's own reset has switched decoding off (the windows and ports are
// gone); the register files go back to what the start-up left.
void UsbMachineReset()
{
    if (g_uControllers & USB_UHC)
        UhcReset();
    if (g_uControllers & USB_EHC)
        EhcReset();
    if (g_uControllers & USB_XHC) {
        XhcLowerIrq();
        XhcReset();
    }
}

void UsbDumpState()
{
    const u32 mask = g_uControllers;
    OutputToLog(0, "usb.enable = 0x%x (%s%s%s)", mask, Bit(mask, USB_UHC, "UHC "), Bit(mask, USB_EHC, "EHC "),
                       Bit(mask, USB_XHC, "XHC "));
    UsbSharedArea* area = UsbArea();
    if (!area)
        return;
    const u32 w = AtomicRead32(&area->worker);
    OutputToLog(0, "usb.worker = 0x%x (%s%s%s%s%s%s%s%s)", w, Bit(w, USB_WORKER_WIP, "WIP "),
                       Bit(w, USB_WORKER_READY, "READY "), Bit(w, USB_WORKER_SCHEDULED, "SCHEDULED "),
                       Bit(w, USB_WORKER_SLEEPING, "SLEEPING "), Bit(w, USB_WORKER_UHC_RESET, "UHC_RESET "),
                       Bit(w, USB_WORKER_EHC_RESET, "EHC_RESET "),
                       Bit(w, USB_WORKER_EHC_SUSPEND_RESUME, "EHC_SUSPEND_RESUME "),
                       Bit(w, USB_WORKER_CONNECTED_ON_BOOT, "CONNECTED ON BOOT "));
    const u32 a = AtomicRead32(&area->activity);
    OutputToLog(0, "usb.activity = 0x%x (%s%s%s%s)", a, Bit(a, USB_ACTIVITY_UHC, "UHC "),
                       Bit(a, USB_ACTIVITY_EHC, "EHC "), Bit(a, USB_ACTIVITY_XHC, "XHC "),
                       Bit(a, USB_ACTIVITY_FRAME, "FRAME "));
    const volatile u64* events = AsyncEventWord();
    const u64 req = events ? AtomicRead64(events) & (ASYNC_EVENT_UHCI | ASYNC_EVENT_EHCI | ASYNC_EVENT_XHCI) : 0;
    OutputToLog(0, "usb.req = 0x%llx (%s%s%s)", req, (req & ASYNC_EVENT_UHCI) ? "UHC " : "",
                       (req & ASYNC_EVENT_EHCI) ? "EHC " : "", (req & ASYNC_EVENT_XHCI) ? "XHC " : "");
    OutputToLog(0, "usb.hlt_count = %d (max = %d)", (i32)area->hlt_count, (i32)area->hlt_count_max);
    for (u32 i = 0; i < USB_PORT_WORDS; i++) {
        const u32 p = AtomicRead32(&area->port[i]);
        if (p)
            OutputToLog(0, "usb.port[%u (%s)] = 0x%x (%s%s%s)", i, PortOwner(i), p,
                               Bit(p, USB_PORT_RESET, "RESET "), Bit(p, USB_PORT_RENUM, "RENUM "),
                               Bit(p, USB_PORT_CONNECT, "CONNECT "));
    }
    if (mask & USB_UHC)
        UhcDumpState();
    if (mask & USB_EHC)
        EhcDumpState();
    if (mask & USB_XHC)
        XhcDumpState();
}

} // namespace Mon
