// The x87 instructions through the decoder and Em_FPU_func against this
// machine's processor: every entry of the two dispatch tables (memory and
// register forms, each ModRM.rm of the register forms) runs on generated
// FPU states and operands through the emulator and natively, and the
// state (XSAVE image without the instruction and operand pointers),
// RFLAGS, RAX and memory must agree bit for bit. The reserved encodings
// raise #UD. Then the error-reporting rules (#MF by CR0.NE, FERR as IRQ 13
// with the instruction run again), the guest's own instruction and operand
// pointers, and the real-mode environment images, which this processor
// cannot produce in a process, against the manual's layout. Last the state
// instructions (FXSAVE to XRSTOR) and the SIMD control word and register
// clears, against the processor and their rules.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pic.h"
#include "Hw.h"
#include "dc/DcTestEnv.h"
#include "emu/NativeExec.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr uint32_t RAX = 0, RBX = 3;
constexpr uint64_t kData = 0x40000;
constexpr uint64_t kArith = 0x8D5;
constexpr uint32_t kSse3 = 1u << 0;   // CPUID leaf 1 ECX

struct alignas(64) Image {
    uint8_t b[FPU_AREA_SIZE];
};

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t Get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }

// One instruction on this processor, between an XRSTOR of `in` and an
// XSAVE into `out`, the thread's own registers kept around it: NativeExec
// runs a stub that saves them, loads `in`, runs the instruction, saves the
// result and reloads them. R11 holds the areas' addresses and is kept.
class NativeFpu {
public:
    NativeFpu()
    {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        code_ = static_cast<uint8_t*>(p);
    }
    ~NativeFpu() { munmap(code_, 4096); }

    Image in{}, out{};

    void Run(const std::vector<uint8_t>& instr, NativeState& st)
    {
        std::vector<uint8_t> c = {0x41, 0x53, 0x50, 0x52};                    // push r11, rax, rdx
        Mask(c);
        Area(c, &own_, 0x23);                                                    // xsave64 [r11]
        Area(c, &in, 0x2B);                                                      // xrstor64 [r11]
        c.insert(c.end(), {0x5A, 0x58});                                         // pop rdx, rax
        c.insert(c.end(), instr.begin(), instr.end());
        c.insert(c.end(), {0x50, 0x52});
        Mask(c);
        Area(c, &out, 0x23);
        Area(c, &own_, 0x2B);
        c.insert(c.end(), {0x5A, 0x58, 0x41, 0x5B, 0xC3});                     // pop rdx, rax, r11; ret
        std::memcpy(code_, c.data(), c.size());
        NativeExec(&st, code_);
    }

private:
    static void Mask(std::vector<uint8_t>& c)
    {
        c.insert(c.end(), {0xB8, 7, 0, 0, 0, 0xBA, 0, 0, 0, 0});                // mov eax, 7; mov edx, 0
    }
    static void Area(std::vector<uint8_t>& c, Image* area, uint8_t modrm)
    {
        c.insert(c.end(), {0x49, 0xBB});                                         // movabs r11, area
        const uint64_t a = reinterpret_cast<uint64_t>(area);
        for (int i = 0; i < 8; i++)
            c.push_back(static_cast<uint8_t>(a >> (8 * i)));
        c.insert(c.end(), {0x49, 0x0F, 0xAE, modrm});
    }
    Image own_{};
    uint8_t* code_;
};

// --- generated states and operands ------------------------------------------------

// An 80-bit value of a random class: normal, zero, infinity, quiet and
// signalling NaN, denormal, unnormal, and extreme exponents.
void Ext80(std::mt19937_64& rng, uint8_t* p)
{
    uint64_t mant = rng();
    uint16_t exp;
    switch (rng() % 9) {
    case 0: exp = 0; mant = 0; break;
    case 1: exp = 0x7FFF; mant = 1ull << 63; break;
    case 2: exp = 0x7FFF; mant = (3ull << 62) | (rng() >> 2); break;
    case 3: exp = 0x7FFF; mant = (1ull << 63) | ((rng() >> 2) | 1); break;
    case 4: exp = 0; mant &= ~(1ull << 63); break;
    case 5: exp = static_cast<uint16_t>(1 + rng() % 0x7FFE); mant &= ~(1ull << 63); break;
    case 6: exp = static_cast<uint16_t>(rng() % 2 ? 1 + rng() % 64 : 0x7FFE - rng() % 64); mant |= 1ull << 63; break;
    default: exp = static_cast<uint16_t>(0x3FF0 + rng() % 0x40); mant |= 1ull << 63; break;
    }
    if (rng() % 2)
        exp |= 0x8000;
    Put64(p, mant);
    Put16(p + 8, exp);
}

// Floats of the memory forms (size 4 or 8) with the same classes.
void FloatBits(std::mt19937_64& rng, uint8_t* p, uint32_t size)
{
    const uint32_t expBits = size == 4 ? 8 : 11, mantBits = size == 4 ? 23 : 52;
    const uint64_t expMax = (1ull << expBits) - 1, bias = expMax >> 1;
    uint64_t mant = rng() & ((1ull << mantBits) - 1), exp;
    switch (rng() % 7) {
    case 0: exp = 0; mant = 0; break;
    case 1: exp = expMax; mant = 0; break;
    case 2: exp = expMax; mant |= 1ull << (mantBits - 1); break;
    case 3: exp = expMax; mant = (mant & ~(1ull << (mantBits - 1))) | 1; break;
    case 4: exp = 0; break;
    case 5: exp = rng() % 2 ? 1 : expMax - 1; break;
    default: exp = bias - 8 + rng() % 16; break;
    }
    const uint64_t v = (rng() % 2 ? 1ull << (size * 8 - 1) : 0) | exp << mantBits | mant;
    std::memcpy(p, &v, size);
}

