// The non-local jump, the register- and flag-exact calls, the fault-guarded
// guest accesses and the RDPMC backdoor.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Platform.h"
#include "support/GuestRegs.h"
#include "support/TestHost.h"

using namespace Mon;

extern "C" {
extern u64 g_ProbeEntry[7];   // RAX, RBX, RCX, RDX, RDI, RSI, RFLAGS
u64 ProbeCallSite();
extern char ProbeCallSiteAfter[];
u64 ProbeRaxArg(u64);
void ProbeFlags(u64);
void ProbeRegs();
u64 ProbeWithDirtyFlags(const void* target, u64 a, u64 b, u64 c);
u64 ProbeJmpRoundTrip(MonJmpCtx* ctx, u64 regs[14]);
}

namespace {

constexpr u64 ARITH_FLAGS = RFLAGS_CF | RFLAGS_PF | RFLAGS_AF | RFLAGS_ZF | RFLAGS_SF | RFLAGS_OF;

// --- non-local jump -------------------------------------------------------------

MonJmpCtx g_Ctx;
bool g_Jump = true;
// What MonLongJmp stores: not a local of the test, whose value after the
// jump back the compiler may take from before the jump.
u64 g_Out;

__attribute__((noinline)) void JumpFromDepth(int depth, u64 result, u64* out)
{
    volatile char pad[64];
    pad[0] = (char)depth;
    if (depth > 0)
        JumpFromDepth(depth - 1, result, out);
    else if (g_Jump)
        MonLongJmp(&g_Ctx, result, out);
    pad[1] = pad[0];
}

TEST(MonJmp, LongJmpReturnsTheResultAndTheSavedValue)
{
    u64& out = g_Out;
    out = 0;
    volatile int passes = 0;
    volatile u64 local = 0x55AA;
    u64 r = MonSetJmp(&g_Ctx, 0x1234);
    passes = passes + 1;
    if (r == 0)
        MonLongJmp(&g_Ctx, 5, &out);
    EXPECT_EQ(r, 5u);
    EXPECT_EQ(out, 0x1234u);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(local, 0x55AAu);
}

TEST(MonJmp, LongJmpFromDeepInsideUnwindsToTheSetJmp)
{
    u64& out = g_Out;
    out = 0;
    volatile u64 local = 0xFEED;
    if (MonSetJmp(&g_Ctx, 77) == 0)
        JumpFromDepth(5, 9, &out);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(local, 0xFEEDu);
    EXPECT_EQ(g_Ctx.uValue, 77u);
}

TEST(MonJmp, LongJmpRestoresEveryRegisterOfTheContext)
{
    MonJmpCtx ctx;
    u64 regs[14] = {};
    EXPECT_EQ(ProbeJmpRoundTrip(&ctx, regs), 5u);
    const u64 want[14] = {0x1111, 0x2222, 0x3333, (u64)&ctx, 0x5555, 0x8888, 0x9999,
                          0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0xEEEE, 0xFFFF, 0x5555};
    const char* names[14] = {"rbx", "rbp", "rcx", "rdi", "rsi", "r8", "r9",
                             "r10", "r11", "r12", "r13", "r14", "r15", "value"};
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(regs[i], want[i]) << names[i];
}

TEST(LowLevel, GetReturnAddressIsTheAddressAfterTheCall)
{
    EXPECT_EQ(ProbeCallSite(), (u64)ProbeCallSiteAfter);
}

// --- calls with chosen registers and flags ------------------------------------------

TEST(LowLevel, CallWithRaxArgPassesTheArgumentInRdiAndRax)
{
    EXPECT_EQ(CallWithRaxArg(ProbeRaxArg, 0xABCDEF0123ull), 0xABCDEF0124ull);
    EXPECT_EQ(g_ProbeEntry[4], 0xABCDEF0123ull);
    EXPECT_EQ(g_ProbeEntry[0], 0xABCDEF0123ull);
}

TEST(LowLevel, CallWithFlagsClearsTheArithmeticFlagsAndKeepsTheOthers)
{
    // Every arithmetic flag and DF are set when CallWithFlags starts.
    u64 after = ProbeWithDirtyFlags((const void*)&CallWithFlags, (u64)&ProbeFlags, 42, RFLAGS_CF);
    u64 entry = g_ProbeEntry[6];
    EXPECT_EQ(g_ProbeEntry[4], 42u);
    EXPECT_EQ(entry & ARITH_FLAGS, RFLAGS_CF);
    EXPECT_NE(entry & RFLAGS_DF, 0u);
    EXPECT_NE(entry & RFLAGS_IF, 0u);   // user mode always runs with IF set
    EXPECT_EQ(after & ARITH_FLAGS, RFLAGS_ZF | RFLAGS_PF);

    // The value's other bits are ORed in.
    CallWithFlags(ProbeFlags, 0, RFLAGS_OF | RFLAGS_DF);
    EXPECT_EQ(g_ProbeEntry[6] & (ARITH_FLAGS | RFLAGS_DF), RFLAGS_OF | RFLAGS_DF);
}

TEST(LowLevel, CallWithRegFrameLoadsAndStoresTheFrame)
{
    CallRegFrame f = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, RFLAGS_SF};
    ProbeWithDirtyFlags((const void*)&CallWithRegFrame, (u64)&ProbeRegs, (u64)&f, 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(g_ProbeEntry[i], 0x1000u * (i + 1)) << "register " << i;
    EXPECT_EQ(g_ProbeEntry[6] & ARITH_FLAGS, RFLAGS_SF);
    EXPECT_NE(g_ProbeEntry[6] & RFLAGS_DF, 0u);

    const u64 got[6] = {f.uRax, f.uRbx, f.uRcx, f.uRdx, f.uRdi, f.uRsi};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(got[i], 0x1000u * (i + 1) + 0x100) << "register " << i;
    EXPECT_EQ(f.uRflags & ARITH_FLAGS, RFLAGS_CF | RFLAGS_PF | RFLAGS_ZF);

    // Round trip: the stored frame feeds the next call as it is.
    CallWithRegFrame(ProbeRegs, &f);
    EXPECT_EQ(g_ProbeEntry[0], 0x1100u);
    EXPECT_EQ(g_ProbeEntry[6] & ARITH_FLAGS, RFLAGS_CF | RFLAGS_PF | RFLAGS_ZF);
    EXPECT_EQ(f.uRsi, 0x6200u);
}

TEST(LowLevel, RdpmcBackdoorGoesToTheOuterHypervisor)
{
    Plat::SetRdpmcBackdoor(0x5A5A);
    u32 calls = Plat::RdpmcBackdoorCalls();
    EXPECT_EQ(RdpmcBackdoor(7, 24, 1, 0xDD), 0x5A5Au);
    EXPECT_EQ(Plat::RdpmcBackdoorCalls(), calls + 1);
    Plat::RdpmcBackdoorCall c = Plat::LastRdpmcBackdoorCall();
    EXPECT_EQ(c.rbx, 7u);
    EXPECT_EQ(c.rdx, 24u);
    EXPECT_EQ(c.rsi, 1u);
    EXPECT_EQ(c.rdi, 0xDDu);
    Plat::SetRdpmcBackdoor(0);
}

// --- fault-guarded accesses -----------------------------------------------------------

constexpr u32 VCPU = 3;
constexpr u32 PF_PRESENT = 1, PF_WRITE = 2, PF_USER = 4;

// Two pages: the first readable and writable, the second inaccessible.
class Guarded : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::BecomeVcpu(VCPU);
        HandleException_Init();   // as the monitor's initialisation
        mem_ = (u8*)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem_, MAP_FAILED);
        ASSERT_EQ(mprotect(mem_ + PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
        memset(mem_, 0x11, PAGE_SIZE);
    }
    void TearDown() override
    {
        munmap(mem_, 2 * PAGE_SIZE);
        Plat::ClearPerVcpuGs();
    }

    GuardedAccessRecovery& Rec() { return MonState.Vcpu[VCPU].GuardedRecovery; }
    u8* Hole() { return mem_ + PAGE_SIZE; }

    void ExpectFaultRecorded(const void* addr, u32 write)
    {
        EXPECT_EQ(Rec().uVector, 14u);
        EXPECT_EQ(Rec().uErrorCode & (PF_PRESENT | PF_WRITE | PF_USER), write);
        EXPECT_EQ(Rec().uMarker, 0u);
        EXPECT_EQ(Rec().uResumeRip, 0u);
        EXPECT_EQ(HwReadCr(2), (u64)addr);
    }

    u8* mem_ = nullptr;
    TestRegs::Scope regs_;   // the page-fault handler asks for the guest's CPL
};

