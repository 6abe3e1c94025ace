/*
 * Gathers the host arithmetic routines into one constant table, indexed by operation and then by
 * the base-2 logarithm of the operand size. EmHostRoutine picks an entry and EmHostRun calls it on
 * a register frame. The rows carry no labels, so their order must follow EmHostOp exactly; a row
 * out of place would run another instruction without any error.
 */
#include "Emulation/Cpu-64/EmHostOps.h"

#define EM_HOST_WIDTHS(op) void EmHost_##op##8(); void EmHost_##op##16(); void EmHost_##op##32(); void EmHost_##op##64();

extern "C" {
// C linkage makes the pasted names the link names. The operator words and, or and xor work as
// arguments because they are only pasted into longer identifiers.
EM_HOST_WIDTHS(add)
EM_HOST_WIDTHS(adc)
EM_HOST_WIDTHS(sub)
EM_HOST_WIDTHS(sbb)
EM_HOST_WIDTHS(and)
EM_HOST_WIDTHS(or)
EM_HOST_WIDTHS(xor)
EM_HOST_WIDTHS(inc)
EM_HOST_WIDTHS(dec)
EM_HOST_WIDTHS(neg)
EM_HOST_WIDTHS(rol)
EM_HOST_WIDTHS(ror)
EM_HOST_WIDTHS(rcl)
EM_HOST_WIDTHS(rcr)
EM_HOST_WIDTHS(shl)
EM_HOST_WIDTHS(shr)
EM_HOST_WIDTHS(sar)
EM_HOST_WIDTHS(mul)
EM_HOST_WIDTHS(imul)
EM_HOST_WIDTHS(div)
EM_HOST_WIDTHS(idiv)
void EmHost_shld16(); void EmHost_shld32(); void EmHost_shld64();
void EmHost_shrd16(); void EmHost_shrd32(); void EmHost_shrd64();
void EmHost_imul2_16(); void EmHost_imul2_32(); void EmHost_imul2_64();
void EmHost_bsf64();
void EmHost_bsr64();
}

#undef EM_HOST_WIDTHS

namespace Mon {

// Narrowest first, as the index requires: size 4 selects entry 2, the 32-bit routine.
#define ALL_WIDTHS(op) {EmHost_##op##8, EmHost_##op##16, EmHost_##op##32, EmHost_##op##64}

// By operation and width (1, 2, 4, 8 bytes).
constinit const RegFrameFn g_EmHostRoutines[EMH_OP_COUNT][4] = {
    ALL_WIDTHS(add), ALL_WIDTHS(adc), ALL_WIDTHS(sub), ALL_WIDTHS(sbb), ALL_WIDTHS(and), ALL_WIDTHS(or),
    ALL_WIDTHS(xor), ALL_WIDTHS(inc), ALL_WIDTHS(dec), ALL_WIDTHS(neg), ALL_WIDTHS(rol), ALL_WIDTHS(ror),
    ALL_WIDTHS(rcl), ALL_WIDTHS(rcr), ALL_WIDTHS(shl), ALL_WIDTHS(shr), ALL_WIDTHS(sar),
    {nullptr, EmHost_shld16, EmHost_shld32, EmHost_shld64},
    {nullptr, EmHost_shrd16, EmHost_shrd32, EmHost_shrd64},
    ALL_WIDTHS(mul), ALL_WIDTHS(imul), ALL_WIDTHS(div), ALL_WIDTHS(idiv),
    {nullptr, EmHost_imul2_16, EmHost_imul2_32, EmHost_imul2_64},
    {nullptr, nullptr, nullptr, EmHost_bsf64},
    {nullptr, nullptr, nullptr, EmHost_bsr64},
};

#undef ALL_WIDTHS

} // namespace Mon
