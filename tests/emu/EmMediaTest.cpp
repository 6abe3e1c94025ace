// The MMX, SSE and AVX instructions against this machine's processor: every
// entry of the media tables, in each encoding the entry accepts (legacy,
// VEX with L = 0 and with L = 1) and each operand form (register, memory),
// runs on generated register, memory and x87/SSE/AVX states through the
// emulator (DcDecodeAndExecute in 64-bit code, over guest RAM) and natively
// on the same state. The XSAVE image, the general registers, the flags and
// the memory must agree bit for bit. Beside it: the acceptance rules as a
// table of encodings and the exception each must give, the exceptions a
// copy itself raises, and the printer's names.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <cpuid.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/Media.h"
#include "Core/Vcpu/FpuState.h"
#include "Hw.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"

using namespace Mon;

// Draws random instruction samples from the media tables, runs each in the emulator and on the
// processor, and compares the resulting states; fixed tables of byte strings then test refusals,
// exceptions, accesses at a page end and printed names. AllForms turns table entries into Forms,
// Generator::Next makes a Sample from one, and EmMedia::RunOurs and Native::Run each fill a Result
// from it. The two runs have their data page at different addresses, so address registers are set
// just before a run and put back before the comparison. This structure carries the native run's
// state in and out.
struct alignas(64) NativeMediaState {
    uint64_t gpr[16];
    uint64_t rflags;
    uint64_t pad[7];
    uint8_t image[832];
    uint8_t host[1024];
};
// XSAVE and XRSTOR need areas on a 64-byte boundary. The registers take 128 bytes, rflags 8 and
// pad 56, which puts image at 192, and 192 + 832 puts host at 1024. A field added before image has
// to come out of pad.
static_assert(offsetof(NativeMediaState, image) == 192 && offsetof(NativeMediaState, host) == 1024);
// The state is both input and result: Native::Run reads the registers, flags and image back from
// it after the call. The code must end in a return instruction, which Run appends.
extern "C" void NativeMediaExec(NativeMediaState* state, const void* code);

namespace {

// The XSAVE layout up to the AVX part: 512 bytes of legacy area, 64 of header and 256 for the
// upper halves of sixteen YMM registers.
constexpr uint32_t kImageSize = 832;
// Mapped to the same physical address by SetUp. The page after it stays unmapped there, and the
// tests of accesses at a page end depend on that.
constexpr uint64_t kDataPage = 0x20000;
// CF, PF, AF, ZF, SF and OF: 0x1 + 0x4 + 0x10 + 0x40 + 0x80 + 0x800.
constexpr uint64_t kArith = 0x8D5;

// --- the forms the tables accept ------------------------------------------------

// The 0F opcode and group member of each media identifier, in the
// decoder's order: the media opcodes from 0F 10 to 0F FE, then the shift
// groups.
struct Op0F {
    uint8_t op;
    // The value of ModRM.reg that selects the member of a shift group, or -1 where the opcode
    // alone names the instruction and ModRM.reg is an operand.
    int8_t ext;
};

// The position in the returned vector is the row number in a0F, so the order matters as much as
// the content. The ranges give 107 opcodes, the groups 10 more and the unused row 0 makes 118.
// AllForms compares only the count with the table; a wrong order would show as forms built with
// the wrong opcode.
std::vector<Op0F> MediaOpcodes0F()
{
    // Row 0 stands for no media instruction. It only keeps the positions in step with the
    // identifiers, and AllForms starts at 1.
    std::vector<Op0F> ops = {{0, -1}};
    for (uint32_t b = 0; b < 256; b++)
        if ((b >= 0x10 && b <= 0x17) || (b >= 0x28 && b <= 0x2F) || (b >= 0x50 && b <= 0x70) ||
            (b >= 0x74 && b <= 0x76) || (b >= 0x7C && b <= 0x7F) || b == 0xC2 || (b >= 0xC4 && b <= 0xC6) ||
            (b >= 0xD0 && b <= 0xFE))
            ops.push_back({(uint8_t)b, -1});
    // 0F 71 to 0F 73 are left out of the ranges above because each of their members has a row of
    // its own.
    const Op0F groups[] = {{0x71, 2}, {0x71, 4}, {0x71, 6}, {0x72, 2}, {0x72, 4},
                           {0x72, 6}, {0x73, 2}, {0x73, 3}, {0x73, 6}, {0x73, 7}};
    for (const Op0F& g : groups)
        ops.push_back(g);
    return ops;
}

// The values index the names in Form::Name, so the order of both must stay the same.
enum Encoding : uint8_t { LEGACY, VEX_L0, VEX_L1 };

// One table entry in one encoding and one operand form. It points into g_MediaTables and owns
// nothing; a Sample points at its Form in turn, so the vector of forms must outlive the samples
// drawn from it.
struct Form {
    const MediaTableEntry* e;
    uint8_t map;      // 1 the 0F map, 2 0F 38, 3 0F 3A
    uint8_t op;
    int8_t ext;
    uint8_t column;   // 0 none, 1 66, 2 F2, 3 F3
    Encoding enc;
    bool memory;

