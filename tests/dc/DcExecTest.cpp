// Decoding, checking and executing one instruction: the check-flag rules,
// RIP, the trace ring and the cycle count, the translator's attribute
// query, the feature checks, and the instruction table itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Tsc.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Platform.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// Marks a row that must complete. It shares the outcome field with exception vectors, which works
// because the rows that raise use only VEC_UD and VEC_GP.
constexpr u32 EXECUTES = 0xFF;

// One row of the check table: the processor state to set up, the instruction bytes in hex, and
// what must happen. cr4 comes last and has a default, so only rows whose handler needs a CR4 bit
// mention it.
struct CheckCase {
    const char* name;
    Mode mode;
    u32 cpl;
    u32 iopl;
    const char* bytes;
    u32 outcome;   // EXECUTES or the vector raised
    u64 cr4 = 0;   // what the handler needs to run
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for a
// failing parameter instead of a raw byte dump of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckRules : public ::testing::TestWithParam<CheckCase> {};

// Runs one row in a fresh environment. A completed instruction must move RIP. A refused one must
// give the expected vector with error code 0 and leave RIP where it was, so that the fault points
// at the instruction itself.
TEST_P(CheckRules, RaiseOrExecute)
{
    const CheckCase& c = GetParam();
    Env env(c.mode);
    env.SetCpl(c.cpl);
    env.SetIopl(c.iopl);
    // Replaces the whole register, so a row without a cr4 value runs with CR4 at 0 in every mode.
    env.R().cr4 = c.cr4;
    // HLT with IF set only asks the run loop to halt the VCPU.
    env.R().rflags |= RFLAGS_IF;
    const u64 rip = env.R().rip;
    Env::Outcome out = env.Execute(Bytes(c.bytes));
    if (c.outcome == EXECUTES) {
        EXPECT_FALSE(out.raised) << c.name << ": vector " << out.vector;
        EXPECT_EQ(out.status, (u32)DC_STATUS_RESOLVED) << c.name;
        // The check only asks that RIP changed, not by how much: IRET, INTO and similar rows load
        // a new RIP instead of stepping over their own bytes.
        EXPECT_NE(env.R().rip, rip) << c.name;
    } else {
        // Stops the row here if nothing was raised, since the vector and error code below mean
        // something only after a fault.
        ASSERT_TRUE(out.raised) << c.name;
        EXPECT_EQ(out.vector, c.outcome) << c.name;
        EXPECT_EQ(out.errorCode, 0u) << c.name;
        EXPECT_EQ(env.R().rip, rip) << c.name << ": RIP stays on the instruction";
    }
}

// Many rows differ from a neighbour in one condition only. The ModRM byte decides several of them:
// 00 has mod 0 and names memory, C0 has mod 3 and names a register. So F0 01 00 locks a memory
// destination and runs, F0 01 C0 has no memory operand and gets #UD, and F0 03 00 gets #UD because
// its memory operand is only read. Likewise 0F 01 10 is LGDT and 0F 01 D0 is XGETBV, with the same
// reg field 2 but a different mod.
const CheckCase kCheckCases[] = {
    {"LOCK ADD [mem], reg", Mode::Prot32, 0, 0, "F0 01 00", EXECUTES},
    {"LOCK ADD reg, reg", Mode::Prot32, 0, 0, "F0 01 C0", VEC_UD},
    {"LOCK with memory as the source only", Mode::Prot32, 0, 0, "F0 03 00", VEC_UD},
    {"LOCK XCHG [mem], reg", Mode::Prot32, 0, 0, "F0 87 00", EXECUTES},
    {"LOCK CMP [mem], reg: a row without checks still refuses LOCK", Mode::Prot32, 0, 0, "F0 39 00", VEC_UD},
    {"LOCK MOV [mem], reg: a row without checks still refuses LOCK", Mode::Prot32, 0, 0, "F0 89 00", VEC_UD},
    {"LOCK on a non-lockable checked instruction", Mode::Prot32, 0, 0, "F0 0F 08", VEC_UD},
    {"PUSH ES in 64-bit code has no checks", Mode::Long64, 0, 0, "06", EXECUTES},
    {"INTO in 64-bit code", Mode::Long64, 0, 3, "CE", VEC_UD},
    {"INTO in compatibility code", Mode::Compat32, 0, 0, "CE", EXECUTES},
    {"HLT at CPL 3", Mode::Prot32, 3, 3, "F4", VEC_GP},
    {"HLT at CPL 0", Mode::Prot32, 0, 0, "F4", EXECUTES},
    {"HLT in real mode", Mode::Real, 0, 0, "F4", EXECUTES},
    {"HLT in virtual-8086 mode", Mode::V86, 3, 3, "F4", VEC_GP},
    {"CLTS in virtual-8086 mode", Mode::V86, 3, 3, "0F 06", VEC_GP},
    {"CLTS at CPL 1 in 64-bit code", Mode::Long64, 1, 0, "0F 06", VEC_GP},
    {"LAR in real mode", Mode::Real, 0, 0, "0F 02 C0", VEC_UD},
    {"LAR in virtual-8086 mode", Mode::V86, 3, 3, "0F 02 C0", VEC_UD},
    {"LAR at CPL 3", Mode::Prot32, 3, 0, "0F 02 C0", EXECUTES},
    {"IRET in virtual-8086 mode with IOPL 2", Mode::V86, 3, 2, "CF", VEC_GP},
    {"IRET in virtual-8086 mode with IOPL 3", Mode::V86, 3, 3, "CF", EXECUTES},
    {"INT n in virtual-8086 mode with IOPL 0", Mode::V86, 3, 0, "CD 21", VEC_GP},
    {"CLI at CPL 3 above IOPL", Mode::Prot32, 3, 2, "FA", VEC_GP},
    {"CLI at CPL 3 with IOPL 3", Mode::Prot32, 3, 3, "FA", EXECUTES},
    {"CLI in virtual-8086 mode is left to its handler, which refuses it at IOPL 0", Mode::V86, 3, 0, "FA", VEC_GP},
    {"RDFSBASE outside long mode", Mode::Prot32, 0, 0, "F3 0F AE C0", VEC_UD},
    {"RDFSBASE in 64-bit code", Mode::Long64, 3, 0, "F3 48 0F AE C0", EXECUTES, CR4_FSGSBASE},
    {"LEA with a register operand", Mode::Prot32, 0, 0, "8D C0", VEC_UD},
    {"LGDT at CPL 3", Mode::Prot32, 3, 0, "0F 01 10", VEC_GP},
    {"0F 01 D0 is XGETBV, which has no checks", Mode::Prot32, 3, 0, "0F 01 D0", EXECUTES, CR4_OSXSAVE},
    {"MOV to CR0 in virtual-8086 mode", Mode::V86, 3, 3, "0F 22 C0", VEC_GP},
    {"MOV to CR0 in real mode", Mode::Real, 0, 0, "0F 22 C0", EXECUTES},
    {"LOCK MOV to CR0 needs a memory operand", Mode::Prot32, 0, 0, "F0 0F 22 C0", VEC_UD},
    {"WRMSR in real mode", Mode::Real, 0, 0, "0F 30", EXECUTES},
    {"LLDT in real mode", Mode::Real, 0, 0, "0F 00 D0", VEC_UD},
    {"CMPXCHG8B with a register", Mode::Prot32, 0, 0, "0F C7 C8", VEC_UD},
    {"LOCK CMPXCHG8B [mem]", Mode::Prot32, 0, 0, "F0 0F C7 08", EXECUTES},
    {"BOUND in 64-bit code", Mode::Long64, 0, 0, "62 00", VEC_UD},
    {"LES (C4 with a memory operand) in 16-bit code", Mode::Real, 0, 0, "C4 00", EXECUTES},
};

INSTANTIATE_TEST_SUITE_P(Dc, CheckRules, ::testing::ValuesIn(kCheckCases));

// Sets the global log level for one scope. The destructor puts the old level back even when a
// failing ASSERT leaves the test early, so later tests keep their level.
struct LogLevel {
    explicit LogLevel(int level) : saved(g_LogLevel) { g_LogLevel = level; }
    ~LogLevel() { g_LogLevel = saved; }
    int saved;
};

// Provokes each kind of refusal in turn and looks for its exact log text. RIP is set once, yet
// later messages still show 0x1234, because a refused instruction does not advance it.
TEST(DcExec, FailedChecksAreLoggedFromLevelOne)
{
    Env env(Mode::V86);
    env.SetIopl(2);
    LogCapture log;
    LogLevel level(1);
    env.R().rip = 0x1234;
    ASSERT_TRUE(env.Execute(Bytes("CF")).raised);
    // One refused IRET writes two lines: the mode check names the rule that failed (IOPL 2 is
    // below 3), then the instruction check prints the whole mode.
    EXPECT_TRUE(log.Contains("[DcVerifyMode] (id=iret) v86. Iopl(2) < 3\n"));
    EXPECT_TRUE(log.Contains("[DcVerifyInstruction] Invalid mode(iret, eip=0x0000000000001234mode{v86=1,pe=1,lma=0,"
                             "cpl=3,iopl=2}\n"));
    env.SetMode(Mode::Prot32);
    ASSERT_TRUE(env.Execute(Bytes("F0 01 C0")).raised);
    EXPECT_TRUE(log.Contains("[DcVerifyInstruction] Invalid instr(add, eip=0x0000000000001234)\n"));
    // HLT is allowed at this privilege level, so the LOCK prefix alone causes the refusal and
    // selects the "not lockable" message.
    ASSERT_TRUE(env.Execute(Bytes("F0 F4")).raised);
    EXPECT_TRUE(log.Contains("[Dc] Instr(id=hlt) is not lockable -> #UD\n"));
    ASSERT_TRUE(env.Execute(Bytes("8D C0")).raised);
    EXPECT_TRUE(log.Contains("[Dc] Instr(id=lea) addresses mem, no Modrm.mod == 3 avlb -> #UD\n"));
    env.SetMode(Mode::Long64);
    ASSERT_TRUE(env.Execute(Bytes("CE")).raised);
    EXPECT_TRUE(log.Contains("[Dc] Instr(into) is not supported in 64-bit mode -> #UD\n"));
    env.SetMode(Mode::Prot32);
    env.SetCpl(3);
    env.SetIopl(0);
    ASSERT_TRUE(env.Execute(Bytes("FA")).raised);
    EXPECT_TRUE(log.Contains("[DcVerifyMode] (id=cli) Protected, cpl=3, iopl=0\n"));
}

// In 32-bit code only the low 32 bits of RIP are advanced; in 64-bit code the carry goes into the
// upper half.
TEST(DcExec, RipAdvancesInTheCodeWidth)
{
    Env env(Mode::Prot32);
    env.R().rip = 0x00000001FFFFFFFF;
    EXPECT_FALSE(env.Execute(Bytes("90")).raised);
    EXPECT_EQ(env.R().rip, 0x0000000100000000u) << "the low half wraps, the high half stays";
    env.SetMode(Mode::Long64);
    // Adding the 3-byte length gives 0xFFFFFFFE + 3 = 0x100000001, which 32-bit arithmetic would
    // cut to 1.
    env.R().rip = 0x00000000FFFFFFFE;
    EXPECT_FALSE(env.Execute(Bytes("48 89 C8")).raised);
    EXPECT_EQ(env.R().rip, 0x0000000100000001u);
}

// The string handler tells the decoder whether the repetition is done:
// here, after one element while an event is pending for the VCPU, and at
// once with a count of 0.
TEST(DcExec, RepeatedStringInstructionAdvancesOnlyWhenDone)
{
    Env env(Mode::Prot32);
    // A reference to the VCPU's pending-event flag in the global monitor state. While it is
    // nonzero, a repeated string instruction gives up after one element.
    volatile u32& eventCheck = MonState.System.Vcpu[DcTest::VCPU].bAsyncFlag;
    eventCheck = 1;
    env.R().rflags = 0x2 | RFLAGS_DF;
    // Two elements are requested and one is stored before the pending event stops the loop, so ECX
    // ends at 1 and RIP stays at 0x1000 for the next attempt.
    env.Gpr(1) = 2;
    EXPECT_EQ(env.Execute(Bytes("F3 AA")).status, (u32)DC_STATUS_RESOLVED);
    EXPECT_EQ(env.R().rip, 0x1000u) << "the next emulation continues it";
    EXPECT_EQ(env.Gpr(1), 1u);
    // With nothing left to repeat, the instruction counts as finished and RIP passes its two
    // bytes. The following steps build on that: 0x1002, then 0x1003 after the one-byte AA, then
    // 0x1005 after F3 90.
    env.Gpr(1) = 0;
    env.Execute(Bytes("F3 AA"));
    EXPECT_EQ(env.R().rip, 0x1002u);
    env.Execute(Bytes("AA"));
    EXPECT_EQ(env.R().rip, 0x1003u) << "without a repeat prefix RIP moves first";
    env.Execute(Bytes("F3 90"));
    EXPECT_EQ(env.R().rip, 0x1005u) << "a repeat prefix on a non-string instruction";
    // The flag lives in global state, so it is cleared to keep later tests from seeing a pending
    // event.
    eventCheck = 0;
}

// Follows one CPUID through its side effects: a trace record, a cycle charge, an emptied register
// cache and no current instruction left behind. A refused HLT then shows which of these depend on
// real execution.
TEST(DcExec, ExecutionIsTracedCountedAndClearsTheRegisterCache)
{
    Env env(Mode::Prot32);
    EventTraceRing& ring = MonState.EventTrace[DcTest::VCPU];
    const u64 records = ring.uCount;
    const u64 cycles = MonState.Tsc.Vcpu[DcTest::VCPU].u64GuestSysTimeTicks;
    EXPECT_FALSE(env.Execute(Bytes("0F A2")).raised);
    ASSERT_EQ(ring.uCount, records + 1);
    // uCount keeps growing and its low four bits pick the slot, so record 17 lands in slot 1 of
    // 16. The reference stays good for the formatter call at the end, because the two records
    // added in between go to the next two slots.
    const EventTraceRecord& r = ring.aRecords[records & 15];
    EXPECT_EQ(r.pfnFormat, &DcInstrTraceFormat);
    // One argument packs two values: the instruction identifier from bit 24 upwards and the
    // reason, 7 here, below it. The formatter has to take them apart again.
    EXPECT_EQ(r.uArg1, (u64)DC_ID_CPUID << 24 | 7) << "identifier and reason";
    EXPECT_EQ(r.uArg2, env.CodeAddress());
    EXPECT_EQ(MonState.Tsc.Vcpu[DcTest::VCPU].u64GuestSysTimeTicks, cycles + 150 + 50);
    EXPECT_EQ(MonState.Emulate.Cpu[DcTest::VCPU].RegCache.uFlags, 0u);
    EXPECT_EQ(g_DcContext[DcTest::VCPU].pCurInstr, nullptr);

    // A failed check leaves no instruction record (only the injections':
    // the #GP and, with no IDT here, the #DF its delivery ends in) and
    // charges nothing.
    env.SetCpl(3);
    EXPECT_TRUE(env.Execute(Bytes("F4")).raised);
    // Three records in all since the start: one for CPUID, then one each for the injected #GP and
    // #DF. The next check reads the first of the two injections.
    EXPECT_EQ(ring.uCount, records + 3);
    EXPECT_EQ(ring.aRecords[(records + 1) & 15].pfnFormat, &InjectedEventTraceFormat);
    EXPECT_EQ(MonState.Tsc.Vcpu[DcTest::VCPU].u64GuestSysTimeTicks, cycles + 200);

    LogCapture log;
    // Calls the formatter directly with the stored arguments. Only the text from "Executed" on is
    // compared, so whatever the log puts before it does not matter.
    DcInstrTraceFormat(r.uArg1, r.uArg2);
    EXPECT_EQ(log.Text().substr(log.Text().find("Executed")),
              "Executed instr cpuid because of 7 at 0x" + [&] {
                  char a[17];
                  snprintf(a, sizeof a, "%016llx", (unsigned long long)env.CodeAddress());
                  return std::string(a);
              }());
}

// Turns on the global print switch and checks the line written for a MOV, then the rule for
// repeated instructions.
TEST(DcExec, PrintSwitchLogsEachExecutedInstruction)
{
    Env env(Mode::Prot32);
    LogCapture log;
    g_DcPrintInstr = 1;
    env.Gpr(0) = 0x11;
    env.Gpr(3) = 0x22;
    env.Gpr(1) = 0x33;
    env.Execute(Bytes("89 C8"));
    char line[96];
    // EAX is expected as 11, although MOV EAX, ECX leaves 33 in it: the line shows the registers
    // as they were before execution.
    snprintf(line, sizeof line, "x 0x%016llx@ mov EAX, ECX eax 11 ebx 22 ecx 33 esp 8000\n",
             (unsigned long long)env.CodeAddress());
    EXPECT_TRUE(log.Contains(line)) << log.Text();
    // A repeated instruction prints only once its last slice has run (a
    // count of 0 keeps the slices away from memory).
    env.Gpr(1) = 0;
    // The done flag is planted by hand before each run. The same bytes with the same count print
    // nothing when it is 0 and print when it is 1.
    g_DcContext[DcTest::VCPU].uRepeatDone = 0;
    env.Execute(Bytes("F3 AA"));
    EXPECT_FALSE(log.Contains("REPE stos"));
    g_DcContext[DcTest::VCPU].uRepeatDone = 1;
    env.Execute(Bytes("F3 AA"));
    EXPECT_TRUE(log.Contains("REPE stos"));
    // Resets the global switch for the tests that follow. The checks above are all EXPECTs, so a
    // failure among them does not skip this line.
    g_DcPrintInstr = 0;
}

// With TF set, the emulated NOP must leave a single-step request in the VCPU's debug flags; the
// test looks for that bit and not for a raised #DB.
TEST(DcExec, TrapFlagRequestsASingleStep)
{
    Env env(Mode::Prot32);
    env.R().rflags |= RFLAGS_TF;
    env.Execute(Bytes("90"));
    EXPECT_TRUE(MonState.Emulate.Cpu[DcTest::VCPU].uDebugFlags & VCPU_REQ_SINGLE_STEP);
}

// An undefined opcode is reported through the status and the returned fault, and nothing is raised
// in the guest. RIP ends at 0x1002: the two bytes of 66 90 were passed, the bad opcode was not.
TEST(DcExec, DecodeFailuresReturnTheirFault)
{
    Env env(Mode::Prot32);
    Env::Outcome out = env.Execute(Bytes("66 90"));
    EXPECT_EQ(out.status, (u32)DC_STATUS_RESOLVED);
    out = env.Execute(Bytes("0F FF"));
    EXPECT_FALSE(out.raised);
    EXPECT_EQ(out.status, (u32)DC_STATUS_INVALID);
    EXPECT_EQ(out.fault.uVector, (u32)VEC_UD);
    EXPECT_EQ(env.R().rip, 0x1002u);
}

class DcGuestExec : public GuestMachine {};

TEST_F(DcGuestExec, FetchFaultsReturnTheirFault)
{
    UsePaging(Paging::Long);   // nothing mapped
    // No bytes are supplied, because DC_FETCH_GUEST makes the decoder read through the guest's own
    // page tables. With nothing mapped, the fetch ends in a #PF whose address is that of the code,
    // and RIP stays put.
    Env::Outcome out = env.Execute({}, 0, DC_FETCH_GUEST);
    EXPECT_EQ(out.status, (u32)DC_STATUS_NO_BYTES);
    EXPECT_EQ(out.fault.uVector, (u32)VEC_PF);
    EXPECT_EQ(out.fault.uFaultAddress, env.CodeAddress());
    EXPECT_EQ(env.R().rip, 0x1000u);
}

// The fetch address is checked by mode: against the CS limit in protected mode, for canonical form
// in 64-bit code, and not at all in real mode.
TEST(DcExec, RipOutsideTheCodeSegmentRaisesGp)
{
    Env env(Mode::Prot32);
    env.SetSegment(SEG_CS, 8, 0, 0xFFF);
    // The limit is inclusive, so 0xFFF is the last valid offset and 0x1000 is the first one
    // outside.
    env.R().rip = 0x1000;
    Env::Outcome out = env.Execute(Bytes("90"));
    ASSERT_TRUE(out.raised);
    EXPECT_EQ(out.vector, (u32)VEC_GP);
    env.SetMode(Mode::Long64);
    // Bit 47 is set but bits 48 to 63 are clear, so the address is not canonical. The next value
    // has all of these bits set and is accepted.
    env.R().rip = 0x0000800000000000;
    EXPECT_TRUE(env.Execute(Bytes("90")).raised);
    env.R().rip = 0xFFFF800000000000;
    EXPECT_FALSE(env.Execute(Bytes("90")).raised);
    env.SetMode(Mode::Real);
    env.SetSegment(SEG_CS, 0, 0, 0xFFF);
    env.R().rip = 0x2000;
    EXPECT_FALSE(env.Execute(Bytes("90")).raised) << "no check in real mode";
}

// Takes one refusal of each kind and shows that the flag lifts it: privilege (HLT at CPL 3), LOCK
// on a register operand, and a CS limit of 0 that RIP lies beyond.
TEST(DcExec, NoChecksFlagSkipsEveryCheck)
{
    Env env(Mode::Prot32);
    env.SetCpl(3);
    EXPECT_FALSE(env.Execute(Bytes("F4"), DC_FLAG_NO_CHECKS).raised);
    EXPECT_FALSE(env.Execute(Bytes("F0 01 C0"), DC_FLAG_NO_CHECKS).raised);
    env.SetSegment(SEG_CS, 8, 0, 0);
    EXPECT_FALSE(env.Execute(Bytes("90"), DC_FLAG_NO_CHECKS).raised);
}

// Splits decoding from execution. The no-checks flag is given to the decode call alone, and HLT at
// CPL 3 would otherwise raise #GP, so its completion proves that the record carried the flag
// along.
TEST(DcExec, ExecuteDecodedRecordUsesTheStoredFlags)
{
    Env env(Mode::Prot32);
    env.SetCpl(3);
    // With IF set HLT only asks the run loop to halt the VCPU.
    env.R().rflags |= RFLAGS_IF;
    DcInstruction* i = nullptr;
    const std::vector<uint8_t> hlt = Bytes("F4");
    // The decoder reads this buffer by its address. Being static it starts zero-filled, so the
    // bytes after the single F4 have a defined value.
    static u8 code[32];
    std::memcpy(code, hlt.data(), hlt.size());
    DcDecodeInstruction((u64)(uintptr_t)code, &i, 0, DC_FETCH_MONITOR, DC_FLAG_NO_CHECKS);
    ASSERT_EQ(i->uStatus, DC_STATUS_DECODED);
    DcExecuteDecoded(i, 3);
    EXPECT_EQ(i->uStatus, DC_STATUS_RESOLVED);
    EXPECT_EQ(env.R().rip, 0x1001u);
    EXPECT_NE(MonState.Emulate.Cpu[DcTest::VCPU].uDebugFlags & DEBUG_FLAGS_HALT, 0u);
}

// Checks the attribute word for plain instructions first, then for the cases that change bit 3
// (0x8): a GS override, PAUSE on certain guests, and the translation context.
TEST(DcExec, AttributeWordForTheTranslator)
{
    Env env(Mode::Prot32);
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("90"))), 0x8);
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("E8 00 00 00 00"))), 0x500 | 0xC9) << "extension bits ORed in";
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("FF D0"))), 0x500 | 0x211);
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("65 89 C8"))), 0x9 & ~0x8) << "GS clears bit 3";

    // PAUSE under a family-10 guest with two VCPUs.
    const u16 osType = MonState.Param.iOsType;
    // The family sits in the high byte: 0xA05 is family 10 and 0x905 is family 9. PAUSE loses bit
    // 3 only when family 10 and more than one VCPU come together, so each condition is then
    // removed on its own.
    MonState.Param.iOsType = 0xA05;
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("F3 90"))), 0);
    MonState.SmpData.uVcpuCount = 1;
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("F3 90"))), 0x8);
    MonState.SmpData.uVcpuCount = 2;
    MonState.Param.iOsType = 0x905;
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("F3 90"))), 0x8);
    MonState.Param.iOsType = osType;

    // The segment-register test and its cancellation by the translation context.
    u32 mode[4] = {0, 0, 1, 1u << SEG_FS};
    const u32* pMode = mode;
    g_DcContext[DcTest::VCPU].ppReContext = &pMode;
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("0F A0"), false)), 0x420 | 0x8) << "PUSH FS, FS in the mask";
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("0F A8"), false)), 0x420 | 0x1) << "PUSH GS, not in the mask";
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("8E E0"))), 0x22 | 0x8) << "MOV FS, AX";
    // With the test switched off, MOV FS loses bit 3 although FS is still in the mask.
    mode[2] = 0;
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("8E E0"))), 0x22);
    mode[0] = mode[1] = 1;
    // 0x500 | 0xC9 is 0x5C9; without bit 3 it becomes 0x5C1.
    EXPECT_EQ(DcGetInstrFlags(env.Decode(Bytes("E8 00 00 00 00"))), (0x500 | 0xC9) & ~0x8) << "bit 3 cancelled";
    // The context points at local variables of this test, so the global pointer must be cleared
    // before they go out of scope.
    g_DcContext[DcTest::VCPU].ppReContext = nullptr;
}