void RandomOperand(std::mt19937_64& rng, uint32_t opcode, uint32_t reg, uint8_t* mem)
{
    for (uint32_t i = 0; i < 128; i += 8)
        Put64(mem + i, rng());
    const bool fp = opcode == 0xD8 || opcode == 0xDC || ((opcode == 0xD9 || opcode == 0xDD) && reg == 0);
    if (fp && rng() % 4)
        FloatBits(rng, mem, opcode == 0xD8 || opcode == 0xD9 ? 4 : 8);
    else if (((opcode == 0xDB && reg == 5) || (opcode == 0xDF && reg == 4)) && rng() % 4)
        Ext80(rng, mem);
    else if (rng() % 3 == 0)
        Put64(mem, rng() % 2 ? rng() % 1000 : -static_cast<int64_t>(rng() % 1000));
}

// An FPU state without a pending error: the exception flags it holds are
// masked ones.
void RandomState(std::mt19937_64& rng, uint8_t* b)
{
    std::memset(b, 0, FPU_AREA_SIZE);
    const uint16_t masks = rng() % 8 ? 0x3F : static_cast<uint16_t>(rng() & 0x3F);
    const uint16_t fcw = static_cast<uint16_t>(0x40 | masks | (rng() % 3 == 0 ? 0 : 0x300) | (rng() & 0xC00));
    Put16(b + FPU_AREA_FCW, fcw);
    const uint16_t flags = static_cast<uint16_t>(rng() & masks & 0x3F);
    Put16(b + FPU_AREA_FSW, static_cast<uint16_t>(flags | (rng() & 0x4700) | ((rng() % 8) << 11)));
    b[FPU_AREA_FTW] = static_cast<uint8_t>(rng());
    Put32(b + FPU_AREA_MXCSR, 0x1F80);
    for (uint32_t i = 0; i < 8; i++)
        Ext80(rng, b + FPU_AREA_ST0 + 16 * i);
    for (uint32_t off = FPU_AREA_XMM0; off < FPU_AREA_XMM0 + 256; off += 8)
        Put64(b + off, rng());
    for (uint32_t off = FPU_AREA_AVX; off < FPU_AREA_SIZE; off += 8)
        Put64(b + off, rng());
    Put64(b + FPU_AREA_XSTATE_BV, 7);
}

// The bytes of two XSAVE images that must agree: all of the x87, SSE and
// AVX state but the instruction and operand pointers, which name the
// monitor's copy in one and the test's stub in the other.
std::string CompareImages(const uint8_t* emu, const uint8_t* native)
{
    struct Span {
        const char* name;
        uint32_t off, size;
    };
    std::vector<Span> spans = {{"FCW", 0, 2}, {"FSW", 2, 2}, {"FTW", 4, 1}, {"MXCSR", 24, 4}};
    static const char* const kSt[] = {"ST0", "ST1", "ST2", "ST3", "ST4", "ST5", "ST6", "ST7"};
    for (uint32_t i = 0; i < 8; i++)
        spans.push_back({kSt[i], FPU_AREA_ST0 + 16 * i, 10});
    spans.push_back({"XMM", FPU_AREA_XMM0, 256});
    spans.push_back({"YMM upper", FPU_AREA_AVX, FPU_AREA_AVX_SIZE});
    std::string diff;
    for (const Span& s : spans)
        if (std::memcmp(emu + s.off, native + s.off, s.size) != 0)
            diff += std::string(" ") + s.name;
    return diff;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char t[4];
    for (uint8_t v : bytes) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

// --- the fixture --------------------------------------------------------------------

class X87 : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(Mode::Long64);
        UsePaging(Paging::Long);
        Map(kData, kData, GPTE_P | GPTE_RW);
        MonState.CpuFeatures.uLeaf1Ecx |= kSse3 | CPUID1_ECX_XSAVE;
        MonState.CpuFeatures.Masks.EXT_FEATURES_MASK |= kSse3;
        MonState.Vcpu[VCPU].MonitorXcr0 = 7;
        MonState.Vcpu[VCPU].XcrState.Guest.XFEATURE_ENABLED_MASK = 7;
        R().cr0 |= CR0_NE | CR0_MP;
        R().cr0 &= ~(CR0_EM | CR0_TS);
        const u64 f = HwIrqSave();
        FpuInitRaw(VCPU);
        HwIrqRestore(f);
    }
    void TearDown() override
    {
        const u64 f = HwIrqSave();
        FpuSaveGuestState();
        HwIrqRestore(f);
        g_FpuGuestPointers[VCPU] = {};
        GuestMachine::TearDown();
    }

    // The guest's state, taken off the processor.
    const uint8_t* GuestImage()
    {
        const u64 f = HwIrqSave();
        FpuSaveGuestState();
        HwIrqRestore(f);
        return g_FxGuestSave[VCPU].abBytes;
    }
    void SetGuestImage(const uint8_t* image)
    {
        const u64 f = HwIrqSave();
        FpuSaveGuestState();
        HwIrqRestore(f);
        std::memcpy(g_FxGuestSave[VCPU].abBytes, image, FPU_AREA_SIZE);
    }

    Env::Outcome Run(const std::vector<uint8_t>& bytes) { return env.Execute(bytes); }

    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
    Saved<u64> monitorXcr0_{MonState.Vcpu[VCPU].MonitorXcr0};
    Saved<VCPU_XCR_STATE> xcr_{MonState.Vcpu[VCPU].XcrState};
};

