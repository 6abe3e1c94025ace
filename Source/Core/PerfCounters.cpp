// Least form: the counters of guest memory; the others come with the
// statistics subsystem.
#include "Core/PerfCounters.h"

namespace Mon {

PerfCounter* g_pPerfWsPages;
PerfCounter* g_pPerfWsPagein;
PerfCounter* g_pPerfWsPageout;
PerfCounter* g_pPerfPpUsedVmm;
PerfCounter* g_pPerfPpUsedVmmLimit;

u32 PerfCountersInit()
{
    g_pPerfWsPages = PerfCounterRegister("A@kernel.ws.pages");
    g_pPerfWsPagein = PerfCounterRegister("I@kernel.ws.pagein");
    g_pPerfWsPageout = PerfCounterRegister("I@kernel.ws.pageout");
    g_pPerfPpUsedVmm = PerfCounterRegister("A@kernel.pp.used_vmm");
    g_pPerfPpUsedVmmLimit = PerfCounterRegister("A@kernel.pp.used_vmm_limit");
    return g_pPerfWsPages && g_pPerfWsPagein && g_pPerfWsPageout && g_pPerfPpUsedVmm && g_pPerfPpUsedVmmLimit;
}

} // namespace Mon
