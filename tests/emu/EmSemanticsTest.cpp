// The integer, shift, move and branch handlers against two independent
// references: random instructions on random register state (and, in the
// memory suite, random guest memory) run through the decoder and the
// handlers (DcDecodeAndExecute), through the CPU emulator library
// (unicorn) in the same mode, and, for register forms in 64-bit code, on
// this machine's own processor. Registers, memory, RIP and the flags the
// architecture defines must agree with unicorn; registers and every flag
// the handler takes from the host, the undefined ones included, must agree
// with the processor. The generator is seeded, so a failure reproduces;
// each failure prints its mode, bytes and state.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostCpuState.h"
#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"
#include "emu/NativeExec.h"
#include "support/GuestMachine.h"

using namespace Mon;
using DcTest::Env;
using DcTest::Mode;

namespace {

// --- instruction templates ---------------------------------------------------------------

enum Form : uint8_t {
    FORM_NONE,       // opcode only
    FORM_MODRM,      // ModRM with two registers
    FORM_GROUP,      // ModRM.reg = ext, r/m a register
    FORM_OPREG,      // register in the opcode's low three bits
    FORM_ADDRESS,    // ModRM with a memory form that is only computed (LEA)
    FORM_MOFFS,      // an absolute offset as wide as the address size
};

enum Imm : uint8_t { IMM_NONE, IMM_B, IMM_Z, IMM_V, IMM_REL8, IMM_RELZ };

// Which flags the architecture defines, and which the handler takes from
// the host processor.
enum FlagClass : uint8_t {
    CLS_NONE,        // no flag changes
    CLS_ARITH,       // OF SF ZF AF PF CF
    CLS_LOGIC,       // AF undefined
    CLS_INCDEC,      // CF unchanged
    CLS_MUL,         // CF OF defined
    CLS_DIV,         // none defined
    CLS_SHIFT,       // by count
    CLS_ROTATE,
    CLS_DSHIFT,
    CLS_BT,          // CF
    CLS_BSF,         // ZF
    CLS_AAA,         // CF AF
    CLS_DAA,         // all but OF
    CLS_AAM,         // SF ZF PF
    CLS_BRANCH,
};

enum Count : uint8_t { COUNT_NONE, COUNT_ONE, COUNT_IMM, COUNT_CL };

constexpr uint8_t M16 = 1, M32 = 2, M64 = 4, ALL = 7, NO64 = 3, NOT16 = 6;

// Which suites draw a template: register forms, or forms that reach memory
// (ModRM forms with a memory r/m, and the instructions that address memory
// by themselves).
constexpr uint8_t REG = 1, MEM = 2, BOTH = 3;

struct Template {
    const char* name;
    uint8_t map;       // 0 one-byte, 1 the 0F map
    uint8_t op;
    Form form;
    uint8_t ext;
    Imm imm;
    FlagClass cls;
    bool byteOp;
    Count count;
    uint8_t modes;
    uint8_t suites = 0;       // 0: BOTH for ModRM forms, else REG
    bool lockable = false;    // with a memory destination
};

std::vector<Template> BuildTemplates()
{
    std::vector<Template> t;
    static const char* kAlu[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    for (uint8_t k = 0; k < 8; k++) {
        const FlagClass c = (k == 1 || k == 4 || k == 6) ? CLS_LOGIC : CLS_ARITH;
        const uint8_t b = (uint8_t)(k * 8);
        const bool lockable = k != 7;
        t.push_back({kAlu[k], 0, b, FORM_MODRM, 0, IMM_NONE, c, true, COUNT_NONE, ALL, 0, lockable});
        t.push_back({kAlu[k], 0, (uint8_t)(b + 1), FORM_MODRM, 0, IMM_NONE, c, false, COUNT_NONE, ALL, 0, lockable});
        t.push_back({kAlu[k], 0, (uint8_t)(b + 2), FORM_MODRM, 0, IMM_NONE, c, true, COUNT_NONE, ALL});
        t.push_back({kAlu[k], 0, (uint8_t)(b + 3), FORM_MODRM, 0, IMM_NONE, c, false, COUNT_NONE, ALL});
        t.push_back({kAlu[k], 0, (uint8_t)(b + 4), FORM_NONE, 0, IMM_B, c, true, COUNT_NONE, ALL});
        t.push_back({kAlu[k], 0, (uint8_t)(b + 5), FORM_NONE, 0, IMM_Z, c, false, COUNT_NONE, ALL});
        t.push_back({kAlu[k], 0, 0x80, FORM_GROUP, k, IMM_B, c, true, COUNT_NONE, ALL, 0, lockable});
        t.push_back({kAlu[k], 0, 0x81, FORM_GROUP, k, IMM_Z, c, false, COUNT_NONE, ALL, 0, lockable});
        t.push_back({kAlu[k], 0, 0x83, FORM_GROUP, k, IMM_B, c, false, COUNT_NONE, ALL, 0, lockable});
    }
    t.push_back({"test", 0, 0x84, FORM_MODRM, 0, IMM_NONE, CLS_LOGIC, true, COUNT_NONE, ALL});
    t.push_back({"test", 0, 0x85, FORM_MODRM, 0, IMM_NONE, CLS_LOGIC, false, COUNT_NONE, ALL});
    t.push_back({"test", 0, 0xA8, FORM_NONE, 0, IMM_B, CLS_LOGIC, true, COUNT_NONE, ALL});
    t.push_back({"test", 0, 0xA9, FORM_NONE, 0, IMM_Z, CLS_LOGIC, false, COUNT_NONE, ALL});
    t.push_back({"test", 0, 0xF6, FORM_GROUP, 0, IMM_B, CLS_LOGIC, true, COUNT_NONE, ALL});
    t.push_back({"test", 0, 0xF7, FORM_GROUP, 0, IMM_Z, CLS_LOGIC, false, COUNT_NONE, ALL});
    static const struct {
        const char* name;
        uint8_t ext;
        FlagClass cls;
    } kUnary[] = {{"not", 2, CLS_NONE}, {"neg", 3, CLS_ARITH}, {"mul", 4, CLS_MUL},
                  {"imul", 5, CLS_MUL}, {"div", 6, CLS_DIV},   {"idiv", 7, CLS_DIV}};
    for (const auto& u : kUnary) {
        const bool lockable = u.ext == 2 || u.ext == 3;
        t.push_back({u.name, 0, 0xF6, FORM_GROUP, u.ext, IMM_NONE, u.cls, true, COUNT_NONE, ALL, 0, lockable});
        t.push_back({u.name, 0, 0xF7, FORM_GROUP, u.ext, IMM_NONE, u.cls, false, COUNT_NONE, ALL, 0, lockable});
    }
    t.push_back({"inc", 0, 0xFE, FORM_GROUP, 0, IMM_NONE, CLS_INCDEC, true, COUNT_NONE, ALL, 0, true});
    t.push_back({"dec", 0, 0xFE, FORM_GROUP, 1, IMM_NONE, CLS_INCDEC, true, COUNT_NONE, ALL, 0, true});
    t.push_back({"inc", 0, 0xFF, FORM_GROUP, 0, IMM_NONE, CLS_INCDEC, false, COUNT_NONE, ALL, 0, true});
    t.push_back({"dec", 0, 0xFF, FORM_GROUP, 1, IMM_NONE, CLS_INCDEC, false, COUNT_NONE, ALL, 0, true});
    t.push_back({"inc", 0, 0x40, FORM_OPREG, 0, IMM_NONE, CLS_INCDEC, false, COUNT_NONE, NO64});
    t.push_back({"dec", 0, 0x48, FORM_OPREG, 0, IMM_NONE, CLS_INCDEC, false, COUNT_NONE, NO64});
    t.push_back({"imul", 0, 0x69, FORM_MODRM, 0, IMM_Z, CLS_MUL, false, COUNT_NONE, ALL});
    t.push_back({"imul", 0, 0x6B, FORM_MODRM, 0, IMM_B, CLS_MUL, false, COUNT_NONE, ALL});
    t.push_back({"imul", 1, 0xAF, FORM_MODRM, 0, IMM_NONE, CLS_MUL, false, COUNT_NONE, ALL});

    static const struct {
        const char* name;
        FlagClass cls;
    } kShift[8] = {{"rol", CLS_ROTATE}, {"ror", CLS_ROTATE}, {"rcl", CLS_ROTATE}, {"rcr", CLS_ROTATE},
                   {"shl", CLS_SHIFT},  {"shr", CLS_SHIFT},  {"sal", CLS_SHIFT},  {"sar", CLS_SHIFT}};
    for (uint8_t n = 0; n < 8; n++) {
        const auto& s = kShift[n];
        t.push_back({s.name, 0, 0xC0, FORM_GROUP, n, IMM_B, s.cls, true, COUNT_IMM, ALL});
        t.push_back({s.name, 0, 0xC1, FORM_GROUP, n, IMM_B, s.cls, false, COUNT_IMM, ALL});
        t.push_back({s.name, 0, 0xD0, FORM_GROUP, n, IMM_NONE, s.cls, true, COUNT_ONE, ALL});
        t.push_back({s.name, 0, 0xD1, FORM_GROUP, n, IMM_NONE, s.cls, false, COUNT_ONE, ALL});
        t.push_back({s.name, 0, 0xD2, FORM_GROUP, n, IMM_NONE, s.cls, true, COUNT_CL, ALL});
        t.push_back({s.name, 0, 0xD3, FORM_GROUP, n, IMM_NONE, s.cls, false, COUNT_CL, ALL});
    }
    t.push_back({"shld", 1, 0xA4, FORM_MODRM, 0, IMM_B, CLS_DSHIFT, false, COUNT_IMM, ALL});
    t.push_back({"shld", 1, 0xA5, FORM_MODRM, 0, IMM_NONE, CLS_DSHIFT, false, COUNT_CL, ALL});
    t.push_back({"shrd", 1, 0xAC, FORM_MODRM, 0, IMM_B, CLS_DSHIFT, false, COUNT_IMM, ALL});
    t.push_back({"shrd", 1, 0xAD, FORM_MODRM, 0, IMM_NONE, CLS_DSHIFT, false, COUNT_CL, ALL});

    static const char* kBt[4] = {"bt", "bts", "btr", "btc"};
    static const uint8_t kBtOp[4] = {0xA3, 0xAB, 0xB3, 0xBB};
    for (uint8_t k = 0; k < 4; k++) {
        t.push_back({kBt[k], 1, kBtOp[k], FORM_MODRM, 0, IMM_NONE, CLS_BT, false, COUNT_NONE, ALL, 0, k != 0});
        t.push_back({kBt[k], 1, 0xBA, FORM_GROUP, (uint8_t)(4 + k), IMM_B, CLS_BT, false, COUNT_NONE, ALL, 0, k != 0});
    }
    t.push_back({"bsf", 1, 0xBC, FORM_MODRM, 0, IMM_NONE, CLS_BSF, false, COUNT_NONE, ALL});
    t.push_back({"bsr", 1, 0xBD, FORM_MODRM, 0, IMM_NONE, CLS_BSF, false, COUNT_NONE, ALL});
    t.push_back({"bswap", 1, 0xC8, FORM_OPREG, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, NOT16});
    t.push_back({"cbw", 0, 0x98, FORM_NONE, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"cwd", 0, 0x99, FORM_NONE, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    for (uint8_t cc = 0; cc < 16; cc++) {
        t.push_back({"setcc", 1, (uint8_t)(0x90 + cc), FORM_GROUP, 0, IMM_NONE, CLS_NONE, true, COUNT_NONE, ALL});
        t.push_back({"cmovcc", 1, (uint8_t)(0x40 + cc), FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    }
    t.push_back({"xchg", 0, 0x86, FORM_MODRM, 0, IMM_NONE, CLS_NONE, true, COUNT_NONE, ALL, 0, true});
    t.push_back({"xchg", 0, 0x87, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL, 0, true});
    t.push_back({"xchg", 0, 0x90, FORM_OPREG, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"xadd", 1, 0xC0, FORM_MODRM, 0, IMM_NONE, CLS_ARITH, true, COUNT_NONE, ALL, 0, true});
    t.push_back({"xadd", 1, 0xC1, FORM_MODRM, 0, IMM_NONE, CLS_ARITH, false, COUNT_NONE, ALL, 0, true});
    t.push_back({"cmpxchg", 1, 0xB0, FORM_MODRM, 0, IMM_NONE, CLS_ARITH, true, COUNT_NONE, ALL, 0, true});
    t.push_back({"cmpxchg", 1, 0xB1, FORM_MODRM, 0, IMM_NONE, CLS_ARITH, false, COUNT_NONE, ALL, 0, true});
    t.push_back({"cmpxchg8b", 1, 0xC7, FORM_GROUP, 1, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL, MEM, true});
    for (uint8_t op = 0x88; op <= 0x8B; op++)
        t.push_back({"mov", 0, op, FORM_MODRM, 0, IMM_NONE, CLS_NONE, !(op & 1), COUNT_NONE, ALL});
    t.push_back({"mov", 0, 0xB0, FORM_OPREG, 0, IMM_B, CLS_NONE, true, COUNT_NONE, ALL});
    t.push_back({"mov", 0, 0xB8, FORM_OPREG, 0, IMM_V, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"mov", 0, 0xC6, FORM_GROUP, 0, IMM_B, CLS_NONE, true, COUNT_NONE, ALL});
    t.push_back({"mov", 0, 0xC7, FORM_GROUP, 0, IMM_Z, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"movzx", 1, 0xB6, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"movzx", 1, 0xB7, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"movsx", 1, 0xBE, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"movsx", 1, 0xBF, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"movsxd", 0, 0x63, FORM_MODRM, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, M64});
    t.push_back({"lea", 0, 0x8D, FORM_ADDRESS, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL, REG});
    for (uint8_t op = 0xA0; op <= 0xA3; op++)
        t.push_back({"mov moffs", 0, op, FORM_MOFFS, 0, IMM_NONE, CLS_NONE, !(op & 1), COUNT_NONE, ALL, MEM});
    t.push_back({"xlat", 0, 0xD7, FORM_NONE, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL, MEM});
    static const struct {
        const char* name;
        uint8_t op;
    } kFlagOps[] = {{"cmc", 0xF5}, {"clc", 0xF8}, {"stc", 0xF9}, {"cld", 0xFC},
                    {"std", 0xFD}, {"sahf", 0x9E}, {"lahf", 0x9F}, {"nop", 0x90}};
    for (const auto& f : kFlagOps)
        t.push_back({f.name, 0, f.op, FORM_NONE, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, ALL});
    t.push_back({"salc", 0, 0xD6, FORM_NONE, 0, IMM_NONE, CLS_NONE, false, COUNT_NONE, NO64});
    t.push_back({"daa", 0, 0x27, FORM_NONE, 0, IMM_NONE, CLS_DAA, false, COUNT_NONE, NO64});
    t.push_back({"das", 0, 0x2F, FORM_NONE, 0, IMM_NONE, CLS_DAA, false, COUNT_NONE, NO64});
    t.push_back({"aaa", 0, 0x37, FORM_NONE, 0, IMM_NONE, CLS_AAA, false, COUNT_NONE, NO64});
    t.push_back({"aas", 0, 0x3F, FORM_NONE, 0, IMM_NONE, CLS_AAA, false, COUNT_NONE, NO64});
    t.push_back({"aam", 0, 0xD4, FORM_NONE, 0, IMM_B, CLS_AAM, false, COUNT_NONE, NO64});
    t.push_back({"aad", 0, 0xD5, FORM_NONE, 0, IMM_B, CLS_AAM, false, COUNT_NONE, NO64});

    for (uint8_t cc = 0; cc < 16; cc++) {
        t.push_back({"jcc", 0, (uint8_t)(0x70 + cc), FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
        t.push_back({"jcc", 1, (uint8_t)(0x80 + cc), FORM_NONE, 0, IMM_RELZ, CLS_BRANCH, false, COUNT_NONE, ALL});
    }
    t.push_back({"jmp", 0, 0xEB, FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"jmp", 0, 0xE9, FORM_NONE, 0, IMM_RELZ, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"jmp", 0, 0xFF, FORM_GROUP, 4, IMM_NONE, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"call", 0, 0xE8, FORM_NONE, 0, IMM_RELZ, CLS_BRANCH, false, COUNT_NONE, ALL, MEM});
    t.push_back({"call", 0, 0xFF, FORM_GROUP, 2, IMM_NONE, CLS_BRANCH, false, COUNT_NONE, ALL, MEM});
    t.push_back({"jcxz", 0, 0xE3, FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"loop", 0, 0xE2, FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"loope", 0, 0xE1, FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
    t.push_back({"loopne", 0, 0xE0, FORM_NONE, 0, IMM_REL8, CLS_BRANCH, false, COUNT_NONE, ALL});
    for (Template& x : t)
        if (!x.suites)
            x.suites = x.form == FORM_MODRM || x.form == FORM_GROUP ? BOTH : REG;
    return t;
}

// --- flags -----------------------------------------------------------------------------------

constexpr uint64_t OF = 0x800, DF = 0x400, SF = 0x80, ZF = 0x40, AF = 0x10, PF = 0x4, CF = 0x1;
constexpr uint64_t ARITH = OF | SF | ZF | AF | PF | CF;
constexpr uint64_t UNCHANGED = ARITH | DF;

// Flags the architecture defines for the instruction; size in bytes, count
// masked as the processor masks it.
uint64_t DefinedFlags(FlagClass c, uint32_t size, uint32_t count)
{
    switch (c) {
    case CLS_LOGIC: return UNCHANGED & ~AF;
    case CLS_MUL: return OF | CF | DF;
    case CLS_DIV: return DF;
    case CLS_SHIFT:
        if (count == 0)
            return UNCHANGED;
        return SF | ZF | PF | DF | (count < size * 8 ? CF : 0) | (count == 1 ? OF : 0);
    case CLS_ROTATE:
        if (count == 0)
            return UNCHANGED;
        return UNCHANGED & ~(count == 1 ? 0 : OF);
    case CLS_DSHIFT:
        if (count == 0)
            return UNCHANGED;
        if (count > size * 8)
            return DF;
        return SF | ZF | PF | CF | DF | (count == 1 ? OF : 0);
    case CLS_BT: return CF | ZF | DF;
    case CLS_BSF: return ZF | DF;
    case CLS_AAA: return CF | AF | DF;
    case CLS_DAA: return UNCHANGED & ~OF;
    case CLS_AAM: return SF | ZF | PF | DF;
    default: return UNCHANGED;
    }
}

// Flags the handler copies from the host's run of the same instruction.
uint64_t HostFlags(FlagClass c)
{
    switch (c) {
    case CLS_ARITH: case CLS_LOGIC: case CLS_MUL: case CLS_DIV: case CLS_SHIFT: case CLS_ROTATE: case CLS_DSHIFT:
        return ARITH;
    case CLS_INCDEC: return ARITH & ~CF;
    case CLS_BSF: return ZF;
    default: return 0;
    }
}

// --- a sample ------------------------------------------------------------------------------

// The guest memory of the memory suite: one page, at this linear address
// in 32- and 64-bit code and at offset 0 of segments based there in 16-bit
// code; the stack is near its end.
constexpr uint64_t kDataPage = 0x20000;
constexpr uint64_t kStackTop = 0xF00;

struct Sample {
    Mode mode;
    uint32_t bits;
    const Template* t;
    std::vector<uint8_t> bytes;
    uint32_t opSize;       // bytes, by the prefixes
    uint32_t addrSize;
    uint32_t count;        // shift count as the instruction gives it, unmasked
    uint32_t rm;           // the r/m register of a register form
    uint64_t jumpTarget;   // of an indirect JMP or CALL
    uint64_t target;       // the memory operand's offset in its segment
    uint64_t gpr[16];
    uint64_t rflags;
    uint64_t rip;
    bool memory;           // the memory suite: data holds the page
    std::vector<uint8_t> data;
};

std::string Hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

std::string Describe(const Sample& s)
{
    std::string out = std::to_string(s.bits) + "-bit " + s.t->name + ":";
    char b[8];
    for (uint8_t x : s.bytes) {
        snprintf(b, sizeof b, " %02X", x);
        out += b;
    }
    static const char* kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                     "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    out += "  state:";
    for (uint32_t n = 0; n < 16; n++)
        out += std::string(" ") + kNames[n] + "=" + Hex(s.gpr[n]);
    out += " flags=" + Hex(s.rflags);
    return out;
}

uint64_t Load(const Sample& s, uint64_t target, uint32_t size)
{
    const uint64_t off = s.bits == 16 ? target : target - kDataPage;
    uint64_t v = 0;
    std::memcpy(&v, &s.data[off], size);
    return v;
}

class Generator {
public:
    Generator(uint64_t seed, const std::vector<Template>& templates) : m_rng(seed), m_templates(templates) {}

    Sample Next(Mode mode, uint32_t bits, bool memory)
    {
        Sample s{};
        s.mode = mode;
        s.bits = bits;
        s.memory = memory;
        const uint8_t modeBit = bits == 16 ? M16 : bits == 32 ? M32 : M64;
        do
            s.t = &m_templates[Pick((uint32_t)m_templates.size())];
        while (!(s.t->modes & modeBit) || !(s.t->suites & (memory ? MEM : REG)));
        const Template& t = *s.t;

        for (uint64_t& r : s.gpr)
            r = Value();
        s.rflags = 0x2 | (m_rng() & ARITH);
        s.rip = 0x1000;
        s.gpr[4] = memory ? (bits == 16 ? kStackTop : kDataPage + kStackTop) : 0x8000;
        if (memory) {
            s.data.resize(4096);
            for (uint8_t& x : s.data)
                x = Pick(4) ? (uint8_t)m_rng() : 0;
        }

        // Prefixes: the operand size and address size, LOCK, and in 64-bit
        // code a REX.
        const bool branch = t.cls == CLS_BRANCH;
        const bool opsize = Pick(4) == 0 && !(branch && bits == 64) && t.op != 0xC8;
        // 16-bit addresses of 32-bit code cannot reach the memory suite's page.
        const bool addrsize = Pick(6) == 0 && !(memory && bits == 32);
        const bool lock = memory && t.lockable && Pick(3) == 0;
        s.addrSize = bits == 64 ? (addrsize ? 4 : 8) : bits == 16 ? (addrsize ? 4 : 2) : (addrsize ? 2 : 4);
        uint8_t rex = 0;
        if (bits == 64 && Pick(2))
            rex = (uint8_t)(0x40 | Pick(16));
        // Left out where the library is not the processor: it takes the low
        // byte of RSP for AH under a REX prefix (LAHF, SAHF), and REX.R into
        // the group number of C6 and C7 (#UD for MOV, CMPXCHG8B).
        if (t.map == 0 && (t.op == 0x9E || t.op == 0x9F))
            rex = 0;
        if (t.op == 0xC6 || t.op == 0xC7)
            rex &= (uint8_t)~4;

        // A memory operand's form, and the REX bits it needs.
        const bool modrm = t.form == FORM_MODRM || t.form == FORM_GROUP;
        uint64_t target = 0;           // the memory operand's offset in its segment
        if (memory) {
            uint32_t off = 0x100 + Pick(0xC00);
            if (t.op == 0xC7 && t.map == 1)
                off &= ~15u;   // CMPXCHG16B needs 16-byte alignment
            target = bits == 16 ? off : kDataPage + off;
        }
        MemForm form;
        if (memory && modrm) {
            form = PickForm(s.addrSize, bits);
            if (bits == 64)
                rex = form.rexBX ? (uint8_t)(0x40 | (rex & 0xC) | form.rexBX) : rex ? (uint8_t)(rex & ~3) : 0;
        }

        if (lock)
            s.bytes.push_back(0xF0);
        if (opsize)
            s.bytes.push_back(0x66);
        if (addrsize)
            s.bytes.push_back(0x67);
        if (rex)
            s.bytes.push_back(rex);
        const uint32_t defaultOp = bits == 16 ? 2 : 4;
        s.opSize = (rex & 8) ? 8 : opsize ? (defaultOp == 2 ? 4 : 2) : defaultOp;
        if (t.byteOp)
            s.opSize = 1;

        if (t.map == 1)
            s.bytes.push_back(0x0F);
        uint8_t op = t.op;
        if (t.form == FORM_OPREG) {
            uint32_t r;
            do
                r = Pick(8);
            while (IsStack(r | ((rex & 1) ? 8 : 0), rex, t.byteOp) || (t.op == 0x90 && r == 0));
            op = (uint8_t)(op + r);
        }
        s.bytes.push_back(op);

        uint32_t bitOffsetReg = 0xFF;
        switch (t.form) {
        case FORM_MODRM:
        case FORM_GROUP: {
            const bool rmByte = t.byteOp || (t.map == 1 && (t.op == 0xB6 || t.op == 0xBE));
            uint32_t reg = t.ext;
            if (t.form == FORM_MODRM) {
                // BT's bit offset must not be one of the address registers.
                do
                    reg = Pick(8);
                while (IsStack(reg | ((rex & 4) ? 8 : 0), rex, t.byteOp) ||
                       (memory && t.cls == CLS_BT && form.Uses(reg | ((rex & 4) ? 8 : 0))));
                if (memory && t.cls == CLS_BT)
                    bitOffsetReg = reg | ((rex & 4) ? 8 : 0);
            }
            if (memory) {
                EmitForm(s, form, reg, target);
                break;
            }
            uint32_t rm;
            do
                rm = Pick(8);
            while (IsStack(rm | ((rex & 1) ? 8 : 0), rex, rmByte));
            s.bytes.push_back((uint8_t)(0xC0 | reg << 3 | rm));
            s.rm = rm | ((rex & 1) ? 8 : 0);
            break;
        }
        case FORM_ADDRESS:
            Address(s, rex);
            break;
        case FORM_MOFFS:
            Push(s, target, s.addrSize);
            break;
        default:
            break;
        }

        switch (t.imm) {
        case IMM_B: case IMM_REL8: Push(s, Value(), 1); break;
        case IMM_Z: case IMM_RELZ: Push(s, Value(), s.opSize == 2 ? 2 : 4); break;
        case IMM_V: Push(s, Value(), s.opSize); break;
        default: break;
        }
        if (t.op == 0xD4 && t.map == 0 && Pick(8))
            s.bytes.back() = (uint8_t)(1 + Pick(16));   // AAM: mostly a base that divides

        s.target = target;
        Adjust(s);
        if (memory) {
            PlaceRegisters(s, form, target);
            PlaceData(s, target);
            if (bitOffsetReg != 0xFF)
                s.gpr[bitOffsetReg] = (uint64_t)((int64_t)Pick(1024) - 512);   // near the base
        }
        s.jumpTarget = memory ? Load(s, target, 8) : s.gpr[s.rm];
        return s;
    }

private:
    uint32_t Pick(uint32_t n) { return (uint32_t)(m_rng() % n); }

    // Values near the edges as often as anywhere.
    uint64_t Value()
    {
        static const uint64_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                          0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~0ull};
        switch (Pick(4)) {
        case 0: return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        case 1: return Pick(64);
        default: return m_rng();
        }
    }

    // The register names SP, ESP, RSP or SPL (not AH): kept out, so that the
    // processor can run the instruction on its own stack.
    static bool IsStack(uint32_t n, uint8_t rex, bool byteOp) { return n == 4 && (!byteOp || rex); }

    void Push(Sample& s, uint64_t v, uint32_t size)
    {
        for (uint32_t i = 0; i < size; i++)
            s.bytes.push_back((uint8_t)(v >> (8 * i)));
    }

    // A memory form that LEA computes: any base, index and displacement,
    // without RIP-relative addressing (the code runs at different
    // addresses in the three runs).
    void Address(Sample& s, uint8_t rex)
    {
        uint32_t reg;
        do
            reg = Pick(8);
        while (IsStack(reg | ((rex & 4) ? 8 : 0), rex, false));
        uint32_t mod = Pick(3), rm = Pick(8);
        if (s.bits == 64 && mod == 0 && rm == 5)
            rm = 3;
        s.bytes.push_back((uint8_t)(mod << 6 | reg << 3 | rm));
        if (s.addrSize == 2) {
            if (mod == 1)
                Push(s, Value(), 1);
            else if (mod == 2 || (mod == 0 && rm == 6))
                Push(s, Value(), 2);
            return;
        }
        uint32_t disp = mod == 1 ? 1 : mod == 2 ? 4 : (rm == 5 ? 4 : 0);
        if (rm == 4) {
            uint8_t sib = (uint8_t)Pick(256);
            if ((sib & 7) == 4 && !(rex & 1))
                sib ^= 7;   // a base other than the stack pointer
            s.bytes.push_back(sib);
            if (mod == 0 && (sib & 7) == 5)
                disp = 4;
        }
        Push(s, Value(), disp);
    }

    // A ModRM memory operand: the registers it adds up (never RAX, RCX, RDX
    // or the stack pointer, so that the implicit operands stay free), its
    // scale and displacement; the base register gets the value that puts
    // the sum on the target.
    struct MemForm {
        uint32_t mod = 0, rm = 0;
        bool sib = false;
        uint32_t base = 0xFF, index = 0xFF, scale = 0;   // 0xFF: none
        uint64_t indexValue = 0;
        int64_t disp = 0;
        uint32_t dispSize = 0;
        uint8_t rexBX = 0;
        bool Uses(uint32_t n) const { return n == base || n == index; }
    };

    MemForm PickForm(uint32_t addrSize, uint32_t bits)
    {
        MemForm f;
        f.mod = Pick(3);
        if (addrSize == 2) {
            // [BX+SI], [BX+DI], [BP+SI], [BP+DI], [SI], [DI], [BP] or disp16, [BX]
            static const uint32_t kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};
            static const uint32_t kIndex[8] = {6, 7, 6, 7, 0xFF, 0xFF, 0xFF, 0xFF};
            f.rm = Pick(8);
            if (f.mod == 0 && f.rm == 6) {
                f.dispSize = 2;
                return f;
            }
            f.base = kBase[f.rm];
            f.index = kIndex[f.rm];
            f.indexValue = Pick(16);
            f.dispSize = f.mod == 1 ? 1 : f.mod == 2 ? 2 : 0;
            f.disp = f.mod == 1 ? (int8_t)Pick(256) : f.mod == 2 ? (int16_t)Pick(65536) : 0;
            return f;
        }
        static const uint32_t kUsable[] = {3, 5, 6, 7};
        const bool extend = bits == 64;
        f.base = kUsable[Pick(4)] | (extend && Pick(2) ? 8 : 0);
        f.sib = Pick(2);
        if (f.sib) {
            f.rm = 4;
            if (Pick(3)) {
                f.index = kUsable[Pick(4)] | (extend && Pick(2) ? 8 : 0);
                if (f.index == f.base)
                    f.index ^= 1;
                if (f.index == 2 || f.index == 4)
                    f.index = 0xFF;   // RDX and the stack pointer stay out
            }
            f.scale = Pick(4);
            f.indexValue = Pick(16);
            if (f.mod == 0 && (f.base & 7) == 5 && Pick(2))
                f.base = 0xFF;   // no base: disp32 alone with the index
            else if (f.mod == 0 && (f.base & 7) == 5)
                f.base = (f.base & 8) | 3;
            if (f.index == f.base)
                f.index = 0xFF;
        } else {
            if (f.mod == 0 && (f.base & 7) == 5)
                f.base = (f.base & 8) | 3;   // not the disp32 or RIP-relative form
            f.rm = f.base & 7;
        }
        f.dispSize = f.mod == 1 ? 1 : (f.mod == 2 || f.base == 0xFF) ? 4 : 0;
        f.disp = f.mod == 1 ? (int8_t)Pick(256) : f.mod == 2 ? (int32_t)(uint32_t)m_rng() : 0;
        f.rexBX = (uint8_t)((f.base != 0xFF && (f.base & 8) ? 1 : 0) | (f.index != 0xFF && (f.index & 8) ? 2 : 0));
        return f;
    }

    void EmitForm(Sample& s, const MemForm& f, uint32_t reg, uint64_t target)
    {
        s.bytes.push_back((uint8_t)(f.mod << 6 | reg << 3 | f.rm));
        if (f.sib) {
            const uint32_t index = f.index == 0xFF ? 4 : f.index & 7;
            const uint32_t base = f.base == 0xFF ? 5 : f.base & 7;
            s.bytes.push_back((uint8_t)(f.scale << 6 | index << 3 | base));
        }
        uint64_t disp = (uint64_t)f.disp;
        if (f.base == 0xFF && f.index == 0xFF)
            disp = target;   // disp16 or disp32 alone
        else if (f.base == 0xFF)
            disp = target - (f.indexValue << f.scale);
        Push(s, disp, f.dispSize);
    }

    void PlaceRegisters(Sample& s, const MemForm& f, uint64_t target)
    {
        const Template& t = *s.t;
        const uint64_t mask = s.addrSize == 8 ? ~0ull : (1ull << (s.addrSize * 8)) - 1;
        if (t.form == FORM_NONE && t.op == 0xD7) {   // XLAT: rBX + AL
            s.gpr[3] = (s.gpr[3] & ~mask) | ((target - (s.gpr[0] & 0xFF)) & mask);
            return;
        }
        if (t.form != FORM_MODRM && t.form != FORM_GROUP)
            return;
        uint64_t sum = target - (uint64_t)f.disp;
        if (f.index != 0xFF) {
            s.gpr[f.index] = (s.gpr[f.index] & ~mask) | f.indexValue;
            sum -= f.indexValue << f.scale;
        }
        if (f.base != 0xFF)
            s.gpr[f.base] = (s.gpr[f.base] & ~mask) | (sum & mask);
    }

    // What the instruction finds at the target: for an indirect JMP or
    // CALL a target that is often canonical; for CMPXCHG and CMPXCHG8B
    // often the value of the accumulator.
    void PlaceData(Sample& s, uint64_t target)
    {
        const Template& t = *s.t;
        const uint64_t off = s.bits == 16 ? target : target - kDataPage;
        if (t.map == 0 && t.op == 0xFF && (t.ext == 4 || t.ext == 2) && Pick(2)) {
            const uint64_t v = m_rng() & 0x00007FFFFFFFFFFFull;
            std::memcpy(&s.data[off], &v, 8);
        }
        if (t.map == 1 && t.op == 0xC7 && Pick(2)) {
            const uint32_t half = s.opSize == 8 ? 8 : 4;
            std::memcpy(&s.data[off], &s.gpr[0], half);
            std::memcpy(&s.data[off + half], &s.gpr[2], half);
        }
        if (t.map == 1 && (t.op == 0xB0 || t.op == 0xB1) && Pick(2))
            std::memcpy(&s.gpr[0], &s.data[off], 8);
    }

    // Make the state meet the instruction more often where random values
    // mostly take one path: dividends that fit, shift counts of every size,
    // counters that reach zero, canonical targets.
    void Adjust(Sample& s)
    {
        const Template& t = *s.t;
        if (t.cls == CLS_DIV && Pick(4)) {
            const bool sign = t.ext == 7 && (s.gpr[0] >> (s.opSize * 8 - 1) & 1) && s.opSize > 1;
            s.gpr[2] = sign ? ~0ull : 0;
            if (s.opSize == 1)
                s.gpr[0] = (s.gpr[0] & ~0xFF00ull) | (t.ext == 7 && (s.gpr[0] & 0x80) ? 0xFF00 : 0);
        }
        if (t.count == COUNT_CL && Pick(2))
            s.gpr[1] = (s.gpr[1] & ~0xFFull) | Pick(66);
        if (t.count == COUNT_IMM && Pick(2))
            s.bytes.back() = (uint8_t)Pick(66);
        if ((t.op == 0xE0 || t.op == 0xE1 || t.op == 0xE2 || t.op == 0xE3) && Pick(2))
            s.gpr[1] = Pick(3) == 0 ? 0 : Pick(2) ? 1 : 0xFFFFFFFF00000001ull;
        if (t.op == 0xFF && (t.ext == 4 || t.ext == 2) && !s.memory && Pick(2))
            s.gpr[s.rm] &= 0x00007FFFFFFFFFFFull;
        switch (t.count) {
        case COUNT_ONE: s.count = 1; break;
        case COUNT_IMM: s.count = s.bytes.back(); break;
        case COUNT_CL: s.count = (uint32_t)(s.gpr[1] & 0xFF); break;
        default: break;
        }
    }

    std::mt19937_64 m_rng;
    const std::vector<Template>& m_templates;
};

// --- the references --------------------------------------------------------------------------

struct Result {
    bool faulted = false;
    uint32_t vector = 0;
    uint64_t gpr[16] = {};
    uint64_t rflags = 0;
    uint64_t rip = 0;
    std::vector<uint8_t> data;   // the memory suite's page afterwards
};

class Unicorn {
public:
    explicit Unicorn(uint32_t bits) : m_bits(bits) { Open(); }
    ~Unicorn() { uc_close(m_uc); }

    Result Run(const Sample& s)
    {
        static const int k64[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                    UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                    UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
        static const int k32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                   UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
        const uint32_t count = m_bits == 64 ? 16 : 8;
        for (uint32_t n = 0; n < count; n++) {
            uint64_t v = m_bits == 64 ? s.gpr[n] : (uint32_t)s.gpr[n];
            uc_reg_write(m_uc, m_bits == 64 ? k64[n] : k32[n], &v);
        }
        uint64_t flags = s.rflags, zero = 0, dataSegment = kDataPage >> 4;
        uc_reg_write(m_uc, UC_X86_REG_EFLAGS, &flags);
        if (m_bits == 16) {
            uc_reg_write(m_uc, UC_X86_REG_CS, &zero);
            for (int seg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS})
                uc_reg_write(m_uc, seg, &dataSegment);
        }
        if (s.memory)
            uc_mem_write(m_uc, kDataPage, s.data.data(), s.data.size());
        // The bytes after the instruction as our run has them; the library
        // translates beyond the one instruction it runs.
        uint8_t code[32];
        std::memset(code, 0xCC, sizeof code);
        std::memcpy(code, s.bytes.data(), s.bytes.size());
        uc_mem_write(m_uc, s.rip, code, sizeof code);
        uc_ctl_remove_cache(m_uc, s.rip, s.rip + sizeof code);   // the last sample's translation is stale
        m_vector = -1;
        Result r;
        const uc_err err = uc_emu_start(m_uc, s.rip, 0, 0, 1);
        // A branch out of the mapped page completes; the next fetch fails.
        if (m_vector >= 0 || (err != UC_ERR_OK && err != UC_ERR_FETCH_UNMAPPED)) {
            r.faulted = true;
            r.vector = m_vector >= 0 ? (uint32_t)m_vector : err == UC_ERR_INSN_INVALID ? 6 : 0xFFFFFFFF;
            // The library keeps the exception as in progress and makes the
            // next one a double fault: start afresh.
            uc_close(m_uc);
            Open();
            return r;
        }
        for (uint32_t n = 0; n < count; n++) {
            uint64_t v = 0;
            uc_reg_read(m_uc, m_bits == 64 ? k64[n] : k32[n], &v);
            r.gpr[n] = m_bits == 64 ? v : (uint32_t)v;
        }
        uint64_t v = 0;
        uc_reg_read(m_uc, UC_X86_REG_EFLAGS, &v);
        r.rflags = v;
        v = 0;
        uc_reg_read(m_uc, m_bits == 64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &v);
        r.rip = m_bits == 64 ? v : (uint32_t)v;
        if (s.memory) {
            r.data.resize(s.data.size());
            uc_mem_read(m_uc, kDataPage, r.data.data(), r.data.size());
        }
        return r;
    }

private:
    void Open()
    {
        const uc_mode mode = m_bits == 16 ? UC_MODE_16 : m_bits == 32 ? UC_MODE_32 : UC_MODE_64;
        EXPECT_EQ(uc_open(UC_ARCH_X86, mode, &m_uc), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(m_uc, 0, 0x10000, UC_PROT_ALL), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(m_uc, kDataPage, 0x1000, UC_PROT_ALL), UC_ERR_OK);
        uc_hook hook;
        uc_hook_add(m_uc, &hook, UC_HOOK_INTR, (void*)&Unicorn::OnInterrupt, this, 1, 0);
    }

    static void OnInterrupt(uc_engine* uc, uint32_t vector, void* self)
    {
        static_cast<Unicorn*>(self)->m_vector = (int)vector;
        uc_emu_stop(uc);
    }

    uc_engine* m_uc = nullptr;
    uint32_t m_bits;
    int m_vector = -1;
};

class Native {
public:
    Native()
    {
        m_code = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(m_code, MAP_FAILED);
    }
    ~Native() { munmap(m_code, 4096); }

    Result Run(const Sample& s)
    {
        std::memcpy(m_code, s.bytes.data(), s.bytes.size());
        m_code[s.bytes.size()] = 0xC3;
        NativeState st;
        std::memcpy(st.gpr, s.gpr, sizeof st.gpr);
        st.rflags = s.rflags | 0x200;
        NativeExec(&st, m_code);
        Result r;
        std::memcpy(r.gpr, st.gpr, sizeof r.gpr);
        r.gpr[4] = s.gpr[4];
        r.rflags = st.rflags;
        return r;
    }

private:
    uint8_t* m_code;
};

Result RunOurs(Env& env, const Sample& s)
{
    for (uint32_t n = 0; n < 16; n++)
        env.Gpr(n) = s.gpr[n];
    env.R().rflags = s.rflags;
    env.R().rip = s.rip;
    MonState.Emulate.Cpu[DcTest::VCPU].RegCache.uFlags = 0;
    Env::Outcome out = env.Execute(s.bytes);
    Result r;
    if (out.raised || out.status != DC_STATUS_RESOLVED) {
        r.faulted = true;
        r.vector = out.raised ? out.vector : out.fault.uVector;
        return r;
    }
    for (uint32_t n = 0; n < 16; n++)
        r.gpr[n] = env.Gpr(n);
    r.rflags = env.R().rflags;
    r.rip = env.R().rip;
    return r;
}

// --- the comparison --------------------------------------------------------------------------

class Comparison {
public:
    explicit Comparison(std::map<std::string, std::vector<std::string>>& failures) : m_failures(failures) {}

    void Fail(const std::string& what, const Sample& s, const std::string& detail)
    {
        auto& v = m_failures[std::string(s.t->name) + ": " + what];
        if (v.size() < 4)
            v.push_back(Describe(s) + "\n      " + detail);
    }

    // Against unicorn: faults, registers (for 16- and 32-bit code the low
    // halves; the upper halves and R8-R15 must be as they were), RIP and the
    // defined flags.
    void WithUnicorn(const Sample& s, const Result& ours, const Result& uc)
    {
        if (ours.faulted && !uc.faulted && NonCanonicalJump(s))
            return;
        if (ours.faulted || uc.faulted) {
            if (ours.faulted != uc.faulted || ours.vector != uc.vector)
                Fail("fault", s,
                     "ours " + (ours.faulted ? "#" + std::to_string(ours.vector) : std::string("none")) +
                         ", unicorn " + (uc.faulted ? "#" + std::to_string(uc.vector) : std::string("none")));
            return;
        }
        const uint32_t size = s.opSize;
        const uint32_t count = s.count & (size == 8 ? 0x3F : 0x1F);
        const uint64_t defined = LockedNeg(s) ? 0 : DefinedFlags(s.t->cls, size, count);
        const bool resultUndefined = (s.t->cls == CLS_DSHIFT && count > size * 8) ||
                                     (s.t->cls == CLS_BSF && SourceIsZero(s));
        const bool registersComparable = !resultUndefined && !LibraryDeviates(s);
        for (uint32_t n = 0; n < 16; n++) {
            if (s.bits != 64 && n >= 8) {
                if (ours.gpr[n] != s.gpr[n])
                    Fail("R8-R15 outside 64-bit code", s, "r" + std::to_string(n) + " = " + Hex(ours.gpr[n]));
                continue;
            }
            const uint64_t mine = s.bits == 64 ? ours.gpr[n] : (uint32_t)ours.gpr[n];
            if (mine != uc.gpr[n] && registersComparable)
                Fail("register", s, "reg " + std::to_string(n) + ": ours " + Hex(mine) + ", unicorn " + Hex(uc.gpr[n]));
            if (s.bits != 64 && (ours.gpr[n] >> 32) != (s.gpr[n] >> 32) && !WidePairWrite(s, n))
                Fail("upper half outside 64-bit code", s, "reg " + std::to_string(n) + " = " + Hex(ours.gpr[n]));
        }
        if (ours.rip != uc.rip)
            Fail("rip", s, "ours " + Hex(ours.rip) + ", unicorn " + Hex(uc.rip));
        for (size_t k = 0; k < ours.data.size() && k < uc.data.size() && !resultUndefined; k++) {
            if (ours.data[k] != uc.data[k]) {
                Fail("memory", s, "at +" + Hex(k) + ": ours " + Hex(ours.data[k]) + ", unicorn " + Hex(uc.data[k]));
                break;
            }
        }
        if ((ours.rflags ^ uc.rflags) & defined)
            Fail("defined flags", s,
                 "ours " + Hex(ours.rflags & defined) + ", unicorn " + Hex(uc.rflags & defined) + " (mask " +
                     Hex(defined) + ")");
    }

    // Against the processor: every register and every flag the handler
    // takes from the host, and the defined ones.
    void WithProcessor(const Sample& s, const Result& ours, const Result& native)
    {
        for (uint32_t n = 0; n < 16; n++)
            if (ours.gpr[n] != native.gpr[n])
                Fail("register (processor)", s,
                     "reg " + std::to_string(n) + ": ours " + Hex(ours.gpr[n]) + ", processor " + Hex(native.gpr[n]));
        const uint32_t count = s.count & (s.opSize == 8 ? 0x3F : 0x1F);
        const uint64_t mask = DefinedFlags(s.t->cls, s.opSize, count) | HostFlags(s.t->cls);
        if ((ours.rflags ^ native.rflags) & mask)
            Fail("flags (processor)", s,
                 "ours " + Hex(ours.rflags & mask) + ", processor " + Hex(native.rflags & mask) + " (mask " +
                     Hex(mask) + ")");
    }

private:
    // MUL, IMUL, DIV and IDIV of 4 bytes store RAX and RDX zero-extended in
    // every mode (the upper halves are not visible outside 64-bit code).
    static bool WidePairWrite(const Sample& s, uint32_t n)
    {
        return (n == 0 || n == 2) && s.opSize == 4 && s.t->map == 0 && s.t->op == 0xF7 && s.t->ext >= 4;
    }

    // Where the library is not the processor: CMPXCHG of a 32-bit register
    // in 64-bit code writes the destination back on a mismatch in the
    // library (and on some processors), clearing its upper half; the
    // handler leaves it alone, as this machine's processor does, which the
    // comparison with the processor checks.
    static bool LibraryDeviates(const Sample& s)
    {
        return s.bits == 64 && s.t->map == 1 && s.t->op == 0xB1 && s.opSize == 4;
    }

    // The library's flags of a locked NEG are not those of NEG, which the
    // processor gives with or without LOCK (and the other forms check).
    static bool LockedNeg(const Sample& s)
    {
        return s.bytes[0] == 0xF0 && s.t->map == 0 && (s.t->op == 0xF6 || s.t->op == 0xF7) && s.t->ext == 3;
    }

    // The library takes any target of an indirect JMP or CALL in 64-bit code; the
    // processor faults on one that is not canonical, as the handler does.
    static bool NonCanonicalJump(const Sample& s)
    {
        const uint64_t top = s.jumpTarget & 0xFFFF800000000000ull;
        return s.bits == 64 && s.t->op == 0xFF && (s.t->ext == 4 || s.t->ext == 2) && top != 0 &&
               top != 0xFFFF800000000000ull;
    }

    // BSF and BSR leave the destination undefined for a zero source.
    static bool SourceIsZero(const Sample& s)
    {
        const uint64_t v = s.memory ? Load(s, s.target, 8) : s.gpr[s.rm];
        return (s.opSize == 2 ? (uint16_t)v : s.opSize == 4 ? (uint32_t)v : v) == 0;
    }

    std::map<std::string, std::vector<std::string>>& m_failures;
};

constexpr uint64_t kSeed = 0xE3A17C5D;

// One suite: samples run by ours, by unicorn and (register forms in 64-bit
// code) by the processor, and compared.
struct Suite {
    Mode mode;
    bool memory;
    uint32_t samples;
    std::function<void(const Sample&)> load;       // puts the sample's page in guest memory
    std::function<std::vector<uint8_t>()> read;     // the page afterwards
};

void RunSuite(Env& env, const Suite& suite)
{
    const uint32_t bits = suite.mode == Mode::Long64 ? 64 : suite.mode == Mode::Prot32 ? 32 : 16;
    const std::vector<Template> templates = BuildTemplates();
    CPU_FEATURES_INFO& features = MonState.CpuFeatures;
    const CPU_FEATURES_INFO savedFeatures = features;
    features.uLeaf1Edx |= 1u << 15;   // CMOV
    features.Masks.FEATURES_MASK |= 1u << 15;
    Unicorn uc(bits);
    Native native;
    Generator gen(kSeed + bits + (suite.memory ? 1 : 0), templates);
    std::map<std::string, std::vector<std::string>> failures;
    Comparison compare(failures);
    uint32_t executed = 0;

    for (uint32_t k = 0; k < suite.samples; k++) {
        const Sample s = gen.Next(suite.mode, bits, suite.memory);
        if (suite.load)
            suite.load(s);
        Result ours = RunOurs(env, s);
        if (suite.read)
            ours.data = suite.read();
        executed += !ours.faulted;
        compare.WithUnicorn(s, ours, uc.Run(s));
        if (bits == 64 && !suite.memory && !ours.faulted && s.t->cls != CLS_BRANCH)
            compare.WithProcessor(s, ours, native.Run(s));
    }
    for (const auto& [what, examples] : failures) {
        std::string all;
        for (const std::string& e : examples)
            all += "\n  " + e;
        ADD_FAILURE() << what << " differs:" << all;
    }
    features = savedFeatures;
    EXPECT_GT(executed, suite.samples * 3 / 4) << "most samples should execute";
}

std::string ModeName(const ::testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::Real ? "Real16" : info.param == Mode::Prot32 ? "Code32" : "Code64";
}

// Register forms.
class EmAgainstReferences : public ::testing::TestWithParam<Mode> {};

TEST_P(EmAgainstReferences, RandomInstructionsAgree)
{
    Env env(GetParam());
    RunSuite(env, {GetParam(), false, 20000, nullptr, nullptr});
}

INSTANTIATE_TEST_SUITE_P(Em, EmAgainstReferences, ::testing::Values(Mode::Real, Mode::Prot32, Mode::Long64),
                         ModeName);

// Forms that reach guest memory (locked ones among them), the stack of
// near calls included: over guest RAM, with paging in 64-bit code.
class EmMemoryAgainstReferences : public GuestMachine, public ::testing::WithParamInterface<Mode> {};

TEST_P(EmMemoryAgainstReferences, RandomInstructionsAgree)
{
    const Mode mode = GetParam();
    if (mode == Mode::Long64) {
        env.SetMode(mode);
        UsePaging(Paging::Long);
        Map(kDataPage, kDataPage, GPTE_P | GPTE_RW);
    } else {
        UsePaging(Paging::Off);
        env.SetMode(mode);
    }
    if (mode == Mode::Real)
        for (uint32_t seg : {SEG_ES, SEG_SS, SEG_DS, SEG_FS, SEG_GS})
            env.SetSegment(seg, (uint16_t)(kDataPage >> 4), kDataPage, 0xFFFF);
    RunSuite(env, {mode, true, 10000, [&](const Sample& s) { Poke(kDataPage, s.data.data(), 4096); },
                   [&] { return Peek(kDataPage, 4096); }});
}

INSTANTIATE_TEST_SUITE_P(Em, EmMemoryAgainstReferences, ::testing::Values(Mode::Real, Mode::Prot32, Mode::Long64),
                         ModeName);

} // namespace
