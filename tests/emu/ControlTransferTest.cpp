// Far transfers, event delivery, returns and the task switch, one emulated
// instruction at a time on a VCPU with guest RAM: descriptor tables, TSSs
// and stacks are built in guest memory, the instruction runs through
// EmulateInstruction, and the frames and registers it leaves are compared
// with what the processor manual's rules give.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/EventDelivery.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

// Fixed guest-physical places, kept apart so that the structures do not overlap. The two TSSs
// share the page at 0x3000, which the paging test below relies on. The stack constants are tops;
// pushes go below them.
constexpr uint64_t kGdt = 0x1000, kIdt = 0x2000, kTssA = 0x3000, kTssB = 0x3100;
constexpr uint32_t kStack0 = 0x9000, kStack3 = 0x7000;

// A selector is the table index times 8 plus the requested privilege level: CODE3 is index 3 with
// RPL 3, 0x18 + 3 = 0x1B. TSS64 takes two slots, 0x60 and 0x68, so the next selector is 0x70.
enum : uint16_t {
    CODE0 = 0x08,
    DATA0 = 0x10,
    CODE3 = 0x1B,
    DATA3 = 0x23,
    TSS_A = 0x28,
    TSS_B = 0x30,
    CODE64_0 = 0x38,
    CODE64_3 = 0x43,
    CALL_GATE = 0x4B,
    DATA_ONLY = 0x50,
    TSS64 = 0x60,      // 16 bytes
    TSS16 = 0x70,
    LDT = 0x78,
};

constexpr uint64_t kTss16 = 0x3200, kLdt = 0x3400;
// Bit 41 of a descriptor is bit 1 of its type. It turns an available 32-bit TSS (access 0x89) into
// a busy one (0x8B), and a 16-bit TSS from type 1 into type 3.
constexpr uint64_t TSS_BUSY = 1ull << 41;

// Fixture for one emulated instruction at a time. A test picks a mode with Protected32 or Long64,
// sets RIP and the stack, writes gates or TSS fields into guest memory, and calls Run. SetUp
// leaves paging off, so linear and physical addresses are the same.
class ControlTransfer : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        SetGdt(kGdt, 0xFF);
        // In the access byte 0x9B is present ring-0 code, 0x93 ring-0 data, and 0xFB and 0xF3
        // their ring-3 forms. The flags 0xC0 mean 4 KB granularity and 32-bit; 0xA0 marks 64-bit
        // code.
        Put(CODE0, Descriptor(0, 0xFFFFF, 0x9B, 0xC0));
        Put(DATA0, Descriptor(0, 0xFFFFF, 0x93, 0xC0));
        Put(CODE3, Descriptor(0, 0xFFFFF, 0xFB, 0xC0));
        Put(DATA3, Descriptor(0, 0xFFFFF, 0xF3, 0xC0));
        // TSS_A is entered as busy because TR is pointed at it below as the current task. TSS_B is
        // available, so a CALL or JMP can switch to it.
        Put(TSS_A, Descriptor(kTssA, 0x67, 0x8B));
        Put(TSS_B, Descriptor(kTssB, 0x67, 0x89));
        Put(CODE64_0, Descriptor(0, 0xFFFFF, 0x9B, 0xA0));
        Put(CODE64_3, Descriptor(0, 0xFFFFF, 0xFB, 0xA0));
        Put(DATA_ONLY, Descriptor(0, 0xFFFFF, 0x93, 0xC0));
        R().idtrBase = kIdt;
        // A limit of 0x7FF covers 256 gates of 8 bytes, or 128 of the 16-byte gates used in long
        // mode.
        R().idtrLimit = 0x7FF;
        UseTr(TSS_A, kTssA, 0x67, 0x8B);
        // An event or call gate that enters ring 0 from ring 3 takes its new stack from these two
        // TSS fields.
        Poke<uint32_t>(kTssA + 4, kStack0);   // ESP0
        Poke<uint16_t>(kTssA + 8, DATA0);     // SS0
    }

    // Writes the descriptor to the guest's table and to gdt_, from which Load builds its register
    // contents. The copy does not follow later changes by the emulator, so tests that look at busy
    // bits read guest memory instead.
    void Put(uint16_t selector, uint64_t raw)
    {
        PutDescriptor(kGdt, selector, raw);
        gdt_[selector >> 3] = raw;
    }

    // Sets the TR register state alone and leaves the descriptor table as it is, so a test can
    // give TR a type or limit that differs from the table's entry. It also marks TR valid.
    void UseTr(uint16_t selector, uint64_t base, uint32_t limit, uint32_t access)
    {
        R().trSel = selector;
        R().trBase = base;
        R().trLimit = limit;
        R().trAttr = Descriptor((uint32_t)base, limit, access);
        R().trValid = 1;
    }

    // A segment register as a load from the table would leave it.
    void Load(uint32_t seg, uint16_t selector)
    {
        // A null selector, RPL bits aside, skips the descriptor decoding and leaves an all-zero
        // descriptor. The two masks then mark the stored selector and descriptor as loaded, so the
        // values put here are the ones in force.
        DESCRIPTOR_INFO d = {};
        d.Descr64[0] = gdt_[selector >> 3];
        if (selector & 0xFFFC)
            Catch([&] { GatherDescriptorInfo(&d); });
        MonStateShare[VCPU].aSegRegSels[seg] = selector;
        MonStateShare[VCPU].aSegRegDescrs[seg] = d;
        Cpu().uSegSelLoadedMask |= 1u << seg;
        Cpu().uSegDescrLoadedMask |= 1u << seg;
    }

    // Puts the VCPU in flat 32-bit code at ring 0 or ring 3 with the matching stack. Flags are
    // 0x202: IF and the fixed bit 1. RIP is left to the caller.
    void Protected32(uint32_t cpl)
    {
        env.SetMode(DcTest::Mode::Prot32);
        Load(SEG_CS, cpl ? CODE3 : CODE0);
        Load(SEG_SS, cpl ? DATA3 : DATA0);
        for (uint32_t seg : {SEG_DS, SEG_ES, SEG_FS, SEG_GS})
            Load(seg, cpl ? DATA3 : DATA0);
        R().rsp = cpl ? kStack3 : kStack0;
        R().rflags = 0x202;
    }

    // At ring 0 SS is null, as is usual for a 64-bit kernel. Its zero descriptor has DPL 0, which
    // is also what Cpl() reads as the privilege level.
    void Long64(uint32_t cpl)
    {
        env.SetMode(DcTest::Mode::Long64);
        Load(SEG_CS, cpl ? CODE64_3 : CODE64_0);
        Load(SEG_SS, cpl ? DATA3 : 0);
        if (!cpl)
            MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0] = 0;
        for (uint32_t seg : {SEG_DS, SEG_ES, SEG_FS, SEG_GS})
            Load(seg, 0);
        R().rsp = cpl ? kStack3 : kStack0;
        R().rflags = 0x202;
    }

    // An 8-byte gate: type with S clear in the access byte's low bits.
    void Gate(uint32_t vector, uint16_t selector, uint32_t offset, uint32_t access)
    {
        // The offset is split between bits 0-15 and 48-63, the selector sits at bit 16 and the
        // access byte at bit 40. For vector 0x40 and offset 0x20000 the gate is at kIdt + 0x200,
        // with low half 0 and high half 2.
        Poke<uint64_t>(kIdt + vector * 8, (offset & 0xFFFF) | (uint64_t)selector << 16 | (uint64_t)access << 40 |
                                              (uint64_t)(offset >> 16) << 48);
    }

    // Writes the instruction where CS:RIP points and emulates it once. The segment state, mode and
    // RIP must be set first, since the address comes from the cached CS base. A second Run
    // continues wherever the first one left CS:RIP, which is how the return instructions below are
    // placed.
    Raised Run(const std::vector<uint8_t>& bytes)
    {
        const uint64_t at = MonStateShare[VCPU].aSegRegDescrs[SEG_CS].uBase + (uint32_t)R().rip;
        Poke(at, bytes.data(), (uint32_t)bytes.size());
        return Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
    }

    uint16_t Sel(uint32_t seg) { return MonStateShare[VCPU].aSegRegSels[seg]; }
    // The privilege level is taken from the DPL of the cached SS descriptor, so it reflects the
    // stack in use and not the RPL in CS.
    uint32_t Cpl() { return DescrDpl(MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0]); }
    std::vector<uint32_t> Dwords(uint64_t at, uint32_t n)
    {
        // Reads upwards from the given address. For a frame at the stack pointer, the last value
        // pushed comes first: EIP, CS, EFLAGS, ESP, SS.
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; i++)
            v.push_back(Peek<uint32_t>(at + 4 * i));
        return v;
    }

    uint64_t gdt_[32] = {};
};