TEST_F(Guarded, CmpXchgEverySizeMatchAndMismatch)
{
    for (u64 size : {1, 2, 4, 8, 16, 3 /* treated as 16 */}) {
        SCOPED_TRACE(size);
        u64 width = size == 3 ? 16 : size;
        u8* target = mem_ + 0x40;
        u8 old[16], expected[16], wanted[16];
        for (int i = 0; i < 16; i++) {
            old[i] = (u8)(0xA0 + i);
            wanted[i] = (u8)(0x50 + i);
        }

        memcpy(target, old, 16);
        memcpy(expected, old, 16);
        EXPECT_EQ(GuardedCmpXchg(target, expected, wanted, size), 1);
        EXPECT_EQ(memcmp(target, wanted, width), 0);
        EXPECT_EQ(memcmp(target + width, old + width, 16 - width), 0);

        memcpy(target, old, 16);
        expected[width - 1] ^= 0xFF;    // differs in its last byte only
        u8 expectedBefore[16];
        memcpy(expectedBefore, expected, 16);
        EXPECT_EQ(GuardedCmpXchg(target, expected, wanted, size), 0);
        EXPECT_EQ(memcmp(target, old, 16), 0);
        EXPECT_EQ(memcmp(expected, expectedBefore, 16), 0);
        EXPECT_EQ(Rec().uMarker, 0u);
        EXPECT_EQ(Rec().uResumeRip, 0u);
    }
}

