// Least form: only the frames base, which the first-start preparation reads.
#include "Core/MonLinSpace.h"

namespace Mon {

MonLayoutRecord MonLayout;

} // namespace Mon