// RDRAND is bit 30 of CPUID leaf 1 ECX. It must be set both in the host's features and in the
// guest's mask before the instruction runs.
TEST(DcExec, RdrandRunsOnTheProcessorWhenTheGuestMaySeeIt)
{
    Env env(Mode::Long64);
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    const CPU_FEATURES_INFO saved = f;
    f.uLeaf1Ecx |= 1u << 30;
    f.Masks.EXT_FEATURES_MASK |= 1u << 30;
    // All ones make the width of each write visible: the 32-bit form clears the upper half of RAX,
    // the 16-bit form keeps the upper 48 bits of RBX, and the 64-bit form replaces everything.
    env.Gpr(0) = 0xFFFFFFFFFFFFFFFF;
    env.Gpr(3) = 0xFFFFFFFFFFFFFFFF;
    // Every status flag except CF starts set. Success must set CF and clear the others, while DF,
    // which is not a status flag, must survive.
    env.R().rflags = 0x2 | RFLAGS_OF | RFLAGS_SF | RFLAGS_ZF | RFLAGS_AF | RFLAGS_PF | RFLAGS_DF;

    Plat::SetRdrandResult(true, 0x1122334455667788);
    EXPECT_FALSE(env.Execute(Bytes("0F C7 F0")).raised);   // RDRAND EAX
    EXPECT_EQ(env.Gpr(0), 0x55667788u);
    EXPECT_EQ(env.R().rflags, 0x2 | RFLAGS_CF | RFLAGS_DF);
    EXPECT_FALSE(env.Execute(Bytes("66 0F C7 F3")).raised);   // RDRAND BX
    EXPECT_EQ(env.Gpr(3), 0xFFFFFFFFFFFF7788u);
    EXPECT_FALSE(env.Execute(Bytes("48 0F C7 F3")).raised);   // RDRAND RBX
    EXPECT_EQ(env.Gpr(3), 0x1122334455667788u);

    Plat::SetRdrandResult(false, 0);
    EXPECT_FALSE(env.Execute(Bytes("0F C7 F0")).raised);
    EXPECT_EQ(env.Gpr(0), 0u) << "no value: the processor clears the destination";
    EXPECT_EQ(env.R().rflags, 0x2 | RFLAGS_DF);

    Plat::ClearRdrandResult();
    // Only the guest's mask loses the bit; the host still reports the feature, so the #UD comes
    // from the mask alone.
    f.Masks.EXT_FEATURES_MASK &= ~(1u << 30);
    Env::Outcome out = env.Execute(Bytes("0F C7 F0"));
    ASSERT_TRUE(out.raised) << "hidden from the guest";
    EXPECT_EQ(out.vector, (u32)VEC_UD);
    f = saved;
}

