// Least form: no HPET is modelled yet, so the legacy timers keep their IRQs.
#include "Emulation/Mainboard/Hpet.h"

namespace Mon {

u64 HpetGeneralConfigActive() { return 0; }

} // namespace Mon
