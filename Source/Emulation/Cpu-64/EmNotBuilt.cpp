// Handlers the emulator does not have yet: those of the rows marked
// NOT_BUILT in the instruction list. Each one logs that it was reached and
// changes nothing else; RIP is already past the instruction.
#include "Diag.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"

namespace Mon {

// A hardware-assisted exit calls a handler without a decoded instruction;
// unused while every row of the list is built.
[[maybe_unused]] static void EmNotBuilt(DcInstruction* instr)
{
    OutputToLog(0, "[Em] %s is not emulated yet", instr ? DcInstrName(instr) : "an exit's instruction");
}

#define EM_STUB_BUILT(handler)
#define EM_STUB_SHARED(handler)
#define EM_STUB_NOT_BUILT(handler) \
    void handler(DcInstruction* instr) { EmNotBuilt(instr); }
#define EM_STUB(id, name, handler, mnemonic, attributes, checks, feature, cost, state) EM_STUB_##state(handler)
DC_INSTR_LIST(EM_STUB)
#undef EM_STUB
#undef EM_STUB_NOT_BUILT
#undef EM_STUB_SHARED
#undef EM_STUB_BUILT

} // namespace Mon