// Ties a level passed to DcCheckSse to the CPUID leaf 1 bit it needs; edx tells whether the bit is
// in EDX or ECX. Level 4 has three rows because any one of its bits is enough.
struct FeatureCase {
    u32 level;
    bool edx;
    u32 bit;
};

TEST(DcExec, FeatureChecksNeedTheHostBitAndTheGuestMask)
{
    Env env;
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    const CPU_FEATURES_INFO saved = f;
    const FeatureCase cases[] = {{0, true, 25}, {1, true, 26}, {2, false, 0}, {4, false, 19}, {4, false, 20},
                                 {4, false, 23}, {5, false, 28}, {6, false, 25}, {7, false, 1}, {8, false, 29}};
    // Loads the host word and the guest mask of one register and zeroes the other register's pair,
    // so a check that reads the wrong register cannot pass.
    auto set = [&](bool edx, u32 host, u32 mask) {
        f.uLeaf1Edx = edx ? host : 0;
        f.uLeaf1Ecx = edx ? 0 : host;
        f.Masks.FEATURES_MASK = edx ? mask : 0;
        f.Masks.EXT_FEATURES_MASK = edx ? 0 : mask;
    };
    // Goes through the four combinations of host bit and guest mask; only both together may report
    // the feature.
    for (const FeatureCase& c : cases) {
        const u32 bit = 1u << c.bit;
        set(c.edx, 0, 0);
        EXPECT_EQ(DcCheckSse(c.level), 0u) << c.level << "/" << c.bit;
        set(c.edx, bit, 0);
        EXPECT_EQ(DcCheckSse(c.level), 0u) << c.level << "/" << c.bit;
        set(c.edx, bit, bit);
        EXPECT_EQ(DcCheckSse(c.level), 1u) << c.level << "/" << c.bit;
        set(c.edx, 0, bit);
        EXPECT_EQ(DcCheckSse(c.level), 0u) << c.level << "/" << c.bit;
    }
    LogCapture log;
    EXPECT_EQ(DcCheckSse(9), 0u);
    EXPECT_TRUE(log.Contains("Unknown SSE level\n"));
    {
        LogLevel level(1);
        set(true, 1u << 26, 0);
        // The message prints the host word and the mask in hex: bit 26 is 4000000, and the mask is
        // 0.
        EXPECT_EQ(DcCheckSse(1), 0u);
        EXPECT_TRUE(log.Contains("[DcCheckSse] SSE2 not supported -> #UD(4000000,0)\n"));
    }

    // SSSE3: SSE, then the guest's CR0 and CR4, then the bit.
    f.uLeaf1Edx = f.Masks.FEATURES_MASK = 1u << 25;
    f.uLeaf1Ecx = f.Masks.EXT_FEATURES_MASK = 1u << 9;
    // Bit 9 has two meanings here: in leaf 1 ECX it is SSSE3, in CR4 it is OSFXSR, the system's
    // consent to SSE instructions.
    env.R().cr4 = 1u << 9;
    env.R().cr0 = CR0_PE;
    EXPECT_EQ(DcCheckSsse3(), 1u);
    EXPECT_EQ(DcCheckSse(3), 1u);
    env.R().cr0 = CR0_PE | CR0_EM;
    EXPECT_EQ(DcCheckSsse3(), 0u);
    env.R().cr0 = CR0_PE;
    env.R().cr4 = 0;
    EXPECT_EQ(DcCheckSsse3(), 0u);
    env.R().cr4 = 1u << 9;
    f.Masks.EXT_FEATURES_MASK = 0;
    EXPECT_EQ(DcCheckSsse3(), 0u);
    f.Masks.FEATURES_MASK = 0;
    EXPECT_EQ(DcCheckSsse3(), 0u);

    // MMX asks the host only.
    f.uLeaf1Edx = 1u << 23;
    // The guest's feature mask is still 0 from the step above, so a result of 1 shows that the
    // mask is not consulted.
    EXPECT_EQ(DcCheckMmx(), 1u);
    f.uLeaf1Edx = 0;
    EXPECT_EQ(DcCheckMmx(), 0u);
    f = saved;
}

