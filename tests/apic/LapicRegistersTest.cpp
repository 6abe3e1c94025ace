// The local APIC's register file as the guest reaches it: the map through
// the page handler (byte and word accesses, the alias at offset + 8,
// offsets that are no register), the error step, the x2APIC MSRs and the
// base MSR, the INIT and machine resets and the problem-report dump.
#include "apic/LapicFixture.h"

#include <cstring>
#include <string>

#include "Core/MonitorOpen.h"
#include "support/LogCapture.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr uint32_t kVcpu = 2;

class LapicRegisters : public LapicFixture {
protected:
    void SetUp() override
    {
        LapicFixture::SetUp();
        Become(kVcpu);
    }
    void EnableX2Apic() { ASSERT_EQ(APICWriteBaseMsr(kVcpu, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC), 1u); }
    void ApicPresent() { MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC; }
};

// What the guest reads at start-up, and at the alias 8 bytes further: the
// bootstrap processor's APIC in virtual-wire mode, an application
// processor's as INIT leaves it (software-disabled, every LVT masked; LINT0
// reads 0 here, as the fixture starts without the APIC page).
TEST_F(LapicRegisters, StartUpValuesReadAtTheOffsetAndItsAlias)
{
    struct Row {
        uint32_t offset, bsp, ap;
    };
    const Row rows[] = {
        {0x020, 0, kVcpu << 24}, {0x030, 0x00050014, 0x00050014}, {0x080, 0, 0},           {0x090, 0, 0},
        {0x0A0, 0, 0},           {0x0D0, 0, 0},                   {0x0E0, ~0u, ~0u},       {0x0F0, 0x10F, 0xFF},
        {0x280, 0, 0},           {0x300, 0, 0},                   {0x310, 0, 0},           {0x320, 0x10000, 0x10000},
        {0x330, 0x10000, 0x10000}, {0x340, 0x10000, 0x10000},     {0x350, 0x5700, 0}, {0x360, 0x5400, 0x10000},
        {0x370, 0x10000, 0x10000}, {0x380, 0, 0},                 {0x3E0, 0, 0},           {0x200, 0, 0},
    };
    for (uint32_t v : {0u, kVcpu}) {
        // Start-up again: the fixture enabled the application processors.
        TestLapic::StartUp(kVcpus);
        Become(v);
        for (const Row& r : rows) {
            const uint32_t value = v == 0 ? r.bsp : r.ap;
            EXPECT_EQ(Read(r.offset), value) << "VCPU " << v << " at " << std::hex << r.offset;
            EXPECT_EQ(Read(r.offset + 8), value) << "VCPU " << v << " at " << std::hex << r.offset << " + 8";
        }
    }
    EXPECT_EQ(Apic(kVcpu).APICMSR, APIC_DEFAULT_BASE | APIC_BASE_ENABLE) << "not the bootstrap processor";
    EXPECT_EQ(Apic(0).APICMSR, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_BSP);
}

// Each writable register keeps what the map says of a written value.
TEST_F(LapicRegisters, WritesKeepTheWritableBits)
{
    struct Row {
        uint32_t offset, written, read;
    };
    const Row rows[] = {
        {0x020, 0x07000000, 0x07000000},      // ID as written
        {0x080, 0x1F5, 0xF5},                 // TPR: the low byte
        {0x0D0, 0x12345678, 0x12345678},      // LDR
        {0x0E0, 0x12345678, 0x1FFFFFFF},      // DFR: the model bits only
        {0x0F0, 0xFFFFFFFF, 0x1FF},           // SVR
        {0x310, 0xAB000000, 0xAB000000},      // ICR high, sends nothing
        {0x340, 0x000100FE, 0x000100FE},      // LVT PerfMon
        {0x3E0, 0xFFFFFFFF, 0xB},             // DCR
    };
    for (const Row& r : rows) {
        Write(r.offset, r.written);
        EXPECT_EQ(Read(r.offset), r.read) << std::hex << r.offset;
    }
    EXPECT_EQ(APICGetTpr(kVcpu), 0xF5u) << "the live TPR";
    EXPECT_EQ(MonStateShare[kVcpu].uTpr, 0xF5u) << "in the VCPU's shared record";
}

// Byte and word accesses merge into the register's dword; a dword at an
// unaligned offset is taken as it is.
TEST_F(LapicRegisters, NarrowAccessesMergeIntoTheDword)
{
    Write(0x080, 0x20);
    Write(0x081, 0x55, 1);
    EXPECT_EQ(Read(0x080), 0x20u) << "TPR keeps its low byte only";
    Write(0x0D2, 0xBEEF, 2);
    EXPECT_EQ(Read(0x0D0), 0xBEEF0000u);
    Write(0x0D1, 0x12, 1);
    EXPECT_EQ(Read(0x0D0), 0xBEEF1200u);
    EXPECT_EQ(Read(0x0D3, 1), 0xBEu);
    EXPECT_EQ(Read(0x0D2, 2), 0xBEEFu);
    EXPECT_EQ(Read(0x023, 1), kVcpu);
    Write(0x0D1, 0xCAFEF00D);
    EXPECT_EQ(Read(0x0D0), 0xCAFEF00Du) << "no shift for a dword";
}

