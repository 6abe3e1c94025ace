// The string instructions and their repeat engine: seeded random MOVS,
// CMPS, SCAS, LODS and STOS, with and without repeat prefixes, in both
// directions and across page boundaries, emulated slice by slice until
// done and compared with the CPU emulator library (unicorn) running the
// same instruction over the same memory; then the cases the library
// cannot show: where a slice ends, a fault in the middle and its resumption
// with rCX, rSI and rDI as the processor leaves them, and the limits of
// the engine.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr u32 RAX = 0, RCX = 1, RSI = 6, RDI = 7;
constexpr u64 kRip = 0x1000;
constexpr u64 kRegion = 0x40000;          // three pages of data
constexpr u32 kRegionSize = 0x3000;
constexpr u64 kArith = 0x8D5;

class StringInstr : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        MonState.System.Vcpu[VCPU].bAsyncFlag = 0;
    }

    struct Slices {
        bool raised = false;
        u32 vector = 0, errorCode = 0;
        u32 count = 0;        // emulations made
        bool done = false;    // RIP moved past the instruction
    };

    // Emulates the instruction until it completes, faults or has run
    // maxSlices times.
    Slices RunSlices(const std::vector<u8>& bytes, u32 maxSlices = 100000)
    {
        Slices s;
        R().rip = kRip;
        while (s.count < maxSlices) {
            const Env::Outcome out = env.Execute(bytes);
            s.count++;
            if (out.raised || out.status != DC_STATUS_RESOLVED) {
                s.raised = true;
                s.vector = out.raised ? out.vector : out.fault.uVector;
                s.errorCode = out.errorCode;
                return s;
            }
            if (R().rip != kRip) {
                EXPECT_EQ(R().rip, kRip + bytes.size());
                s.done = true;
                return s;
            }
        }
        return s;
    }
    Slices RunSlices(const char* bytes, u32 maxSlices = 100000) { return RunSlices(Bytes(bytes), maxSlices); }

    void MapRegion(Paging paging)
    {
        UsePaging(paging);
        for (u64 p = kRegion; p < kRegion + kRegionSize; p += 0x1000)
            Map(p, p, GPTE_P | GPTE_RW);
    }
};

// --- against unicorn --------------------------------------------------------------------------

struct StringSample {
    std::vector<u8> bytes;
    u64 rax, rcx, rsi, rdi, rflags;
    std::vector<u8> memory;       // the region
    std::string text;
};

struct StringResult {
    bool faulted = false;
    u64 rax = 0, rcx = 0, rsi = 0, rdi = 0, rflags = 0, rip = 0;
    std::vector<u8> memory;
};

class UnicornString {
public:
    explicit UnicornString(bool is64) : m_is64(is64)
    {
        EXPECT_EQ(uc_open(UC_ARCH_X86, is64 ? UC_MODE_64 : UC_MODE_32, &m_uc), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(m_uc, 0, 0x2000, UC_PROT_ALL), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(m_uc, kRegion, kRegionSize, UC_PROT_ALL), UC_ERR_OK);
    }
    ~UnicornString() { uc_close(m_uc); }

    StringResult Run(const StringSample& s)
    {
        const int rax = m_is64 ? UC_X86_REG_RAX : UC_X86_REG_EAX, rcx = m_is64 ? UC_X86_REG_RCX : UC_X86_REG_ECX,
                  rsi = m_is64 ? UC_X86_REG_RSI : UC_X86_REG_ESI, rdi = m_is64 ? UC_X86_REG_RDI : UC_X86_REG_EDI,
                  rip = m_is64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
        uc_reg_write(m_uc, rax, &s.rax);
        uc_reg_write(m_uc, rcx, &s.rcx);
        uc_reg_write(m_uc, rsi, &s.rsi);
        uc_reg_write(m_uc, rdi, &s.rdi);
        uc_reg_write(m_uc, UC_X86_REG_EFLAGS, &s.rflags);
        uc_mem_write(m_uc, kRegion, s.memory.data(), s.memory.size());
        u8 code[32];
        std::memset(code, 0xF4, sizeof code);
        std::memcpy(code, s.bytes.data(), s.bytes.size());
        uc_mem_write(m_uc, kRip, code, sizeof code);
        uc_ctl_remove_cache(m_uc, kRip, kRip + sizeof code);
        StringResult r;
        r.faulted = uc_emu_start(m_uc, kRip, kRip + s.bytes.size(), 0, 0) != UC_ERR_OK;
        uc_reg_read(m_uc, rax, &r.rax);
        uc_reg_read(m_uc, rcx, &r.rcx);
        uc_reg_read(m_uc, rsi, &r.rsi);
        uc_reg_read(m_uc, rdi, &r.rdi);
        uc_reg_read(m_uc, UC_X86_REG_EFLAGS, &r.rflags);
        uc_reg_read(m_uc, rip, &r.rip);
        r.memory.resize(kRegionSize);
        uc_mem_read(m_uc, kRegion, r.memory.data(), kRegionSize);
        return r;
    }

private:
    uc_engine* m_uc = nullptr;
    bool m_is64;
};