// Reserved in either table (the memory table's #UD entries and, for the
// register table, the rm values an entry leaves out).
bool Reserved(uint32_t opcode, uint32_t reg, bool memory, uint32_t rm)
{
    const uint32_t index = (opcode & 7) * 8 + reg;
    if (memory)
        return index == 1 * 8 + 1 || index == 3 * 8 + 4 || index == 3 * 8 + 6 || index == 5 * 8 + 5;
    static const uint8_t kRm[64] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // D8
        0xFF, 0xFF, 0x01, 0x00, 0x33, 0x7F, 0xFF, 0xFF,   // D9
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00,   // DA
        0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x00,   // DB
        0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,   // DC
        0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,   // DD
        0xFF, 0xFF, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF,   // DE
        0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00,   // DF
    };
    return !(kRm[index] & (1u << rm));
}

TEST_F(X87, EveryTableEntryAgreesWithTheProcessor)
{
    std::mt19937_64 rng(0x87F00D);
    NativeFpu native;
    alignas(16) uint8_t nativeMem[128];
    for (uint32_t opcode = 0xD8; opcode <= 0xDF; opcode++) {
        for (uint32_t reg = 0; reg < 8; reg++) {
            for (uint32_t form = 0; form < 9; form++) {
                const bool memory = form == 8;
                const uint32_t rm = memory ? 3 : form;
                std::vector<std::vector<uint8_t>> encodings;
                const uint8_t modrm = static_cast<uint8_t>(memory ? 0x43 | reg << 3 : 0xC0 | reg << 3 | rm);
                encodings.push_back({static_cast<uint8_t>(opcode), modrm, 0x10});
                if (!memory)
                    encodings.back().pop_back();
                // The environment forms also in their 16-bit image.
                if (memory && (opcode == 0xD9 || opcode == 0xDD) && (reg == 4 || reg == 6))
                    encodings.push_back({0x66, static_cast<uint8_t>(opcode), modrm, 0x10});
                for (const auto& bytes : encodings) {
                    SCOPED_TRACE(Hex(bytes));
                    if (Reserved(opcode, reg, memory, rm)) {
                        const Env::Outcome o = Run(bytes);
                        EXPECT_TRUE(o.raised && o.vector == VEC_UD);
                        continue;
                    }
                    for (int sample = 0; sample < 12; sample++) {
                        SCOPED_TRACE(sample);
                        RandomState(rng, native.in.b);
                        uint8_t mem[128];
                        RandomOperand(rng, opcode, reg, mem);
                        const uint64_t flags = rng() & kArith;

                        SetGuestImage(native.in.b);
                        Poke(kData, mem, sizeof mem);
                        env.Gpr(RBX) = kData;
                        env.Gpr(RAX) = 0x1111222233334444;
                        R().rflags = 0x2 | flags;
                        const Env::Outcome o = Run(bytes);
                        ASSERT_FALSE(o.raised) << "vector " << o.vector;
                        Image emu;
                        std::memcpy(emu.b, GuestImage(), FPU_AREA_SIZE);

                        std::memcpy(nativeMem, mem, sizeof mem);
                        NativeState st{};
                        st.gpr[RAX] = 0x1111222233334444;
                        st.gpr[RBX] = reinterpret_cast<uint64_t>(nativeMem);
                        st.rflags = 0x2 | flags;
                        native.Run(bytes, st);

                        EXPECT_EQ(CompareImages(emu.b, native.out.b), "");
                        EXPECT_EQ(R().rflags & kArith, st.rflags & kArith);
                        EXPECT_EQ(env.Gpr(RAX), st.gpr[RAX]);
                        std::vector<uint8_t> guestMem = Peek(kData, sizeof mem);
                        // The pointers of a stored environment name the copy
                        // and the stub; the rest must agree.
                        if (memory && (reg == 6) && (opcode == 0xD9 || opcode == 0xDD)) {
                            const bool env16 = bytes[0] == 0x66;
                            const uint32_t from = 0x10 + (env16 ? 6 : 12), to = 0x10 + (env16 ? 14 : 28);
                            for (uint32_t i = from; i < to; i++)
                                guestMem[i] = nativeMem[i] = 0;
                        }
                        EXPECT_EQ(Hex(guestMem), Hex(std::vector<uint8_t>(nativeMem, nativeMem + sizeof mem)));
                        if (HasFailure())
                            return;
                    }
                }
            }
        }
    }
}

// A state with an unmasked zero-divide pending (ES set): ST0 = 1, ST1 = 2.
void PendingState(uint8_t* b)
{
    std::memset(b, 0, FPU_AREA_SIZE);
    Put16(b + FPU_AREA_FCW, 0x37B);
    Put16(b + FPU_AREA_FSW, 0x8084 | 6 << 11);   // B, ES, ZE, TOP 6
    b[FPU_AREA_FTW] = 0xC0;
    Put64(b + FPU_AREA_ST0, 1ull << 63);
    Put16(b + FPU_AREA_ST0 + 8, 0x3FFF);
    Put64(b + FPU_AREA_ST0 + 16, 1ull << 63);
    Put16(b + FPU_AREA_ST0 + 24, 0x4000);
    Put32(b + FPU_AREA_MXCSR, 0x1F80);
}

