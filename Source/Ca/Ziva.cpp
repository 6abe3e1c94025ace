#include "Ca/Ziva.h"

namespace Mon {

ZivaState g_ZivaState;

// Least form: the patching comes with guest paravirtualisation.
u32 ZivaInit() { return 1; }

} // namespace Mon
