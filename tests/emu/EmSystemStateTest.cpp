// The system-state instructions through the decoder: MOV to and from the
// control and debug registers with their write rules and faults, SMSW,
// LMSW and CLTS, the data and I/O breakpoints the debug registers set up,
// and the processor-state instructions (CLI, STI, XCR0, the FS and GS
// bases, RDPMC, MONITOR and MWAIT, INVLPG, BOUND and the refused ones).
#include <gtest/gtest.h>

#include <random>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/Kvm.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/ControlOps.h"
#include "Emulation/Cpu-64/DebugRegs.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/SysStateOps.h"
#include "Emulation/IoPorts.h"
#include "Platform.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestLapic.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/Apic.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr uint32_t RAX = 0, RCX = 1, RDX = 2, RBX = 3;
constexpr uint64_t kData = 0x30000;

class SystemState : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        MonState.System.Vcpu[VCPU].bAsyncFlag = 0;
        MonState.Vcpu[VCPU].uModeCheckReq = 0;
        MonState.CpuFeatures.Masks.CR4_MASK = 0xFF000000;
        Cpu().uDebugFlags = 0;
        DataBpResetAll();
        R().dr6 = 0xFFFF0FF0;
        R().dr7 = 0x400;
    }
    void TearDown() override
    {
        DataBpResetAll();
        GuestMachine::TearDown();
    }

    Env::Outcome Run(const char* hex, uint32_t flags = 0) { return env.Execute(Bytes(hex), flags); }
    uint64_t& Gpr(uint32_t n) { return env.Gpr(n); }
    // Moves value into a control register through EAX / RAX.
    Env::Outcome MovToCr(const char* hex, uint64_t value)
    {
        Gpr(RAX) = value;
        return Run(hex);
    }

    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
};

// --- control registers ---------------------------------------------------------------

TEST_F(SystemState, Cr0LongModeActivationAndItsFaults)
{
    R().cr4 = 0;
    Cpu().Efer = EFER_LME;
    auto out = MovToCr("0f 22 c0", 0x80000011);
    EXPECT_EQ(out.vector, VEC_GP) << "paging in long mode needs PAE";
    EXPECT_EQ(R().cr0 & CR0_PG, 0u);
    EXPECT_EQ(Cpu().Efer, EFER_LME);

    R().cr4 = CR4_PAE;
    R().cr3 = NewPage();
    ASSERT_FALSE(MovToCr("0f 22 c0", 0x80000011).raised);
    EXPECT_EQ(Cpu().Efer, EFER_LME | EFER_LMA);
    EXPECT_TRUE(MonState.Vcpu[VCPU].uModeCheckReq & MODE_CHECK_RECOMPUTE);
    EXPECT_TRUE(MonState.Vcpu[VCPU].uModeCheckReq & MODE_CHECK_RESYNC_ROOT);

    // CR4.PAE cannot go while long mode is active; paging off leaves it.
    EXPECT_EQ(MovToCr("0f 22 e0", 0).vector, VEC_GP);
    EXPECT_EQ(R().cr4, CR4_PAE);
    ASSERT_FALSE(MovToCr("0f 22 c0", 0x11).raised);
    EXPECT_EQ(Cpu().Efer, EFER_LME);
}

