// Least forms until translation modes exist: there is no record to select.
#include "Ca/CaMode.h"

namespace Mon {

const CaMode* CaCurrentMode(u32) { return nullptr; }
const CaMode* CaSelectMode(u32) { return nullptr; }

} // namespace Mon
