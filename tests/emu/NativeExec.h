// One instruction on this machine's processor (NativeExec.S).
#pragma once

#include <cstdint>

// RAX, RCX, RDX, RBX, RSP (unused), RBP, RSI, RDI, R8-R15, RFLAGS.
struct NativeState {
    uint64_t gpr[16];
    uint64_t rflags;
};
// Runs code (ending in RET) with the registers and flags of state and
// stores them back.
extern "C" void NativeExec(NativeState* state, const void* code);
