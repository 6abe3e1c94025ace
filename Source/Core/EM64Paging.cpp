// Least form: the contexts come with the monitor address space.
#include "Core/EM64Paging.h"

namespace Mon {

void MonPagingInit() {}

MonitorContext* MonitorContextOfVcpu(u32 vcpu)
{
    return nullptr;
}

void MonitorContextSetupVcpu(MonitorContext* context, u32 vcpu) {}

// Least form: the two views come with the address-space contexts.
void RingCompLoadRoot(u32, u32) {}

} // namespace Mon
