#include "Core/RegsVTable.h"

namespace Mon {

RegsVTable* g_pRegsVTable;

} // namespace Mon