    // Also the key under which the comparison test groups its failures, so it names everything
    // that tells one form from another: prefix column, map, opcode, group member, operand form and
    // encoding.
    std::string Name() const
    {
        static const char* kEnc[3] = {"legacy", "VEX.L0", "VEX.L1"};
        static const char* kCol[4] = {"", "66 ", "F2 ", "F3 "};
        char b[96];
        // The temporary string holding the group member lives until the end of this full
        // expression, so its c_str() is still valid while snprintf reads it.
        snprintf(b, sizeof b, "%s %s%s %02X%s%s %s", e->pszMnemonic, kCol[column],
                 map == 1 ? "0F" : map == 2 ? "0F 38" : "0F 3A", op,
                 ext >= 0 ? (std::string(" /") + std::to_string(ext)).c_str() : "", memory ? " mem" : " reg",
                 kEnc[enc]);
        return b;
    }
    // The feature the entry belongs to, in the form HostHas takes.
    u64 Code() const { return e->uFlags & MEDIA_CODE_MASK; }
    bool Route(MediaRoute r) const { return e->pfnRoute == r; }
    // A general register in ModRM.reg, or in ModRM.rm of a register form.
    bool GprInReg() const { return Route(MediaRouteCvtToGpr) || Route(MediaRouteMoveMask); }
    // In a memory form ModRM.rm names the base register instead, and that is chosen separately
    // from registers that are never RSP, so the answer is false there.
    bool GprInRm() const
    {
        return !memory && (Route(MediaRouteMovdLoad) || Route(MediaRouteMovdStore) || Route(MediaRouteInsertWord) ||
                           Route(MediaRouteInsertByte) || Route(MediaRouteExtract) ||
                           Route(MediaRouteExtractDword));
    }
    // Whether an immediate byte ends the instruction. If this missed an opcode, the processor
    // would take the return instruction placed after the bytes as the immediate and run on past
    // it.
    bool HasImm() const
    {
        return map == 3 || (map == 1 && (op == 0x70 || op == 0xC2 || op == 0xC4 || op == 0xC5 || op == 0xC6 ||
                                         (op >= 0x71 && op <= 0x73)));
    }
};

// Appends up to six forms for one entry: each of at most three encodings, with a register and with
// a memory operand. An entry limited to VEX.L = 0 that also has a legacy encoding gives four.
void AddForms(std::vector<Form>& out, const MediaTableEntry* e, uint8_t map, uint8_t op, int8_t ext, uint8_t column)
{
    const u64 f = e->uFlags;
    const u64 code = f & MEDIA_CODE_MASK;
    // Zero flags mark an empty entry: the tables have a place for every opcode and prefix, whether
    // or not an instruction exists there.
    if (!f)
        return;
    // MMX instructions have no VEX encoding. The last condition covers PALIGNR on MMX registers,
    // the one entry passed with map 3 and no prefix: its feature code alone would not rule VEX
    // out.
    const bool vex = code != MEDIA_MMX && !(f & MEDIA_NO_VEX) && !(map == 3 && column == 0);
    std::vector<Encoding> encs;
    // AVX and F16C instructions exist only in VEX form.
    if (code != MEDIA_AVX && code != MEDIA_F16C)
        encs.push_back(LEGACY);
    // MEDIA_VEX_L1 demands L = 1, so it removes the L = 0 form; MEDIA_VEX_L0 does the reverse
    // below. An entry with neither flag gets both.
    if (vex && !(f & MEDIA_VEX_L1))
        encs.push_back(VEX_L0);
    if (vex && !(f & MEDIA_VEX_L0))
        encs.push_back(VEX_L1);
    for (Encoding enc : encs) {
        if (!(f & MEDIA_MEM_ONLY))
            out.push_back({e, map, op, ext, column, enc, false});
        if (!(f & MEDIA_NO_MEM))
            out.push_back({e, map, op, ext, column, enc, true});
    }
}

std::vector<Form> AllForms()
{
    std::vector<Form> out;
    const std::vector<Op0F> ops = MediaOpcodes0F();
    // Guards the indexing of ops below: a row added to the table without its opcode in
    // MediaOpcodes0F is reported here.
    EXPECT_EQ(ops.size(), MEDIA_0F_ROWS);
    for (uint32_t id = 1; id < MEDIA_0F_ROWS; id++)
        for (uint8_t c = 0; c < 4; c++)
            AddForms(out, &g_MediaTables.a0F[id][c], 1, ops[id].op, ops[id].ext, c);
    for (uint32_t op = 0; op < 256; op++) {
        // The 0F 38 rows have a column for no prefix and one for 66, while a 0F 3A row has a
        // single entry that requires 66. The last argument gives the matching column number of
        // Form.
        AddForms(out, &g_MediaTables.a0F38[op][0], 2, (uint8_t)op, -1, 0);
        AddForms(out, &g_MediaTables.a0F38[op][1], 2, (uint8_t)op, -1, 1);
        AddForms(out, &g_MediaTables.a0F3A[op], 3, (uint8_t)op, -1, 1);
    }
    AddForms(out, &g_MediaTables.a0F3A[0x0F], 3, 0x0F, -1, 0);   // PALIGNR on MMX registers
    return out;
}

// Whether this machine's processor has the feature of a code. A form it
// lacks cannot be compared and is listed instead.
bool HostHas(u64 code)
{
    // Leaf 1 reports all of these features, the older ones in EDX and the later ones in ECX.
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    switch (code) {
    case MEDIA_MMX: return d >> 23 & 1;
    case MEDIA_SSE: return d >> 25 & 1;
    case MEDIA_SSE2: return d >> 26 & 1;
    case MEDIA_SSE3: return c & 1;
    case MEDIA_SSSE3: return c >> 9 & 1;
    case MEDIA_SSE41: return c >> 19 & 1;
    case MEDIA_SSE42: return c >> 20 & 1;
    case MEDIA_AVX: return c >> 28 & 1;
    // AES and PCLMUL are asked for together with AVX (bit 28), so on a processor with AES but no
    // AVX even their legacy forms are listed and not compared.
    case MEDIA_AES: return (c >> 25 & 1) && (c >> 28 & 1);
    case MEDIA_PCLMUL: return (c >> 1 & 1) && (c >> 28 & 1);
    case MEDIA_F16C: return c >> 29 & 1;
    default: return false;
    }
}

// --- a sample -----------------------------------------------------------------------

struct Sample {
    // Not owned: it points into the caller's vector of forms.
    const Form* f;
    std::vector<uint8_t> bytes;
    // The registers before any address is placed in them. PlaceAddresses writes addresses into a
    // copy, and RestoreAddresses takes the original values from here.
    uint64_t gpr[16];
    uint64_t rflags;
    alignas(64) uint8_t image[kImageSize];
    std::vector<uint8_t> data;   // the data page
    uint32_t target;             // the memory operand's offset in the page
    // Register numbers of the memory operand, used for addresses only in a memory form. An index
    // of 0xFF means there is none.
    uint32_t base = 0xFF, index = 0xFF, scale = 0;
    uint64_t indexValue = 0;
    int32_t disp = 0;
};

// Draws samples from one random sequence with a fixed seed, so a failing sample comes back on the
// next run. Each draw moves the sequence on: adding or removing one changes all samples after it.
class Generator {
public:
    explicit Generator(uint64_t seed) : m_rng(seed) {}

    // Fills the whole state first, then picks operands, then writes the bytes in encoding order:
    // prefixes, opcode, ModRM, SIB, displacement, immediate. The Sample is reused from call to
    // call, so what the form needs must be set again here.
    void Next(const Form& f, Sample& s)
    {
        s.f = &f;
        s.bytes.clear();
        for (uint64_t& r : s.gpr)
            r = Value();
        // RSP gets a fixed value. The native run works on the host's stack, so its RSP could never
        // match a random one.
        s.gpr[4] = 0x8000;
        // Bit 1 of RFLAGS reads as set on every processor. The direction flag starts clear, and
        // the comparison checks that it stays so.
        s.rflags = 0x2 | (m_rng() & kArith);
        Image(s.image);
        s.data.resize(4096);
        for (uint8_t& b : s.data)
            b = (uint8_t)m_rng();
        // About a third of the 8-byte lanes are replaced by floating-point edge values, which
        // random bytes would hardly ever form.
        for (uint32_t i = 0; i < 4096; i += 8)
            if (Pick(3) == 0) {
                const uint64_t v = Lane64();
                std::memcpy(&s.data[i], &v, 8);
            }
        // Legacy SSE forms fault on the processor at any unaligned 16-byte operand.
        const bool aligned = (f.e->uFlags & MEDIA_ALIGNED) || f.enc == LEGACY || Pick(2);
        // The offset lies between 0x400 and 0xBFF, so even a 32-byte operand at the highest one
        // ends by 0xC1F, inside the page. An aligned target is a multiple of 32, which suits both
        // operand lengths.
        s.target = 0x400 + (aligned ? Pick(64) * 32 : Pick(0x800));

        const u64 flags = f.e->uFlags;
        uint32_t reg = Pick(16), rm = Pick(16);
        // In a shift group ModRM.reg is part of the opcode, so the member's number replaces the
        // register drawn.
        if (f.ext >= 0)
            reg = (uint32_t)f.ext;
        // Numbers 4 and 12 are both drawn again, as only the low three bits are tested. RSP must
        // not be a destination: the native code returns through it.
        while (f.GprInReg() && (reg & 7) == 4)
            reg = Pick(16);
        while (f.GprInRm() && (rm & 7) == 4)
            rm = Pick(16);
        // The memory operand: base and an optional scaled index, never the
        // general register the instruction names.
        uint8_t modrm, sib = 0;
        bool hasSib = false;
        if (f.memory) {
            // RBX, R11, RSI and R13. None has low bits 100, which in ModRM.rm would mean a SIB
            // byte, and none is an index below, so base and index always differ. RAX, RCX, RDX and
            // RDI are left out too: string compares and masked moves use them implicitly.
            static const uint32_t kBases[] = {3, 11, 6, 13};
            static const uint32_t kIndexes[] = {5, 9, 14};
            do
                s.base = kBases[Pick(4)];
            while (f.GprInReg() && s.base == reg);
            s.index = 0xFF;
            if (Pick(2)) {
                do
                    s.index = kIndexes[Pick(3)];
                while (f.GprInReg() && s.index == reg);
            }
            s.scale = Pick(4);
            // The index adds at most 15 << 3 = 120 to the address; BaseFor takes it off the base
            // again, so the target stays where it was chosen.
            s.indexValue = Pick(16);
            s.disp = (int32_t)(Pick(0x200)) - 0x100;
            // Without an index a SIB byte is still used half the time, with 100 in its index
            // field, which means none. This covers both encodings of a plain base.
            hasSib = s.index != 0xFF || Pick(2);
            // Mod 2 always: a 32-bit displacement follows, so R13 needs no special case, unlike
            // with mod 0.
            modrm = (uint8_t)(0x80 | (reg & 7) << 3 | (hasSib ? 4 : (s.base & 7)));
            if (hasSib)
                sib = (uint8_t)(s.scale << 6 | (s.index == 0xFF ? 4 : (s.index & 7)) << 3 | (s.base & 7));
            // The high bit of the base goes into REX.B or VEX.B through the same variable as a
            // register operand's.
            rm = s.base;
        } else {
            modrm = (uint8_t)(0xC0 | (reg & 7) << 3 | (rm & 7));
        }
        const uint8_t r = (reg >> 3) & 1, x = s.index != 0xFF && (s.index & 8) ? 1 : 0, b = (rm >> 3) & 1;
        // MEDIA_W0 limits only the VEX form. In legacy form REX.W is drawn freely, which also
        // gives the 64-bit variants of the moves and conversions with general registers.
        const bool wAllowed = !(flags & MEDIA_W0) || f.enc == LEGACY;
        const uint8_t w = wAllowed ? (uint8_t)Pick(2) : 0;

        if (f.enc == LEGACY) {
            static const uint8_t kPrefix[4] = {0, 0x66, 0xF2, 0xF3};
            if (f.column)
                s.bytes.push_back(kPrefix[f.column]);
            // REX has to be the last prefix, directly before 0F; a mandatory prefix after it would
            // make the processor ignore it. A quarter of the samples that need no REX bit get an
            // empty one, 0x40.
            const uint8_t rex = (uint8_t)(w << 3 | r << 2 | x << 1 | b);
            if (rex || Pick(4) == 0)
                s.bytes.push_back((uint8_t)(0x40 | rex));
            s.bytes.push_back(0x0F);
            if (f.map == 2)
                s.bytes.push_back(0x38);
            else if (f.map == 3)
                s.bytes.push_back(0x3A);
        } else {
            // VEX.pp numbers F3 as 2 and F2 as 3, the reverse of the table's columns.
            static const uint8_t kPp[4] = {0, 1, 3, 2};
            // An instruction without a second source must have all four bits of VEX.vvvv set. The
            // field is stored inverted, so register number 0 gives exactly that.
            const bool keepVvvv = (flags & MEDIA_NO_VVVV) || ((flags & MEDIA_VVVV_NO_MEM) && f.memory);
            const uint8_t vvvv = keepVvvv ? 0 : (uint8_t)(Pick(4) ? Pick(16) : 0);   // the register number
            // For example, register 1 with L = 0 and no prefix gives 1110 << 3 = 0x70; with the
            // inverted R bit of a low register added, the byte becomes F0, as in C5 F0 58 C2.
            const uint8_t low = (uint8_t)((~vvvv & 0xF) << 3 | (f.enc == VEX_L1 ? 4 : 0) | kPp[f.column]);
            // The two-byte VEX prefix has no room for X, B, W or the map and implies the 0F map,
            // so it is possible only when all three bits are clear; then each length is used half
            // the time.
            if (f.map == 1 && !x && !b && !w && Pick(2)) {
                s.bytes.push_back(0xC5);
                s.bytes.push_back((uint8_t)((r ? 0 : 0x80) | low));
            } else {
                s.bytes.push_back(0xC4);
                // R, X and B are stored inverted, so a clear bit here means registers 8 to 15. The
                // low bits take the map number as Form has it: 1, 2 or 3.
                s.bytes.push_back((uint8_t)((r ? 0 : 0x80) | (x ? 0 : 0x40) | (b ? 0 : 0x20) | f.map));
                s.bytes.push_back((uint8_t)(w << 7 | low));
            }
        }
        s.bytes.push_back(f.op);
        s.bytes.push_back(modrm);
        if (hasSib)
            s.bytes.push_back(sib);
        // The displacement goes lowest byte first, and the shift works on the unsigned value:
        // -0x10 becomes F0 FF FF FF.
        if (f.memory)
            for (uint32_t i = 0; i < 4; i++)
                s.bytes.push_back((uint8_t)((uint32_t)s.disp >> (8 * i)));
        if (f.HasImm())
            s.bytes.push_back((uint8_t)m_rng());
        // The explicit-length string compares take their lengths from RAX and RDX. Only the low
        // byte is replaced, so a value that was small already becomes a length from 0 to 19, on
        // both sides of the 16 elements a register can hold; others stay far beyond that.
        if (f.Route(MediaRouteStrCmpExplicit) && Pick(2)) {
            s.gpr[0] = (s.gpr[0] & ~0xFFull) | Pick(20);
            s.gpr[2] = (s.gpr[2] & ~0xFFull) | Pick(20);
        }
    }

private:
    // A number from 0 to n - 1; n must not be zero.
    uint32_t Pick(uint32_t n) { return (uint32_t)(m_rng() % n); }