TEST_F(X87, PendingErrorIsReportedByCr0Ne)
{
    DevIrqLinesReset();
    FpuIrqInit();
    struct Case {
        const char* name;
        const char* bytes;
        bool ne;
        bool reported;      // #MF with NE, IRQ 13 and a restart without
        bool changesState;  // the instruction ran
    } cases[] = {
        {"FADD ST0, ST1 waits", "D8 C1", true, true, false},
        {"FWAIT", "9B", true, true, false},
        {"FLD m32 waits", "D9 03", true, true, false},
        {"FNSTSW AX does not wait", "DF E0", true, false, false},
        {"FNCLEX does not wait", "DB E2", true, false, true},
        {"FADD without NE: IRQ 13, run again", "D8 C1", false, true, false},
        {"FNINIT without NE", "DB E3", false, false, true},
    };
    alignas(64) uint8_t pending[FPU_AREA_SIZE];
    PendingState(pending);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_PicState = {};
        R().cr0 = c.ne ? (R().cr0 | CR0_NE) : (R().cr0 & ~CR0_NE);
        SetGuestImage(pending);
        env.Gpr(RBX) = kData;
        env.Gpr(RAX) = 0;
        const uint64_t rip = R().rip;
        const Env::Outcome o = Run(DcTest::Bytes(c.bytes));
        const uint8_t* after = GuestImage();
        if (c.reported && c.ne) {
            EXPECT_TRUE(o.raised && o.vector == VEC_MF);
        } else {
            EXPECT_FALSE(o.raised) << "vector " << o.vector;
        }
        if (c.reported && !c.ne) {
            EXPECT_NE(g_PicState.PicSlave.cIRQ[13 - 8], 0u) << "IRQ 13 raised";
            EXPECT_EQ(R().rip, rip) << "the instruction runs again after the guest's handler";
        }
        if (c.reported) {
            EXPECT_EQ(std::memcmp(after, pending, 160), 0) << "not executed";
        } else {
            EXPECT_NE(R().rip, rip);
        }
        if (c.changesState) {
            EXPECT_EQ(Get16(after + FPU_AREA_FSW) & FSW_ES, 0);
        }
        if (std::string(c.name).rfind("FNSTSW", 0) == 0) {
            EXPECT_EQ(env.Gpr(RAX) & 0xFFFF, 0x8084u | 6 << 11);
        }
    }
    // After the guest's handler cleared the error the instruction runs.
    R().cr0 &= ~CR0_NE;
    pending[FPU_AREA_FSW] &= static_cast<uint8_t>(~0x84);
    pending[FPU_AREA_FSW + 1] &= static_cast<uint8_t>(~0x80);
    SetGuestImage(pending);
    const Env::Outcome o = Run(DcTest::Bytes("D8 C1"));
    EXPECT_FALSE(o.raised);
    EXPECT_EQ(Get16(GuestImage() + FPU_AREA_ST0 + 8), 0x4000) << "ST0 = 1 + 2 = 3";
    // A write to port 0xF0 lowers the line.
    FpuIrqLower();
    EXPECT_EQ(g_PicState.PicSlave.cIRQ[13 - 8], 0u);
    DevIrqLinesReset();
}

TEST_F(X87, FwaitTrapsOnlyWithMpAndTs)
{
    struct Case {
        uint64_t bits;
        bool nm;
    } cases[] = {{CR0_MP | CR0_TS, true}, {CR0_TS, false}, {CR0_MP, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        R().cr0 = (R().cr0 & ~(CR0_MP | CR0_TS)) | c.bits;
        const Env::Outcome o = Run(DcTest::Bytes("9B"));
        EXPECT_EQ(o.raised && o.vector == VEC_NM, c.nm);
        // An escape instruction traps with TS or EM alone.
        const Env::Outcome e = Run(DcTest::Bytes("D9 E8"));
        EXPECT_EQ(e.raised && e.vector == VEC_NM, (c.bits & CR0_TS) != 0);
    }
}

TEST_F(X87, FisttpNeedsSse3)
{
    MonState.CpuFeatures.Masks.EXT_FEATURES_MASK &= ~kSse3;
    env.Gpr(RBX) = kData;
    for (const char* bytes : {"DB 0B", "DD 0B", "DF 0B"}) {
        SCOPED_TRACE(bytes);
        const Env::Outcome o = Run(DcTest::Bytes(bytes));
        EXPECT_TRUE(o.raised && o.vector == VEC_UD);
    }
}

// After emulated instructions FNSTENV and FNSAVE give the guest the
// address and opcode of its own last instruction and its operand, not the
// monitor's copy and buffer.
TEST_F(X87, StoredEnvironmentHoldsTheGuestsOwnPointers)
{
    env.Gpr(RBX) = kData;
    Poke<double>(kData + 0x10, 2.5);
    const uint64_t fldRip = R().rip;
    ASSERT_FALSE(Run(DcTest::Bytes("DD 43 10")).raised);               // FLD QWORD [rbx+0x10]
    ASSERT_FALSE(Run(DcTest::Bytes("D9 C9")).raised);                  // FXCH: a register form
    const uint64_t fxchRip = fldRip + 3;
    for (const char* store : {"D9 73 40", "DD 73 40"}) {                  // FNSTENV, FNSAVE [rbx+0x40]
        SCOPED_TRACE(store);
        ASSERT_FALSE(Run(DcTest::Bytes(store)).raised);
        const std::vector<uint8_t> image = Peek(kData + 0x40, 28);
        uint32_t fip, fcsFop, fdp, fds;
        std::memcpy(&fip, &image[12], 4);
        std::memcpy(&fcsFop, &image[16], 4);
        std::memcpy(&fdp, &image[20], 4);
        std::memcpy(&fds, &image[24], 4);
        EXPECT_EQ(fip, static_cast<uint32_t>(fxchRip));
        EXPECT_EQ(fcsFop & 0xFFFF, MonStateShare[VCPU].aSegRegSels[SEG_CS]);
        EXPECT_EQ(fcsFop >> 16, 0x1C9u) << "FOP of D9 C9";
        EXPECT_EQ(fdp, static_cast<uint32_t>(kData + 0x10)) << "FXCH leaves the operand pointer";
        EXPECT_EQ(fds & 0xFFFF, MonStateShare[VCPU].aSegRegSels[SEG_DS]);
    }
}

// An unmasked SIMD exception raised by the processor inside a copy comes
// back from the copy's fault path; the monitor goes on and the guest gets
// #XM, or #UD while its CR4.OSXMMEXCPT is clear.
TEST_F(X87, SimdFaultInsideACopyReachesTheGuest)
{
    alignas(64) uint8_t state[FPU_AREA_SIZE] = {};
    Put16(state + FPU_AREA_FCW, 0x37F);
    Put32(state + FPU_AREA_MXCSR, 0x1F80 & ~0x200);   // zero-divide unmasked
    const float one = 1.0f;
    std::memcpy(state + FPU_AREA_XMM0, &one, 4);
    SetGuestImage(state);
    static const uint8_t kDivss[] = {0xF3, 0x0F, 0x5E, 0xC1};   // DIVSS XMM0, XMM1
    CallRegFrame frame = {};
    const u64 f = HwIrqSave();
    FpuLoadGuestState();
    const uint32_t fault = FpuRunCopy(kDivss, sizeof kDivss, &frame);
    HwIrqRestore(f);
    EXPECT_EQ(fault, VEC_XM);
    const uint8_t* after = GuestImage();
    uint32_t mxcsr;
    std::memcpy(&mxcsr, after + FPU_AREA_MXCSR, 4);
    EXPECT_EQ(mxcsr & 0x3F, 0x4u) << "ZE set, as the processor leaves it";
    EXPECT_EQ(std::memcmp(after + FPU_AREA_XMM0, &one, 4), 0) << "destination unchanged";

    for (bool osxmm : {true, false}) {
        SCOPED_TRACE(osxmm);
        R().cr4 = osxmm ? (R().cr4 | CR4_OSXMMEXCPT) : (R().cr4 & ~CR4_OSXMMEXCPT);
        const Raised r = Catch([] { FpuRaiseCopyFault(VEC_XM); });
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, osxmm ? VEC_XM : VEC_UD);
    }
}