// Random string instructions whose accesses stay in the region: mostly
// equal bytes, so that REPE runs on and REPNE finds something.
class StringGenerator {
public:
    StringGenerator(bool is64, u32 seed) : m_is64(is64), m_rng(seed) {}

    StringSample Next()
    {
        static const struct {
            const char* name;
            u8 opcode;       // byte form; +1 the wider forms
            bool compares;
            bool reads;      // rSI
            bool writes;     // rDI as a destination
        } kOps[] = {{"movs", 0xA4, false, true, true},
                    {"cmps", 0xA6, true, true, false},
                    {"stos", 0xAA, false, false, true},
                    {"lods", 0xAC, false, true, false},
                    {"scas", 0xAE, true, false, false}};
        const auto& op = kOps[Pick(5)];
        const u32 widths = m_is64 ? 4 : 3;
        const u32 w = Pick(widths);
        const u32 e = 1u << w;
        const u32 prefixKind = Pick(op.compares ? 3 : 2);   // none, F3, F2
        const bool down = Pick(2);
        StringSample s;
        s.bytes.reserve(4);
        if (prefixKind == 1)
            s.bytes.push_back(0xF3);
        if (prefixKind == 2)
            s.bytes.push_back(0xF2);
        if (w == 1)
            s.bytes.push_back(0x66);
        if (w == 3)
            s.bytes.push_back(0x48);
        s.bytes.push_back((u8)(op.opcode + (w ? 1 : 0)));

        u64 count = Pick(4) == 0 ? Pick(4) : Pick(2000 / e + 1);
        if (!prefixKind)
            count = 1;
        const u32 span = (u32)count * e;
        auto place = [&]() -> u64 {
            const u32 room = kRegionSize - span - e;
            const u64 start = kRegion + (room ? Pick(room) : 0);
            return down ? start + span : start;
        };
        // The accesses of an index register starting at p lie in the region.
        auto fits = [&](u64 p) {
            const u64 low = down && span ? p - (span - e) : p;
            const u64 high = down ? p + e : p + (span ? span : e);
            return low >= kRegion && high <= kRegion + kRegionSize;
        };
        s.rsi = place();
        s.rdi = place();
        // Sometimes a destination a few bytes from the source, on either side.
        const u64 near = s.rsi + (i64)Pick(17) - 8;
        if (op.reads && Pick(4) == 0 && fits(near))
            s.rdi = near;
        if (!fits(s.rdi))
            s.rdi = s.rsi;
        s.rcx = prefixKind ? count : m_rng();
        if (!m_is64)
            s.rcx = (u32)s.rcx;
        const u8 fill = 0x41;
        const u64 pattern = 0x4141414141414141ull;
        s.rax = Pick(3) ? pattern : m_rng();
        if (!m_is64)
            s.rax = (u32)s.rax;
        s.rflags = 0x2 | (down ? RFLAGS_DF : 0) | (m_rng() & kArith);
        s.memory.assign(kRegionSize, fill);
        for (u32 i = 0, n = Pick(64); i < n; i++)
            s.memory[Pick(kRegionSize)] = (u8)m_rng();
        char text[160];
        std::snprintf(text, sizeof text, "%s e=%u prefix=%u %s rcx=%#llx rsi=%#llx rdi=%#llx rax=%#llx", op.name, e,
                      prefixKind, down ? "down" : "up", (unsigned long long)s.rcx, (unsigned long long)s.rsi,
                      (unsigned long long)s.rdi, (unsigned long long)s.rax);
        s.text = text;
        return s;
    }

private:
    u32 Pick(u32 n) { return (u32)(m_rng() % n); }
    bool m_is64;
    std::mt19937_64 m_rng;
};

