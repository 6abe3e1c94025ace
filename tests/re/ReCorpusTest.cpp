// A seeded random corpus for the translator: 32-bit kernel code drawn from
// the stub matcher table's rows, with arithmetic between the draws and a
// checkpoint after each, run translated and on the guest processor alone.
// Both must give the same checkpoints and end in the same state. A row
// takes part when an instruction made for its instruction identifier is
// one the table gives to that row, so kinds whose predicates decline
// everything stay out and new ones join as their rows accept.
#include "re/ReRunSeg.h"

#include <initializer_list>
#include <random>
#include <string>

#include "Dc/Dc.h"
#include "Dc/InstrTable.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"

using namespace Mon;
using namespace ReRun;

namespace {

using Rng = std::mt19937;

// Guest code put together for its place in the program.
struct Code {
    u64 origin = 0;   // offset of b[0] in the program
    std::vector<u8> b;

    u32 Here() const { return u32(kProgram + origin + b.size()); }
    u32 Offset() const { return u32(b.size()); }
    void Put(std::initializer_list<u8> bytes) { b.insert(b.end(), bytes); }
    void D32(u32 v)
    {
        for (u32 i = 0; i < 4; i++)
            b.push_back(u8(v >> (8 * i)));
    }
    void PatchD32(u32 at, u32 v)
    {
        for (u32 i = 0; i < 4; i++)
            b[at + i] = u8(v >> (8 * i));
    }
};

u32 Pick(Rng& rng, u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng); }

// The registers a draw may take: not EAX (the checkpoint's step), not ESP.
constexpr u8 kScratch[] = {1, 2, 6, 7};   // ECX, EDX, ESI, EDI
constexpr u8 EBX = 3;
u8 Scratch(Rng& rng) { return kScratch[Pick(rng, sizeof kScratch)]; }
void AddToEbx(Code& c, u8 reg) { c.Put({0x01, u8(0xC0 | reg << 3 | EBX)}); }
u32 DataSlot(Rng& rng) { return u32(kData32 + 4 * Pick(rng, 16)); }

// A routine that adds to EBX and returns (with ret imm16 when popping),
// jumped over by the code that calls it.
void SkipRoutine(Code& c, Rng& rng, u16 pop = 0)
{
    c.Put({0xEB, u8(pop ? 6 : 4), 0x83, 0xC3, u8(Pick(rng, 256))});
    if (pop)
        c.Put({0xC2, u8(pop), u8(pop >> 8)});
    else
        c.Put({0xC3});
}

// Each maker writes one piece of code around an instruction of its
// identifier and returns the offset of that instruction.
using Maker = u32 (*)(Code& c, Rng& rng);

u32 MakePushf(Code& c, Rng&)
{
    const u32 at = c.Offset();
    c.Put({0x9C, 0x59});   // PUSHFD; POP ECX
    AddToEbx(c, 1);
    return at;
}

u32 MakePopf(Code& c, Rng& rng)
{
    c.Put({0x68});
    c.D32(0x2 | (u32(rng()) & kArithFlags));
    const u32 at = c.Offset();
    c.Put({0x9D});
    return at;
}

u32 MakeJcc(Code& c, Rng& rng)
{
    const u32 at = c.Offset();
    const u8 cc = u8(Pick(rng, 16));
    if (Pick(rng, 2))
        c.Put({u8(0x70 | cc), 0x01});
    else
        c.Put({0x0F, u8(0x80 | cc), 0x01, 0, 0, 0});
    c.Put({0x43});   // INC EBX, jumped over when taken
    return at;
}

// Reads of CR0, CR2, CR3 and CR4 into EBX's sum; a write of CR0 with TS
// set or cleared.
u32 MakeMovCr(Code& c, Rng& rng)
{
    const u8 reg = Scratch(rng);
    if (Pick(rng, 2)) {
        const u8 crs[] = {0, 2, 3, 4};
        const u32 at = c.Offset();
        c.Put({0x0F, 0x20, u8(0xC0 | crs[Pick(rng, 4)] << 3 | reg)});
        AddToEbx(c, reg);
        return at;
    }
    c.Put({0x0F, 0x20, u8(0xC0 | reg), 0x83, u8(0xF0 | reg), 0x08});   // XOR reg, 8: CR0.TS
    const u32 at = c.Offset();
    c.Put({0x0F, 0x22, u8(0xC0 | reg)});
    return at;
}