TEST_F(X87, OnlyFaultsInsideTheCodeBufferAreRecovered)
{
    GuestSwitchStack frame{};
    const uint64_t buffer = reinterpret_cast<uint64_t>(HwFpuCodeBuffer(VCPU));
    for (uint64_t rip : {buffer - 1, buffer + HW_FPU_CODE_BUFFER_SIZE, buffer}) {
        frame.Rip = rip;
        EXPECT_FALSE(FpuCopyFaultRecover(VCPU, VEC_XM, &frame)) << "no copy runs";
    }
}

// Real mode: the environment holds linear pointers, in the 14-byte form
// FIP bits 0-15, then bits 16-19 in bits 12-15 beside FOP, and the same of
// the operand; a stored image loads back to the same pointers.
class X87Real : public X87 {
protected:
    void SetUp() override
    {
        X87::SetUp();
        UsePaging(Paging::Off);
        env.SetMode(Mode::Real);
        env.SetSegment(SEG_CS, 0x1234, 0x12340, 0xFFFF);
        env.SetSegment(SEG_DS, 0x3000, 0x30000, 0xFFFF);
        R().cr0 |= CR0_NE;
    }
};

TEST_F(X87Real, EnvironmentImagesCarryLinearPointers)
{
    R().rip = 0x0100;
    env.Gpr(RBX) = 0x0200;
    Poke<float>(0x30000 + 0x0210, 1.5f);
    ASSERT_FALSE(Run(DcTest::Bytes("D9 47 10")).raised);     // FLD DWORD [bx+0x10]
    const uint32_t linIp = 0x12340 + 0x100, linDp = 0x30000 + 0x210;
    struct Case {
        const char* bytes;
        uint32_t size;
    } cases[] = {{"D9 77 40", 14}, {"66 D9 77 40", 28}};   // FNSTENV [bx+0x40], 16- and 32-bit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_FALSE(Run(DcTest::Bytes(c.bytes)).raised);
        std::vector<uint8_t> image = Peek(0x30000 + 0x240, c.size);
        if (c.size == 14) {
            EXPECT_EQ(Get16(&image[6]), linIp & 0xFFFF);
            EXPECT_EQ(Get16(&image[8]), ((linIp >> 16) & 0xF) << 12 | 0x147);   // FOP of D9 47
            EXPECT_EQ(Get16(&image[10]), linDp & 0xFFFF);
            EXPECT_EQ(Get16(&image[12]), ((linDp >> 16) & 0xF) << 12);
        } else {
            uint32_t d[7];
            std::memcpy(d, image.data(), 28);
            EXPECT_EQ(d[3], 0xFFFF0000u | (linIp & 0xFFFF));
            EXPECT_EQ(d[4], (linIp >> 16) << 12 | 0x147);
            EXPECT_EQ(d[5], 0xFFFF0000u | (linDp & 0xFFFF));
            EXPECT_EQ(d[6], (linDp >> 16) << 12);
        }
        // FLDENV of the image, then FNSTENV again: the same pointers.
        const std::string load = std::string(c.size == 28 ? "66 " : "") + "D9 67 40";
        ASSERT_FALSE(Run(DcTest::Bytes(load.c_str())).raised);
        Poke(0x30000 + 0x240, std::vector<uint8_t>(28, 0).data(), 28);
        ASSERT_FALSE(Run(DcTest::Bytes(c.bytes)).raised);
        EXPECT_EQ(Peek(0x30000 + 0x240, c.size), image);
    }
}

// --- the state instructions ------------------------------------------------------------