using V = std::vector<uint32_t>;

TEST_F(ControlTransfer, GateFromRing3SwitchesToTheTssStackAndOnlyAnInterruptGateClearsIf)
{
    // Both gates are present with DPL 3, so ring 3 may use them. 0xEE is type 14, an interrupt
    // gate, and 0xEF is type 15, a trap gate.
    for (uint32_t access : {0xEEu, 0xEFu}) {
        SCOPED_TRACE(access == 0xEE ? "interrupt gate" : "trap gate");
        Protected32(3);
        R().rip = 0x100;
        Gate(0x40, CODE0, 0x20000, access);
        ASSERT_FALSE(Run({0xCD, 0x40}).raised);
        EXPECT_EQ(Sel(SEG_CS), CODE0);
        EXPECT_EQ(Sel(SEG_SS), DATA0);
        EXPECT_EQ(R().rip, 0x20000u);
        EXPECT_EQ(R().rsp, kStack0 - 20u);
        // Five dwords make 20 bytes. The saved EIP is 0x100 plus the two bytes of the INT, and the
        // saved flags still have IF set even where the gate clears it afterwards.
        EXPECT_EQ(Dwords(kStack0 - 20, 5), (V{0x102, CODE3, 0x202, kStack3, DATA3}));
        EXPECT_EQ((R().rflags & RFLAGS_IF) != 0, access == 0xEF);
    }
}

TEST_F(ControlTransfer, SoftwareInterruptThroughAPrivilegedGateDeliversGpWithTheIdtErrorCode)
{
    Protected32(3);
    R().rip = 0x100;
    Gate(0x80, CODE0, 0x20000, 0x8E);     // DPL 0
    Gate(VEC_GP, CODE0, 0x30000, 0x8E);
    const Raised r = Run({0xCD, 0x80});
    EXPECT_FALSE(r.raised) << "the event first handed over was the software interrupt";
    EXPECT_EQ(R().rip, 0x30000u);
    // The error code is 0x80 * 8 + 2 = 0x402, where bit 1 says that the index refers to the IDT.
    // It lies on top of the usual five dwords, which is why six are read.
    EXPECT_EQ(Dwords(R().rsp, 6), (V{0x80 * 8 + 2, 0x100, CODE3, 0x10202, kStack3, DATA3}))
        << "the error code names the IDT entry; EIP is the INT's own; a fault pushes RF";
}

