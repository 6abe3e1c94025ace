// Segment-descriptor types and access-rights bits, as the processor
// manuals give them: the stand-in keeps its own names apart from the
// monitor's headers. Access rights are in the VMCS layout (the access byte,
// then AVL, L, D/B and G from bit 12).
#pragma once

#include "MonTypes.h"

namespace Plat {

// System-descriptor types (S clear).
constexpr Mon::u32 DESC_TSS16 = 1, DESC_LDT = 2, DESC_TSS16_BUSY = 3, DESC_TASK_GATE = 5, DESC_TSS32 = 9,
                   DESC_TSS32_BUSY = 11;
// The busy bit of a TSS's type.
constexpr Mon::u32 DESC_TSS_BUSY = 2;

constexpr Mon::u32 AR_TYPE = 0xF, AR_S = 0x10, AR_DPL_SHIFT = 5, AR_P = 0x80, AR_L = 1u << 13, AR_DB = 1u << 14,
                   AR_G = 1u << 15;
// Type bits of a code segment (S set): code, and readable.
constexpr Mon::u32 AR_CODE = 0x8, AR_CODE_READABLE = 0x2;

// A TSS descriptor, 16- or 32-bit, available or busy.
constexpr bool DescriptorIsTss(Mon::u32 accessRights) { return (accessRights & (AR_S | 0x5)) == DESC_TSS16; }

} // namespace Plat
