// The monitor's performance counters: the counters these subsystems count
// into, registered by name at first start in the host-shared storage and
// reached afterwards through the pointers kept here.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/AppCallState.h"
#include "PerfCount/PerfLib/PerfCounter.h"

namespace Mon {

// One block per VCPU; only that VCPU counts into it, but for the device
// interrupt counters, which every block shares.
struct PerfVcpuCounters {
    PerfCounter* pGuestSwitch;           // entries into guest code
    PerfCounter* pMonRetToHost;          // returns to the host (HostRet)
    PerfCounter* pSendHaltMsg;           // halts sent to the host
    PerfCounter* pSendHaltMsgRejected;   // halt requests answered without leaving
    PerfCounter* pMonArtloopHalt;        // halts taken by the asynchronous-event loop
    PerfCounter* pGuestProcHalt;         // HLT executed by the guest
    PerfCounter* pGuestAcpiHalt;         // halts through the guest's ACPI interface
    PerfCounter* pTscMon;                // TSC ticks in the monitor
    PerfCounter* pTscMonHlt;             // ... while a halt request was pending
    PerfCounter* pTscGuest;              // TSC ticks in guest code
    PerfCounter* pTscHost;               // TSC ticks at the host
    PerfCounter* pTscHostHlt;            // ... halted there
    PerfCounter* pModeSwitch;            // guest CPU-mode changes
    PerfCounter* pCr3Read;               // guest CR3 reads
    PerfCounter* pCr3Write;              // ... writes: of the same value, or a new one
    PerfCounter* pCr3Change;
    PerfCounter* pCr3FlushTlb;
    PerfCounter* pPfPagefault;           // page faults of the hardware-assisted exception exit
    PerfCounter* pPfReason[9];           // outcomes 0-8 of the shadow page-fault handler
    PerfCounter* pPfGexcPcreset;         // not counted
    PerfCounter* pPfGexcRecheck;         // not counted
    PerfCounter* pIoReq;                 // guest port accesses
    PerfCounter* pAsyncThreadActivate;   // activations of host device workers
    PerfCounter* pPicSetIntRequest;      // interrupt sources raised (PicRaiseIrq)
    PerfCounter* pIntRedirect;           // host interrupts redirected to the host
    PerfCounter* pIntIpi;                // monitor IPI kinds received
    PerfCounter* pIntIrqProcess;         // passes of the event-word dispatch
    PerfCounter* pInjectedGp;            // exceptions injected into the guest
    PerfCounter* pInjectedUd;
    PerfCounter* pInjectedPf;
    PerfCounter* pInjectedSum;
    PerfCounter* pSendApiRequest;        // API requests and GUI messages
    PerfCounter* pToolsApiRequest;       // requests served by the tools gate
    PerfCounter* pXhcRequest;            // xHCI requests passed to the host
    PerfCounter* pLapicAccess;           // local APIC register accesses
    PerfCounter* pXhcIrq;                // shared: host completions of the USB controllers
    PerfCounter* pEhcIrq;
    PerfCounter* pUhcIrq;
    PerfCounter* pIdeIrq;                // shared: IDE completions
    PerfCounter* pNptFault;              // nested-paging violations handled
    PerfCounter* pNptMap;                // pages mapped into the nested tables
    PerfCounter* pEptInvept;             // INVEPT and VPID flushes
    PerfCounter* pEptPageDirty;          // dirty pages found in the EPT tables
    PerfCounter* pInstrEmul;             // EmulateInstruction calls that went to the decoder
    PerfCounter* pInstrEmulFast;         // ... that a known code pattern took
    PerfCounter* pReCpblockInvPage;      // translated-code pages invalidated
    PerfCounter* pReInvAll;              // complete flushes of the translation cache
    PerfCounter* pExceptUd;              // #UD, #GP, #PF taken from guest code
    PerfCounter* pExceptGp;
    PerfCounter* pExceptPf;
    PerfCounter* pReRollbacks;           // not counted
    PerfCounter* pReInvPages;            // code pages invalidated by writes
    PerfCounter* pBlockedDpcTime;        // time in blocking deferred procedure calls
    PerfCounter* pHltDelayDisabled;      // halts with the halt delay switched off
};

struct PerfCounterSet {
    PerfCounter* pWsPages;               // A: guest pages the working set may give back
    PerfCounter* pMonitorPages;          // A: host pages locked for the monitor's own use
    PerfCounter* pMonitorPagein;         // host pages locked or allocated for the monitor
    PerfCounter* pMonitorPageout;        // ... unlocked or freed
    PerfCounter* pWsLimit;               // A: the working set's allocation limit
    PerfCounter* pWsPagein;              // guest pages added to the working set
    PerfCounter* pWsPageout;             // ... taken out
    PerfCounter* pBalloonInflated;       // pages given up by the balloon
    PerfCounter* pBalloonDeflated;       // ... taken back
    PerfCounter* pBalloonSize;           // A: its size in pages
    PerfCounter* pBalloonTargetSize;     // A: its target
    PerfCounter* pDmmGcSoft;             // page-pool collector runs (atomic)
    PerfCounter* pDmmGcHard;
    PerfCounter* pMouseSlidingMissed;    // sliding-mouse events missed, dropped, taken
    PerfCounter* pMouseSlidingDropped;
    PerfCounter* pMouseSlidingTaken;
    PerfCounter* pE1000DelayIrqs;        // e1000 interrupts the moderation delayed
    PerfCounter* pVirtTimeAdvanced;      // virtual time advanced, microseconds
    PerfCounter* pVirtTimeAdvancedUser;  // not counted
    PerfCounter* pVirtTimeBacklog;       // A: virtual-time backlog
    PerfCounter* pVirtTimeRate;          // A: virtual-time rate
    PerfCounter* pTmodeHandleAllocated;  // translation-mode records created
    PerfCounter* pTmodeHandleDisplaced;  // ... and displaced
    PerfVcpuCounters Vcpu[MAX_VCPUS];
    // Activation counters by async-device index (atomic).
    PerfCounter* pAdevActivate[ASYNC_DEV_MAX_ENTRIES];
    PerfCounter* pUhcFrnumForced;        // frame-number updates the stall timer forced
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