TEST_F(ControlTransfer, InjectedEventsGoThroughTheIdtAndAreTraced)
{
    // The INT handler has moved EIP past its instruction before it injects,
    // so every kind pushes the EIP it finds.
    struct Case {
        const char* name;
        u32 type, vector;
    } const cases[] = {
        {"external interrupt", EVENT_EXTERNAL_INTERRUPT, 0x30},
        {"NMI", EVENT_NMI, 2},
        {"INT 0x80", EVENT_SOFTWARE_INTERRUPT, 0x80},
    };
    MonState.EventTrace[VCPU].uCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Protected32(0);
        Load(SEG_CS, CODE0);
        R().rip = 0x234;
        // Some nonzero debug state, so that the check for 0 after the injection can tell that it
        // was cleared.
        Cpu().uDebugFlags = 0x4001;
        Gate(c.vector, CODE0, 0x20000 + c.vector, 0x8E);
        EXPECT_FALSE(Catch([&] { InjectEvent(c.type, c.vector, 0); }).raised);
        EXPECT_EQ(R().rip, 0x20000u + c.vector);
        // The injection starts at ring 0, so there is no stack switch and the frame is just EIP,
        // CS and EFLAGS.
        EXPECT_EQ(Dwords(R().rsp, 3), (V{0x234, CODE0, 0x202})) << "no error code";
        EXPECT_EQ(R().rflags & RFLAGS_IF, 0u) << "an interrupt gate";
        EXPECT_EQ(Cpu().PendingEvent, (u32)EVENT_NONE) << "delivered";
        EXPECT_EQ(Cpu().uDebugFlags, 0u) << "a pending #DB is dropped by the event";
    }
    // Each injection leaves one record: the linear RIP and the event word.
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    std::vector<uint64_t> injected;
    // The loop stops at the array size because uCount may run past it. Records of other kinds are
    // skipped by their formatter.
    for (uint64_t i = 0; i < ring.uCount && i < EVENT_TRACE_RECORDS; i++)
        if (ring.aRecords[i].pfnFormat == &InjectedEventTraceFormat) {
            EXPECT_EQ(ring.aRecords[i].uArg1, 0x234u) << "CS base + EIP";
            injected.push_back(ring.aRecords[i].uArg2);
        }
    EXPECT_EQ(injected, (std::vector<uint64_t>{PackPendingEvent(EVENT_EXTERNAL_INTERRUPT, 0x30, 0),
                                               PackPendingEvent(EVENT_NMI, 2, 0),
                                               PackPendingEvent(EVENT_SOFTWARE_INTERRUPT, 0x80, 0)}));

    LogCapture log;
    InjectedEventTraceFormat(0x10234, PackPendingEvent(EVENT_EXCEPTION, VEC_GP, 0x18));
    // The word 7 holds a type that the formatter prints as "fake", with zero vector and error code
    // fields.
    InjectedEventTraceFormat(0x10234, 7);
    EXPECT_EQ(log.Text(), "Injected Exception (0xd, 0x18) at 0x0000000000010234\n"
                          "Injected fake (0x0, 0x0) at 0x0000000000010234\n");
}

TEST_F(ControlTransfer, ANullIdtEndsInATripleFaultAndTheResetRequest)
{
    Protected32(0);
    R().rip = 0x100;
    // With limit 0 no gate fits. Breakpoint vector 3 would need bytes 24 to 31, and the #GP and
    // #DF gates that follow lie further out still, so the fault cannot be delivered and escalates
    // to a triple fault.
    R().idtrBase = 0;
    R().idtrLimit = 0;
    LogCapture log;
    Run({0xCC});
    EXPECT_TRUE(log.Contains("TripleFault"));
    EXPECT_TRUE(log.Contains("SystemReset by triple-fault"));
    EXPECT_EQ(R().rip, 0x100u) << "nothing of the event is delivered";
    EXPECT_EQ(R().rflags, 0x202u);
    EXPECT_EQ(Cpu().PendingEvent, (u32)EVENT_NONE);
}

TEST_F(ControlTransfer, AStackLookupWithoutABusyTssRaisesTs)
{
    struct Case {
        const char* name;
        uint32_t valid;
        uint32_t access;
        uint32_t limit;
    } cases[] = {
        {"unusable TR", 0, 0x8B, 0x67},
        {"available TSS", 1, 0x89, 0x67},
        {"LDT", 1, 0x82, 0x67},
        {"TSS too short", 1, 0x8B, 0x66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Protected32(3);
        UseTr(TSS_A, kTssA, c.limit, c.access);
        // Has to follow UseTr, which sets the valid flag to 1.
        R().trValid = c.valid;
        // The lookup is called directly, without an instruction. Each case breaks one condition on
        // TR: usable, a busy TSS, and a limit of at least 0x67. The error code is TR's selector.
        const Raised r = Catch([] {
            u16 ss;
            u64 sp;
            GetStackForRing(0, 0, &ss, &sp);
        });
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, (u32)VEC_TS);
        EXPECT_EQ(r.errorCode, (u32)TSS_A);
    }
}

