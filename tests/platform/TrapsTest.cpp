// Faults that the monitor does not handle keep their normal course; inside
// a host call they arrive through the host-call IDT.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstring>

#include "Core/HostLink/HostCall.h"
#include "Hw.h"
#include "Mmu.h"
#include "PhysMem.h"

#include "Platform.h"

namespace {

// Writes to an inaccessible page on a thread that is no VCPU, with the
// stand-in's handler installed over the default action.
void FaultOutsideAnyVcpu(volatile int* hole)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGSEGV, SIG_DFL);
    Plat::InstallFaultHandler();
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_handler == SIG_DFL)
        _exit(2);   // the stand-in's handler is not in place
    Plat::ClearPerVcpuGs();
    *hole = 1;
}

// A fault on a thread that is no VCPU is not the monitor's: it goes on to
// the action the process had before the stand-in's handler, here the
// default one, which ends the process with the signal.
TEST(Traps, AFaultOutsideTheMonitorCrashesAsUsual)
{
    // A fresh process, whose first handler is the stand-in's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* hole = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE((void*)hole, MAP_FAILED);
    EXPECT_EXIT(FaultOutsideAnyVcpu(hole), ::testing::KilledBySignal(SIGSEGV), "");
    munmap((void*)hole, 4096);
}

} // namespace

// --- delivery through a loaded host-call IDT ---------------------------------

extern "C" {
extern uint64_t g_TrapProbeRsp, g_TrapGateRsp, g_TrapGateFrame[6], g_TrapGateVector;
void TrapProbeStore(void* target);
void TrapProbeDivide();
void TrapProbeUd2();
extern char TrapProbeStoreInsn[], TrapProbeDivideInsn[], TrapProbeUd2Insn[], TrapGateHandlers[];
void TrapGateResume();
}

namespace {

sigjmp_buf g_TrapJump;

constexpr uint16_t kHostCs = 0x10, kHostSs = 0x18, kGateCs = 0x8;

class HostCallIdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t v = 0; v < 32; v++)
            SetGate(v, 0);
        m_saved = Plat::CurrentCpu();
        Plat::CurrentCpu().seg[Mon::HW_CS].selector = kHostCs;
        Plat::CurrentCpu().seg[Mon::HW_SS].selector = kHostSs;
        Plat::CurrentCpu().interruptsEnabled = true;
        m_hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m_hole, MAP_FAILED);
    }

    void TearDown() override
    {
        Plat::UnloadHostCallIdt();
        Plat::CurrentCpu() = m_saved;
        munmap(m_hole, 4096);
    }

    void SetGate(uint32_t vector, uint8_t ist, bool present = true)
    {
        Mon::HpcIdtGate& g = m_gates[vector];
        uint64_t handler = reinterpret_cast<uint64_t>(TrapGateHandlers + 16 * vector);
        g = {static_cast<uint16_t>(handler), kGateCs, ist, static_cast<uint8_t>(present ? 0x8E : 0x0E),
             static_cast<uint16_t>(handler >> 16), static_cast<uint32_t>(handler >> 32), 0};
    }

    // Runs fn with the table loaded; true when a gate handler took over.
    bool Deliver(void (*fn)(void*), void* arg)
    {
        Plat::LoadHostCallIdt({sizeof m_gates - 1, reinterpret_cast<uint64_t>(m_gates)});
        bool delivered = false;
        if (sigsetjmp(g_TrapJump, 1) == 0)
            fn(arg);
        else
            delivered = true;
        m_afterIf = Plat::CurrentCpu().interruptsEnabled;
        m_afterCs = Plat::CurrentCpu().seg[Mon::HW_CS].selector;
        Plat::UnloadHostCallIdt();
        return delivered;
    }

    Mon::HpcIdtGate m_gates[32];
    Plat::SimCpu m_saved;
    void* m_hole = nullptr;
    bool m_afterIf = true;
    uint16_t m_afterCs = 0;
};

struct FaultCase {
    const char* name;
    void (*fn)(void*);
    const char* insn;
    uint32_t vector;
    bool hasError;
    uint64_t error;
};

void StoreIntoHole(void* hole) { TrapProbeStore(hole); }
void Divide(void*) { TrapProbeDivide(); }
void Ud2(void*) { TrapProbeUd2(); }