class StateInstr : public X87 {
protected:
    void SetUp() override
    {
        X87::SetUp();
        R().cr4 |= CR4_OSFXSR | CR4_OSXSAVE;
        MonState.CpuFeatures.Masks.EXT_FEATURES_MASK |= CPUID1_ECX_XSAVE;
        env.Gpr(RBX) = kData;
    }
    Env::Outcome RunWithMask(const char* hex, uint64_t mask)
    {
        env.Gpr(RAX) = mask & 0xFFFFFFFF;
        env.Gpr(2) = mask >> 32;
        return Run(DcTest::Bytes(hex));
    }
};

// A guest image for the restores: a random state whose XSTATE_BV is bv.
void RandomImage(std::mt19937_64& rng, uint8_t* b, uint64_t bv)
{
    RandomState(rng, b);
    for (uint32_t off = 464; off < 512; off++)
        b[off] = static_cast<uint8_t>(rng());
    Put64(b + FPU_AREA_XSTATE_BV, bv);
}

TEST_F(StateInstr, ImagesAgreeWithTheProcessor)
{
    struct Case {
        const char* bytes;
        uint64_t mask;      // EDX:EAX
        bool restore;
        uint32_t size;      // bytes of memory compared
    } cases[] = {
        {"0F AE 03", 0, false, 512},        {"48 0F AE 03", 0, false, 512},   // FXSAVE, FXSAVE64
        {"0F AE 23", 7, false, 832},        {"0F AE 23", 1, false, 832},      // XSAVE
        {"0F AE 23", 2, false, 832},        {"0F AE 23", 4, false, 832},
        {"0F AE 33", 7, false, 832},                                           // XSAVEOPT
        {"0F AE 0B", 0, true, 512},         {"48 0F AE 0B", 0, true, 512},    // FXRSTOR
        {"0F AE 2B", 7, true, 832},         {"0F AE 2B", 5, true, 832},       // XRSTOR
        {"0F AE 2B", 2, true, 832},
    };
    std::mt19937_64 rng(0x5A7E);
    NativeFpu native;
    alignas(64) static uint8_t nativeMem[1024];
    for (const Case& c : cases) {
        for (int sample = 0; sample < 16; sample++) {
            SCOPED_TRACE(std::string(c.bytes) + " mask " + std::to_string(c.mask) + " sample " + std::to_string(sample));
            RandomState(rng, native.in.b);
            alignas(64) uint8_t mem[1024];
            for (uint32_t i = 0; i < sizeof mem; i += 8)
                Put64(mem + i, rng());
            if (c.restore) {
                RandomImage(rng, mem, rng() & 7);
                std::memset(mem + 520, 0, 56);
            }
            SetGuestImage(native.in.b);
            Poke(kData, mem, sizeof mem);
            ASSERT_FALSE(RunWithMask(c.bytes, c.mask).raised);
            Image emu;
            std::memcpy(emu.b, GuestImage(), FPU_AREA_SIZE);

            std::memcpy(nativeMem, mem, sizeof mem);
            NativeState st{};
            st.gpr[RAX] = c.mask & 0xFFFFFFFF;
            st.gpr[2] = c.mask >> 32;
            st.gpr[RBX] = reinterpret_cast<uint64_t>(nativeMem);
            native.Run(DcTest::Bytes(c.bytes), st);

            EXPECT_EQ(CompareImages(emu.b, native.out.b), "");
            std::vector<uint8_t> guestMem = Peek(kData, c.size);
            std::vector<uint8_t> nativeBytes(nativeMem, nativeMem + c.size);
            // The instruction and operand pointers name the copy and the stub.
            for (uint32_t i = 6; i < 24; i++)
                if (i < 24 && (i < FPU_AREA_MXCSR || i >= FPU_AREA_MXCSR + 8))
                    guestMem[i] = nativeBytes[i] = 0;
            EXPECT_EQ(Hex(guestMem), Hex(nativeBytes));
            if (HasFailure())
                return;
        }
    }
}

// Images the processor's restore would refuse raise #GP before they reach
// it, and leave the guest's state as it was.
TEST_F(StateInstr, RefusedImagesRaiseGpAndChangeNothing)
{
    struct Case {
        const char* name;
        const char* bytes;
        uint32_t offset;    // a byte of the image set to value
        uint8_t value;
    } cases[] = {
        {"FXRSTOR, MXCSR bit 16", "0F AE 0B", FPU_AREA_MXCSR + 2, 0x01},
        {"XRSTOR, MXCSR bit 20", "0F AE 2B", FPU_AREA_MXCSR + 2, 0x10},
        {"XRSTOR, XSTATE_BV bit 3", "0F AE 2B", FPU_AREA_XSTATE_BV, 0x0F},
        {"XRSTOR, header byte 8", "0F AE 2B", FPU_AREA_XSTATE_BV + 8, 0x01},
        {"XRSTOR, header byte 30", "0F AE 2B", FPU_AREA_XSTATE_BV + 30, 0x01},
        {"XRSTOR, header byte 63", "0F AE 2B", FPU_AREA_XSTATE_BV + 63, 0x80},
    };
    std::mt19937_64 rng(7);
    alignas(64) uint8_t state[FPU_AREA_SIZE];
    RandomState(rng, state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(64) uint8_t image[FPU_AREA_SIZE];
        RandomImage(rng, image, 7);
        image[c.offset] = c.value;
        Poke(kData, image, sizeof image);
        SetGuestImage(state);
        const Env::Outcome o = RunWithMask(c.bytes, 7);
        EXPECT_TRUE(o.raised && o.vector == VEC_GP && o.errorCode == 0);
        EXPECT_EQ(CompareImages(GuestImage(), state), "");
    }
}