TEST_F(ControlTransfer, RealModeInterruptUsesTheVectorTableWithinItsLimit)
{
    env.SetMode(DcTest::Mode::Real);
    for (uint32_t seg : {SEG_ES, SEG_CS, SEG_SS, SEG_DS})
        env.SetSegment(seg, 0x1000, 0x10000, 0xFFFF);
    R().idtrBase = 0;
    R().idtrLimit = 0x3FF;
    R().rip = 0x20;
    R().rsp = 0x800;
    R().rflags = 0x302;
    // Vector 0xFF is at 0xFF * 4 = 0x3FC and its four bytes end exactly at the limit 0x3FF, the
    // last entry that fits. The low word is the offset and the high word the segment.
    Poke<uint32_t>(0x3FC, 0x2000'0123);      // vector 0xFF: 2000:0123
    ASSERT_FALSE(Run({0xCD, 0xFF}).raised);
    EXPECT_EQ(Sel(SEG_CS), 0x2000);
    EXPECT_EQ(R().rip, 0x123u);
    // Real mode pushes three words, FLAGS, CS and IP, so SP goes from 0x800 to 0x7FA. The saved IP
    // is 0x20 plus 2. The flags started with TF and IF set so that clearing both can be seen.
    EXPECT_EQ(R().rsp, 0x7FAu);
    EXPECT_EQ(Peek<uint16_t>(0x10000 + 0x7FA), 0x22);
    EXPECT_EQ(Peek<uint16_t>(0x10000 + 0x7FC), 0x1000);
    EXPECT_EQ(Peek<uint16_t>(0x10000 + 0x7FE), 0x302);
    EXPECT_EQ(R().rflags & (RFLAGS_IF | RFLAGS_TF), 0u);

    // IRET back.
    ASSERT_FALSE(Run({0xCF}).raised);
    EXPECT_EQ(Sel(SEG_CS), 0x1000);
    EXPECT_EQ(R().rip, 0x22u);
    EXPECT_EQ(R().rflags, 0x302u);
}

TEST_F(ControlTransfer, LongModeGateTakesTheIstStackAlignedAndPushesTheOldStack)
{
    Long64(0);
    R().rip = 0x100;
    R().rsp = 0x8FF8;
    UseTr(TSS64, kTssA, 0x67, 0x8B);
    // IST n lies at offset 0x1C + 8 * n, so IST 2 is at 0x2C. Its value is deliberately not a
    // multiple of 16: 0x6008 is rounded down to 0x6000 before the first push.
    Poke<uint64_t>(kTssA + 0x1C + 2 * 8, 0x6008);    // IST 2
    const uint64_t gate = (0x20000 & 0xFFFF) | (uint64_t)CODE64_0 << 16 | 2ull << 32 | 0x8Eull << 40 |
                          (uint64_t)(0x20000 >> 16) << 48;
    // Long-mode gates are 16 bytes, so vector 0x21 is at kIdt + 0x210. The 2 at bit 32 selects the
    // IST, and the second quadword holds the upper half of the offset, here 0.
    Poke<uint64_t>(kIdt + 0x21 * 16, gate);
    Poke<uint64_t>(kIdt + 0x21 * 16 + 8, 0);
    ASSERT_FALSE(Run({0xCD, 0x21}).raised);
    EXPECT_EQ(R().rip, 0x20000u);
    // Long mode pushes SS and RSP even without a change of level, so five quadwords, 40 bytes, lie
    // below 0x6000. From the lowest: RIP, CS, RFLAGS, RSP, SS.
    EXPECT_EQ(R().rsp, 0x6000u - 40);
    EXPECT_EQ(Peek<uint64_t>(0x6000 - 40), 0x102u);
    EXPECT_EQ(Peek<uint64_t>(0x6000 - 32), CODE64_0);
    EXPECT_EQ(Peek<uint64_t>(0x6000 - 16), 0x8FF8u) << "the RSP from before the switch";

    // IRETQ returns to the same level with the popped RSP.
    ASSERT_FALSE(Run({0x48, 0xCF}).raised);
    EXPECT_EQ(R().rip, 0x102u);
    EXPECT_EQ(R().rsp, 0x8FF8u);
}

TEST_F(ControlTransfer, LongModeIretToRing3TestsTheFramesStackSelector)
{
    // A 64-bit kernel runs on a null SS and returns to ring 3.
    Long64(0);
    R().rip = 0x100;
    const uint64_t frame[5] = {0x400000, CODE64_3, 0x202, 0x7FF0, DATA3};
    Poke(kStack0 - 40, frame, sizeof frame);
    R().rsp = kStack0 - 40;
    ASSERT_FALSE(Run({0x48, 0xCF}).raised);
    EXPECT_EQ(Sel(SEG_CS), CODE64_3);
    EXPECT_EQ(Sel(SEG_SS), DATA3);
    EXPECT_EQ(Cpl(), 3u);
    EXPECT_EQ(R().rsp, 0x7FF0u);
    EXPECT_EQ(R().rip, 0x400000u);

    // A null SS in the frame is refused for ring 3.
    Long64(0);
    R().rip = 0x100;
    // Selector 3 is null with RPL 3. The null SS that ring 0 may run on is not accepted for a
    // return to ring 3.
    const uint64_t nullSs[5] = {0x400000, CODE64_3, 0x202, 0x7FF0, 3};
    Poke(kStack0 - 40, nullSs, sizeof nullSs);
    R().rsp = kStack0 - 40;
    Gate(0, 0, 0, 0);
    const Raised r = Run({0x48, 0xCF});
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, (u32)VEC_GP);
}

// In 64-bit code IRET pops SS:RSP even to the same level, at either
// operand size, and loads SS with the checks of a stack load.
TEST_F(ControlTransfer, LongModeIretToTheSameLevelReloadsSs)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t size;
        uint16_t ss;
        bool faults;
        uint32_t errorCode;
    } const cases[] = {
        {"IRETQ with a data segment", {0x48, 0xCF}, 8, DATA0, false, 0},
        {"IRETD with a data segment", {0xCF}, 4, DATA0, false, 0},
        {"IRETQ with a null selector", {0x48, 0xCF}, 8, 0, false, 0},
        {"IRETQ with a ring-3 stack", {0x48, 0xCF}, 8, DATA3, true, DATA3 & ~3u},
        {"IRETQ with a code segment", {0x48, 0xCF}, 8, CODE0, true, CODE0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Long64(0);
        R().rip = 0x100;
        const uint64_t frame[5] = {0x20000, CODE64_0, 0x202, 0x6F00, c.ss};
        const uint64_t at = kStack0 - 5 * c.size;
        // Lays out RIP, CS, RFLAGS, RSP and SS in slots of the operand size. For IRETD these are 4
        // bytes each, so the frame starts at kStack0 - 20 and not at kStack0 - 40.
        for (uint32_t i = 0; i < 5; i++)
            Poke(at + i * c.size, &frame[i], c.size);
        R().rsp = at;
        // A gate of zeros has its present bit clear, so no #GP handler can be entered and RSP
        // still shows the value the faulting IRET left.
        Gate(VEC_GP, 0, 0, 0);
        const Raised r = Run(c.bytes);
        EXPECT_EQ(r.raised, c.faults);
        if (c.faults) {
            EXPECT_EQ(r.vector, (u32)VEC_GP);
            EXPECT_EQ(r.errorCode, c.errorCode);
            EXPECT_EQ(R().rsp, at) << "nothing changes before the fault";
            continue;
        }
        EXPECT_EQ(R().rip, 0x20000u);
        EXPECT_EQ(R().rsp, 0x6F00u);
        EXPECT_EQ(Sel(SEG_SS), c.ss);
        EXPECT_EQ(Cpl(), 0u);
    }
}