TEST_F(Guarded, CmpXchgOnAnInaccessiblePageFails)
{
    for (u64 size : {1, 8, 16}) {
        SCOPED_TRACE(size);
        u8 expected[16] = {}, wanted[16] = {1};
        EXPECT_EQ(GuardedCmpXchg(Hole(), expected, wanted, size), -1);
        ExpectFaultRecorded(Hole(), PF_WRITE);
    }
    // Disarmed and usable again.
    u32 v = 7, e = 0x11111111, n = 9;
    EXPECT_EQ(GuardedCmpXchg(mem_, &e, &n, 4), 1);
    memcpy(&v, mem_, 4);
    EXPECT_EQ(v, 9u);
}

TEST_F(Guarded, RepMovsCopiesWholeUnits)
{
    u8 src[64];
    for (int i = 0; i < 64; i++)
        src[i] = (u8)i;
    for (u64 unit : {1, 2, 4}) {
        SCOPED_TRACE(unit);
        memset(mem_, 0, 64);
        EXPECT_EQ(GuardedRepMovs(mem_, src, 10, unit), 0u);
        EXPECT_EQ(memcmp(mem_, src, 10 * unit), 0);
        EXPECT_EQ(mem_[10 * unit], 0);
    }
    memset(mem_, 0, 64);
    EXPECT_EQ(GuardedRepMovs(mem_, src, 5, 8), 5u);
    EXPECT_EQ(GuardedRepMovs(mem_, src, 5, 3), 5u);
    EXPECT_EQ(mem_[0], 0);
}

TEST_F(Guarded, RepMovsStopsAtTheFaultingUnit)
{
    u8 src[64];
    memset(src, 0x77, sizeof src);

    // Destination runs into the hole after 12 bytes: 3 dwords copied.
    u8* dst = Hole() - 12;
    memset(dst, 0, 12);
    EXPECT_EQ(GuardedRepMovs(dst, src, 10, 4), 7u);
    EXPECT_EQ(memcmp(dst, src, 12), 0);
    ExpectFaultRecorded(Hole(), PF_WRITE);

    // Source runs into the hole; a word straddling the boundary is not
    // copied.
    u8* from = Hole() - 5;
    memset(from, 0x33, 5);
    u8 to[32] = {};
    EXPECT_EQ(GuardedRepMovs(to, from, 8, 2), 6u);
    EXPECT_EQ(to[3], 0x33);
    EXPECT_EQ(to[4], 0);
    ExpectFaultRecorded(Hole(), 0);
}

TEST_F(Guarded, UsesTheCurrentVcpusRecord)
{
    GuardedAccessRecovery& other = MonState.Vcpu[VCPU + 1].GuardedRecovery;
    other = {};
    u8 e[16] = {}, n[16] = {};
    EXPECT_EQ(GuardedCmpXchg(Hole(), e, n, 8), -1);
    EXPECT_EQ(Rec().uVector, 14u);
    EXPECT_EQ(other.uVector, 0u);
}

} // namespace