    // A quarter edge values around the 8, 16, 32 and 64-bit limits, a quarter small numbers below
    // 64, and half random bits.
    uint64_t Value()
    {
        static const uint64_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                          0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~0ull, 0x10000000000};
        switch (Pick(4)) {
        case 0: return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        case 1: return Pick(64);
        default: return m_rng();
        }
    }

    // Floating-point edge values as often as random bits.
    uint32_t Lane32()
    {
        // Both zeros, 1.0 and -1.5, the infinities, a quiet and a signalling NaN, the smallest and
        // largest denormal, the smallest and largest normal number, then 2^31 and -2^31 at the
        // limit of a 32-bit conversion and 65536, too large for half precision.
        static const uint32_t kEdges[] = {0x00000000, 0x80000000, 0x3F800000, 0xBFC00000, 0x7F800000,
                                          0xFF800000, 0x7FC00000, 0x7FA00000, 0x00000001, 0x007FFFFF,
                                          0x00800000, 0x7F7FFFFF, 0x4F000000, 0xCF000000, 0x47800000};
        switch (Pick(4)) {
        case 0: return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        // Small signed integers from -128 to 127: the unsigned subtraction wraps, so 0 becomes
        // 0xFFFFFF80.
        case 1: return Pick(256) - 128;
        default: return (uint32_t)m_rng();
        }
    }
    uint64_t Lane64()
    {
        static const uint64_t kEdges[] = {0, 0x8000000000000000, 0x3FF0000000000000, 0xBFF8000000000000,
                                          0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
                                          0x7FF4000000000000, 1, 0x000FFFFFFFFFFFFF, 0x43E0000000000000,
                                          0xC3E0000000000000, 0x41E0000000000000, 0x4254000000000000};
        // A third of the lanes are double-precision edge values; the rest are pairs of 32-bit
        // lanes, so single-precision and integer instructions meet their own edge cases in the
        // same registers.
        if (Pick(3) == 0)
            return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        return (uint64_t)Lane32() | (uint64_t)Lane32() << 32;
    }

    void Image(uint8_t* image)
    {
        std::memset(image, 0, kImageSize);
        // All six x87 exceptions are masked and the reserved bit 6 is set; precision and rounding
        // control are random.
        const uint16_t fcw = (uint16_t)(0x3F | 0x40 | (Pick(4) << 8) | (Pick(4) << 10));
        std::memcpy(image + 0, &fcw, 2);
        // Only the top-of-stack field is random. The exception flags stay clear, so no x87 error
        // is pending when an MMX instruction runs.
        const uint16_t fsw = (uint16_t)(Pick(8) << 11);
        std::memcpy(image + 2, &fsw, 2);
        image[4] = (uint8_t)m_rng();   // abridged tag word
        // Every SIMD exception stays masked, as the native run has nothing to catch one. Rounding
        // mode, flush-to-zero, denormals-are-zero and the six sticky flags are random, so the test
        // also sees whether flags already set survive.
        const uint32_t mxcsr = 0x1F80 | (Pick(4) << 13) | (Pick(2) << 15) | (Pick(2) << 6) | Pick(64);
        std::memcpy(image + 24, &mxcsr, 4);
        for (uint32_t i = 0; i < 8; i++) {
            // The mantissa of an x87 register is also the MMX register, so Lane64 supplies the MMX
            // operands. The exponent field is random, to show whether an MMX write sets it to all
            // ones as the processor does.
            const uint64_t mantissa = Lane64();
            const uint16_t exponent = (uint16_t)m_rng();
            std::memcpy(image + 32 + i * 16, &mantissa, 8);
            std::memcpy(image + 40 + i * 16, &exponent, 2);
        }
        for (uint32_t i = 0; i < 16; i++) {
            for (uint32_t k = 0; k < 2; k++) {
                const uint64_t lo = Lane64(), hi = Lane64();
                // The low half of register i is in the legacy area from 160, its upper YMM half in
                // the AVX part from 576, both 16 bytes apart.
                uint8_t* at = k == 0 ? image + 160 + i * 16 : image + 576 + i * 16;
                std::memcpy(at, &lo, 8);
                std::memcpy(at + 8, &hi, 8);
            }
        }
        // Names x87, SSE and AVX as present. For a component whose bit is clear XRSTOR loads the
        // initial state and ignores the bytes written here.
        const uint64_t xstateBv = 7;
        std::memcpy(image + 512, &xstateBv, 8);
    }

    std::mt19937_64 m_rng;
};

// --- the two runs -------------------------------------------------------------------

