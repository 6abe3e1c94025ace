#include "Ca/Ziva.h"

namespace Mon {

ZivaState g_ZivaState;

} // namespace Mon