TEST_F(StateInstr, WhatTheSavesWrite)
{
    alignas(64) uint8_t state[FPU_AREA_SIZE];
    std::mt19937_64 rng(9);
    RandomState(rng, state);
    const std::vector<uint8_t> fill(1024, 0xEE);
    struct Case {
        const char* name;
        const char* bytes;
        uint64_t mask;
        uint64_t cr4Clear;
        uint32_t written;   // bytes from the start that change; 0: none
    } cases[] = {
        {"XSAVE with EDX:EAX = 0 writes nothing", "0F AE 23", 0, 0, 0},
        {"XSAVE of a mask outside XCR0 writes nothing", "0F AE 23", 8, 0, 0},
        {"FXSAVE without OSFXSR leaves the XMM area", "0F AE 03", 0, CR4_OSFXSR, 160},
        {"XSAVE of everything", "0F AE 23", 7, 0, 832},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R().cr4 &= ~c.cr4Clear;
        SetGuestImage(state);
        Poke(kData, fill.data(), 1024);
        EXPECT_FALSE(RunWithMask(c.bytes, c.mask).raised);
        const std::vector<uint8_t> after = Peek(kData, 1024);
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + std::max(c.written, 576u), after.end()),
                  std::vector<uint8_t>(fill.begin() + std::max(c.written, 576u), fill.end()));
        if (c.written == 0) {
            EXPECT_EQ(after, fill);
        } else {
            EXPECT_NE(std::vector<uint8_t>(after.begin(), after.begin() + c.written),
                      std::vector<uint8_t>(fill.begin(), fill.begin() + c.written));
        }
        if (c.written == 160) {
            EXPECT_EQ(std::vector<uint8_t>(after.begin() + 160, after.begin() + 512),
                      std::vector<uint8_t>(fill.begin() + 160, fill.begin() + 512));
        }
        R().cr4 |= c.cr4Clear;
    }
    // The area's offset must be a multiple of 64.
    env.Gpr(RBX) = kData + 0x20;
    const Env::Outcome misaligned = RunWithMask("0F AE 23", 7);
    EXPECT_TRUE(misaligned.raised && misaligned.vector == VEC_GP);
    env.Gpr(RBX) = kData + 0x40;
    EXPECT_FALSE(RunWithMask("0F AE 23", 7).raised);
}


// --- the control word and the register clears ----------------------------------------

class ControlInstr : public StateInstr {
protected:
    void SetUp() override
    {
        StateInstr::SetUp();
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uLeaf1Edx = d;
        f.uLeaf1Ecx = c;
        f.Masks.FEATURES_MASK = ~0u;
        f.Masks.EXT_FEATURES_MASK = ~0u;
        R().cr4 |= CR4_OSXMMEXCPT;
    }
};

// LDMXCSR of chosen control words, STMXCSR, EMMS, VZEROUPPER and VZEROALL
// on random states, through the emulator and on this processor.
TEST_F(ControlInstr, AgreeWithTheProcessor)
{
    struct Case {
        const char* bytes;
        uint32_t operand;   // the memory operand at [RBX]
    } cases[] = {
        {"0F AE 13", 0x1F80}, {"0F AE 13", 0},      {"0F AE 13", 0x1FBF}, {"0F AE 13", 0xE040},
        {"0F AE 13", 0xFFFF}, {"0F AE 1B", 0},      {"0F 77", 0},         {"C5 F8 77", 0},
        {"C5 FC 77", 0},      {"41 0F AE 1C 24", 0},
    };
    std::mt19937_64 rng(0xC0DE);
    NativeFpu native;
    alignas(64) static uint8_t nativeMem[64];
    for (const Case& c : cases) {
        for (int sample = 0; sample < 8; sample++) {
            SCOPED_TRACE(std::string(c.bytes) + " operand " + std::to_string(c.operand) + " sample " +
                         std::to_string(sample));
            RandomState(rng, native.in.b);
            Put32(native.in.b + FPU_AREA_MXCSR, static_cast<uint32_t>(rng() & 0xFFFF));
            alignas(8) uint8_t mem[64];
            for (uint32_t i = 0; i < sizeof mem; i += 8)
                Put64(mem + i, rng());
            Put32(mem, c.operand);
            SetGuestImage(native.in.b);
            Poke(kData, mem, sizeof mem);
            env.Gpr(12) = kData;
            const Env::Outcome o = Run(DcTest::Bytes(c.bytes));
            ASSERT_FALSE(o.raised) << "#" << o.vector;
            ASSERT_EQ(o.status, DC_STATUS_RESOLVED);
            Image emu;
            std::memcpy(emu.b, GuestImage(), FPU_AREA_SIZE);

            std::memcpy(nativeMem, mem, sizeof mem);
            NativeState st{};
            st.gpr[RBX] = st.gpr[12] = reinterpret_cast<uint64_t>(nativeMem);
            native.Run(DcTest::Bytes(c.bytes), st);
            EXPECT_EQ(CompareImages(emu.b, native.out.b), "");
            EXPECT_EQ(Hex(Peek(kData, sizeof mem)), Hex(std::vector<uint8_t>(nativeMem, nativeMem + sizeof mem)));
            if (HasFailure())
                return;
        }
    }
}

