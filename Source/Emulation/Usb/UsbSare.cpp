// The USB controllers in the state image: their port base and windows,
// their interrupt sources and clocks. The register images and the worker
// words live in ASYNC_MEMORY and come back with it; the resume hooks then
// point the controllers at it again (after the UHCI table's load, once the
// image is whole).
#include <stddef.h>
#include "Emulation/Usb/UsbRow.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareTables.h"
#include "Diag.h"
#include "Emulation/Mainboard/DevIrqSare.h"

namespace Mon {

namespace {

// The interrupter count is the machine's, from its settings: an image of
// another count is of another machine.
u32 NumIntsLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    u32 n = 0;
    if (hdr->uLength == sizeof n)
        __builtin_memcpy(&n, saved, sizeof n);
    if (hdr->uLength == sizeof n && n == *static_cast<const u32*>(dest))
        return 1;
    OutputToLog(0, "The state image's %s is %u, this machine's %u", item->name, n, *static_cast<const u32*>(dest));
    return 0;
}

u32 UsbResumeHooks()
{
    UsbAfterResume(g_Snapshot.m_iSavFileVersionSoft);
    return 0;
}

} // namespace

const SareItem g_Emulate_Usb[] = {
    SARE_START(g_Emulate_Usb, &g_Uhc, fSubSysBase),
    SareClassField("MonState.Emulate.Usb.BasePort", offsetof(UhcState, BasePort), 4),
    SARE_PCI_IRQ_SOURCE(UhcState, Int),
    SareClassField("MonState.Emulate.Usb.uTime64", offsetof(UhcState, uTime64), 8),
    SARE_END(g_Emulate_Usb),
};
static_assert(SareRecordCount(g_Emulate_Usb) == USB_UHC_SARE_RECORDS);

const SareItem g_Emulate_UsbEhc[] = {
    SARE_START(g_Emulate_UsbEhc, &g_Ehc, fSubSysBase),
    SareClassField("MonState.Emulate.UsbEhc.IoRegsBaseAddress", offsetof(EhcState, IoRegsBaseAddress), 8),
    SARE_PCI_IRQ_SOURCE(EhcState, Int),
    SareClassField("MonState.Emulate.UsbEhc.uTime64", offsetof(EhcState, uTime64), 8),
    SARE_END(g_Emulate_UsbEhc),
};
static_assert(SareRecordCount(g_Emulate_UsbEhc) == USB_EHC_SARE_RECORDS);

// The xHCI table is the last of the three in the devices' table: the
// resume hooks run after it.
const SareItem g_Emulate_UsbXhc[] = {
    SARE_START(g_Emulate_UsbXhc, &g_Xhc, fSubSysBase),
    SareClassField("MonState.Emulate.UsbXhc.mmio_base", offsetof(XhcState, mmio_base), 8),
    SARE_PCI_IRQ_SOURCE(XhcState, irq_info),
    SareClassField("MonState.Emulate.UsbXhc.time64", offsetof(XhcState, time64), 8),
    SareClassField("MonState.Emulate.UsbXhc.num_ints", offsetof(XhcState, num_ints), 4, ClassField, NumIntsLoader),
    SareCallbackItem("UsbAfterResume", UsbResumeHooks, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_UsbXhc),
};
static_assert(SareRecordCount(g_Emulate_UsbXhc) == USB_XHC_SARE_RECORDS);

} // namespace Mon