TEST_F(HostCallIdt, FaultsArriveWithTheFrameTheProcessorPushes)
{
    const FaultCase cases[] = {
        {"page fault (write, not present)", StoreIntoHole, TrapProbeStoreInsn, 14, true, 0x2},
        {"divide error", Divide, TrapProbeDivideInsn, 0, false, 0},
        {"invalid opcode", Ud2, TrapProbeUd2Insn, 6, false, 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::CurrentCpu().interruptsEnabled = true;
        Plat::CurrentCpu().seg[Mon::HW_CS].selector = kHostCs;
        ASSERT_TRUE(Deliver(c.fn, m_hole));
        EXPECT_EQ(g_TrapGateVector, c.vector);
        const uint64_t* f = g_TrapGateFrame;
        if (c.hasError) {
            EXPECT_EQ(*f++, c.error);
        }
        EXPECT_EQ(f[0], reinterpret_cast<uint64_t>(c.insn));
        EXPECT_EQ(f[1], kHostCs);
        EXPECT_EQ(f[2] & Mon::RFLAGS_IF, Mon::RFLAGS_IF);
        EXPECT_EQ(f[3], g_TrapProbeRsp);
        EXPECT_EQ(f[4], kHostSs);
        uint64_t words = c.hasError ? 6 : 5;
        EXPECT_EQ(g_TrapGateRsp, (g_TrapProbeRsp & ~0xFull) - 8 * words);
        EXPECT_FALSE(m_afterIf);
        EXPECT_EQ(m_afterCs, kGateCs);
    }
    EXPECT_EQ(Plat::CurrentCpu().cr[2], reinterpret_cast<uint64_t>(m_hole));
}

void RaiseDoubleFault(void*) { Plat::RaiseMonitorException(8, 0); }

TEST_F(HostCallIdt, AGateWithAnIstIndexSwitchesToThatStack)
{
    // On this thread's stack, well below every frame the delivery passes
    // through, so that leaving the handler is an ordinary jump up the stack
    // over the frames it abandons (a stack above them would leave them as
    // they were, with the checks of a sanitizer build stale in them).
    constexpr uint64_t kBelow = 32768;
    uint64_t top = ((reinterpret_cast<uint64_t>(__builtin_frame_address(0)) - kBelow) & ~0xFull) - 8;   // not 16-aligned
    Plat::SetInterruptStack(1, top);
    SetGate(8, 1);
    ASSERT_TRUE(Deliver(RaiseDoubleFault, nullptr));
    Plat::SetInterruptStack(1, 0);
    EXPECT_EQ(g_TrapGateVector, 8u);
    EXPECT_EQ(g_TrapGateRsp, (top & ~0xFull) - 48);
    EXPECT_EQ(g_TrapGateFrame[0], 0u);   // the double fault's error code
}

void RaiseGp(void*) { Plat::RaiseMonitorException(13, 0x28); }

TEST_F(HostCallIdt, AMissingGateRaisesNpOrADoubleFault)
{
    struct {
        const char* name;
        void (*fn)(void*);
        uint32_t missing, vector;
        uint64_t error;
    } const cases[] = {
        // A benign exception: #NP on the gate (IDT and EXT bits set).
        {"#UD without a gate", Ud2, 6, 11, 6 * 8 + 3},
        // A contributory one: double fault.
        {"#GP without a gate", RaiseGp, 13, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t v = 0; v < 32; v++)
            SetGate(v, 0, v != c.missing);
        ASSERT_TRUE(Deliver(c.fn, nullptr));
        EXPECT_EQ(g_TrapGateVector, c.vector);
        EXPECT_EQ(g_TrapGateFrame[0], c.error);
    }
}

// Handling a fault may itself miss in the simulated TLB (here the gate, on
// a page of the monitor's space not touched before): the miss is resolved
// inside the handling as any other, and the delivery completes.
TEST_F(HostCallIdt, AMissWhileAFaultIsHandledIsResolved)
{
    ASSERT_TRUE(Plat::PhysMemInit());
    constexpr uint64_t kBytes = 2ull << 20;
    struct Window {
        uint64_t base, page;
        static bool Translate(void* self, uint64_t linear, uint64_t* page, bool* writable)
        {
            auto* w = static_cast<Window*>(self);
            if (linear != w->base)
                return false;
            *page = w->page;
            *writable = false;
            return true;
        }
    } w{reinterpret_cast<uint64_t>(Plat::ReserveLinear(kBytes, kBytes)), Plat::PhysMemAllocPage()};
    ASSERT_NE(w.base, 0u);
    ASSERT_NE(w.page, Plat::PHYS_NO_PAGE);
    Plat::MmuAddWindow(w.base, kBytes, &Window::Translate, &w);
    std::memcpy(Plat::PhysMemPtr(w.page), m_gates, sizeof m_gates);

    Plat::LoadHostCallIdt({sizeof m_gates - 1, w.base});
    bool delivered = false;
    if (sigsetjmp(g_TrapJump, 1) == 0)
        StoreIntoHole(m_hole);   // a SIGSEGV, as the miss is
    else
        delivered = true;
    Plat::UnloadHostCallIdt();
    Plat::MmuRemoveWindow(w.base);
    Plat::ReleaseLinear(reinterpret_cast<void*>(w.base), kBytes);
    Plat::PhysMemFreePage(w.page);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(g_TrapGateVector, 14u);
}

} // namespace

extern "C" void TrapGateResume() { siglongjmp(g_TrapJump, 1); }