// JMP rel8 or rel32 over an INC EBX; JMP through a register or a word in
// memory to the next instruction.
u32 MakeJmp(Code& c, Rng& rng)
{
    switch (Pick(rng, 4)) {
    case 0: {
        const u32 at = c.Offset();
        c.Put({0xEB, 0x01, 0x43});
        return at;
    }
    case 1: {
        const u32 at = c.Offset();
        c.Put({0xE9, 0x01, 0, 0, 0, 0x43});
        return at;
    }
    case 2: {
        const u8 reg = Scratch(rng);
        c.Put({u8(0xB8 | reg)});
        c.D32(c.Here() + 4 + 2);
        const u32 at = c.Offset();
        c.Put({0xFF, u8(0xE0 | reg)});
        return at;
    }
    default: {
        const u32 slot = DataSlot(rng);
        c.Put({0xC7, 0x05});
        c.D32(slot);
        c.D32(c.Here() + 4 + 6);
        const u32 at = c.Offset();
        c.Put({0xFF, 0x25});
        c.D32(slot);
        return at;
    }
    }
}

u32 MakeLoop(Code& c, Rng& rng)
{
    c.Put({0xB9});
    c.D32(1 + Pick(rng, 6));
    c.Put({0x43});
    const u32 at = c.Offset();
    c.Put({0xE2, 0xFD});   // back to the INC EBX
    return at;
}

// CALL rel32, through a register or through a word in memory, to a
// routine behind a short jump.
u32 MakeCall(Code& c, Rng& rng)
{
    u32 at = 0;
    switch (Pick(rng, 3)) {
    case 0:
        at = c.Offset();
        c.Put({0xE8, 0x02, 0, 0, 0});
        break;
    case 1: {
        const u8 reg = Scratch(rng);
        c.Put({u8(0xB8 | reg)});
        c.D32(c.Here() + 4 + 2 + 2);
        at = c.Offset();
        c.Put({0xFF, u8(0xD0 | reg)});
        break;
    }
    default: {
        const u32 slot = DataSlot(rng);
        c.Put({0xC7, 0x05});
        c.D32(slot);
        c.D32(c.Here() + 4 + 6 + 2);
        at = c.Offset();
        c.Put({0xFF, 0x15});
        c.D32(slot);
        break;
    }
    }
    SkipRoutine(c, rng);
    return at;
}

// RET, or RET imm16 releasing a word the caller pushed.
u32 MakeRet(Code& c, Rng& rng)
{
    const bool pop = Pick(rng, 2);
    if (pop) {
        c.Put({0x68});
        c.D32(u32(rng()));
    }
    c.Put({0xE8, 0x02, 0, 0, 0});
    SkipRoutine(c, rng, pop ? 4 : 0);
    return c.Offset() - (pop ? 3 : 1);
}

u32 MakePushSreg(Code& c, Rng&)
{
    const u32 at = c.Offset();
    c.Put({0x0F, 0xA8, 0x59});   // PUSH GS; POP ECX
    AddToEbx(c, 1);
    return at;
}

// A selector of the program's GDT for FS: null or one of its data
// segments; and a read through FS into EBX's sum behind the load.
u8 FsSelector(Rng& rng)
{
    const u8 sels[] = {0, SEL_A, SEL_B, SEL_C};
    return sels[Pick(rng, 4)];
}
void AddFsWord(Code& c, u8 sel, Rng& rng)
{
    if (sel) {
        c.Put({0x64, 0x03, 0x1D});   // ADD EBX, FS:[disp32]
        c.D32(4 * Pick(rng, 16));
    }
}

// POP GS of the null selector or POP FS of any.
u32 MakePopSreg(Code& c, Rng& rng)
{
    const bool fs = Pick(rng, 2);
    const u8 sel = fs ? FsSelector(rng) : 0;
    c.Put({0x6A, sel});
    const u32 at = c.Offset();
    c.Put({0x0F, u8(fs ? 0xA1 : 0xA9)});
    AddFsWord(c, sel, rng);
    return at;
}

// LFS from a far pointer in the data page.
u32 MakeLoadFar(Code& c, Rng& rng)
{
    const u8 reg = Scratch(rng), sel = FsSelector(rng);
    const u32 slot = u32(kData32 + 0x100 + 8 * Pick(rng, 4));
    c.Put({0xC7, 0x05});
    c.D32(slot);
    c.D32(u32(rng()));
    c.Put({0x66, 0xC7, 0x05});
    c.D32(slot + 4);
    c.Put({sel, 0});
    const u32 at = c.Offset();
    c.Put({0x0F, 0xB4, u8(0x05 | reg << 3)});
    c.D32(slot);
    AddToEbx(c, reg);
    AddFsWord(c, sel, rng);
    return at;
}

u32 MakeCli(Code& c, Rng&)
{
    const u32 at = c.Offset();
    c.Put({0xFA});
    return at;
}

// STI, and CLI again once its shadow has passed.
u32 MakeSti(Code& c, Rng&)
{
    const u32 at = c.Offset();
    c.Put({0xFB, 0x90, 0xFA});
    return at;
}

