// POPCNT against this machine's processor, and MOVNTI, through the decoder.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <random>

#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "dc/DcTestEnv.h"
#include "emu/NativeExec.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// These are indexes into both Env::Gpr and NativeState::gpr, which number the registers alike.
constexpr uint32_t RAX = 0, RCX = 1, RBX = 3;
// The six status flags: OF (bit 11), SF (7), ZF (6), AF (4), PF (2) and CF (0).
constexpr uint64_t kArith = 0x8D5;
constexpr uint64_t kData = 0x50000;
// Bit positions of CPUID leaf 1: POPCNT is in ECX, SSE2 in EDX.
constexpr uint32_t kPopcnt = 1u << 23, kSse2 = 1u << 26;

class SingleOps : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(Mode::Long64);
        UsePaging(Paging::Long);
        Map(kData, kData, GPTE_P | GPTE_RW);
        MonState.CpuFeatures.uLeaf1Ecx |= kPopcnt;
        MonState.CpuFeatures.Masks.EXT_FEATURES_MASK |= kPopcnt;
        MonState.CpuFeatures.uLeaf1Edx |= kSse2;
        MonState.CpuFeatures.Masks.FEATURES_MASK |= kSse2;
    }
    // Built together with the fixture object, so it receives the feature record before SetUp
    // changes it.
    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
};

TEST_F(SingleOps, PopcntAgreesWithTheProcessor)
{
    struct Form {
        const char* bytes;   // POPCNT rAX, rCX ending in RET for the native run
        uint32_t size;
    } forms[] = {{"66 F3 0F B8 C1", 2}, {"F3 0F B8 C1", 4}, {"F3 48 0F B8 C1", 8}};
    std::mt19937_64 rng(23);
    uint8_t* code = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(code, MAP_FAILED);
    for (const Form& f : forms) {
        const std::vector<uint8_t> bytes = Bytes(f.bytes);
        // The last value has only its top and bottom bits set, so the forms disagree on it: the
        // 16-bit and 32-bit ones count 1, the 64-bit one 2. Zero is the one input that sets ZF.
        std::vector<uint64_t> values = {0, 0xFFFF, ~0ull, 0x8000000000000001ull};
        for (int i = 0; i < 200; i++)
            values.push_back(rng() & (rng() | rng()));
        for (uint64_t v : values) {
            SCOPED_TRACE(std::string(f.bytes) + " of " + std::to_string(v));
            const uint64_t flags = rng() & kArith;
            // The pattern shows what happens to the bits above the operand: the 16-bit form keeps
            // them (0xFFFF gives 0x5A5A5A5A5A5A0010), the 32-bit form zeroes the upper half.
            env.Gpr(RAX) = 0x5A5A5A5A5A5A5A5Aull;
            env.Gpr(RCX) = v;
            // Bit 1 of RFLAGS reads as one. The random status flags show that POPCNT overwrites
            // them instead of leaving them as they were.
            R().rflags = 0x2 | flags;
            ASSERT_FALSE(env.Execute(bytes).raised);

            NativeState st{};
            st.gpr[RAX] = 0x5A5A5A5A5A5A5A5Aull;
            st.gpr[RCX] = v;
            st.rflags = 0x2 | flags;
            std::memcpy(code, bytes.data(), bytes.size());
            code[bytes.size()] = 0xC3;
            NativeExec(&st, code);
            EXPECT_EQ(env.Gpr(RAX), st.gpr[RAX]);
            EXPECT_EQ(R().rflags & kArith, st.rflags & kArith);
            // HasFailure stays true for the rest of the test, so after a mismatch each remaining
            // form runs just its first value.
            if (HasFailure())
                break;
        }
    }
    munmap(code, 4096);
}

TEST_F(SingleOps, PopcntAndMovntiNeedTheirFeatures)
{
    // Only the mask loses the bit while the CPUID leaf keeps it, so the mask alone must be enough
    // to make the instruction undefined.
    MonState.CpuFeatures.Masks.EXT_FEATURES_MASK &= ~kPopcnt;
    Env::Outcome o = env.Execute(Bytes("F3 0F B8 C1"));
    EXPECT_TRUE(o.raised && o.vector == VEC_UD);

    env.Gpr(RBX) = kData;
    env.Gpr(RAX) = 0x1122334455667788ull;
    o = env.Execute(Bytes("48 0F C3 03"));   // MOVNTI [rbx], rax
    EXPECT_FALSE(o.raised);
    EXPECT_EQ(Peek<uint64_t>(kData), 0x1122334455667788ull);
    MonState.CpuFeatures.Masks.FEATURES_MASK &= ~kSse2;
    // Without the REX.W prefix this is the 32-bit store; RBX still points at mapped memory, so #UD
    // can only come from the missing feature.
    o = env.Execute(Bytes("0F C3 03"));
    EXPECT_TRUE(o.raised && o.vector == VEC_UD);
}

} // namespace