// The rules before any of them runs, and what the processor here cannot
// show in a process: the clears outside 64-bit code.
TEST_F(ControlInstr, Rules)
{
    constexpr uint32_t k3dNow = 1u << 31;
    struct Case {
        const char* what;
        const char* bytes;
        uint64_t cr0Set, cr4Clear;
        uint64_t xcr0;
        uint32_t operand;
        int vector;        // -1: runs
        const char* log;
    } cases[] = {
        {"LDMXCSR of bit 16", "0F AE 13", 0, 0, 7, 0x10000, VEC_GP, nullptr},
        {"LDMXCSR of 0x1F80", "0F AE 13", 0, 0, 7, 0x1F80, -1, nullptr},
        {"LDMXCSR with CR0.TS", "0F AE 13", CR0_TS, 0, 7, 0x1F80, VEC_NM, "[SseCheckException] (Ts=1) -> #NM"},
        {"LDMXCSR without CR4.OSFXSR", "0F AE 13", 0, CR4_OSFXSR, 7, 0x1F80, VEC_UD, "[SseCheckException] #UD"},
        {"STMXCSR with CR0.EM", "0F AE 1B", CR0_EM, 0, 7, 0, VEC_UD, "[SseCheckException] #UD"},
        {"EMMS with CR0.EM", "0F 77", CR0_EM, 0, 7, 0, VEC_UD, "[MmxCheckException] Em=1 -> #UD"},
        {"EMMS with CR0.TS", "0F 77", CR0_TS, 0, 7, 0, VEC_NM, nullptr},
        {"EMMS without CR4.OSFXSR", "0F 77", 0, CR4_OSFXSR, 7, 0, -1, nullptr},
        {"VZEROUPPER with CR0.TS", "C5 F8 77", CR0_TS, 0, 7, 0, VEC_NM, nullptr},
        {"VZEROUPPER with XCR0 lacking AVX", "C5 F8 77", 0, 0, 3, 0, VEC_UD,
         "[MediaInstr] XCR0 doesn't contain bit 2 and 1 set -> #UD"},
        {"VZEROALL with VEX.vvvv used", "C5 F4 77", 0, 0, 7, 0, VEC_UD, nullptr},
        {"FEMMS without 3DNow! in the guest's mask", "0F 0E", 0, 0, 7, 0, VEC_UD,
         "[AmdCheckException]\t\tAMD 3DNow! not supported!"},
    };
    Saved<i32> level{g_LogLevel};
    std::mt19937_64 rng(0x5EED);
    alignas(64) uint8_t state[FPU_AREA_SIZE];
    RandomState(rng, state);
    MonState.CpuFeatures.uExtEdx |= k3dNow;
    MonState.CpuFeatures.Masks.uExtEdxMask &= ~k3dNow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t cr0 = R().cr0, cr4 = R().cr4;
        R().cr0 |= c.cr0Set;
        R().cr4 &= ~c.cr4Clear;
        MonState.Vcpu[VCPU].XcrState.Guest.XFEATURE_ENABLED_MASK = c.xcr0;
        SetGuestImage(state);
        Poke<uint32_t>(kData, c.operand);
        LogCapture log;
        g_LogLevel = 1;
        const Env::Outcome o = Run(DcTest::Bytes(c.bytes));
        R().cr0 = cr0;
        R().cr4 = cr4;
        MonState.Vcpu[VCPU].XcrState.Guest.XFEATURE_ENABLED_MASK = 7;
        if (c.vector < 0) {
            EXPECT_FALSE(o.raised) << "#" << o.vector;
            EXPECT_EQ(o.status, DC_STATUS_RESOLVED);
        } else {
            EXPECT_TRUE(o.raised && o.vector == static_cast<uint32_t>(c.vector) && o.errorCode == 0) << o.vector;
            EXPECT_EQ(CompareImages(GuestImage(), state), "") << "a refused instruction changes nothing";
        }
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
    }

    // FEMMS runs where the processor has 3DNow! and both the host value and
    // the guest's mask show it; elsewhere the processor refuses it too.
    MonState.CpuFeatures.Masks.uExtEdxMask |= k3dNow;
    unsigned a, b, cx, d;
    __cpuid(0x80000001, a, b, cx, d);
    SetGuestImage(state);
    const Env::Outcome femms = Run(DcTest::Bytes("0F 0E"));
    if (d & k3dNow) {
        EXPECT_FALSE(femms.raised);
        EXPECT_EQ(GuestImage()[FPU_AREA_FTW], 0) << "every register empty";
    } else {
        EXPECT_TRUE(femms.raised && femms.vector == VEC_UD);
    }
}

// VZEROUPPER outside 64-bit code clears the upper halves of YMM0-YMM7
// only; VZEROALL there clears XMM0-XMM7 and their upper halves.
TEST_F(ControlInstr, ClearsOutsideLongModeReachEightRegisters)
{
    std::mt19937_64 rng(0x2E80);
    alignas(64) uint8_t state[FPU_AREA_SIZE];
    RandomState(rng, state);
    env.SetMode(Mode::Compat32);
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "VZEROALL" : "VZEROUPPER");
        SetGuestImage(state);
        ASSERT_FALSE(Run(DcTest::Bytes(all ? "C5 FC 77" : "C5 F8 77")).raised);
        const uint8_t* after = GuestImage();
        const std::vector<uint8_t> zeros(128, 0);
        EXPECT_EQ(std::vector<uint8_t>(after + FPU_AREA_AVX, after + FPU_AREA_AVX + 128), zeros);
        EXPECT_EQ(std::memcmp(after + FPU_AREA_AVX + 128, state + FPU_AREA_AVX + 128, 128), 0);
        EXPECT_EQ(std::memcmp(after + FPU_AREA_XMM0 + 128, state + FPU_AREA_XMM0 + 128, 128), 0);
        if (all)
            EXPECT_EQ(std::vector<uint8_t>(after + FPU_AREA_XMM0, after + FPU_AREA_XMM0 + 128), zeros);
        else
            EXPECT_EQ(std::memcmp(after + FPU_AREA_XMM0, state + FPU_AREA_XMM0, 128), 0);
    }
}

} // namespace