// IN AL, AX or EAX from DX or an immediate port; nothing claims the ports,
// which read as all ones.
u32 MakeIn(Code& c, Rng& rng)
{
    c.Put({0xB8});
    c.D32(u32(rng()));
    c.Put({0x66, 0xBA, 0xF8, 0x02});   // MOV DX, 0x2F8
    const u32 at = c.Offset();
    const bool word = Pick(rng, 3) == 0;
    if (word)
        c.Put({0x66});
    const u8 op = u8((Pick(rng, 2) ? 0xEC : 0xE4) | (word ? 1 : Pick(rng, 2)));
    c.Put({op});
    if (!(op & 8))
        c.Put({0x84});
    AddToEbx(c, 0);
    return at;
}

// RDTSC, the value dropped (it is the processor's here, offset there):
// EAX is the next checkpoint's and EDX takes ECX's value, which keeps the
// flags for the arithmetic behind.
u32 MakeRdtsc(Code& c, Rng&)
{
    const u32 at = c.Offset();
    c.Put({0x0F, 0x31, 0x89, 0xCA});   // RDTSC; MOV EDX, ECX
    return at;
}

// RDPMC of a counter, with a tools-gate command in EAX or any other value;
// the gate's RDPMC interface is off, so that both are counter reads.
u32 MakeRdpmc(Code& c, Rng& rng)
{
    const u32 commands[] = {0x5F9E649, 0x5F9E650, 0x5F9E655, 0x7B6AF8E, 0xB36AF47};
    c.Put({0xB8});
    c.D32(Pick(rng, 2) ? commands[Pick(rng, 5)] : u32(rng()));
    c.Put({0xB9});
    c.D32(Pick(rng, 2));   // the guest's two counters
    const u32 at = c.Offset();
    c.Put({0x0F, 0x33});
    AddToEbx(c, 0);
    AddToEbx(c, 2);
    return at;
}

// MOV r32, CS (an emulated segment register: its selector image), MOV
// GS, r32 of the null selector or MOV FS, r32 of any.
u32 MakeMovSr(Code& c, Rng& rng)
{
    const u8 reg = Scratch(rng);
    const u32 form = Pick(rng, 3);
    if (form == 0) {
        const u32 at = c.Offset();
        c.Put({0x8C, u8(0xC8 | reg)});
        AddToEbx(c, reg);
        return at;
    }
    const u8 sel = form == 2 ? FsSelector(rng) : 0;
    c.Put({u8(0xB8 | reg)});
    c.D32(sel);
    const u32 at = c.Offset();
    c.Put({0x8E, u8((form == 2 ? 0xE0 : 0xE8) | reg)});
    AddFsWord(c, sel, rng);
    return at;
}

// IRET to the next instruction with the flags of the arithmetic before.
u32 MakeIret(Code& c, Rng&)
{
    c.Put({0x9C, 0x6A, SEL_CODE, 0x68});   // PUSHFD; PUSH CS; PUSH offset
    c.D32(c.Here() + 4 + 1);
    const u32 at = c.Offset();
    c.Put({0xCF});
    return at;
}

const struct {
    u32 id;
    Maker make;
} kMakers[] = {
    {DC_ID_PUSHF, MakePushf},   {DC_ID_POPF, MakePopf},   {DC_ID_JCC, MakeJcc},         {DC_ID_MOVCR, MakeMovCr},
    {DC_ID_JMPN, MakeJmp},      {DC_ID_LOOP, MakeLoop},   {DC_ID_CALLN, MakeCall},      {DC_ID_RETN, MakeRet},
    {DC_ID_PUSHSR, MakePushSreg}, {DC_ID_POPSR, MakePopSreg}, {DC_ID_CLI, MakeCli},    {DC_ID_STI, MakeSti},
    {DC_ID_IN, MakeIn},         {DC_ID_RDTSC, MakeRdtsc}, {DC_ID_RDPMC, MakeRdpmc},    {DC_ID_MOVSR, MakeMovSr},
    {DC_ID_LES, MakeLoadFar},   {DC_ID_IRET, MakeIret},
};

Maker MakerOf(const ReStubMatcher& row)
{
    if (!row.bHasInstrId)
        return nullptr;
    for (const auto& m : kMakers)
        if (m.id == row.uInstrId)
            return m.make;
    return nullptr;
}

// Arithmetic on the scratch registers and EBX, which leaves the flags the
// next draw's conditions see.
void Arithmetic(Code& c, Rng& rng)
{
    const u8 reg = Pick(rng, 2) ? EBX : Scratch(rng);
    if (Pick(rng, 2)) {
        const u8 ops[] = {0, 1, 2, 3, 4, 5, 6};   // ADD OR ADC SBB AND SUB XOR
        c.Put({0x81, u8(0xC0 | ops[Pick(rng, 7)] << 3 | reg)});
        c.D32(u32(rng()));
    } else {
        const u8 ops[] = {0x01, 0x11, 0x29, 0x31};
        c.Put({ops[Pick(rng, 4)], u8(0xC0 | Scratch(rng) << 3 | reg)});
    }
}

