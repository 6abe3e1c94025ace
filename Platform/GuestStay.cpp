// A stay in the guest, shared by the simulated VMX and SVM (GuestStay.h).
#include "GuestStay.h"

namespace Plat {

void GuestStayRun(const GuestStayOps& ops, void* context, GuestCpuState* state)
{
    GuestCpuLoadFpu();
    // A slice that ran out changed nothing the guest processor does not
    // hold already: the next one goes on without a load.
    bool load = true;
    while (!ops.exited(context)) {
        if (!ops.beforeSlice(context))
            break;
        if (load)
            GuestCpuLoad(*state);
        load = true;
        GuestRunLimits limits;
        limits.instructions = ops.sliceLength(context);
        limits.poll = ops.poll;
        limits.pollContext = context;
        const GuestStop st = GuestCpuRun(limits);
        GuestCpuSave(state);
        if (ops.ran)
            ops.ran(context, st);
        switch (st.kind) {
        case GuestStopKind::Poll:
            break;
        case GuestStopKind::SliceEnd:
            load = false;
            break;
        case GuestStopKind::Instruction:
            ops.instruction(context, st);
            break;
        case GuestStopKind::Exception:
            ops.exception(context, st);
            break;
        case GuestStopKind::Nested:
            ops.nested(context, st);
            break;
        }
    }
    GuestCpuSaveFpu();
}

} // namespace Plat