TEST_F(SystemState, Cr0AndCr4WriteRules)
{
    struct Case {
        const char* what;
        const char* hex;
        uint64_t value;
        bool faults;
        uint64_t cr0, cr4;
    } cases[] = {
        {"CR0 keeps only its defined bits, ET always set", "0f 22 c0", 0x6000FFC1, false, 0x60000011, 0},
        {"CR4 with a bit the guest may not set", "0f 22 e0", 1ull << 24, true, 0x10011, 0},
        {"CR4.PGE", "0f 22 e0", CR4_PGE, false, 0x10011, CR4_PGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R().cr0 = 0x10011;
        R().cr4 = 0;
        MonState.Vcpu[VCPU].uModeCheckReq = 0;
        const auto out = MovToCr(c.hex, c.value);
        EXPECT_EQ(out.raised, c.faults);
        if (c.faults) {
            EXPECT_EQ(out.vector, VEC_GP);
        }
        EXPECT_EQ(R().cr0, c.cr0);
        EXPECT_EQ(R().cr4, c.cr4);
        if (c.cr4 & CR4_PGE) {
            EXPECT_TRUE(MonState.Vcpu[VCPU].uModeCheckReq & MODE_CHECK_FLUSH_ROOT);
        }
    }
    // A 64-bit move of a value above 32 bits into CR0.
    env.SetMode(Mode::Long64);
    R().cr0 = 0x80010011;
    R().cr4 = CR4_PAE;
    EXPECT_EQ(MovToCr("48 0f 22 c0", 1ull << 32 | 0x80010011).vector, VEC_GP);
    EXPECT_EQ(R().cr0, 0x80010011u);
}

// MOV CR with LOCK is the alternative CR8 encoding on some processors;
// here it is undefined, whichever checks ran before the handler.
TEST_F(SystemState, LockedMovCrIsUndefined)
{
    for (uint32_t flags : {0u, DC_FLAG_NO_CHECKS}) {
        const auto out = Run("f0 0f 22 c0", flags);
        EXPECT_TRUE(out.raised);
        EXPECT_EQ(out.vector, VEC_UD);
    }
}

// The reserved control registers are undefined, read or written.
TEST_F(SystemState, ReservedControlRegistersAreUndefined)
{
    for (const char* bytes : {"0f 20 c8", "0f 20 e8", "0f 20 f0", "0f 20 f8", "0f 22 c8", "0f 22 f8"}) {
        SCOPED_TRACE(bytes);
        const auto out = Run(bytes);
        EXPECT_TRUE(out.raised);
        EXPECT_EQ(out.vector, VEC_UD);
    }
}

TEST_F(SystemState, Cr3RemembersThePreviousRootWhilePagingIsOn)
{
    UsePaging(Paging::Legacy);
    const uint64_t before = R().cr3;
    ASSERT_FALSE(MovToCr("0f 22 d8", before).raised);
    EXPECT_TRUE(MonState.Vcpu[VCPU].uModeCheckReq & MODE_CHECK_CR3_LOADED);
    const uint64_t next = NewPage();
    ASSERT_FALSE(MovToCr("0f 22 d8", next).raised);
    EXPECT_EQ(R().cr3, next);
    EXPECT_EQ(Cpu().uPrevCr3, before);
    Gpr(RBX) = 0;
    ASSERT_FALSE(Run("0f 20 db").raised);
    EXPECT_EQ(Gpr(RBX), next);
}

TEST_F(SystemState, Cr8IsTheTaskPriority)
{
    TestLapic::StartUp(1);
    env.SetMode(Mode::Long64);
    EXPECT_EQ(MovToCr("44 0f 22 c0", 16).vector, VEC_GP);
    ASSERT_FALSE(MovToCr("44 0f 22 c0", 5).raised);
    EXPECT_EQ(APICGetTpr(VCPU), 0x50u);
    Gpr(RBX) = ~0ull;
    ASSERT_FALSE(Run("44 0f 20 c3").raised);
    EXPECT_EQ(Gpr(RBX), 5u);
    TestLapic::Clear();
}

TEST_F(SystemState, MachineStatusWordInstructions)
{
    R().cr0 = CR0_PE | CR0_ET | CR0_TS | CR0_NE;
    Gpr(RAX) = 0;
    ASSERT_FALSE(Run("0f 01 f0").raised);     // LMSW AX: PE stays
    EXPECT_EQ(R().cr0, CR0_PE | CR0_ET | CR0_NE);
    Gpr(RAX) = 0xA;                            // MP and TS
    ASSERT_FALSE(Run("0f 01 f0").raised);
    EXPECT_EQ(R().cr0, CR0_PE | CR0_ET | CR0_NE | 0xA);
    ASSERT_FALSE(Run("0f 06").raised);         // CLTS
    EXPECT_EQ(R().cr0, CR0_PE | CR0_ET | CR0_NE | 0x2);
    ASSERT_FALSE(Run("0f 06").raised);         // with TS clear: nothing
    EXPECT_EQ(R().cr0, CR0_PE | CR0_ET | CR0_NE | 0x2);

    Gpr(RAX) = 0xFFFFFFFF12345678;
    ASSERT_FALSE(Run("66 0f 01 e0").raised);   // SMSW AX keeps the rest
    EXPECT_EQ(Gpr(RAX), 0xFFFFFFFF12340000 | (R().cr0 & 0xFFFF));
    Poke<uint32_t>(kData, 0xAAAAAAAA);
    Gpr(RBX) = kData;
    ASSERT_FALSE(Run("0f 01 23").raised);      // SMSW [EBX]: a word
    EXPECT_EQ(Peek<uint32_t>(kData), 0xAAAA0000 | (uint32_t)(R().cr0 & 0xFFFF));
}

// --- debug registers ---------------------------------------------------------------------

TEST_F(SystemState, DebugRegisterWriteRules)
{
    MonState.CpuFeatures.uFamily = 6;
    Gpr(RAX) = 0xFFFFFFFF;
    ASSERT_FALSE(Run("0f 23 f0").raised);      // MOV DR6, EAX
    EXPECT_EQ(R().dr6, 0xFFFFEFFFu);
    Gpr(RAX) = 0;
    ASSERT_FALSE(Run("0f 23 f8").raised);      // MOV DR7, EAX
    EXPECT_EQ(R().dr7, 0x400u);
    Gpr(RAX) = 0xF000;
    ASSERT_FALSE(Run("0f 23 f8").raised);
    EXPECT_EQ(R().dr7, 0x2400u);

    // With CR4.DE clear DR5 is DR7 and DR4 is DR6; with it they are #UD.
    R().dr7 = 0x400;
    Gpr(RAX) = 0x1;
    ASSERT_FALSE(Run("0f 23 e8").raised);      // MOV DR5, EAX
    EXPECT_EQ(R().dr7, 0x401u);
    Gpr(RBX) = 0;
    ASSERT_FALSE(Run("0f 21 e3").raised);      // MOV EBX, DR4
    EXPECT_EQ(Gpr(RBX), R().dr6);
    R().cr4 = CR4_DE;
    EXPECT_EQ(Run("0f 23 e8").vector, VEC_UD);
    EXPECT_EQ(Run("0f 21 e3").vector, VEC_UD);
    EXPECT_EQ(R().dr7, 0x401u);

    // An execute breakpoint has no length.
    Gpr(RAX) = 0x40001;
    EXPECT_EQ(Run("0f 23 f8").vector, VEC_GP);
    EXPECT_EQ(R().dr7, 0x401u);

    // General detect: the move is not made, DR6.BD reports it.
    R().dr7 = 0x2400;
    Gpr(RAX) = 0x1234;
    const auto out = Run("0f 23 c0");
    EXPECT_EQ(out.vector, VEC_DB);
    EXPECT_EQ(R().dr0, 0u);
}

// A write breakpoint set through MOV DR fires on an emulated store, and is
// loaded into the processor's registers.
TEST_F(SystemState, DataBreakpointFiresOnEmulatedAccess)
{
    Gpr(RAX) = kData + 4;
    ASSERT_FALSE(Run("0f 23 c0").raised);      // DR0
    Gpr(RAX) = 0xD0001;                        // L0, write, 4 bytes
    ASSERT_FALSE(Run("0f 23 f8").raised);
    EXPECT_EQ(MonState.bIsGuestDRxNative[0], 1u);
    EXPECT_EQ(Mon::HwReadDr(0), kData + 4);
    EXPECT_EQ(Mon::HwReadDr(7), 0xD0301u);

    Gpr(RBX) = kData;
    ASSERT_FALSE(Run("8b 03").raised);         // a read does not fire
    EXPECT_EQ(Cpu().uDebugFlags & DEBUG_FLAGS_DB_MASK, 0u);
    ASSERT_FALSE(Run("89 03").raised);         // [kData, kData+4) misses
    EXPECT_EQ(Cpu().uDebugFlags & DEBUG_FLAGS_DB_MASK, 0u);
    Gpr(RBX) = kData + 2;
    ASSERT_FALSE(Run("89 03").raised);
    EXPECT_EQ(Cpu().uDebugFlags & DEBUG_FLAGS_DB_MASK, 1u);

    // Disabled again: nothing is native.
    Gpr(RAX) = 0;
    ASSERT_FALSE(Run("0f 23 f8").raised);
    EXPECT_EQ(MonState.bIsAnyGuestDRxNative, 0u);
    EXPECT_EQ(Mon::HwReadDr(7), 0x300u);
}

TEST_F(SystemState, DebuggerKeepsTheBreakpointRecords)
{
    VcpuExecFlags[VCPU].uFlags = VcpuExecFlags[VCPU].uFlags | VCPU_EXEC_GUEST_DEBUGGER;
    Gpr(RAX) = kData;
    ASSERT_FALSE(Run("0f 23 c0").raised);
    Gpr(RAX) = 0xD0001;
    ASSERT_FALSE(Run("0f 23 f8").raised);
    VcpuExecFlags[VCPU].uFlags = VcpuExecFlags[VCPU].uFlags & ~VCPU_EXEC_GUEST_DEBUGGER;
    EXPECT_EQ(R().dr7, 0xD0401u);
    EXPECT_EQ(MonState.bIsAnyGuestDRxNative, 0u);
    EXPECT_EQ(MonState.bIsGuestDRxNative[0], 0u);
}

// An I/O breakpoint at port 60h, one byte: what it matches.
TEST_F(SystemState, IoBreakpointMatchesOverlappingAccesses)
{
    IoPortTableReset();
    R().cr4 = CR4_DE;
    R().dr0 = 0x60;
    R().dr7 = 0x20401;
    struct Case {
        uint16_t port;
        const char* hex;
        bool hits;
    } cases[] = {
        {0x60, "ec", true},
        {0x5E, "ed", true},
        {0x61, "ec", false},
        {0x5C, "ed", false},
    };
    for (const Case& c : cases) {
        Cpu().uDebugFlags = 0;
        Gpr(RDX) = c.port;
        ASSERT_FALSE(Run(c.hex).raised);
        EXPECT_EQ((Cpu().uDebugFlags & 1) != 0, c.hits) << std::hex << c.port;
    }
    R().cr4 = 0;
    Cpu().uDebugFlags = 0;
    Gpr(RDX) = 0x60;
    ASSERT_FALSE(Run("ec").raised);
    EXPECT_EQ(Cpu().uDebugFlags & 1, 0u) << "without CR4.DE";
}

// A seeded sequence of moves to and from DR0-DR7 through the decoder: the
// fixed bits always read as the processor keeps them, and a refused move
// changes nothing.
TEST_F(SystemState, RandomDebugRegisterAccesses)
{
    MonState.CpuFeatures.uFamily = 6;
    std::mt19937_64 rng(0x5EED0D7);
    for (int i = 0; i < 2000; i++) {
        const uint32_t n = rng() % 8;
        const bool write = rng() & 1;
        R().cr4 = (rng() & 3) == 0 ? CR4_DE : 0;
        const uint64_t value = rng() & (rng() & 1 ? 0xFFFFFFFF : 0x00FF01FF);
        const uint64_t dr6 = R().dr6, dr7 = R().dr7;
        Gpr(RAX) = value;
        const std::vector<uint8_t> bytes = {0x0F, (uint8_t)(write ? 0x23 : 0x21), (uint8_t)(0xC0 | n << 3)};
        const auto out = env.Execute(bytes);
        if (out.raised) {
            EXPECT_TRUE(out.vector == VEC_UD || out.vector == VEC_GP || out.vector == VEC_DB) << out.vector;
            if (out.vector != VEC_DB) {
                EXPECT_EQ(R().dr7, dr7);
            }
            if (out.vector != VEC_DB) {
                EXPECT_EQ(R().dr6, dr6);
            }
            R().dr7 &= ~0x2000ull;
        }
        EXPECT_EQ(R().dr7 & 0xD400, 0x400u) << "DR7 bits 10, 12, 14, 15";
        EXPECT_EQ(R().dr6 & 0xFF0, 0xFF0u) << "DR6 bits 4-11";
        for (uint32_t b = 0; b < 4; b++)
            if (MonState.bIsGuestDRxNative[b]) {
                EXPECT_TRUE(R().dr7 & (3ull << (2 * b)));
            }
    }
}

// --- processor-state instructions ----------------------------------------------------------

TEST_F(SystemState, CliAndStiAtEachPrivilege)
{
    struct Case {
        const char* what;
        uint32_t cpl, iopl;
        uint64_t cr4;
        uint64_t clearedByCli;    // 0: #GP
    } cases[] = {
        {"CPL 3, IOPL 3", 3, 3, 0, RFLAGS_IF},
        {"CPL 3, IOPL 0, PVI", 3, 0, CR4_PVI, 1ull << 19},
        {"CPL 3, IOPL 0", 3, 0, 0, 0},
        {"CPL 0", 0, 0, 0, RFLAGS_IF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.SetCpl(c.cpl);
        env.SetIopl(c.iopl);
        R().cr4 = c.cr4;
        R().rflags |= RFLAGS_IF | 1ull << 19;
        auto out = Run("fa", DC_FLAG_NO_CHECKS);
        EXPECT_EQ(out.raised, c.clearedByCli == 0);
        if (c.clearedByCli) {
            EXPECT_EQ(R().rflags & (RFLAGS_IF | 1ull << 19), (RFLAGS_IF | 1ull << 19) & ~c.clearedByCli);
            Cpu().Interruptibility = 0;
            ASSERT_FALSE(Run("fb", DC_FLAG_NO_CHECKS).raised);
            EXPECT_EQ(R().rflags & (RFLAGS_IF | 1ull << 19), RFLAGS_IF | 1ull << 19);
        }
    }
    // STI with IF already set leaves no interrupt shadow.
    env.SetCpl(0);
    Cpu().Interruptibility = 0;
    R().rflags |= RFLAGS_IF;
    ASSERT_FALSE(Run("fb").raised);
    EXPECT_EQ(Cpu().Interruptibility & INTERRUPTIBILITY_STI, 0u);
    R().rflags &= ~RFLAGS_IF;
    ASSERT_FALSE(Run("fb").raised);
    EXPECT_NE(Cpu().Interruptibility & INTERRUPTIBILITY_STI, 0u);
}

TEST_F(SystemState, ExtendedControlRegister)
{
    XcrStateInit(VCPU);
    MonState.Vcpu[VCPU].XcrState.Guest.uAllowedMask = 3;
    EXPECT_EQ(Run("0f 01 d0").vector, VEC_UD) << "XGETBV without CR4.OSXSAVE";
    R().cr4 = CR4_OSXSAVE;
    struct Case {
        uint64_t ecx, value;
        bool faults;
    } cases[] = {
        {0, 0, true},          // no x87 state
        {0, 7, true},          // AVX is not allowed
        {1, 3, true},          // no XCR1
        {0, 3, false},
    };
    for (const Case& c : cases) {
        Gpr(RCX) = c.ecx;
        Gpr(RAX) = c.value & 0xFFFFFFFF;
        Gpr(RDX) = c.value >> 32;
        const auto out = Run("0f 01 d1");
        EXPECT_EQ(out.raised, c.faults) << c.value;
        if (c.faults) {
            EXPECT_EQ(out.vector, VEC_GP);
        }
    }
    Gpr(RCX) = 0;
    Gpr(RAX) = Gpr(RDX) = ~0ull;
    ASSERT_FALSE(Run("0f 01 d0").raised);
    EXPECT_EQ(Gpr(RAX) & 0xFFFFFFFF, 3u);
    EXPECT_EQ(Gpr(RDX) & 0xFFFFFFFF, 0u);
    EXPECT_EQ(Mon::HwReadXcr(0), 3u);
    Mon::HwWriteXcr(0, 1);
}

TEST_F(SystemState, FsAndGsBases)
{
    env.SetMode(Mode::Long64);
    Cpu().Efer = EFER_LMA | EFER_LME;
    EXPECT_EQ(Run("f3 48 0f ae d0").vector, VEC_UD) << "without CR4.FSGSBASE";
    R().cr4 = CR4_FSGSBASE | CR4_PAE;
    Gpr(RAX) = 0x1234;
    ASSERT_FALSE(Run("f3 48 0f ae d0").raised);   // WRFSBASE RAX
    Gpr(RBX) = 0;
    ASSERT_FALSE(Run("f3 48 0f ae c3").raised);   // RDFSBASE RBX
    EXPECT_EQ(Gpr(RBX), 0x1234u);
    Gpr(RAX) = 0x0000800000000000;
    const auto out = Run("f3 48 0f ae d8");       // WRGSBASE, not canonical
    EXPECT_EQ(out.vector, VEC_GP);
    EXPECT_EQ(out.errorCode, 0u);

    // SWAPGS at CPL 0 exchanges the GS base with KERNEL_GS_BASE.
    Gpr(RAX) = 0xFFFF800000001000;
    ASSERT_FALSE(Run("f3 48 0f ae d8").raised);
    R().kernelGsBase = 0x5000;
    ASSERT_FALSE(Run("0f 01 f8").raised);
    EXPECT_EQ(R().kernelGsBase, 0xFFFF800000001000u);
    ASSERT_FALSE(Run("f3 48 0f ae cb").raised);   // RDGSBASE RBX
    EXPECT_EQ(Gpr(RBX), 0x5000u);
    env.SetCpl(3);
    EXPECT_EQ(Run("0f 01 f8", DC_FLAG_NO_CHECKS).vector, VEC_GP);
}

// RDPMC reads only the counters the guest is given, in every mode.
TEST_F(SystemState, RdpmcIndexCheck)
{
    Plat::CurrentCpu().pmc[1] = 0x123456789A;
    for (Mode mode : {Mode::Prot32, Mode::Long64}) {
        env.SetMode(mode);
        Gpr(RCX) = 2;
        EXPECT_EQ(Run("0f 33").vector, VEC_GP);
        Gpr(RCX) = 0x40000000;
        EXPECT_EQ(Run("0f 33").vector, VEC_GP);
        Gpr(RCX) = 1;
        ASSERT_FALSE(Run("0f 33").raised);
        EXPECT_EQ(Gpr(RAX), 0x3456789Au);
        EXPECT_EQ(Gpr(RDX), 0x12u);
        env.SetCpl(3);
        EXPECT_EQ(Run("0f 33").vector, VEC_GP) << "CPL 3 without CR4.PCE";
        R().cr4 = CR4_PCE;
        EXPECT_FALSE(Run("0f 33").raised);
        R().cr4 = 0;
    }
    Plat::CurrentCpu().pmc[1] = 0;
}

// MONITOR arms a write watch over 4 KB of guest-physical memory; MWAIT
// halts only while one is armed, and a write into the range wakes it.
TEST_F(SystemState, MonitorWatchesItsRangeAndMwaitWaitsOnIt)
{
    MonState.CpuFeatures.Masks.EXT_FEATURES_MASK = 1u << 3;
    u64& armed = MonState.Vcpu[VCPU].uMonitorAddress;
    armed = 0;
    volatile u32& requests = MonState.System.Vcpu[VCPU].uReqFlags;
    requests = 0;
    const uint32_t page = kData >> 12;
    auto watched = [&](uint32_t p, uint32_t offset) {
        return PhyMemFindPageHandler(p, IOMEM_TYPE_MONITOR, 0, offset) != nullptr;
    };

    ASSERT_FALSE(Run("0f 01 c9").raised) << "MWAIT with nothing armed goes on";
    EXPECT_EQ(Cpu().uDebugFlags & DEBUG_FLAGS_HALT, 0u);

    Gpr(RAX) = kData + 0x800;
    Gpr(RCX) = 1;
    EXPECT_EQ(Run("0f 01 c8").vector, VEC_GP) << "extensions in ECX";
    EXPECT_EQ(armed, 0u);
    Gpr(RCX) = 0;
    ASSERT_FALSE(Run("0f 01 c8").raised);
    EXPECT_EQ(armed, kData + 0x800);
    EXPECT_TRUE(watched(page, 0x800));
    EXPECT_TRUE(watched(page + 1, 0)) << "an unaligned range covers two pages";
    const PhyPageHandler* first = PhyMemFindPageHandler(page, IOMEM_TYPE_MONITOR, 0, 0x800);
    ASSERT_FALSE(Run("0f 01 c8").raised);
    EXPECT_EQ(PhyMemFindPageHandler(page, IOMEM_TYPE_MONITOR, 0, 0x800), first) << "the same address again";

    ASSERT_FALSE(Run("0f 01 c9").raised);
    EXPECT_NE(Cpu().uDebugFlags & DEBUG_FLAGS_HALT, 0u);
    Cpu().uDebugFlags = 0;

    // Stores beside the range leave the VCPU asleep; one into it wakes it.
    const struct {
        uint64_t address;
        bool wakes;
    } stores[] = {{kData + 0x7FF, false}, {kData + 0x800, true}, {kData + 0x17FF, true}, {kData + 0x1800, false}};
    for (const auto& store : stores) {
        requests = 0;
        Gpr(RBX) = store.address;
        ASSERT_FALSE(Run("c6 03 01").raised);   // MOV byte [EBX], 1
        EXPECT_EQ((requests & VCPU_REQ_MONITOR_WAKE) != 0, store.wakes) << std::hex << store.address;
        EXPECT_EQ(Peek<uint8_t>(store.address), 1u) << "the store itself is done";
    }
    requests = 0;

    // Another address moves the watch; MWAIT without the feature or at
    // CPL 3 is refused.
    Gpr(RAX) = kData + 0x3000;
    ASSERT_FALSE(Run("0f 01 c8").raised);
    EXPECT_FALSE(watched(page, 0x800));
    EXPECT_FALSE(watched(page + 1, 0));
    EXPECT_TRUE(watched(page + 3, 0));
    EXPECT_FALSE(watched(page + 4, 0)) << "an aligned range is one page";
    // An exit's MONITOR has no decoded operand: DS:EAX.
    Gpr(RAX) = 0xFFFFFFFF00000000 | (kData + 0x5000);
    Catch([] { Em_MONITOR_func(nullptr); });
    EXPECT_EQ(armed, kData + 0x5000);
    EXPECT_TRUE(watched(page + 5, 0));
    EXPECT_FALSE(watched(page + 3, 0));
    Gpr(RBX) = kData + 0x1000;
    ASSERT_FALSE(Run("c6 03 01").raised);
    EXPECT_EQ(requests & VCPU_REQ_MONITOR_WAKE, 0u);
    MonState.CpuFeatures.Masks.EXT_FEATURES_MASK = 0;
    EXPECT_EQ(Run("0f 01 c9").vector, VEC_UD);
    env.SetCpl(3);
    EXPECT_EQ(Run("0f 01 c9", DC_FLAG_NO_CHECKS).vector, VEC_UD);
    EXPECT_EQ(Run("0f 01 c8", DC_FLAG_NO_CHECKS).vector, VEC_UD);
    PhyMemUnregisterPageHandler(page + 5, IOMEM_TYPE_MONITOR, 0, 0, 0x1000);
    armed = 0;
}

// INVLPG takes the segment's base as the processor does and traces the
// linear address it invalidates.
TEST_F(SystemState, InvlpgInvalidatesTheLinearAddress)
{
    struct Case {
        Mode mode;
        uint32_t seg;
        const char* hex;
        uint64_t linear;
    } const cases[] = {
        {Mode::Prot32, SEG_DS, "0f 01 3b", 0x100000 + 0x2345},           // INVLPG [EBX], DS based
        {Mode::Long64, SEG_DS, "0f 01 3b", 0x2345},                      // no base in 64-bit code
        {Mode::Long64, SEG_FS, "64 0f 01 3b", 0x100000 + 0x2345},        // but FS has one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        env.SetMode(c.mode);
        SegCacheSetBase(VCPU, c.seg, 0x100000);
        Gpr(RBX) = 0x2345;
        const u64 count = MonState.EventTrace[VCPU].uCount;
        ASSERT_FALSE(Run(c.hex).raised);
        const EventTraceRing& ring = MonState.EventTrace[VCPU];
        bool traced = false;
        for (u64 i = count; i < ring.uCount; i++)
            traced |= ring.aRecords[i % EVENT_TRACE_RECORDS].uArg1 == c.linear;
        EXPECT_TRUE(traced);
        SegCacheSetBase(VCPU, c.seg, 0);
    }
}

TEST_F(SystemState, BoundAndRefusedInstructions)
{
    Poke<int16_t>(kData, -10);
    Poke<int16_t>(kData + 2, 10);
    Gpr(RBX) = kData;
    Gpr(RAX) = (uint16_t)-5;
    EXPECT_FALSE(Run("66 62 03").raised);
    Gpr(RAX) = 11;
    EXPECT_EQ(Run("66 62 03").vector, VEC_BR);
    Poke<int32_t>(kData, -10);
    Poke<int32_t>(kData + 4, 100000);
    Gpr(RAX) = 99999;
    EXPECT_FALSE(Run("62 03").raised);
    Gpr(RAX) = (uint32_t)-11;
    EXPECT_EQ(Run("62 03").vector, VEC_BR);

    EXPECT_EQ(Run("0f aa").vector, VEC_UD);      // RSM
    g_Kvm.bEnabled = 0;
    EXPECT_EQ(Run("0f 01 c1").vector, VEC_UD);   // VMCALL without an interface
    EXPECT_FALSE(Run("0f 09").raised);           // WBINVD
    EXPECT_FALSE(Run("0f 08").raised);           // INVD
}

} // namespace
