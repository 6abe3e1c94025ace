// What the translator core, recovery and statistics use of the stub
// descriptors: a kind's name and its roll handler.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 RE_STUB_KINDS = 54;

struct ReStubType;
// Puts the guest state back after an interruption inside a stub body; the
// recovery result.
using ReStubRollFn = u32 (*)(const ReStubType* kind, u64 monStubStart, u64 monAddress);

struct ReStubType {
    const char* szName;
    ReStubRollFn pfnRoll;       // null: the replaced instruction is emulated
};

// The RE_RECOV_TABLE_MEMORY buffer: the head-placed flag (low 32 bits of
// the head word), then the descriptor of each kind, null for a kind the
// stub mask leaves out.
struct ReRecovTable {
    u64 uHead;
    const ReStubType* apStubs[RE_STUB_KINDS];
};
static_assert(sizeof(ReRecovTable) == 0x1B8, "recovery table layout");

} // namespace Mon
