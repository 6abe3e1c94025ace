#include "Core/Hvt.h"

namespace Mon {

namespace {
void HvtNoOp() {}
} // namespace

HvtOpsTable HvtOps = {HvtNoOp, HvtNoOp};

} // namespace Mon
