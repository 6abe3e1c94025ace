// The monitor's performance counters: the counters these subsystems count
// into, registered by name at first start in the host-shared storage and
// reached afterwards through the pointers kept here.
#pragma once

#include "MonTypes.h"
#include "Core/AppCallState.h"
#include "PerfCount/PerfLib/PerfCounter.h"

namespace Mon {

// One block per VCPU; only that VCPU counts into it.
struct PerfVcpuCounters {
    PerfCounter* pMonRetToHost;          // returns to the host (HostRet)
    PerfCounter* pSendHaltMsg;           // halts sent to the host
    PerfCounter* pSendHaltMsgRejected;   // halt requests answered without leaving
    PerfCounter* pMonArtloopHalt;        // halts taken by the asynchronous-event loop
    PerfCounter* pTscMon;                // TSC ticks in the monitor
    PerfCounter* pTscMonHlt;             // ... while a halt request was pending
    PerfCounter* pTscGuest;              // TSC ticks in guest code
    PerfCounter* pTscHost;               // TSC ticks at the host
    PerfCounter* pTscHostHlt;            // ... halted there
    PerfCounter* pAsyncThreadActivate;   // activations of host device workers
    PerfCounter* pIntRedirect;           // host interrupts redirected to the host
    PerfCounter* pIntIrqProcess;         // passes of the event-word dispatch
    PerfCounter* pSendApiRequest;        // API requests and GUI messages
    PerfCounter* pExceptUd;              // #UD, #GP, #PF taken from guest code
    PerfCounter* pExceptGp;
    PerfCounter* pExceptPf;
    PerfCounter* pHltDelayDisabled;      // halts with the halt delay switched off
    PerfCounter* pInstrEmul;             // EmulateInstruction calls that went to the decoder
    PerfCounter* pInstrEmulFast;         // ... that a known code pattern took
    PerfCounter* pPicSetIntRequest;      // interrupt sources raised (PicRaiseIrq)
    PerfCounter* pCr3Read;               // guest CR3 reads
    PerfCounter* pCr3Write;              // ... writes: of the same value, or a new one
    PerfCounter* pCr3FlushTlb;
    PerfCounter* pCr3Change;
    PerfCounter* pGuestProcHalt;         // HLT executed by the guest
};

struct PerfCounterSet {
    PerfCounter* pWsPages;               // A: guest pages the working set may give back
    PerfCounter* pMonitorPages;          // A: host pages locked for the monitor's own use
    PerfCounter* pMonitorPagein;         // host pages locked or allocated for the monitor
    PerfCounter* pMonitorPageout;        // ... unlocked or freed
    PerfCounter* pWsLimit;               // A: the working set's allocation limit
    PerfCounter* pWsPagein;              // guest pages added to the working set
    PerfCounter* pWsPageout;             // ... taken out
    PerfCounter* pDmmGcSoft;             // page-pool collector runs (atomic)
    PerfCounter* pDmmGcHard;
    PerfCounter* pVirtTimeAdvanced;      // virtual time advanced, microseconds
    PerfCounter* pVirtTimeBacklog;       // A: virtual-time backlog
    PerfCounter* pVirtTimeRate;          // A: virtual-time rate
    PerfVcpuCounters Vcpu[MAX_VCPUS];
    // Activation counters by async-device index (atomic).
    PerfCounter* pAdevActivate[ASYNC_DEV_MAX_ENTRIES];
};
extern PerfCounterSet g_PerfCounters;

inline PerfVcpuCounters& PerfVcpu(u32 vcpu) { return g_PerfCounters.Vcpu[vcpu]; }

// Registers the monitor's own counters (first start) at value 0; 0 when a
// registration failed. Aborts when the host has not initialised the storage.
u32 PerfCountersInit();

// Creates the activation counter of the async device at table index index
// once; nothing for an index outside the table.
void PerfCounterRegisterAdevActivate(i32 index, u16 type, u16 unit);

} // namespace Mon