TEST_F(LapicRegisters, OffsetsThatAreNoRegisterReadZeroAndRaiseTheIllegalRegisterError)
{
    ErrorVector(kVcpu, 0xFE);
    {
        LogCapture log;
        EXPECT_EQ(Read(0x024), 0u);
        EXPECT_TRUE(log.Contains("[APICRead] Unknown offset 0x24")) << log.Text();
        EXPECT_EQ(Read(0x400), 0u);
        EXPECT_TRUE(log.Contains("[APICRead] Unknown offset 0x400"));
        // EOI and remote read give 0 without a message.
        EXPECT_EQ(Read(0x0B0), 0u);
        EXPECT_EQ(Read(0x0C0), 0u);
        EXPECT_FALSE(log.Contains("0xb0")) << log.Text();
        Write(0x030, 0x12345678);
        EXPECT_TRUE(log.Contains("[APICWrite] Offset 0x30 read only!"));
    }
    EXPECT_EQ(Read(0x030), 0x00050014u);
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0u) << "read-only Version is not an illegal register";
    const uint32_t illegal[] = {0x090, 0x0A0, 0x0C0, 0x100, 0x180, 0x200, 0x390, 0x3F0, 0x024};
    for (uint32_t offset : illegal) {
        Regs(kVcpu).EsrShadow = 0;
        AtomicAnd32(&Regs(kVcpu).IRR[0xFE / 32], 0);
        Write(offset, 0xFFFFFFFF);
        EXPECT_EQ(Regs(kVcpu).EsrShadow, (uint32_t)APIC_ERROR_ILLEGAL_REGISTER) << std::hex << offset;
        EXPECT_TRUE(InIrr(kVcpu, 0xFE)) << std::hex << offset;
    }
    EXPECT_EQ(Regs(kVcpu).ISR[0] | Regs(kVcpu).TMR[0], 0u) << "in-service and trigger words are read-only";
}

// The error step records only through an unmasked Error LVT whose vector
// is above 16; an ESR write latches what was gathered since the last one.
TEST_F(LapicRegisters, TheErrorStepAndTheEsrLatch)
{
    Write(0x350, 0x05);     // LINT0 Fixed vector 5
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0u) << "Error LVT masked";
    EXPECT_EQ(Read(0x350), 0x05u) << "the entry is stored in every case";
    Write(0x370, 0x10);
    Write(0x360, 0x05);
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0u) << "Error LVT vector 16 raises nothing";

    Write(0x370, 0xFE);
    TakeSignal(kVcpu);
    Write(0x330, 0x405);     // NMI delivery: no check
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0u);
    Write(0x350, 0x05);
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0x20u);
    EXPECT_TRUE(InIrr(kVcpu, 0xFE));
    EXPECT_EQ(Apic(kVcpu).bIrrPending, 1u);
    EXPECT_TRUE(TakeSignal(kVcpu));
    EXPECT_EQ(Read(0x280), 0u) << "not latched yet";
    Write(0x280, 0x12345678);
    EXPECT_EQ(Read(0x280), 0x20u) << "the written value is ignored";
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0u);
    Write(0x280, 0);
    EXPECT_EQ(Read(0x280), 0u);
}

TEST_F(LapicRegisters, X2ApicMsrsAreRefusedOutsideX2ApicMode)
{
    uint64_t value = 0;
    EXPECT_EQ(X2APICReadMsr(0x02, &value), 0u);
    EXPECT_EQ(X2APICWriteMsr(0x08, 0x10), 0u);
    EXPECT_EQ(APICWriteBaseMsr(kVcpu, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC), 0u)
        << "no local APIC on this platform";
}