struct Result {
    // Set by RunOurs only. Native::Run leaves it and vector alone, as a sample is expected to run
    // there without an exception.
    bool raised = false;
    uint32_t vector = 0;
    uint64_t gpr[16] = {};
    uint64_t rflags = 0;
    alignas(64) uint8_t image[kImageSize] = {};
    std::vector<uint8_t> data;
};

// Solves base + (index << scale) + disp = page + target for the base. With page 0x20000, target
// 0x420, index value 3, scale 2 and disp -0x10 the base is 0x20420 + 0x10 - 0xC = 0x20424.
// Unsigned wrap-around makes the signs work out.
uint64_t BaseFor(const Sample& s, uint64_t page)
{
    const uint64_t index = s.index == 0xFF ? 0 : s.indexValue << s.scale;
    return page + s.target - (int64_t)s.disp - index;
}

// Called by both runs with their own page, so the same instruction bytes reach the same offset in
// each.
void PlaceAddresses(const Sample& s, uint64_t* gpr, uint64_t page)
{
    if (s.f->memory) {
        gpr[s.base] = BaseFor(s, page);
        if (s.index != 0xFF)
            gpr[s.index] = s.indexValue;
    }
    // The byte-masked moves store through RDI without naming it, so it needs the address even
    // though the form has no memory operand.
    if (s.f->Route(MediaRouteMaskMove))
        gpr[7] = page + s.target;
}