class StringAgainstUnicorn : public StringInstr, public ::testing::WithParamInterface<Mode> {};

TEST_P(StringAgainstUnicorn, RandomStringInstructionsAgree)
{
    const bool is64 = GetParam() == Mode::Long64;
    env.SetMode(GetParam());
    if (is64)
        MapRegion(Paging::Long);
    else
        UsePaging(Paging::Off);
    UnicornString reference(is64);
    StringGenerator gen(is64, 17);
    const u64 regMask = is64 ? ~0ull : 0xFFFFFFFF;
    u32 failures = 0;
    for (int i = 0; i < 1500 && failures < 10; i++) {
        const StringSample s = gen.Next();
        SCOPED_TRACE(s.text);
        const StringResult want = reference.Run(s);
        ASSERT_FALSE(want.faulted);
        Poke(kRegion, s.memory.data(), kRegionSize);
        env.Gpr(RAX) = s.rax;
        env.Gpr(RCX) = s.rcx;
        env.Gpr(RSI) = s.rsi;
        env.Gpr(RDI) = s.rdi;
        R().rflags = s.rflags;
        const Slices run = RunSlices(s.bytes);
        ASSERT_TRUE(run.done) << "raised " << run.vector;
        const bool same = (env.Gpr(RAX) & regMask) == want.rax && (env.Gpr(RCX) & regMask) == want.rcx &&
                          (env.Gpr(RSI) & regMask) == want.rsi && (env.Gpr(RDI) & regMask) == want.rdi &&
                          (R().rflags & kArith) == (want.rflags & kArith) && Peek(kRegion, kRegionSize) == want.memory;
        if (!same) {
            failures++;
            ADD_FAILURE() << "rax " << std::hex << env.Gpr(RAX) << "/" << want.rax << " rcx " << env.Gpr(RCX) << "/"
                          << want.rcx << " rsi " << env.Gpr(RSI) << "/" << want.rsi << " rdi " << env.Gpr(RDI) << "/"
                          << want.rdi << " flags " << (R().rflags & kArith) << "/" << (want.rflags & kArith)
                          << (Peek(kRegion, kRegionSize) == want.memory ? "" : " memory differs");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Em, StringAgainstUnicorn, ::testing::Values(Mode::Prot32, Mode::Long64),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param == Mode::Long64 ? "Long64" : "Prot32");
                         });

// --- slices, faults and resumption -----------------------------------------------------------

TEST_F(StringInstr, AZeroCountAccessesNothing)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    // An unusable ES would fault at the first access.
    MonStateShare[VCPU].aSegRegDescrs[SEG_ES].bValid = 0;
    MonStateShare[VCPU].aSegRegSels[SEG_ES] = 0;
    env.Gpr(RCX) = 0xFFFFFFFF00000000ull;
    env.Gpr(RDI) = 0x1234;
    const Slices s = RunSlices("F3 AA");        // REP STOSB
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(env.Gpr(RDI), 0x1234u);
    // Without the prefix the same STOSB faults.
    EXPECT_TRUE(RunSlices("AA").raised);
}

TEST_F(StringInstr, AscendingSlicesEndAtPageEnds)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    // REP MOVSD of 10000 elements from 8 bytes before a page end: 2
    // elements, then whole pages, RIP on the instruction in between.
    env.Gpr(RSI) = kRegion + 0xFF8;
    env.Gpr(RDI) = 0x80000;
    env.Gpr(RCX) = 10000;
    R().rflags = 0x2;
    Slices s = RunSlices("F3 A5", 1);
    EXPECT_FALSE(s.done);
    EXPECT_EQ(env.Gpr(RCX), 9998u);
    EXPECT_EQ(env.Gpr(RSI), kRegion + 0x1000);
    EXPECT_EQ(R().rip, kRip);
    s = RunSlices("F3 A5", 1);
    EXPECT_EQ(env.Gpr(RCX), 9998u - 1022) << "the destination's page ends first";
    s = RunSlices("F3 A5");
    EXPECT_TRUE(s.done);
    EXPECT_EQ(env.Gpr(RCX), 0u);
    EXPECT_EQ(env.Gpr(RSI), kRegion + 0xFF8 + 40000);
    EXPECT_GT(s.count, 9u);

    // A word straddling a page end goes alone through the element path,
    // also while an event is pending for the VCPU.
    env.Gpr(RSI) = kRegion + 0xFFF;
    env.Gpr(RDI) = 0x90000;
    env.Gpr(RCX) = 5;
    Poke<u16>(kRegion + 0xFFF, 0xBEEF);
    MonState.System.Vcpu[VCPU].bAsyncFlag = 1;
    RunSlices("66 F3 A5", 1);
    MonState.System.Vcpu[VCPU].bAsyncFlag = 0;
    EXPECT_EQ(env.Gpr(RCX), 4u);
    EXPECT_EQ(Peek<u16>(0x90000), 0xBEEFu);
}

