// The simulated processor's interrupt flag and its pending interrupts.
#include "Cpu.h"
#include "HaltStop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <unistd.h>
#include <unordered_map>
#include <x86intrin.h>

#include "Hw.h"

namespace Plat {

namespace {

// Maximum wait of HwHalt for an interrupt: long enough not to spin, short
// enough that a halt nobody wakes does not hang its caller.
constexpr auto HALT_WAIT = std::chrono::milliseconds(10);

// The request register of one thread's processor, shared with the threads
// that post to it.
struct RequestRegister {
    std::atomic<u64> words[4] = {};
    std::mutex lock;                  // only for the waits
    std::condition_variable posted;
    bool kicked = false;              // under lock

    bool Pending() const
    {
        for (const auto& w : words)
            if (w.load(std::memory_order_acquire))
                return true;
        return false;
    }

    // Takes the highest pending vector; -1 when none.
    int TakeHighest()
    {
        for (int i = 3; i >= 0; i--) {
            u64 w = words[i].load(std::memory_order_acquire);
            while (w) {
                int bit = 63 - __builtin_clzll(w);
                if (words[i].compare_exchange_weak(w, w & ~(1ull << bit), std::memory_order_acq_rel))
                    return i * 64 + bit;
            }
        }
        return -1;
    }
};

std::mutex g_CpusLock;
std::unordered_map<u32, std::shared_ptr<RequestRegister>> g_Cpus;
u32 g_NextCpuId = 1;

std::atomic<InterruptHandler> g_Handler{nullptr};

// The calling thread's registration, dropped when the thread ends.
struct ThreadIrq {
    u32 id = 0;
    std::shared_ptr<RequestRegister> irr;

    ~ThreadIrq()
    {
        if (id == 0)
            return;
        std::lock_guard<std::mutex> g(g_CpusLock);
        g_Cpus.erase(id);
    }
};
thread_local ThreadIrq t_Irq;

} // namespace

void SetInterruptHandler(InterruptHandler handler) { g_Handler = handler; }

u32 CurrentCpuId()
{
    if (t_Irq.id == 0) {
        auto irr = std::make_shared<RequestRegister>();
        std::lock_guard<std::mutex> g(g_CpusLock);
        t_Irq.id = g_NextCpuId++;
        t_Irq.irr = irr;
        g_Cpus[t_Irq.id] = irr;
    }
    return t_Irq.id;
}

namespace {
std::shared_ptr<RequestRegister> RegisterOf(u32 cpuId)
{
    std::lock_guard<std::mutex> g(g_CpusLock);
    auto it = g_Cpus.find(cpuId);
    return it == g_Cpus.end() ? nullptr : it->second;
}
} // namespace

bool PostInterrupt(u32 cpuId, u8 vector)
{
    std::shared_ptr<RequestRegister> irr = RegisterOf(cpuId);
    if (!irr)
        return false;
    irr->words[vector / 64].fetch_or(1ull << (vector % 64), std::memory_order_acq_rel);
    {
        // Orders the post against a halting thread's check.
        std::lock_guard<std::mutex> g(irr->lock);
    }
    irr->posted.notify_all();
    return true;
}

bool InterruptPending()
{
    RequestRegister* irr = t_Irq.irr.get();
    return irr && irr->Pending();
}

bool WaitForInterrupt(u64 timeoutUsec)
{
    CurrentCpuId();
    RequestRegister* irr = t_Irq.irr.get();
    std::unique_lock<std::mutex> lk(irr->lock);
    bool woken = irr->posted.wait_for(lk, std::chrono::microseconds(timeoutUsec),
                                      [irr] { return irr->kicked || irr->Pending(); });
    irr->kicked = false;
    return woken;
}

bool KickCpu(u32 cpuId)
{
    std::shared_ptr<RequestRegister> irr = RegisterOf(cpuId);
    if (!irr)
        return false;
    {
        std::lock_guard<std::mutex> g(irr->lock);
        irr->kicked = true;
    }
    irr->posted.notify_all();
    return true;
}

void DeliverPendingInterrupts()
{
    SimCpu& cpu = CurrentCpu();
    RequestRegister* irr = t_Irq.irr.get();
    if (irr == nullptr)
        return;
    while (cpu.interruptsEnabled && cpu.gif) {
        InterruptHandler handler = g_Handler.load();
        if (handler == nullptr)
            return;
        int vector = irr->TakeHighest();
        if (vector < 0)
            return;
        cpu.interruptsEnabled = false;
        handler(static_cast<u8>(vector));
        cpu.interruptsEnabled = true;
    }
}

int TakePendingInterrupt()
{
    RequestRegister* irr = t_Irq.irr.get();
    return irr ? irr->TakeHighest() : -1;
}

namespace {

thread_local StopHandler t_StopHandler;

void HaltWait()
{
    RequestRegister* irr = t_Irq.irr.get();
    if (irr == nullptr) {
        _mm_pause();
        return;
    }
    std::unique_lock<std::mutex> lk(irr->lock);
    irr->posted.wait_for(lk, HALT_WAIT, [irr] { return irr->Pending(); });
}

} // namespace

void SetStopHandler(StopHandler handler) { t_StopHandler = handler; }

namespace {

// Nothing wakes a stopped processor here, and the host would wait for its
// thread without end: the process ends. The monitor logged its abort, with
// the message, before it stopped the processor.
[[noreturn]] void StoppedForGood()
{
    std::fputs("the monitor stopped a processor for good; its abort message is in the monitor's log\n", stderr);
    std::fflush(stderr);
    _exit(STOPPED_FOR_GOOD_STATUS);
}

} // namespace

} // namespace Plat

namespace Mon {

void HwIrqDisable() { Plat::CurrentCpu().interruptsEnabled = false; }

void HwIrqEnable()
{
    Plat::SimCpu& cpu = Plat::CurrentCpu();
    bool was = cpu.interruptsEnabled;
    cpu.interruptsEnabled = true;
    if (!was)
        Plat::DeliverPendingInterrupts();
}

u64 HwIrqSave()
{
    u64 f = HwReadFlags();
    HwIrqDisable();
    return f;
}

void HwIrqRestore(u64 flags)
{
    if (flags & RFLAGS_IF)
        HwIrqEnable();
    else
        HwIrqDisable();
}

bool HwIrqEnabled() { return Plat::CurrentCpu().interruptsEnabled; }

void HwPause()
{
    // Other threads read the count: tests wait for a spinner to spin.
    __atomic_fetch_add(&Plat::CurrentCpu().pauseCount, 1, __ATOMIC_RELAXED);
    _mm_pause();
    if (Plat::CurrentCpu().interruptsEnabled)
        Plat::DeliverPendingInterrupts();
}

void HwHalt()
{
    if (!Plat::CurrentCpu().interruptsEnabled) {
        if (!Plat::t_StopHandler)
            Plat::StoppedForGood();
        Plat::t_StopHandler();
        _mm_pause();
        return;
    }
    Plat::HaltWait();
    Plat::DeliverPendingInterrupts();
}

} // namespace Mon
