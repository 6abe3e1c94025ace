/*
 * Plays the host's part in the monitor's switches, inside the test process. Install zeroes the
 * shared memory and Attach points the monitor at it; a switch then arrives in SwitchEntry, which
 * reads the reason from the VCPU's page and calls the test's handler on the same thread.
 * RunCatchingAbort arms a jump buffer for its thread, and SwitchEntry jumps to it once enough
 * abort messages have come. The handler is shared by all threads under a mutex, while the abort
 * state is per thread.
 */
#include "support/TestHost.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "Core/Diag/Abort.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorStructures.h"
#include "Platform.h"
#include "support/BufferHost.h"

extern "C" void TestHostSwitchEntry();

namespace TestHost {

namespace {

struct HostMemory {
    Mon::AppMessage exchange[Mon::MAX_VCPUS];
    Mon::HypmonData hypmon;
    // The pages lie back to back, which lets SwitchEntry work out the VCPU from a page's address.
    uint8_t switcher[Mon::MAX_VCPUS][Mon::PAGE_SIZE];
};

std::mutex g_Mutex;
std::function<void(uint32_t, uint32_t)> g_Handler;
// Points into the frame of the innermost RunCatchingAbort on this thread, and is null when none is
// active.
thread_local sigjmp_buf* t_AbortJump;
thread_local uint32_t t_AbortMessages;
thread_local uint32_t t_AbortMessagesWanted;

HostMemory& Memory()
{
    // Allocated once and never freed, so pointers the monitor holds stay valid until the process
    // ends.
    static HostMemory* memory = new HostMemory{};
    return *memory;
}

Mon::AsyncDevTable* AsyncDevBuffer()
{
    static Mon::AsyncDevTable* table = new Mon::AsyncDevTable{};
    return table;
}

void SwitchEntry(uint8_t* page)
{
    // A page that starts 2 * PAGE_SIZE past the first one belongs to VCPU 2.
    uint32_t vcpu = static_cast<uint32_t>((page - Memory().switcher[0]) / Mon::PAGE_SIZE);
    uint64_t reason;
    std::memcpy(&reason, page + Mon::HYPERSWITCH_REASON_OFFSET, sizeof reason);
    if (reason == Mon::HOST_RET_ABORT && t_AbortJump) {
        // With three messages wanted, the first two return to the monitor, which goes on and sends
        // again; the third jumps out.
        if (++t_AbortMessages >= t_AbortMessagesWanted)
            siglongjmp(*t_AbortJump, 1);
        return;
    }
    // The handler runs from a copy kept in the thread's record, not on
    // the stack: a handler may leave by a long jump into the run loop.
    thread_local std::deque<std::function<void(uint32_t, uint32_t)>> t_Running;
    {
        std::lock_guard<std::mutex> g(g_Mutex);
        // A handler may cause another return to the host on this thread. Adding at the end of a
        // deque leaves references to its elements valid, so the outer handler is not moved while
        // it runs. The lock is held for the copy only, which lets a handler call
        // SetRequestHandler.
        t_Running.push_back(g_Handler);
    }
    if (t_Running.back())
        t_Running.back()(vcpu, reason);
    t_Running.pop_back();
    // Nobody expects it (a handler that did would have left by a long
    // jump): the monitor would send its abort message forever.
    if (reason == Mon::HOST_RET_ABORT) {
        fprintf(stderr, "monitor abort outside RunCatchingAbort: %s\n", Mon::g_AbortMessage);
        std::abort();
    }
}

// What the monitor's initialisation will do with the host's buffers.
void Attach()
{
    HostMemory& mem = Memory();
    for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++) {
        ProvideBuffer(Mon::APP_MESSAGE_MEMORY, v, &mem.exchange[v], sizeof mem.exchange[v]);
        Mon::g_apSpaceSwitcher[v] = mem.switcher[v];
        Mon::g_auSwitcherEntry[v] = reinterpret_cast<uint64_t>(&TestHostSwitchEntry);
    }
    ProvideBuffer(Mon::ASYNCDEV_SHAREDINFO_BUFFER, 0, AsyncDevBuffer(), sizeof(Mon::AsyncDevTable));
    Mon::u32 vcpus = Mon::MonState.SmpData.uVcpuCount;
    // Raised for AppMessageInit, so that the exchange areas of all VCPUs are set up whatever count
    // the test uses, then put back.
    Mon::MonState.SmpData.uVcpuCount = Mon::MAX_VCPUS;
    Mon::AppMessageInit();
    Mon::MonState.SmpData.uVcpuCount = vcpus;
    Mon::AsyncDevTableInit();
    Mon::MonState.pHypmonData = &mem.hypmon;
    Mon::HostRetInit();
}

} // namespace

