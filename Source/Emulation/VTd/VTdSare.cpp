// The passed-through devices in the state image. Their lines and window
// places follow from the host's functions at start-up, so an image of
// another set of functions is refused; the guest's view of each function's
// configuration space is loaded and written back to the host's function.
#include "Emulation/VTd/VTdRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include <stddef.h>

namespace Mon {

namespace {

#define VTD_IRQ_WORD(member)                                                                                       \
    SareClassField("DevIrqInfo::" #member, offsetof(DevIrqInfo, member), 4, ClassField, SareSameWordLoader)

const SareItem g_Emulate_VTd_Int[] = {
    SARE_START(g_Emulate_VTd_Int, nullptr, 0),
    VTD_IRQ_WORD(PicInt),
    VTD_IRQ_WORD(PicMask),
    VTD_IRQ_WORD(ApicInt),
    VTD_IRQ_WORD(ApicMask),
    SARE_END(g_Emulate_VTd_Int),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_VTd_Int);

#undef VTD_IRQ_WORD

// The guest's configuration space of device index, none past the host's.
void* ConfigOf(u32 index) { return VTdGetConfPtr(index, VTD_CONFIG_BYTES, 0); }

const SareItem g_Vtd_Device[] = {
    SARE_START(g_Vtd_Device, nullptr, 0),
    SareDynField("VTdGetConfPtr", ConfigOf, VTD_CONFIG_BYTES),
    SARE_END(g_Vtd_Device),
};
SARE_ARRAY_ELEMENT_TABLE(g_Vtd_Device);

u32 AfterResume() { return VTdResume(SARE_PHASE_AFTER_RESUME); }

} // namespace

const SareItem g_Emulate_VTd[] = {
    SARE_START(g_Emulate_VTd, &VTd, fSubSysBase),
    SareClassField("VTd.BaseIrq", offsetof(VTdState, BaseIrq), sizeof VTd.BaseIrq),
    SareClassField("VTd.IRQMask", offsetof(VTdState, IRQMask), sizeof VTd.IRQMask),
    SareClassField("VTd.uiMemoryOffset", offsetof(VTdState, uiMemoryOffset), sizeof VTd.uiMemoryOffset, ClassField,
                   SareSameBytesLoader),
    SarePlaceholder(),
    SareArray("g_Emulate_VTd_Int", g_Emulate_VTd_Int_array_element, VTD_MAX_DEVICES, sizeof(DevIrqInfo),
              fArrEmbedded, offsetof(VTdState, Int)),
    SARE_END(g_Emulate_VTd),
};
static_assert(SareRecordCount(g_Emulate_VTd) == VTD_SARE_RECORDS);

// Elements have no record of their own: the getter finds each one's space.
const SareItem g_Vtd_Sys[] = {
    SARE_START(g_Vtd_Sys, &VTd, fSubSysBase),
    SareArray("g_Vtd_Device", g_Vtd_Device_array_element, VTD_MAX_DEVICES, 0),
    SareCallbackItem("VTdResume", AfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Vtd_Sys),
};
static_assert(SareRecordCount(g_Vtd_Sys) == SARE_VTD_SYS_RECORDS);

} // namespace Mon