// Entering x2APIC mode moves the ID down; the MSRs then reach the
// registers, except DFR and the ICR's upper index.
TEST_F(LapicRegisters, InX2ApicModeTheMsrsReachTheRegisters)
{
    ApicPresent();
    MonState.Param.bX2ApicEnable = 1;
    ASSERT_NO_FATAL_FAILURE(EnableX2Apic());
    EXPECT_EQ(APICIsX2ApicMode(kVcpu), 1u);
    uint64_t value = 0;
    ASSERT_EQ(X2APICReadMsr(0x02, &value), 1u);
    EXPECT_EQ(value, kVcpu);
    ASSERT_EQ(X2APICReadMsr(0x03, &value), 1u);
    EXPECT_EQ(value, 0x00050014u);
    EXPECT_EQ(X2APICReadMsr(0x0E, &value), 0u) << "DFR";
    EXPECT_EQ(X2APICWriteMsr(0x0E, 0), 0u);
    EXPECT_EQ(X2APICReadMsr(0x31, &value), 0u);
    EXPECT_EQ(X2APICWriteMsr(0x0D, 0x00000003), 1u);
    ASSERT_EQ(X2APICReadMsr(0x0D, &value), 1u);
    EXPECT_EQ(value, 3u) << "LDR as written, not derived from the ID";
    {
        LogCapture log;
        EXPECT_EQ(X2APICReadMsr(0x3F, &value), 0u);
        EXPECT_TRUE(log.Contains("[X2APIC] read SELF IPI register"));
        EXPECT_EQ(X2APICReadMsr(0x09, &value), 1u) << "APR";
        EXPECT_FALSE(log.Contains("unable read"));
        EXPECT_EQ(X2APICReadMsr(0x3A, &value), 0u);
        EXPECT_TRUE(log.Contains("[X2APIC] unable read at offset 0x3A0")) << log.Text();
        EXPECT_EQ(X2APICWriteMsr(0x03, 7), 0u);
        EXPECT_TRUE(log.Contains("[X2APIC] unable write at offset 0x30, val=0x7")) << log.Text();
    }
    // The 64-bit ICR, and a SELF IPI.
    EXPECT_EQ(X2APICWriteMsr(0x3F, 0x1240), 1u);
    EXPECT_EQ(Regs(kVcpu).ICR, 0x40040u);
    EXPECT_TRUE(InIrr(kVcpu, 0x40));
    ASSERT_EQ(X2APICReadMsr(0x30, &value), 1u);
    EXPECT_EQ(value, 0x40040u);
}

TEST_F(LapicRegisters, TheBaseMsrRefusesLeavingX2ApicModeWithoutDisabling)
{
    ApicPresent();
    const uint64_t x2 = APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC;
    const uint64_t bad = APIC_DEFAULT_BASE | APIC_BASE_X2APIC;
    MonState.Param.bX2ApicEnable = 1;
    ASSERT_EQ(APICWriteBaseMsr(kVcpu, x2), 1u);
    EXPECT_EQ(APICWriteBaseMsr(kVcpu, bad), 0u);
    EXPECT_EQ(Apic(kVcpu).APICMSR, x2);
    // Leaving through the disabled state keeps the ID word.
    EXPECT_EQ(APICWriteBaseMsr(kVcpu, APIC_DEFAULT_BASE), 1u);
    EXPECT_EQ(Regs(kVcpu).ID, kVcpu);
    // Another base is stored; the registers stay where they are.
    EXPECT_EQ(APICWriteBaseMsr(kVcpu, 0xFEC00000 | APIC_BASE_ENABLE), 1u);
    EXPECT_EQ(Apic(kVcpu).APICMSR, 0xFEC00000 | APIC_BASE_ENABLE);

    // With the setting off every value is stored as it is.
    MonState.Param.bX2ApicEnable = 0;
    Regs(kVcpu).ID = kVcpu << 24;
    ASSERT_EQ(APICWriteBaseMsr(kVcpu, x2), 1u);
    EXPECT_EQ(Regs(kVcpu).ID, kVcpu << 24) << "the ID is not moved";
    EXPECT_EQ(APICWriteBaseMsr(kVcpu, bad), 1u);
    EXPECT_EQ(Apic(kVcpu).APICMSR, bad);
}

// INIT reset keeps the ID and the live TPR and sets the reset column.
TEST_F(LapicRegisters, InitResetKeepsTheIdAndTheLiveTpr)
{
    Write(0x020, 0x09000000);
    Write(0x080, 0x30);
    Write(0x0D0, 0x01000000);
    Write(0x3E0, 0x3);
    Write(0x370, 0xFE);
    APICAcceptInterrupt(kVcpu, 0x51, APIC_TRIGGER_LEVEL, APIC_SOURCE_IOAPIC);
    for (bool present : {false, true}) {
        if (present)
            ApicPresent();
        APICReset(kVcpu);
        const APIC_REGISTERS& r = Regs(kVcpu);
        EXPECT_EQ(r.ID, 0x09000000u);
        EXPECT_EQ(r.SVR, 0xFFu) << "software-disabled";
        EXPECT_EQ(r.LINT0, present ? 0x10000u : 0u);
        EXPECT_EQ(r.LINT1, 0x10000u);
        EXPECT_EQ(r.Timer, 0x10000u);
        EXPECT_EQ(r.Error, 0x10000u);
        EXPECT_EQ(r.DFR, 0xFFFFFFFFu);
        EXPECT_EQ(r.Version, 0x00050014u);
        EXPECT_EQ(r.LDR | r.DCR | r.IRR[2] | r.TMR[2] | r.TPR, 0u);
        EXPECT_EQ(Apic(kVcpu).bIrrPending, 0u);
        EXPECT_EQ(APICGetTpr(kVcpu), 0x30u) << "the live TPR stays";
    }
}