RequestHandler SetRequestHandler(RequestHandler handler)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    std::swap(g_Handler, handler);
    return handler;
}

void Install()
{
    SetRequestHandler(nullptr);
    HostMemory& mem = Memory();
    // Zeroed in place, so references obtained earlier from Hypmon() or Exchange() still point at
    // the live records.
    std::memset(static_cast<void*>(&mem), 0, sizeof mem);
    std::memset(static_cast<void*>(AsyncDevBuffer()), 0, sizeof(Mon::AsyncDevTable));
    for (Mon::HypmonVcpu& v : mem.hypmon.Vcpu)
        v.uRunState = Mon::VCPU_RUN_IN_MONITOR;
    Attach();
}

AbortResult RunCatchingAbort(const std::function<void()>& fn, uint32_t abortMessages)
{
    // A test may have pointed the monitor elsewhere; without this its abort message would not
    // reach SwitchEntry.
    if (Mon::MonState.pHypmonData != &Memory().hypmon || Mon::g_apSpaceSwitcher[0] != Memory().switcher[0])
        Attach();
    AbortResult r;
    sigjmp_buf jump;
    // Saving the outer buffer and counts lets calls nest: an inner abort ends the inner call only.
    sigjmp_buf* saved = t_AbortJump;
    uint32_t savedCount = t_AbortMessages, savedWanted = t_AbortMessagesWanted;
    t_AbortMessages = 0;
    t_AbortMessagesWanted = abortMessages;
    // The host ends an abort: the VCPU may abort afresh after it.
    const Mon::u32 vcpu = Mon::GetCurrentVcpuNumber() & (Mon::MAX_VCPUS - 1);
    volatile Mon::u32& entries = Mon::g_auAbortEntries[vcpu];
    const Mon::u32 savedEntries = entries;
    // The jump out leaves the monitor frames pushed since here behind.
    Mon::VCPU_MONITOR_STATE& vs = Mon::MonState.Vcpu[vcpu];
    const Mon::u64 savedChain = vs.uMonFrameChain;
    const Mon::u32 savedDepth = vs.uMonExceptionDepth;
    // The locals used after the jump are set before this point and not changed by fn, so their
    // values are still defined. The 1 saves the signal mask as well.
    if (sigsetjmp(jump, 1) == 0) {
        t_AbortJump = &jump;
        fn();
    } else {
        r.aborted = true;
        r.message = Mon::g_AbortMessage;
        r.abortMessages = t_AbortMessages;
        // Needed on this path only: when fn returns normally, the monitor has removed its own
        // frames.
        vs.uMonFrameChain = savedChain;
        vs.uMonExceptionDepth = savedDepth;
    }
    entries = savedEntries;
    t_AbortJump = saved;
    t_AbortMessages = savedCount;
    t_AbortMessagesWanted = savedWanted;
    return r;
}

void BecomeVcpu(uint32_t vcpu)
{
    MonStateShare[vcpu].uVcpuNumber = vcpu;
    // The GS base selects the thread's own share: VCPU 2 gets an offset of two records.
    Plat::SetPerVcpuGs(vcpu * sizeof(Mon::MON_STATE_SHARE));
}

Mon::HypmonData& Hypmon() { return Memory().hypmon; }
Mon::AppMessage& Exchange(uint32_t vcpu) { return Memory().exchange[vcpu]; }

uint64_t SwitchReason(uint32_t vcpu)
{
    uint64_t r;
    std::memcpy(&r, Memory().switcher[vcpu] + Mon::HYPERSWITCH_REASON_OFFSET, sizeof r);
    return r;
}

Mon::AsyncDevTable& AsyncDevs() { return *AsyncDevBuffer(); }

} // namespace TestHost

// SwitchEntry has internal linkage, so this C function is its entrance from outside the file.
extern "C" __attribute__((visibility("hidden"))) void TestHostSwitchFromMonitor(uint8_t* page)
{
    TestHost::SwitchEntry(page);
}