TEST(DcExec, Ssse3CheckRaisesNmWhenTheFpuIsSwitchedAway)
{
    Env env;
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    const CPU_FEATURES_INFO saved = f;
    f.uLeaf1Edx = f.Masks.FEATURES_MASK = 1u << 25;
    env.R().cr4 = 1u << 9;
    env.R().cr0 = CR0_PE | CR0_TS;
    volatile bool raised = false;
    // Raising #NM does not return to the caller but jumps to the run loop's saved context. The
    // context must therefore be armed before the check is called, and arriving in the else branch
    // is the proof that it raised.
    if (MonSetJmp(&MonState.Vcpu[DcTest::VCPU].RunLoopJmpCtx, 0) == 0)
        DcCheckSsse3();
    else
        raised = true;
    EXPECT_TRUE(raised);
    EXPECT_EQ(g_EmulationCalls[DcTest::VCPU].bDeliverException, 1u);
    EXPECT_EQ(g_EmulationCalls[DcTest::VCPU].uDeliverVector, (u32)VEC_NM);
    f = saved;
}

// --- the instruction table -------------------------------------------------------------

TEST(InstrTable, IdentifiersAreTheirIndexes)
{
    for (u32 i = 0; i < DC_INSTR_COUNT; i++) {
        EXPECT_EQ(g_DcInstrIdTable[i].uId, i);
        EXPECT_NE(g_DcInstrIdTable[i].pfnHandler, nullptr) << i;
        EXPECT_NE(g_DcInstrIdTable[i].pszMnemonic, nullptr) << i;
    }
    EXPECT_EQ(g_DcInstrIdTable[DC_ID_XSAVE].pfnHandler, g_DcInstrIdTable[DC_ID_XSAVEOPT].pfnHandler);
    EXPECT_STREQ(g_DcInstrIdTable[DC_ID_XSAVE].pszMnemonic, "xsave");
    EXPECT_STREQ(g_DcInstrIdTable[DC_ID_XSAVEOPT].pszMnemonic, "xsaveopt");
    EXPECT_EQ(g_DcInstrIdTable[DC_ID_RDRAND].pfnHandler, &Rdrand);
    EXPECT_EQ(g_DcInstrIdTable[DC_ID_HLT].uCheckFlags, 0x180u);
    EXPECT_EQ(g_DcInstrIdTable[DC_ID_MOVCR].uAttributes, 0x404u);
    EXPECT_EQ(g_DcInstrIdTable[DC_ID_IRET].uCost, 200u);
}