TEST_F(StringInstr, OverlappingMovsPropagatesTheFirstByte)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    Poke<u32>(kRegion, 0x44332211);
    env.Gpr(RSI) = kRegion;
    env.Gpr(RDI) = kRegion + 1;
    env.Gpr(RCX) = 3;
    R().rflags = 0x2;
    ASSERT_TRUE(RunSlices("F3 A4").done);
    EXPECT_EQ(Peek<u32>(kRegion), 0x11111111u);
}

TEST_F(StringInstr, SixteenBitOffsetsWrapAsTheProcessorWrapsThem)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Real);
    env.SetSegment(SEG_DS, 0x4000, 0x40000, 0xFFFF);
    env.SetSegment(SEG_ES, 0x5000, 0x50000, 0xFFFF);
    const u8 bytes[] = {1, 2};
    Poke(0x40000 + 0xFFFE, bytes, 2);
    Poke<u16>(0x40000, 0x0403);
    env.Gpr(RSI) = 0xFFFE;
    env.Gpr(RDI) = 0x10;
    env.Gpr(RCX) = 4;
    R().rflags = 0x2;
    ASSERT_TRUE(RunSlices("F3 A4").done);       // REP MOVSB
    EXPECT_EQ(Peek<u32>(0x50010), 0x04030201u);
    EXPECT_EQ(env.Gpr(RSI), 2u);
}