class Native {
public:
    Native()
    {
        // The page is writable and executable at once, because each sample is copied into it and
        // then called.
        m_code = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        m_page = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Native()
    {
        munmap(m_code, 4096);
        munmap(m_page, 4096);
    }

    // Code and data are written fresh for each sample, so nothing a former one stored can reach
    // this one. A fault in the native code is not caught and would end the test program.
    void Run(const Sample& s, Result& r)
    {
        std::memcpy(m_code, s.bytes.data(), s.bytes.size());
        // A near return, so control comes back to NativeMediaExec after the one instruction.
        m_code[s.bytes.size()] = 0xC3;
        std::memcpy(m_page, s.data.data(), 4096);
        NativeMediaState st;
        std::memset(st.host, 0, sizeof st.host);   // XRSTOR wants the header XSAVE leaves alone clear
        std::memcpy(st.gpr, s.gpr, sizeof st.gpr);
        PlaceAddresses(s, st.gpr, (uint64_t)(uintptr_t)m_page);
        // The interrupt flag goes in set, as it is for user code, and is removed from the result
        // again.
        st.rflags = s.rflags | 0x200;
        std::memcpy(st.image, s.image, kImageSize);
        NativeMediaExec(&st, m_code);
        std::memcpy(r.gpr, st.gpr, sizeof r.gpr);
        // RSP held the host's stack pointer, which has no counterpart in the emulator's run, so
        // the sample's value takes its place.
        r.gpr[4] = s.gpr[4];
        RestoreAddresses(s, r.gpr);
        r.rflags = st.rflags & ~0x200ull;
        std::memcpy(r.image, st.image, kImageSize);
        r.data.assign(m_page, m_page + 4096);
    }

    // The address registers as the sample had them, for the comparison.
    static void RestoreAddresses(const Sample& s, uint64_t* gpr)
    {
        // The addresses differ between the two runs by the position of the page and would
        // otherwise show as differences. Static, because RunOurs applies it to the emulator's
        // result as well.
        if (s.f->memory) {
            gpr[s.base] = s.gpr[s.base];
            if (s.index != 0xFF)
                gpr[s.index] = s.gpr[s.index];
        }
        if (s.f->Route(MediaRouteMaskMove))
            gpr[7] = s.gpr[7];
    }

private:
    uint8_t* m_code;
    uint8_t* m_page;
};

// The guest's image in and out of its save area, with the state unloaded.
void PutGuestImage(const uint8_t* image)
{
    // The save comes first: guest state still live in the registers could otherwise be saved
    // later, over the image copied here. Interrupts stay off so that nothing comes between the
    // save and the copy.
    HwIrqDisable();
    FpuSaveGuestState();
    std::memcpy(g_FxGuestSave[DcTest::VCPU].abBytes, image, kImageSize);
    HwIrqEnable();
}

void GetGuestImage(uint8_t* image)
{
    // What the instruction left may still be in the processor's registers, so it is saved to the
    // area before the area is read.
    HwIrqDisable();
    FpuSaveGuestState();
    std::memcpy(image, g_FxGuestSave[DcTest::VCPU].abBytes, kImageSize);
    HwIrqEnable();
}

// The image after a reset, with its MXCSR; XSTATE_BV names x87, SSE and AVX.
void ResetImage(uint8_t* image, uint32_t mxcsr)
{
    // The abridged tag byte stays zero too, which marks all x87 registers as empty.
    std::memset(image, 0, kImageSize);
    const uint16_t fcw = 0x37F;
    const uint64_t xstateBv = 7;
    std::memcpy(image, &fcw, 2);
    std::memcpy(image + 24, &mxcsr, 4);
    std::memcpy(image + 512, &xstateBv, 8);
}

std::string Hex(const uint8_t* p, uint32_t n)
{
    std::string out;
    char b[4];
    // From the last byte to the first, so a little-endian field reads as one number: bytes 34 12
    // print as 1234.
    for (uint32_t i = n; i-- > 0;) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

std::string Describe(const Sample& s)
{
    std::string out = s.f->Name() + ":";
    char b[24];
    for (uint8_t x : s.bytes) {
        snprintf(b, sizeof b, " %02X", x);
        out += b;
    }
    // MXCSR is shown beside the bytes because its rounding and denormal modes can change the
    // result of the same instruction.
    snprintf(b, sizeof b, " mxcsr=%x", *(const uint32_t*)(s.image + 24));
    return out + b;
}

// The fields of the image an instruction can change: FCW, FSW, the
// abridged tag word, MXCSR, ST0-ST7 (10 bytes each), XMM0-XMM15 and the
// upper halves of YMM0-YMM15.
struct Field {
    const char* name;
    uint32_t offset, size;
};
// Bytes outside these fields are not compared. Among them are the x87 instruction and operand
// pointers, which hold addresses that differ between the runs, and the XSAVE header.
std::vector<Field> ImageFields()
{
    std::vector<Field> f = {{"fcw", 0, 2}, {"fsw", 2, 2}, {"ftw", 4, 1}, {"mxcsr", 24, 4}};
    static const char* kSt[8] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
    for (uint32_t i = 0; i < 8; i++)
        f.push_back({kSt[i], 32 + i * 16, 10});
    static const char* kXmm[16] = {"xmm0", "xmm1", "xmm2",  "xmm3",  "xmm4",  "xmm5",  "xmm6",  "xmm7",
                                   "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
    static const char* kYmm[16] = {"ymm0h", "ymm1h", "ymm2h",  "ymm3h",  "ymm4h",  "ymm5h",  "ymm6h",  "ymm7h",
                                   "ymm8h", "ymm9h", "ymm10h", "ymm11h", "ymm12h", "ymm13h", "ymm14h", "ymm15h"};
    for (uint32_t i = 0; i < 16; i++)
        f.push_back({kXmm[i], 160 + i * 16, 16});
    for (uint32_t i = 0; i < 16; i++)
        f.push_back({kYmm[i], 576 + i * 16, 16});
    return f;
}

class EmMedia : public GuestMachine {
protected:
    // Gives the guest what the instructions need: the SSE and XSAVE bits of CR4, all of XCR0's
    // x87, SSE and AVX bits, and the feature words of the processor the test runs on, so both runs
    // start from the same set.
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(DcTest::Mode::Long64);
        UsePaging(Paging::Long, CR4_OSFXSR | CR4_OSXMMEXCPT | CR4_OSXSAVE);
        Map(kDataPage, kDataPage, GPTE_P | GPTE_RW);
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uLeaf1Ecx = c;
        f.uLeaf1Edx = d;
        f.Masks.FEATURES_MASK = ~0u;
        f.Masks.EXT_FEATURES_MASK = ~0u;
        MonState.Vcpu[VCPU].XcrState.Guest.XFEATURE_ENABLED_MASK = 7;
        MonState.Vcpu[VCPU].MonitorXcr0 = 7;
        FpuInitRaw(VCPU);
    }

    void TearDown() override
    {
        // Takes the guest's state out of the processor's registers before the fixture below goes,
        // so none of it is left live for the next test.
        HwIrqDisable();
        FpuSaveGuestState();
        HwIrqEnable();
        GuestMachine::TearDown();
    }

    // Loads the sample into the guest, executes it and collects the same fields as Native::Run,
    // with the address registers put back likewise.
    void RunOurs(const Sample& s, Result& r)
    {
        uint64_t gpr[16];
        std::memcpy(gpr, s.gpr, sizeof gpr);
        PlaceAddresses(s, gpr, kDataPage);
        for (uint32_t n = 0; n < 16; n++)
            env.Gpr(n) = gpr[n];
        R().rflags = s.rflags;
        R().rip = 0x1000;
        Cpu().RegCache.uFlags = 0;
        Poke(kDataPage, s.data.data(), 4096);
        PutGuestImage(s.image);
        const DcTest::Env::Outcome out = env.Execute(s.bytes);
        // An instruction that was not resolved counts as raised even when no exception was
        // delivered; the vector then comes from the fault record of the outcome.
        r.raised = out.raised || out.status != DC_STATUS_RESOLVED;
        r.vector = out.raised ? out.vector : out.fault.uVector;
        for (uint32_t n = 0; n < 16; n++)
            r.gpr[n] = env.Gpr(n);
        Native::RestoreAddresses(s, r.gpr);
        r.rflags = R().rflags;
        GetGuestImage(r.image);
        r.data = Peek(kDataPage, 4096);
    }
};

TEST_F(EmMedia, EveryTableEntryAgreesWithTheProcessor)
{
    const std::vector<Form> forms = AllForms();
    const std::vector<Field> fields = ImageFields();
    Generator gen(0x5EED3D1A);
    Native native;
    std::map<std::string, std::vector<std::string>> failures;
    // Keeps at most three examples for each form, so one wrong handler does not fill the log with
    // its twelve samples.
    auto fail = [&](const Sample& s, const std::string& what) {
        auto& v = failures[s.f->Name()];
        if (v.size() < 3)
            v.push_back(Describe(s) + "\n      " + what);
    };
    static Sample s;
    static Result ours, theirs;
    std::vector<std::string> lacking;
    for (const Form& f : forms) {
        // VEX forms of the SSE levels need the processor's AVX as well.
        if (!HostHas(f.Code()) || (f.enc != LEGACY && !HostHas(MEDIA_AVX))) {
            // Listed by name at the end and not counted as a failure, so the test passes on an
            // older processor while showing what it left out.
            lacking.push_back(f.Name());
            continue;
        }
        for (uint32_t k = 0; k < 12; k++) {
            gen.Next(f, s);
            RunOurs(s, ours);
            native.Run(s, theirs);
            // After an exception the states cannot match, so only the exception is reported. Every
            // sample is built to run without one.
            if (ours.raised) {
                fail(s, "raised #" + std::to_string(ours.vector));
                continue;
            }
            for (uint32_t n = 0; n < 16; n++)
                if (ours.gpr[n] != theirs.gpr[n])
                    fail(s, "gpr " + std::to_string(n) + ": ours " + Hex((uint8_t*)&ours.gpr[n], 8) +
                                ", processor " + Hex((uint8_t*)&theirs.gpr[n], 8));
            // The six arithmetic flags and the direction flag; other bits of RFLAGS are not
            // compared.
            if ((ours.rflags ^ theirs.rflags) & (kArith | 0x400))
                fail(s, "flags: ours " + Hex((uint8_t*)&ours.rflags, 4) + ", processor " +
                            Hex((uint8_t*)&theirs.rflags, 4));
            for (const Field& fd : fields)
                if (std::memcmp(ours.image + fd.offset, theirs.image + fd.offset, fd.size))
                    fail(s, std::string(fd.name) + ": ours " + Hex(ours.image + fd.offset, fd.size) +
                                ", processor " + Hex(theirs.image + fd.offset, fd.size));
            // Only the first differing byte is named, but the whole page is checked, so a store
            // outside the operand is found too.
            for (uint32_t i = 0; i < 4096; i++)
                if (ours.data[i] != theirs.data[i]) {
                    fail(s, "memory at +" + std::to_string(i));
                    break;
                }
        }
    }
    for (const auto& [name, examples] : failures) {
        std::string all;
        for (const std::string& e : examples)
            all += "\n  " + e;
        ADD_FAILURE() << name << " differs:" << all;
    }
    for (const std::string& name : lacking)
        std::printf("not on this processor, not compared: %s\n", name.c_str());
}

// --- the acceptance rules -------------------------------------------------------------

// The state a case changes from the fixture's (64-bit code, OSFXSR and
// OSXMMEXCPT set, XCR0 with x87, SSE and AVX).
enum Tweak : uint32_t {
    // Bits that can be combined. Where several modes were set, REAL would win over V86, and V86
    // over CODE32.
    NONE = 0,
    TS = 0x1,           // CR0.TS
    EM = 0x2,           // CR0.EM
    NO_OSFXSR = 0x4,
    XCR0_NO_AVX = 0x8,
    CODE32 = 0x10,
    REAL = 0x20,
    V86 = 0x40,
    MISALIGN8 = 0x80,   // the memory operand at a multiple of 8, not of 16
    MISALIGN16 = 0x100, // at a multiple of 16, not of 32
};

// One encoding and its expected outcome. The bytes are a hexadecimal string, and memory forms
// address through RBX.
struct RuleCase {
    const char* what;
    const char* bytes;
    uint32_t tweaks;
    int vector;         // -1: runs
    const char* log;    // a line the refusal logs, or null
};

// In a two-byte VEX prefix F8 means VEX.vvvv unused, while F0 names register 1: this is the
// difference between the accepted and refused rows. F2 in VMOVSS is F0 with pp = 2, the F3 prefix.
// The log lines are searched for exactly as written, odd spellings included, so a change to a
// message has to be made here as well.
const RuleCase kRules[] = {
    {"MOVAPS at a multiple of 8", "0F 28 03", MISALIGN8, 13, "[MediaInstr] Instruction memory operands must be aligned -> #GP"},
    {"MOVUPS at the same address", "0F 10 03", MISALIGN8, -1, nullptr},
    {"VMOVAPS with VEX.L = 1 at a multiple of 16", "C5 FC 28 03", MISALIGN16, 13, nullptr},
    {"VMOVAPS with VEX.L = 0 there", "C5 F8 28 03", MISALIGN16, -1, nullptr},
    {"MOVNTDQA at a multiple of 8", "66 0F 38 2A 03", MISALIGN8, 13, nullptr},
    {"VBROADCASTSS with VEX.L = 1", "C4 E2 7D 18 03", NONE, 6, "[MediaInstr] Instruction cannot have VEX.L bit set -> #UD"},
    {"VBROADCASTSD with VEX.L = 0", "C4 E2 79 19 03", NONE, 6, "[MediaInstr] Instruction cannot have VEX.L bit cleared -> #UD"},
    {"VPADDB with VEX.L = 1", "C5 F5 FC C2", NONE, 6, nullptr},
    {"VADDPS in real mode", "C5 F0 58 C2", REAL, 6, "[MediaInstr] VEX do not supported in real/v86 mode -> #UD"},
    {"VADDPS in virtual-8086 mode", "C5 F0 58 C2", V86, 6, "[MediaInstr] VEX do not supported in real/v86 mode -> #UD"},
    {"VADDPS with XCR0 lacking AVX", "C5 F0 58 C2", XCR0_NO_AVX, 6, "[MediaInstr] XCR0 doesn't contain bit 2 and 1 set -> #UD"},
    {"ADDPS with XCR0 lacking AVX", "0F 58 C2", XCR0_NO_AVX, -1, nullptr},
    {"PSHUFB on MMX registers in VEX form", "C4 E2 78 00 C1", NONE, 6, "[MediaInstr] Invalid instruction in VEX form -> #UD"},
    {"PADDB on MMX registers in VEX form", "C5 F8 FC C1", NONE, 6, "[MediaInstr] MMX instruction cannot be encoded as VEX -> #UD"},
    {"PSHUFB with 66 and F2", "66 F2 0F 38 00 C1", NONE, 6, "[SSSE3] F2/F3 prefixes are illegal in SSSE3/SSE4 instructions -> #UD"},
    {"PADDB with CR0.TS", "0F FC C1", TS, 7, "[MmmxCheckException] (Ts=1) -> #NM"},
    {"ADDPS with CR0.TS", "0F 58 C1", TS, 7, "[SseCheckException] (Ts=1) -> #NM"},
    {"VADDPS with CR0.TS", "C5 F0 58 C2", TS, 7, nullptr},
    {"PADDB with CR0.EM", "0F FC C1", EM, 6, "[MmxCheckException] Em=1 -> #UD"},
    {"ADDPS with CR0.EM", "0F 58 C1", EM, 6, "[SseCheckException] #UD"},
    {"ADDPS with CR4.OSFXSR clear", "0F 58 C1", NO_OSFXSR, 6, "[SseCheckException] #UD"},
    {"PADDB with CR4.OSFXSR clear", "0F FC C1", NO_OSFXSR, -1, nullptr},
    {"MOVNTPS to a register", "0F 2B C1", NONE, 6, "[MediaInstr] Memory argument is mandatory for the instruction -> #UD"},
    {"MOVMSKPS from memory", "0F 50 03", NONE, 6, "[MediaInstr] Cannot execute instruction with ARG_MEM -> #UD"},
    {"PSRLW by an immediate on memory", "0F 71 13 02", NONE, 6, "[MediaInstr] Cannot execute instruction with ARG_MEM -> #UD"},
    {"VMOVSS from memory with VEX.vvvv used", "C5 F2 10 03", NONE, 6, "[MediaInstr] Cannot execute instruction with ARG_MEM -> #UD"},
    {"VMOVSS between registers with VEX.vvvv used", "C5 F2 10 C2", NONE, -1, nullptr},
    {"VMOVUPS with VEX.vvvv used", "C5 F0 10 C2", NONE, 6, "[MediaInstr] Instruction cannot have VEX.vvvv != 15 -> #UD"},
    {"VPERMILPS with VEX.W = 1", "C4 E2 F1 0C C2", NONE, 6, "[MediaInstr] cannot use REX.W prefix -> #UD"},
    {"VPERMILPS in legacy form", "66 0F 38 0C C1", NONE, 6, "[MediaInstr] AVX instruction must be encoded in VEX form -> #UD"},
    {"VCVTPH2PS in legacy form", "66 0F 38 13 C1", NONE, 6, "[MediaInstr] AVX instruction must be encoded in VEX form -> #UD"},
    {"PEXTRB without 66", "0F 3A 14 C1 01", NONE, 6, "[SSE4] 66 prefix must exist in 0F 3A instruction -> #UD"},
    {"PALIGNR on MMX registers", "0F 3A 0F C1 03", NONE, -1, nullptr},
    {"PALIGNR with F3", "F3 0F 3A 0F C1 03", NONE, 6, "[SSE4] 66 prefix must exist in 0F 3A instruction -> #UD"},
    {"VPALIGNR without 66", "C4 E3 70 0F C2 03", NONE, 6, "[SSE4] 66 prefix must exist in VEX instructions -> #UD"},
    {"VPEXTRQ in 32-bit code", "C4 E3 F9 16 C1 01", CODE32, 6, "[SSE4] vpextrq/vpinsrq in 32-bit mode with RexW -> #UD"},
    {"VPEXTRD in 32-bit code", "C4 E3 79 16 C1 01", CODE32, -1, nullptr},
    {"an empty entry of 0F 38", "66 0F 38 50 C1", NONE, 6, "PANIC@85.1 (66 f 38)"},
    {"an empty column of 0F 58 ... 0F 6C without 66", "0F 6C C1", NONE, 6, "PANIC@85.1 (f 6c c1)"},
    {"ADDPS with LOCK", "F0 0F 58 C1", NONE, 6, nullptr},
};

TEST_F(EmMedia, AcceptanceRules)
{
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    for (const RuleCase& c : kRules) {
        SCOPED_TRACE(c.what);
        env.SetMode(c.tweaks & REAL ? DcTest::Mode::Real
                    : c.tweaks & V86 ? DcTest::Mode::V86
                    : c.tweaks & CODE32 ? DcTest::Mode::Compat32
                                         : DcTest::Mode::Long64);
        // CR0, CR4 and XCR0 are built from nothing for each case, so no tweak carries over to the
        // next one.
        R().cr0 = (c.tweaks & REAL ? 0 : CR0_PE | CR0_PG) | (c.tweaks & TS ? CR0_TS : 0) | (c.tweaks & EM ? CR0_EM : 0);
        R().cr4 = (CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT | CR4_OSXSAVE) & ~(c.tweaks & NO_OSFXSR ? CR4_OSFXSR : 0);
        MonState.Vcpu[VCPU].XcrState.Guest.XFEATURE_ENABLED_MASK = c.tweaks & XCR0_NO_AVX ? 3 : 7;
        // 0x20100 is a multiple of 32. Adding 8 leaves a multiple of 8 only, and adding 16 breaks
        // just the 32-byte alignment that VEX.L = 1 asks for.
        env.Gpr(3) = kDataPage + 0x100 + (c.tweaks & MISALIGN8 ? 8 : c.tweaks & MISALIGN16 ? 16 : 0);
        R().rip = 0x1000;
        LogCapture log;
        g_LogLevel = 1;
        const DcTest::Env::Outcome out = env.Execute(DcTest::Bytes(c.bytes));
        if (c.vector < 0) {
            EXPECT_FALSE(out.raised) << "raised #" << out.vector;
            EXPECT_EQ(out.status, DC_STATUS_RESOLVED);
        } else {
            EXPECT_TRUE(out.raised);
            EXPECT_EQ(out.vector, (uint32_t)c.vector);
            // Holds for the alignment #GP as well, which pushes an error code of zero.
            EXPECT_EQ(out.errorCode, 0u);
        }
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
    }
}

// --- exceptions the copy itself raises --------------------------------------------------

// DIVPS XMM0, XMM1 with a zero divisor, and SQRTSS of a negative number
// (invalid) and ADDPS of a denormal (denormal operand), each with its
// MXCSR mask bit clear: #XM, or #UD with CR4.OSXMMEXCPT clear; the
// destination keeps its value, MXCSR gains the flag, and the monitor goes
// on to the next instruction.
TEST_F(EmMedia, UnmaskedSimdExceptionsReachTheGuest)
{
    // Each case must set just its own flag: the image starts with all six clear, and the whole
    // group is compared with the single expected bit.
    struct Case {
        const char* what;
        const char* bytes;
        uint32_t source;     // every lane of XMM1
        uint32_t maskBit;    // MXCSR mask bit cleared
        uint32_t flag;       // the exception flag the processor sets
    } cases[] = {
        {"divide by zero", "0F 5E C1", 0x00000000, 0x200, 0x4},
        {"invalid", "F3 0F 51 C1", 0xBF800000, 0x80, 0x1},
        {"denormal operand", "0F 58 C1", 0x00000001, 0x100, 0x2},
    };
    for (const Case& c : cases) {
        for (bool osxmmexcpt : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (osxmmexcpt ? " with" : " without") + " OSXMMEXCPT");
            R().cr4 = CR4_PAE | CR4_OSFXSR | CR4_OSXSAVE | (osxmmexcpt ? CR4_OSXMMEXCPT : 0);
            alignas(64) uint8_t image[kImageSize];
            // For the zero divisor this is 0x1F80 - 0x200 = 0x1D80: one exception unmasked, the
            // others still masked.
            ResetImage(image, 0x1F80 & ~c.maskBit);
            // XMM0, at offset 160, gets 1.0 in each lane, and XMM1, at 176, the source.
            for (uint32_t lane = 0; lane < 4; lane++) {
                const uint32_t one = 0x3F800000;
                std::memcpy(image + 160 + lane * 4, &one, 4);
                std::memcpy(image + 176 + lane * 4, &c.source, 4);
            }
            PutGuestImage(image);
            R().rip = 0x1000;
            const DcTest::Env::Outcome out = env.Execute(DcTest::Bytes(c.bytes));
            EXPECT_TRUE(out.raised);
            // 19 is #XM. Without OSXMMEXCPT the guest has not said it can handle that, so it gets
            // #UD instead.
            EXPECT_EQ(out.vector, osxmmexcpt ? 19u : 6u);
            alignas(64) uint8_t after[kImageSize];
            GetGuestImage(after);
            EXPECT_EQ(std::memcmp(after + 160, image + 160, 16), 0) << "the destination is unchanged";
            uint32_t mxcsrAfter;
            std::memcpy(&mxcsrAfter, after + 24, 4);
            EXPECT_EQ(mxcsrAfter & 0x3F, c.flag);

            // The monitor goes on: the next instruction, with the exception
            // masked again, runs.
            const uint32_t masked = 0x1F80;
            // Restores the default MXCSR, which also clears the flag the exception set. The
            // destination was not changed, so the same instruction can run again on the same
            // operands.
            std::memcpy(after + 24, &masked, 4);
            PutGuestImage(after);
            R().rip = 0x1000;
            const DcTest::Env::Outcome next = env.Execute(DcTest::Bytes(c.bytes));
            EXPECT_FALSE(next.raised);
        }
    }
}

// --- outside 64-bit code, where the processor cannot be asked -----------------------------

// Against the manual: destinations of 32 bits, VEX.W ignored outside
// 64-bit code, and operand reads of the exact size.
TEST_F(EmMedia, OutsideLongModeAgainstTheManual)
{
    // Outside 64-bit code a 32-bit result must leave the upper half of the register's storage as
    // it was, hence the patterns there. In the VCVTSI2SD case 0xFFFFFFFF must be read as -1; as a
    // 64-bit number it would give 4294967295.0. In the PMOVMSKB case only bytes 0 and 7 of XMM1
    // have their top bit set, which makes 0x81. A NaN converts to 0x80000000.
    struct Case {
        const char* what;
        DcTest::Mode mode;
        const char* bytes;
        uint64_t xmm1Low;
        uint64_t rax, rcx;
        uint64_t wantRax, wantRcx;
        uint64_t wantXmm0Low;   // ~0: not checked
    } cases[] = {
        {"CVTTSD2SI EAX, XMM1 writes EAX", DcTest::Mode::Prot32, "F2 0F 2C C1", 0x400E000000000000 /* 3.75 */,
         0xAAAAAAAA55555555, 0, 0xAAAAAAAA00000003, 0, ~0ull},
        {"VCVTTSD2SI ECX, XMM1 with VEX.W = 1 on a NaN", DcTest::Mode::Prot32, "C4 E1 FB 2C C9",
         0x7FF8000000000000, 0x1234, 0xFFFFFFFF11111111, 0x1234, 0xFFFFFFFF80000000, ~0ull},
        {"VCVTSI2SD XMM0, XMM0, EAX with VEX.W = 1 converts 32 bits", DcTest::Mode::Prot32, "C4 E1 FB 2A C0", 0,
         0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xBFF0000000000000 /* -1.0 */},
        {"PMOVMSKB EAX, XMM1 in 16-bit code writes all of EAX", DcTest::Mode::Prot16, "66 0F D7 C1",
         0x8000000000000080, 0xFFFF0000FFFFFFFF, 0, 0xFFFF000000000081, 0, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.SetMode(c.mode);
        alignas(64) uint8_t image[kImageSize];
        ResetImage(image, 0x1F80);
        std::memcpy(image + 176, &c.xmm1Low, 8);
        PutGuestImage(image);
        env.Gpr(0) = c.rax;
        env.Gpr(1) = c.rcx;
        R().rip = 0x1000;
        const DcTest::Env::Outcome out = env.Execute(DcTest::Bytes(c.bytes));
        ASSERT_FALSE(out.raised) << "#" << out.vector;
        EXPECT_EQ(env.Gpr(0), c.wantRax);
        EXPECT_EQ(env.Gpr(1), c.wantRcx);
        // All ones marks a case whose result goes to a general register, so XMM0 is not looked at.
        if (c.wantXmm0Low != ~0ull) {
            alignas(64) uint8_t after[kImageSize];
            GetGuestImage(after);
            uint64_t xmm0;
            std::memcpy(&xmm0, after + 160, 8);
            EXPECT_EQ(xmm0, c.wantXmm0Low);
        }
    }
}

// PINSRW MM0, [m16], 1 reads 2 bytes: the last two of a page before an
// unmapped one.
TEST_F(EmMedia, OperandReadsHaveTheInstructionsSize)
{
    FpuInitRaw(VCPU);
    Poke<uint16_t>(kDataPage + 0xFFE, 0xBEEF);
    // The operand is the bytes 0x20FFE and 0x20FFF. A read of 4 or 8 bytes would reach 0x21000 and
    // raise a page fault.
    env.Gpr(3) = kDataPage + 0xFFE;
    R().rip = 0x1000;
    const DcTest::Env::Outcome out = env.Execute(DcTest::Bytes("0F C4 03 01"));
    ASSERT_FALSE(out.raised) << "#" << out.vector;
    alignas(64) uint8_t after[kImageSize];
    GetGuestImage(after);
    uint16_t word;
    // MM0 starts at offset 32 of the image, and the immediate 1 selects its second word, 2 bytes
    // further on.
    std::memcpy(&word, after + 32 + 2, 2);
    EXPECT_EQ(word, 0xBEEF);

    // The opposite case: 32 bytes from 0xFF0 run 16 bytes into the missing page, so the fault
    // shows that the page after the data really is absent.
    env.Gpr(3) = kDataPage + 0xFF0;
    R().rip = 0x1000;
    const DcTest::Env::Outcome wide = env.Execute(DcTest::Bytes("C5 FE 6F 03"));   // VMOVDQU YMM0, [RBX]: 32 bytes
    EXPECT_TRUE(wide.raised);
    EXPECT_EQ(wide.vector, 14u);
}

// At the end of a page before one that is not present: the widening
// conversions read 16 bytes with VEX.L = 1, and the masked moves touch
// only the elements their mask enables (neither fault nor write on the
// others), while an enabled element on the missing page still faults.
TEST_F(EmMedia, MaskedAndWideningAccessesStopAtTheirElements)
{
    // In the MASKMOVQ case the mask bytes 80 00 00 80 enable bytes 0 and 3. MM0 begins 11 22 33
    // 44, so memory becomes 11 3C 3C 44, or 0x443C3C11 as a number. In the case that faults, the
    // mask is set for dword 2, which lies at 0xFF8 + 8, the first byte of the missing page.
    struct Case {
        const char* what;
        const char* bytes;
        uint32_t offset;             // of RBX (RDI for the byte forms) in the page
        uint64_t maskLow, maskHigh;  // XMM1; MM1 the low half
        int vector;                  // -1: runs
        uint64_t memory;             // the page from offset (at most 8 bytes) after it; 0: not checked
        uint64_t xmm0Low;            // 0: not checked
    } cases[] = {
        {"VCVTPS2PD YMM0, [RBX]", "C5 FC 5A 03", 0xFF0, 0, 0, -1, 0, 0x3F87878780000000},
        {"VCVTDQ2PD YMM0, [RBX]", "C5 FE E6 03", 0xFF0, 0, 0, -1, 0, 0x41CE1E1E1E000000},
        {"VMASKMOVPS XMM0, XMM1, [RBX], the disabled half missing", "C4 E2 71 2C 03", 0xFF8, 0x8000000080000000, 0,
         -1, 0, 0x3C3C3C3C3C3C3C3C},
        {"VMASKMOVPS XMM0, XMM1, [RBX], an enabled dword missing", "C4 E2 71 2C 03", 0xFF8, 0, 0x80000000, 14, 0, 0},
        {"VMASKMOVPS [RBX], XMM1, XMM0", "C4 E2 71 2E 03", 0xFF8, 0x0000000080000000, 0, -1, 0x3C3C3C3C3F800000, 0},
        {"VMASKMOVPD [RBX], YMM1, YMM0", "C4 E2 75 2F 03", 0xFF8, 0x8000000000000000, 0, -1, 0x400000003F800000, 0},
        {"MASKMOVQ MM0, MM1", "0F F7 C1", 0xFFC, 0x80000080, 0, -1, 0x443C3C11, 0},
        {"MASKMOVDQU XMM0, XMM1", "66 0F F7 C1", 0xFF8, 0x8000000000000080, 0, -1, 0x403C3C3C3C3C3C00, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(64) uint8_t image[kImageSize];
        ResetImage(image, 0x1F80);
        // The floats 1.0, 2.0, 3.0 and 4.0, lowest lane first.
        const uint64_t xmm0[2] = {0x400000003F800000, 0x4080000040400000};
        const uint64_t mm0 = 0x8877665544332211;
        std::memcpy(image + 160, xmm0, 16);
        std::memcpy(image + 176, &c.maskLow, 8);
        std::memcpy(image + 184, &c.maskHigh, 8);
        std::memcpy(image + 32, &mm0, 8);
        // MM1 gets the low half of the mask too, so the MMX and the XMM forms can share the table.
        std::memcpy(image + 48, &c.maskLow, 8);
        PutGuestImage(image);
        const std::vector<uint8_t> fill(0x1000 - c.offset, 0x3C);   // 0x3C3C3C3C as a float is 0.0115
        Poke(kDataPage + c.offset, fill.data(), (uint32_t)fill.size());
        // The byte-masked moves address memory through RDI, the other cases through RBX; setting
        // both serves either.
        env.Gpr(3) = env.Gpr(7) = kDataPage + c.offset;
        R().rip = 0x1000;
        const DcTest::Env::Outcome out = env.Execute(DcTest::Bytes(c.bytes));
        if (c.vector < 0) {
            EXPECT_FALSE(out.raised) << "#" << out.vector;
        } else {
            EXPECT_TRUE(out.raised && out.vector == (uint32_t)c.vector) << out.vector;
        }
        // After the expected fault there is no result to compare.
        if (out.raised)
            continue;
        if (c.memory) {
            // From offset 0xFFC only 4 bytes remain in the page. The rest of after stays zero, so
            // the expected value has zeros there.
            const uint32_t n = std::min<uint32_t>(8, 0x1000 - c.offset);
            uint64_t after = 0;
            const std::vector<uint8_t> bytes = Peek(kDataPage + c.offset, n);
            std::memcpy(&after, bytes.data(), n);
            EXPECT_EQ(after, c.memory) << std::hex << after;
        }
        if (c.xmm0Low) {
            alignas(64) uint8_t after[kImageSize];
            GetGuestImage(after);
            uint64_t low;
            std::memcpy(&low, after + 160, 8);
            EXPECT_EQ(low, c.xmm0Low) << std::hex << low;
        }
    }
}

// Guest code run again at one address comes from the decoder's kept record:
// a row whose operands the table swaps (PEXTRB, VMASKMOVPS's store) must
// find them in the decoder's order each time.
TEST_F(EmMedia, SwappedOperandsAgainFromTheKeptRecord)
{
    constexpr uint64_t kCode = 0x10000;
    Map(kCode, kCode, GPTE_P | GPTE_RW);
    alignas(64) uint8_t image[kImageSize];
    ResetImage(image, 0x1F80);
    // Each byte holds its own position, so a wrong element or order shows in the value: byte 5 is
    // A5, and the low eight bytes read as 0xA7A6A5A4A3A2A1A0.
    for (uint32_t i = 0; i < 16; i++)
        image[160 + i] = (uint8_t)(0xA0 + i);   // XMM0
    std::memset(image + 176, 0xFF, 16);           // XMM1: every element enabled
    struct Case {
        const char* what;
        const char* bytes;
        uint32_t length;
        uint64_t ecx;       // 0: not checked
        uint64_t memory;    // the data page's first 8 bytes; 0: not checked
        bool avx;
    } cases[] = {
        {"PEXTRB ECX, XMM0, 5", "66 0F 3A 14 C1 05", 6, 0xA5, 0, false},
        {"VMASKMOVPS [RBX], XMM1, XMM0", "C4 E2 71 2E 03", 5, 0, 0xA7A6A5A4A3A2A1A0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.avx && !HostHas(MEDIA_AVX))
            continue;
        const std::vector<uint8_t> bytes = DcTest::Bytes(c.bytes);
        // Both cases use the same address, so the second also depends on the decoder seeing that
        // the bytes there have changed.
        Poke(kCode, bytes.data(), (uint32_t)bytes.size());
        // The first run decodes and the later ones can use the kept record. Operands swapped once
        // too often would give an alternating result, which a third run helps to show.
        for (int run = 0; run < 3; run++) {
            PutGuestImage(image);
            // Memory and RCX are cleared before each run, so the result of the former run cannot
            // pass for this one's.
            Poke<uint64_t>(kDataPage, 0);
            env.Gpr(1) = 0;
            env.Gpr(3) = kDataPage;
            R().rip = kCode;
            const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            ASSERT_FALSE(r.raised) << "run " << run << ": #" << r.vector;
            // The length has to come out right from the record as well, not only from a fresh
            // decode.
            EXPECT_EQ(R().rip, kCode + c.length) << "run " << run;
            if (c.ecx) {
                EXPECT_EQ(env.Gpr(1), c.ecx) << "run " << run;
            }
            if (c.memory) {
                EXPECT_EQ(Peek<uint64_t>(kDataPage), c.memory) << "run " << run;
            }
        }
    }
}

// --- the printer's names ---------------------------------------------------------------

TEST_F(EmMedia, NamesForThePrinter)
{
    // An empty name means the tables have no instruction for that encoding. That includes 66 0F 38
    // 0C without VEX, which exists only as VPERMILPS. With both 66 and F2 present, F2 decides,
    // giving addsd.
    struct Case {
        const char* bytes;
        const char* name;
    } cases[] = {
        {"0F 58 C1", "addps"},        {"C5 F0 58 C2", "vaddps"},  {"66 0F 58 C1", "addpd"},
        {"66 F2 0F 58 C1", "addsd"},  {"C5 F3 58 C1", "vaddsd"},  {"F3 0F 58 C1", "addss"},
        {"F2 0F 38 F0 C1", "crc32"},  {"0F 3A 0F C1 08", "palignr"}, {"66 0F 3A 0F C1 08", "palignr"},
        {"66 0F 38 0C C1", ""},       {"C4 E2 79 0C C1", "vpermilps"}, {"0F FC C1", "paddb"},
        {"66 0F FC C1", "paddb"},     {"C5 F1 FC C1", "vpaddb"},  {"0F 38 00 C1", "pshufb"},
        {"66 0F 38 50 C1", ""},       {"0F 70 C1 00", "pshufw"},  {"66 0F 73 D9 04", "psrldq"},
        {"66 0F 38 10 C1", "pblendvb"}, {"0F 6C C1", ""},
    };
    for (const Case& c : cases) {
        DcInstruction* in = env.Decode(DcTest::Bytes(c.bytes));
        ASSERT_NE(in, nullptr) << c.bytes;
        EXPECT_STREQ(DcInstrName(in), c.name) << c.bytes;
    }
}

// Every form's name against an independent disassembler (Zydis), which
// names the register forms of MOVLPS and MOVHPS MOVHLPS and MOVLHPS and
// the REX.W forms of MOVD, PEXTRD and PINSRD with a q.
TEST_F(EmMedia, EveryFormIsNamedAsTheDisassemblerNamesIt)
{
    ZydisDecoder zydis;
    ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    Generator gen(0x4E414D45);
    static Sample s;
    std::vector<std::string> failures;
    // One sample is enough, as the name does not depend on the register contents. Nothing is
    // executed, so forms the processor lacks are checked too. The list is a temporary that lives
    // as long as the loop, and so does the Form that s points to.
    for (const Form& f : AllForms()) {
        gen.Next(f, s);
        DcInstruction* in = env.Decode(s.bytes);
        ZydisDecodedInstruction z;
        ZydisDecodedOperand zo[ZYDIS_MAX_OPERAND_COUNT];
        if (!in || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis, s.bytes.data(), s.bytes.size(), &z, zo))) {
            failures.push_back(Describe(s) + ": not decoded");
            continue;
        }
        const std::string ours = DcInstrName(in);
        const std::string theirs = ZydisMnemonicGetString(z.mnemonic);
        std::string alias = ours;
        if (!f.memory && (ours == "movlps" || ours == "vmovlps"))
            alias.replace(alias.size() - 3, 3, "hlps");
        if (!f.memory && (ours == "movhps" || ours == "vmovhps"))
            alias.replace(alias.size() - 3, 3, "lhps");
        // The alias is accepted beside the plain name and does not replace it, so it does no harm
        // that names such as movapd also match this test.
        if ((z.attributes & (ZYDIS_ATTRIB_HAS_REX | ZYDIS_ATTRIB_HAS_VEX)) && (in->uRex & DC_REX_W) &&
            !ours.empty() && ours.back() == 'd' && (ours.find("mov") != std::string::npos || ours.find("pextr") != std::string::npos ||
                                                    ours.find("pinsr") != std::string::npos))
            alias.back() = 'q';
        if (theirs != ours && theirs != alias)
            failures.push_back(Describe(s) + ": ours " + ours + ", disassembler " + theirs);
    }
    // Reported after the loop, so one run shows every form whose name differs.
    for (const std::string& e : failures)
        ADD_FAILURE() << e;
}

} // namespace