// A machine reset, unlike INIT, takes every APIC back to its power-on values:
// x2APIC mode left, VCPU 0 in virtual-wire mode again, the TPR 0.
TEST_F(LapicRegisters, AMachineResetReturnsEveryApicToItsPowerOnValues)
{
    ApicPresent();
    MonState.Param.bX2ApicEnable = 1;
    struct PowerOn {
        uint64_t msr;
        APIC_REGISTERS regs;
    };
    // The power-on values with the APIC present, as the start-up sets them.
    APICMachineReset();
    EXPECT_EQ(Regs(0).SVR, 0x10Fu);
    EXPECT_EQ(Regs(0).LINT0, 0x5700u);
    EXPECT_EQ(Regs(0).LINT1, 0x5400u);
    EXPECT_EQ(Regs(kVcpu).SVR, 0xFFu);
    EXPECT_EQ(Regs(kVcpu).LINT0, 0x10000u);
    EXPECT_EQ(Regs(kVcpu).ID, kVcpu << 24);
    EXPECT_EQ(Apic(0).APICMSR, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_BSP);
    EXPECT_EQ(Apic(kVcpu).APICMSR, APIC_DEFAULT_BASE | APIC_BASE_ENABLE);
    PowerOn fresh[kVcpus];
    for (uint32_t v = 0; v < kVcpus; v++)
        fresh[v] = {Apic(v).APICMSR, Regs(v)};
    ASSERT_NO_FATAL_FAILURE(EnableX2Apic());
    Write(0x080, 0x30);
    Write(0x0F0, 0x1FF);
    Write(0x350, 0x00000700);
    APICAcceptInterrupt(kVcpu, 0x51, APIC_TRIGGER_LEVEL, APIC_SOURCE_IOAPIC);
    Become(0);
    Write(0x0F0, 0xFF);
    Write(0x350, 0x10000);

    APICMachineReset();

    for (uint32_t v = 0; v < kVcpus; v++) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Apic(v).APICMSR, fresh[v].msr);
        EXPECT_EQ(std::memcmp(&Regs(v), &fresh[v].regs, sizeof(APIC_REGISTERS)), 0);
        EXPECT_EQ(APICIsX2ApicMode(v), 0u);
        EXPECT_EQ(APICGetTpr(v), 0u);
        EXPECT_EQ(Apic(v).bIrrPending, 0u);
    }
}

TEST_F(LapicRegisters, TheDumpDecodesEveryRegister)
{
    Regs(kVcpu).ESR = 0x25;
    Regs(kVcpu).EsrShadow = 0x80;
    Regs(kVcpu).ICR = 0x0300000000084F31ull;
    Regs(kVcpu).LDR = 0x21000000;
    Regs(kVcpu).DFR = 0x0FFFFFFF;
    Regs(kVcpu).Timer = 0x200EF;
    APICSetTpr(kVcpu, 0x45);
    APICAcceptInterrupt(kVcpu, 0x31, APIC_TRIGGER_LEVEL, APIC_SOURCE_IOAPIC);
    Regs(kVcpu).ISR[1] = 1u << (0x22 % 32);
    LogCapture log;
    APICDump();
    const std::string expected[] = {
        "apic\t#02 ID=02000000 VER=00050014(ver=14 max=05) irrs=00000001",
        "apic.msr\t#02 00000000fee00800(base=fee00 E.)",
        "apic.msr\t#00 00000000fee00900(base=fee00 EB)",
        "apic.lvt\t#02 timer   000200ef int=ef .H.E.P delmod=0:Fixed",
        "apic.lvt\t#02 LINT0   00000000 int=00 .H.E.. delmod=0:Fixed",
        "apic.lvt\t#02 LINT1   00010000 int=00 .H.EM. delmod=0:Fixed",
        "apic.error\t#02 esr 00000025 S:CAI R:... .\tshadow 00000080 S:... R:... R",
        "apic.timer\t#02 DCR=00000000(0) initial_count=0",
        "apic.icr\t#02 0300000000084f31: int=31 delmod=7:ExtINT L.AE shorthand=2:all-self dest=3",
        "apic.prio\t#02 apr=00000000(0:0) tpr=00000045(4:5) ppr=00000000(0:0)",
        "apic.dest\t#02 dfr=0fffffff(0) ldr=21000000(1:2)",
        "apic.svr\t#02 0000010f vec=0f on focus=off",
        "apic.interrupt\t#02 034:.SE 049:R.L",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(log.Contains(line + "\n")) << line << "\n---\n" << log.Text();
}

} // namespace
