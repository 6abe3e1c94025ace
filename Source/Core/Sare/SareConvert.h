// Loaders that read items of the layouts older monitors wrote: a
// descriptor record of the 32-bit monitor and the guest FPU areas of
// monitors that kept only the 512-byte FXSAVE image.
#pragma once

#include "Core/Sare/SareItem.h"

namespace Mon {

// A DESCRIPTOR_INFO item of 40 bytes, or of the 32-bit monitor's 20
// (descriptor, base, limit, valid), whose descriptor fills the low half of
// Descr64 only.
u32 SareConvertDescriptorInfo(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
// Every VCPU's guest FPU area: whole areas as they stand, or one legacy
// 512-byte FXSAVE image per VCPU taken into the front of its area.
u32 SareConvertFxGuestSave(const SareItem* item, const void* saved, u32 savedLength);

} // namespace Mon