void Checkpoint(Code& c, u32 step)
{
    c.Put({0xB8});
    c.D32(step);
    c.Put({0xE7, 0x80});   // OUT 0x80, EAX
}

// The programs run with the segment programs' GDT and segment registers.
class ReCorpus : public ReRunSegT, public ::testing::WithParamInterface<u32> {
protected:
    // Native RDTSC and the gate's RDPMC interface off, so that the counter
    // kinds' rows accept.
    void SetUp() override
    {
        ReRunSegT::SetUp();
        MonState.Tsc.bNativeRdtscEnabled = 1;
        MonState.Param.bRdpmcTgDisable = 1;
    }
    // Reads through FS may come before a draw writes the word: each run
    // starts from zeroed data.
    void OnStart() override
    {
        for (u64 page : dataPages_)
            Poke(page, std::vector<u8>(PAGE_SIZE).data(), PAGE_SIZE);
        ReRunSegT::OnStart();
    }
    bool ProcessorInstruction(Plat::GuestCpuState& s, const Plat::GuestStop& st) override { return ReadCounter(s, st); }

    static constexpr u8 kMode = RE_SMODE_CODE32 | RE_SMODE_STACK32 | RE_SMODE_SUPERVISOR;
    Saved<TscState> tsc_{MonState.Tsc};
    static constexpr u32 kDraws = 40;
    static constexpr u32 kTries = 64;

    // The row the table gives the instruction at `at`, as the block
    // builder asks for it: from guest memory at its place in the program.
    const ReStubMatcher* RowOf(const Code& c, u32 at)
    {
        const u64 address = kProgram + c.origin;
        Poke(address, c.b.data(), u32(c.b.size()));
        bool crosses = false;
        DcInstruction* instr = ReDc(address + at, &crosses);
        if (!instr)
            return nullptr;
        return ReStubTableLookup(instr, kMode | ((instr->uLock >> 4) ? RE_SMODE_PREFIXED : 0));
    }

    // Code for the row at the end of the program, or false when none of
    // the tries made an instruction the table gives to it.
    bool Draw(Code& program, const ReStubMatcher* row, Maker make, Rng& rng)
    {
        for (u32 t = 0; t < kTries; t++) {
            Code piece{program.b.size(), {}};
            const u32 at = make(piece, rng);
            if (RowOf(piece, at) == row) {
                program.b.insert(program.b.end(), piece.b.begin(), piece.b.end());
                return true;
            }
        }
        return false;
    }

    struct Drawable {
        const ReStubMatcher* row;
        Maker make;
    };
    // The rows as the programs' start state has them: the predicates of
    // the segment kinds ask the segment registers' set-up.
    std::vector<Drawable> Rows(Rng& rng)
    {
        StartAt(true);
        std::vector<Drawable> rows;
        u32 count = 0;
        const ReStubMatcher* all = ReStubTableRows(&count);
        for (u32 i = 0; i < count; i++) {
            const Maker make = MakerOf(all[i]);
            Code probe;
            // A kind without its template here ends the block in the
            // generic exit and takes no part.
            if (make && all[i].pType && all[i].pType->pProto && Draw(probe, &all[i], make, rng))
                rows.push_back({&all[i], make});
        }
        return rows;
    }
};

TEST_P(ReCorpus, TranslatedProgramsEndAsOnTheProcessor)
{
    const u32 seed = GetParam();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Rng rng(seed);
    const std::vector<Drawable> rows = Rows(rng);
    ASSERT_FALSE(rows.empty());
    Code program;
    std::vector<u32> kinds;
    for (u32 step = 1; step <= kDraws; step++) {
        Arithmetic(program, rng);
        const Drawable& d = rows[Pick(rng, u32(rows.size()))];
        ASSERT_TRUE(Draw(program, d.row, d.make, rng)) << d.row->pType->szName;
        kinds.push_back(d.row->pType->uType);
        Arithmetic(program, rng);
        Checkpoint(program, step);
    }
    program.Put({0xF4});   // HLT
    ASSERT_LT(program.b.size(), 2 * PAGE_SIZE);

    const Outcome onProcessor = ReRunExpectTranslatedAsProcessor(program.b, true);
    EXPECT_EQ(onProcessor.checks.size(), kDraws);
    // Each drawn kind ran as its stub.
    for (u32 kind : kinds)
        EXPECT_GT(ReStatPage.aStub[kind][RE_STAT_PLACED], 0u) << ReStatKindName(kind);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReCorpus, ::testing::Range(1u, 17u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "seed" + std::to_string(i.param); });

} // namespace