TEST_F(ControlTransfer, InterruptFromVirtual8086ModePushesTheDataSegmentsAndNullsThem)
{
    Protected32(0);
    env.SetMode(DcTest::Mode::V86);
    // Selectors are 0x100 plus the segment's number, with the real-mode base of selector times 16.
    // Each one can thus be recognised in the frame: ES 0x100, CS 0x101, SS 0x102, DS 0x103, FS
    // 0x104, GS 0x105.
    for (uint32_t seg : {SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS})
        env.SetSegment(seg, (uint16_t)(0x100 + seg), (0x100 + seg) << 4, 0xFFFF);
    env.SetCpl(3);
    // IOPL 3 lets INT n run in virtual-8086 mode instead of raising #GP. The saved flags are
    // therefore 0x20202 | 0x3000 = 0x23202.
    R().rflags = 0x20202 | RFLAGS_IOPL_MASK;
    R().rip = 0x10;
    R().rsp = 0x400;
    Gate(0x30, CODE0, 0x20000, 0xEE);
    ASSERT_FALSE(Run({0xCD, 0x30}).raised);
    EXPECT_EQ(R().rflags & RFLAGS_VM, 0u);
    EXPECT_EQ(Sel(SEG_CS), CODE0);
    // Nine dwords, 36 bytes. GS, FS, DS and ES are pushed ahead of the usual SS, ESP, EFLAGS, CS
    // and EIP, so they end up at the higher addresses.
    EXPECT_EQ(R().rsp, kStack0 - 36u);
    EXPECT_EQ(Dwords(kStack0 - 36, 9),
              (V{0x12, 0x101, 0x23202, 0x400, 0x102, 0x100, 0x103, 0x104, 0x105}));
    for (uint32_t seg : {SEG_DS, SEG_ES, SEG_FS, SEG_GS})
        EXPECT_EQ(Sel(seg), 0) << seg;

    // IRET at CPL 0 returns to virtual-8086 mode with real-mode bases.
    ASSERT_FALSE(Run({0xCF}).raised);
    EXPECT_NE(R().rflags & RFLAGS_VM, 0u);
    EXPECT_EQ(R().rip, 0x12u);
    EXPECT_EQ(R().rsp, 0x400u);
    EXPECT_EQ(Sel(SEG_GS), 0x105);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_GS].uBase, 0x1050u);
}

TEST_F(ControlTransfer, CallGateCopiesParametersToTheInnerStackAndRetfReturnsPastThem)
{
    // Gate DPL 3 to ring 0, three dword parameters.
    Put(CALL_GATE, (0x20000 & 0xFFFF) | (uint64_t)CODE0 << 16 | 3ull << 32 | 0xECull << 40 |
                       (uint64_t)(0x20000 >> 16) << 48);
    Protected32(3);
    R().rip = 0x100;
    const uint32_t params[3] = {0x11, 0x22, 0x33};
    Poke(kStack3 - 12, params, sizeof params);
    R().rsp = kStack3 - 12;
    ASSERT_FALSE(Run({0x9A, 0, 0, 0, 0, CALL_GATE, 0}).raised);   // call CALL_GATE:0
    EXPECT_EQ(Cpl(), 0u);
    EXPECT_EQ(R().rip, 0x20000u);
    EXPECT_EQ(R().rsp, kStack0 - 28u);
    // The inner stack holds, from the top, the return EIP (0x100 + 7), the old CS, the three
    // parameters in their original order, and the outer ESP and SS: 28 bytes.
    EXPECT_EQ(Dwords(kStack0 - 28, 7), (V{0x107, CODE3, 0x11, 0x22, 0x33, kStack3 - 12, DATA3}));

    // RETF 12 skips the copies on the inner stack to reach the saved ESP and SS. It then adds 12
    // to the outer ESP as well: 0x7000 - 12 + 12 = 0x7000.
    ASSERT_FALSE(Run({0xCA, 12, 0}).raised);     // retf 12
    EXPECT_EQ(Cpl(), 3u);
    EXPECT_EQ(Sel(SEG_CS), CODE3);
    EXPECT_EQ(R().rip, 0x107u);
    EXPECT_EQ(R().rsp, (uint64_t)kStack3) << "the parameters are popped on the outer stack";
}

TEST_F(ControlTransfer, FaultingTransfersRaiseWithTheirErrorCodes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t vector, errorCode;
    } cases[] = {
        {"call far to a data segment", {0x9A, 0, 0, 0, 0, DATA_ONLY, 0}, VEC_GP, DATA_ONLY},
        {"jmp far to a data segment", {0xEA, 0, 0, 0, 0, DATA_ONLY, 0}, VEC_GP, DATA_ONLY},
        {"jmp far to a null selector", {0xEA, 0, 0, 0, 0, 0, 0}, VEC_GP, 0},
        {"retf to a more privileged level", {0xCB}, VEC_GP, CODE0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Protected32(3);
        R().rip = 0x100;
        R().rsp = kStack3 - 8;
        // This return address serves the RETF case. Its CS has RPL 0, below the current level 3,
        // and a far return may not go to a more privileged level.
        Poke<uint32_t>(kStack3 - 8, 0x200);
        Poke<uint32_t>(kStack3 - 4, CODE0);
        Gate(c.vector, 0, 0, 0);
        const Raised r = Run(c.bytes);
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, c.vector);
        EXPECT_EQ(r.errorCode, c.errorCode);
    }
}