// A page fault in the middle: the registers show the elements done, RIP
// stays on the instruction, and once the page is there the repetition
// continues where it stopped.
TEST_F(StringInstr, AFaultInTheMiddleResumes)
{
    env.SetMode(Mode::Prot32);
    UsePaging(Paging::Legacy);
    Map(kRegion, kRegion, GPTE_P | GPTE_RW);
    Map(kRegion + 0x1000, kRegion + 0x1000, GPTE_P | GPTE_RW);
    Map(kRegion + 0x3000, kRegion + 0x3000, GPTE_P | GPTE_RW);
    std::vector<u8> source(0x40);
    for (u32 i = 0; i < source.size(); i++)
        source[i] = (u8)(i + 1);
    Poke(kRegion + 0x1FE0, source.data(), 0x20);
    Poke(kRegion + 0x2000, source.data() + 0x20, 0x20);

    struct Case {
        const char* name;
        const char* bytes;
        u64 rsi, rdi, rcx;
        bool down;
        u64 cr2;
        u64 rcxAtFault, rsiAtFault, rdiAtFault;
    } cases[] = {
        // Forward: the source's next page is missing.
        {"REP MOVSD up", "F3 A5", kRegion + 0x1FE0, kRegion + 0x100, 16, false, kRegion + 0x2000, 8,
         kRegion + 0x2000, kRegion + 0x120},
        // Forward: the destination's next page is missing.
        {"REP STOSW up", "66 F3 AB", 0, kRegion + 0x1FF0, 16, false, kRegion + 0x2000, 8, 0, kRegion + 0x2000},
        // Backward from the page above the missing one down into it.
        {"REP LODSB down", "F3 AC", kRegion + 0x3004, 0, 0x20, true, kRegion + 0x2FFF, 0x1B, kRegion + 0x2FFF, 0},
        // Backward with the destination missing from the first element.
        {"REP MOVSB down", "F3 A4", kRegion + 0x1008, kRegion + 0x2004, 0x10, true, kRegion + 0x2004, 0x10,
         kRegion + 0x1008, kRegion + 0x2004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetEntry(kRegion + 0x2000, 1, 0);
        LinPhysCacheFlush(VCPU);
        env.Gpr(RSI) = c.rsi;
        env.Gpr(RDI) = c.rdi;
        env.Gpr(RCX) = c.rcx;
        env.Gpr(RAX) = 0x5A5A;
        R().rflags = 0x2 | (c.down ? RFLAGS_DF : 0);
        Slices s = RunSlices(c.bytes);
        ASSERT_TRUE(s.raised);
        EXPECT_EQ(s.vector, (u32)VEC_PF);
        EXPECT_EQ(R().cr2, c.cr2);
        EXPECT_EQ(R().rip, kRip);
        EXPECT_EQ(env.Gpr(RCX), c.rcxAtFault);
        if (c.rsi) {
            EXPECT_EQ(env.Gpr(RSI), c.rsiAtFault);
        }
        if (c.rdi) {
            EXPECT_EQ(env.Gpr(RDI), c.rdiAtFault);
        }
        // The page arrives; the instruction runs on to the end.
        Map(kRegion + 0x2000, kRegion + 0x2000, GPTE_P | GPTE_RW);
        Poke(kRegion + 0x2000, source.data() + 0x20, 0x20);
        LinPhysCacheFlush(VCPU);
        s = RunSlices(c.bytes);
        ASSERT_TRUE(s.done);
        EXPECT_EQ(env.Gpr(RCX), 0u);
    }
    // The first copy moved all 16 dwords, across the fault.
    EXPECT_EQ(Peek(kRegion + 0x100, 0x40), source);
}

TEST_F(StringInstr, ABlockStopsAtTheSegmentLimitAfterTheElementsWithin)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    env.SetSegment(SEG_ES, 0x10, 0, kRegion + 0x807);
    Poke<u64>(kRegion + 0x800, 0);
    Poke<u32>(kRegion + 0x808, 0);
    env.Gpr(RDI) = kRegion + 0x800;
    env.Gpr(RCX) = 4;
    env.Gpr(RAX) = 0x11223344;
    R().rflags = 0x2;
    const Slices s = RunSlices("F3 AB");        // REP STOSD
    ASSERT_TRUE(s.raised);
    EXPECT_EQ(s.vector, (u32)VEC_GP);
    EXPECT_EQ(s.errorCode, 0u);
    EXPECT_EQ(env.Gpr(RCX), 2u);
    EXPECT_EQ(env.Gpr(RDI), kRegion + 0x808);
    EXPECT_EQ(Peek<u64>(kRegion + 0x800), 0x1122334411223344u);
    EXPECT_EQ(Peek<u32>(kRegion + 0x808), 0u);
    EXPECT_EQ(R().rip, kRip);
}

TEST_F(StringInstr, ScanStopsAfterTheMatch)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    const u8 text[] = {'a', 'b', 'c', 'd'};
    Poke(kRegion, text, sizeof text);
    env.Gpr(RDI) = kRegion;
    env.Gpr(RCX) = 100;
    env.Gpr(RAX) = 'c';
    R().rflags = 0x2;
    ASSERT_TRUE(RunSlices("F2 AE").done);       // REPNE SCASB
    EXPECT_TRUE(R().rflags & RFLAGS_ZF);
    EXPECT_EQ(env.Gpr(RDI), kRegion + 3);
    EXPECT_EQ(env.Gpr(RCX), 97u);
}

// Descending repetitions, and any under TF, go element by element; an
// event for the VCPU ends a descending slice early, and a large count
// never holds the VCPU for more than a page's worth of elements.
TEST_F(StringInstr, ElementSlicesAreBounded)
{
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    volatile u32& eventCheck = MonState.System.Vcpu[VCPU].bAsyncFlag;
    env.Gpr(RDI) = kRegion + 0x2FFF;
    env.Gpr(RCX) = 0x2000;
    R().rflags = 0x2 | RFLAGS_DF;
    eventCheck = 1;
    RunSlices("F3 AA", 1);
    EXPECT_EQ(env.Gpr(RCX), 0x1FFFu) << "one element with the event pending";
    eventCheck = 0;
    RunSlices("F3 AA", 1);
    EXPECT_EQ(env.Gpr(RCX), 0x1FFFu - 0x1000) << "a page's worth";
    R().rflags = 0x2 | RFLAGS_TF;
    RunSlices("F3 AA", 1);
    EXPECT_EQ(env.Gpr(RCX), 0xFFEu);
    MonState.Emulate.Cpu[VCPU].uDebugFlags = 0;
    eventCheck = 0;
}

} // namespace
