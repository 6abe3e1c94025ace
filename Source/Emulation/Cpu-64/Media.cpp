#include "Emulation/Cpu-64/Media.h"
#include "Dc/Dc.h"

namespace Mon {

// The media tables that name each form are not built yet: the record's
// table mnemonic stands in.
const char* MediaInstrName(const DcInstruction* instr) { return g_DcInstrIdTable[instr->uInstrId].pszMnemonic; }

} // namespace Mon