TEST_F(ControlTransfer, RealModeReturnsAndNonCanonicalNearReturnsFault)
{
    env.SetMode(DcTest::Mode::Real);
    for (uint32_t seg : {SEG_ES, SEG_CS, SEG_SS, SEG_DS})
        env.SetSegment(seg, 0x1000, 0x10000, 0xFFFF);
    R().rip = 0x20;
    R().rsp = 0x800;
    R().idtrLimit = 0x3FF;
    R().idtrBase = 0;
    Poke<uint32_t>(VEC_GP * 4, 0x3000'0000);
    // The 0x66 prefix makes the IRET pop a 32-bit EIP. 0x10000 is one past the CS limit 0xFFFF,
    // and the #GP goes through the vector at 13 * 4 to 3000:0000.
    Poke<uint32_t>(0x10800, 0x10000);     // EIP beyond 64 KB
    Run({0x66, 0xCF});
    EXPECT_EQ(Sel(SEG_CS), 0x3000) << "#GP through the vector table";

    Long64(0);
    R().rip = 0x100;
    R().rsp = 0x8000;
    // The first address above the lower canonical half: bit 47 is set but bits 48 to 63 are not.
    // The second return uses 0xFFFF800000000000, the lowest address of the upper half, which is
    // accepted.
    Poke<uint64_t>(0x8000, 0x0000800000000000ull);
    Gate(0, 0, 0, 0);
    Raised r = Run({0xC3});
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, (u32)VEC_GP);
    Long64(0);
    R().rip = 0x100;
    R().rsp = 0x8000;
    Poke<uint64_t>(0x8000, 0xFFFF800000000000ull);
    r = Run({0xC3});
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(R().rip, 0xFFFF800000000000ull);
}

TEST_F(ControlTransfer, CallToATssNestsTheTaskAndIretReturnsToIt)
{
    Protected32(0);
    R().rip = 0x100;
    env.Gpr(0) = 0xAAAA;
    // Task B: starts at 0x20000 on its own stack with EAX = 0xBBBB.
    Poke<uint32_t>(kTssB + 0x20, 0x20000);
    Poke<uint32_t>(kTssB + 0x24, 0x2);
    Poke<uint32_t>(kTssB + 0x28, 0xBBBB);
    Poke<uint32_t>(kTssB + 0x38, 0x5000);
    // The selector fields run ES, CS, SS, DS, FS, GS in steps of 4, so index 1 is CS and gets the
    // code segment.
    for (uint32_t i = 0; i < 6; i++)
        Poke<uint32_t>(kTssB + 0x48 + 4 * i, i == 1 ? CODE0 : DATA0);
    ASSERT_FALSE(Run({0x9A, 0, 0, 0, 0, TSS_B, 0}).raised);
    EXPECT_EQ(R().trSel, TSS_B);
    EXPECT_EQ(R().rip, 0x20000u);
    EXPECT_EQ(R().rsp, 0x5000u);
    EXPECT_EQ(env.Gpr(0), 0xBBBBu);
    // NT and the back link to TSS_A together make the later IRET a task return. A CALL leaves both
    // tasks marked busy, so neither can be entered again by a JMP or CALL.
    EXPECT_NE(R().rflags & RFLAGS_NT, 0u);
    EXPECT_NE(R().cr0 & CR0_TS, 0u);
    EXPECT_EQ(Peek<uint16_t>(kTssB), TSS_A) << "back link";
    EXPECT_EQ(Peek<uint32_t>(kTssA + 0x20), 0x107u) << "the old task's EIP is past the CALL";
    EXPECT_EQ(Peek<uint32_t>(kTssA + 0x28), 0xAAAAu);
    EXPECT_NE(Peek<uint64_t>(kGdt + TSS_A) & (1ull << 41), 0u) << "the caller stays busy";
    EXPECT_NE(Peek<uint64_t>(kGdt + TSS_B) & (1ull << 41), 0u);

    // Run puts this IRET at task B's EIP, 0x20000. With NT set it follows the back link instead of
    // popping a frame, and B's saved EIP is one byte further on.
    ASSERT_FALSE(Run({0xCF}).raised);
    EXPECT_EQ(R().trSel, TSS_A);
    EXPECT_EQ(R().rip, 0x107u);
    EXPECT_EQ(env.Gpr(0), 0xAAAAu);
    EXPECT_EQ(R().rflags & RFLAGS_NT, 0u);
    EXPECT_EQ(Peek<uint64_t>(kGdt + TSS_B) & (1ull << 41), 0u) << "the task returned from is no longer busy";
    EXPECT_EQ(Peek<uint32_t>(kTssB + 0x24) & RFLAGS_NT, 0u) << "NT clear in its saved EFLAGS";
    EXPECT_EQ(Peek<uint32_t>(kTssB + 0x20), 0x20001u);
}

// --- the task switch ---------------------------------------------------------------------------

class TaskSwitch : public ControlTransfer {
protected:
    void SetUp() override
    {
        ControlTransfer::SetUp();
        Put(TSS16, Descriptor(kTss16, 0x2B, 0x81));
        Put(LDT, Descriptor(kLdt, 0xF, 0x82));
        Protected32(0);
        R().rip = 0x100;
        env.Gpr(0) = 0xAAAA;
        // Task B: starts at 0x20000 on its own stack with EAX = 0xBBBB.
        Task32(kTssB, 0x20000, 0x2, CODE0, DATA0, 0x5000);
    }