// Compares the function with a hand-written truth table for the 16 x86 condition codes, then pins
// down its raw return values and its treatment of numbers above 15.
TEST(InstrTable, TestConditionFollowsTheConditionCodes)
{
    constexpr u64 O = RFLAGS_OF, S = RFLAGS_SF, Z = RFLAGS_ZF, P = RFLAGS_PF, C = RFLAGS_CF;
    // flags, then the 16 conditions (1 holds, 0 not)
    struct Row {
        u64 flags;
        u8 holds[16];
    };
    // Conditions come in pairs, the odd one negating the even one, so each pair holds exactly one
    // 1. Condition 12 (less) holds when SF and OF differ: it is 1 for S or O alone and 0 for S |
    // O.
    const Row rows[] = {
        {0, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {O, {1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0}},
        {C, {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1}},
        {Z, {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0}},
        {S, {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0}},
        {P, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1}},
        {S | O, {1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1}},
        {S | O | Z | C | P, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0}},
    };
    for (const Row& r : rows)
        for (u32 c = 0; c < 16; c++)
            EXPECT_EQ(TestCondition(c, r.flags) != 0, r.holds[c] != 0) << "flags " << r.flags << " condition " << c;
    // The single-flag conditions return the flag bit itself.
    EXPECT_EQ(TestCondition(0, O), (u32)O);
    EXPECT_EQ(TestCondition(4, Z | C), (u32)Z);
    EXPECT_EQ(TestCondition(10, P), (u32)P);
    // Only the low 8 bits of the condition count; 16 and above never hold.
    EXPECT_EQ(TestCondition(16, ~0ull), 0u);
    EXPECT_EQ(TestCondition(255, 0), 0u);
    // 0x101 is cut to 1, the "no overflow" condition, which holds with all flags clear.
    EXPECT_EQ(TestCondition(0x101, 0), 1u);
}

} // namespace