    // Fills a 32-bit TSS with the fields a switch loads: EIP, EFLAGS, EAX, ESP and the six
    // selectors. The LDT selector at 0x60 and the T bit at 0x64 are cleared, so a test that needs
    // one sets it afterwards.
    void Task32(uint64_t base, uint32_t eip, uint32_t eflags, uint16_t code, uint16_t data, uint32_t esp)
    {
        Poke<uint32_t>(base + 0x20, eip);
        Poke<uint32_t>(base + 0x24, eflags);
        Poke<uint32_t>(base + 0x28, 0xBBBB);
        Poke<uint32_t>(base + 0x38, esp);
        for (uint32_t i = 0; i < 6; i++)
            Poke<uint32_t>(base + 0x48 + 4 * i, i == 1 ? code : data);
        Poke<uint16_t>(base + 0x60, 0);
        Poke<uint16_t>(base + 0x64, 0);
    }

    // Reads the descriptor from guest memory because that is where the switch updates the busy
    // bit.
    bool Busy(uint16_t selector) { return (Peek<uint64_t>(kGdt + selector) & TSS_BUSY) != 0; }

    // Far JMP with a zero offset, seven bytes long, so a task that leaves at 0x100 is saved with
    // EIP 0x107. The selector's high byte is fixed at 0, so selectors must be below 0x100.
    static std::vector<uint8_t> JmpTo(uint16_t selector) { return {0xEA, 0, 0, 0, 0, (uint8_t)selector, 0}; }
};

// A new TSS that the switch cannot take is refused before anything of the
// old task changes.
TEST_F(TaskSwitch, RefusesTheNewTssBeforeAnyChange)
{
    // The two limits are one below the smallest accepted, 0x67 and 0x2B. Access 0x09 has the
    // present bit clear. JMP needs an available TSS and IRET a busy one, so the last two cases
    // each present the opposite.
    struct Case {
        const char* what;
        uint64_t descriptor;      // of TSS_B
        uint64_t rflags;
        std::vector<uint8_t> bytes;
        uint32_t vector;
    } const cases[] = {
        {"32-bit TSS limit below 67h", Descriptor(kTssB, 0x66, 0x89), 0x2, JmpTo(TSS_B), VEC_TS},
        {"16-bit TSS limit below 2Bh", Descriptor(kTssB, 0x2A, 0x81), 0x2, JmpTo(TSS_B), VEC_TS},
        {"not present", Descriptor(kTssB, 0x67, 0x09), 0x2, JmpTo(TSS_B), VEC_NP},
        {"JMP to a busy TSS", Descriptor(kTssB, 0x67, 0x8B), 0x2, JmpTo(TSS_B), VEC_GP},
        {"IRET to a TSS that is not busy", Descriptor(kTssB, 0x67, 0x89), 0x2 | RFLAGS_NT, {0xCF}, VEC_TS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(TSS_B, c.descriptor);
        Put(TSS_A, Descriptor(kTssA, 0x67, 0x8B));
        R().rflags = c.rflags;
        R().rip = 0x100;
        // The IRET case finds its target through this back link. The saved EIP is set to 0 next,
        // so a save of the old task would show up as a nonzero value.
        Poke<uint16_t>(kTssA, TSS_B);
        Poke<uint32_t>(kTssA + 0x20, 0);
        Gate(c.vector, 0, 0, 0);
        const Raised r = Run(c.bytes);
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, c.vector);
        EXPECT_EQ(r.errorCode, TSS_B);
        EXPECT_EQ(R().trSel, TSS_A);
        EXPECT_EQ(R().rip, 0x100u);
        EXPECT_TRUE(Busy(TSS_A));
        EXPECT_EQ(Peek<uint64_t>(kGdt + TSS_B), c.descriptor);
        EXPECT_EQ(Peek<uint32_t>(kTssA + 0x20), 0u) << "the old task is not saved";
    }
}

// The old TSS on a read-only page: saving it faults, and the fault finds
// both descriptors and TR as they were.
TEST_F(TaskSwitch, AFaultSavingTheOldTaskChangesNothing)
{
    UsePaging(Paging::Legacy);
    // Identity-maps the first 0x30000 bytes, enough for the tables, stacks and task code, with one
    // read-only page. Both TSSs lie on that page, but it is the write to the old one that faults
    // first.
    for (uint64_t page = 0; page < 0x30000; page += 0x1000)
        Map(page, page, page == (kTssA & ~0xFFFull) ? GPTE_P : GPTE_P | GPTE_RW);
    Gate(VEC_PF, 0, 0, 0);
    const Raised r = Run(JmpTo(TSS_B));
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, (u32)VEC_PF);
    EXPECT_EQ(r.errorCode, 3u) << "present, write";
    EXPECT_TRUE(Busy(TSS_A)) << "the old task stays busy";
    EXPECT_FALSE(Busy(TSS_B));
    EXPECT_EQ(R().trSel, TSS_A);
    EXPECT_EQ(R().rip, 0x100u);
    EXPECT_EQ(env.Gpr(0), 0xAAAAu);
}

// JMP frees the old task and takes the new one, with no back link and no
// NT; a task whose T bit is set asks for the debug trap.
TEST_F(TaskSwitch, JumpMovesTheBusyBitAndLinksNothing)
{
    // A marker in the back-link field, which a CALL would overwrite with the old task's selector
    // and a JMP must leave alone.
    Poke<uint16_t>(kTssB, 0x1234);
    ASSERT_FALSE(Run(JmpTo(TSS_B)).raised);
    EXPECT_EQ(R().trSel, TSS_B);
    EXPECT_EQ(R().rip, 0x20000u);
    EXPECT_EQ(env.Gpr(0), 0xBBBBu);
    EXPECT_FALSE(Busy(TSS_A));
    EXPECT_TRUE(Busy(TSS_B));
    EXPECT_EQ(Peek<uint16_t>(kTssB), 0x1234) << "no back link";
    EXPECT_EQ(R().rflags & RFLAGS_NT, 0u);
    EXPECT_NE(R().cr0 & CR0_TS, 0u);
    EXPECT_EQ(Peek<uint32_t>(kTssA + 0x20), 0x107u);
    EXPECT_EQ(Cpu().uDebugFlags & VCPU_REQ_TASK_SWITCH, 0u);

    // Back to A, whose T bit is set.
    Poke<uint16_t>(kTssA + 0x64, 1);
    ASSERT_FALSE(Run(JmpTo(TSS_A)).raised);
    EXPECT_EQ(R().trSel, TSS_A);
    EXPECT_EQ(R().rip, 0x107u);
    EXPECT_TRUE(Busy(TSS_A));
    EXPECT_FALSE(Busy(TSS_B));
    EXPECT_NE(Cpu().uDebugFlags & VCPU_REQ_TASK_SWITCH, 0u);
}

// A 16-bit TSS: word fields loaded, busy type 3, and saved as words when
// the task is left.
TEST_F(TaskSwitch, SixteenBitTssLoadsAndSavesWords)
{
    Poke<uint16_t>(kTss16 + 0x0E, 0x1234);     // IP
    Poke<uint16_t>(kTss16 + 0x10, 0x0002);     // FLAGS
    Poke<uint16_t>(kTss16 + 0x12, 0xBEEF);     // AX
    Poke<uint16_t>(kTss16 + 0x1A, 0x5000);     // SP
    const uint16_t sels[4] = {DATA0, CODE0, DATA0, DATA0};   // ES CS SS DS
    Poke(kTss16 + 0x22, sels, sizeof sels);
    Poke<uint16_t>(kTss16 + 0x2A, LDT);
    ASSERT_FALSE(Run(JmpTo(TSS16)).raised);
    EXPECT_EQ(R().trSel, TSS16);
    // Bits 40 to 43 are the type: 3 is a busy 16-bit TSS, and 1 below is the available one again.
    EXPECT_EQ((Peek<uint64_t>(kGdt + TSS16) >> 40) & 0xF, 3u);
    EXPECT_EQ(R().rip, 0x1234u);
    EXPECT_EQ(env.Gpr(0) & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(R().rsp & 0xFFFF, 0x5000u);
    EXPECT_EQ(Sel(SEG_CS), CODE0);
    EXPECT_EQ(R().ldtrSel, LDT);
    EXPECT_EQ(R().ldtrBase, kLdt);

    // EAX is changed while the 16-bit task runs, so the word found in its TSS later must come from
    // the save and not be the 0xBEEF it was loaded with.
    env.Gpr(0) = 0xCAFE;
    ASSERT_FALSE(Run(JmpTo(TSS_A)).raised);
    // 0x1234 plus the seven bytes of the JMP is 0x123B.
    EXPECT_EQ(Peek<uint16_t>(kTss16 + 0x0E), 0x123Bu) << "IP past the JMP";
    EXPECT_EQ(Peek<uint16_t>(kTss16 + 0x12), 0xCAFEu);
    EXPECT_EQ(Peek<uint16_t>(kTss16 + 0x24), CODE0);
    EXPECT_EQ((Peek<uint64_t>(kGdt + TSS16) >> 40) & 0xF, 1u);
}

// A TSS with VM set starts the task in virtual-8086 mode: selectors are
// real-mode segments and CPL is 3.
TEST_F(TaskSwitch, ATssWithVmStartsAVirtual8086Task)
{
    // The flags 0x20202 have VM set, so 0x100 and 0x200 are taken as real-mode segments with bases
    // 0x1000 and 0x2000, not as table selectors.
    Task32(kTssB, 0x10, 0x20202, 0x100, 0x200, 0x400);
    ASSERT_FALSE(Run(JmpTo(TSS_B)).raised);
    EXPECT_NE(R().rflags & RFLAGS_VM, 0u);
    EXPECT_EQ(R().rip, 0x10u);
    EXPECT_EQ(R().rsp & 0xFFFF, 0x400u);
    EXPECT_EQ(Sel(SEG_CS), 0x100);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_CS].uBase, 0x1000u);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_SS].uBase, 0x2000u);
    EXPECT_EQ(Cpl(), 3u);
}

// The new task's LDT: a null selector leaves LDTR null; a selector of
// something else faults in the new task, after TR has changed.
TEST_F(TaskSwitch, NewTaskLdt)
{
    // LDTR starts out valid, so that the switch to B, whose LDT field is 0, has something to
    // clear.
    R().ldtrSel = LDT;
    R().ldtrBase = kLdt;
    R().ldtrValid = 1;
    ASSERT_FALSE(Run(JmpTo(TSS_B)).raised);
    EXPECT_EQ(R().ldtrSel & 0xFFFC, 0u);
    EXPECT_EQ(R().ldtrValid, 0u);

    // DATA0 is a data segment and not an LDT, so the load must fail with #TS. The field is changed
    // once A has been left, and takes effect on the way back.
    Poke<uint16_t>(kTssA + 0x60, DATA0);
    Gate(VEC_TS, 0, 0, 0);
    const Raised r = Run(JmpTo(TSS_A));
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, (u32)VEC_TS);
    EXPECT_EQ(r.errorCode, DATA0);
    EXPECT_EQ(R().trSel, TSS_A) << "the fault belongs to the new task";
    // The busy bits and TR have already moved to A when the LDT is checked, so the fault does not
    // undo the switch.
    EXPECT_TRUE(Busy(TSS_A));
    EXPECT_FALSE(Busy(TSS_B));
}

} // namespace
