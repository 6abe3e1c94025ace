// The local APIC's interrupt core: acceptance into IRR and TMR, the
// processor and arbitration priorities, acknowledge, peek, the pending
// vector, EOI, and the TPR with its threshold in the place it lives.
#include "apic/LapicFixture.h"

#include "Ca/Ziva.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr uint32_t kVcpu = 1;

class LapicInterrupt : public LapicFixture {
protected:
    void SetUp() override
    {
        LapicFixture::SetUp();
        Become(kVcpu);
    }
    void Accept(uint32_t vector, uint32_t trigger = APIC_TRIGGER_EDGE)
    {
        APICAcceptInterrupt(kVcpu, vector, trigger, APIC_SOURCE_IOAPIC);
    }
    void InService(uint32_t vector) { Regs(kVcpu).ISR[vector / 32] |= 1u << (vector % 32); }
};

TEST_F(LapicInterrupt, AcceptanceSetsIrrAndTheTriggerAndSignalsTheTarget)
{
    Accept(0x30, APIC_TRIGGER_LEVEL);
    EXPECT_TRUE(InIrr(kVcpu, 0x30));
    EXPECT_TRUE(InTmr(kVcpu, 0x30));
    EXPECT_EQ(Apic(kVcpu).bIrrPending, 1u);
    EXPECT_TRUE(TakeSignal(kVcpu));
    EXPECT_FALSE(TakeSignal(0)) << "only the target";
    Accept(0x30, APIC_TRIGGER_EDGE);
    EXPECT_FALSE(InTmr(kVcpu, 0x30)) << "edge after level clears TMR";
    Accept(0x30, APIC_TRIGGER_LEVEL);
    Accept(0x30, 7);
    EXPECT_TRUE(InTmr(kVcpu, 0x30)) << "another trigger value leaves TMR alone";

    // Neither the software enable nor the masks play a part.
    Regs(kVcpu).SVR = 0xFF;
    Accept(0xFF);
    EXPECT_TRUE(InIrr(kVcpu, 0xFF));
}

TEST_F(LapicInterrupt, AVectorBelow16IsDroppedAndMayRaiseTheError)
{
    Accept(0x08);
    EXPECT_EQ(Regs(kVcpu).IRR[0], 0u);
    EXPECT_TRUE(TakeSignal(kVcpu)) << "signalled all the same";
    ErrorVector(kVcpu, 0xE0);
    Accept(0x0F);
    EXPECT_EQ(Regs(kVcpu).IRR[0], 0u);
    EXPECT_TRUE(InIrr(kVcpu, 0xE0));
    EXPECT_EQ(Regs(kVcpu).EsrShadow, 0x20u);
}

// PPR and APR from the TPR and the highest in-service vector.
TEST_F(LapicInterrupt, PrioritiesFollowTheTprAndTheInServiceClass)
{
    struct Row {
        uint32_t isr;     // 0: none in service
        uint32_t tpr, ppr, apr;
    };
    const Row rows[] = {
        {0x61, 0x80, 0x80, 0x60}, {0x61, 0x20, 0x60, 0x60}, {0, 0x10, 0x10, 0x10},
        {0x61, 0x65, 0x65, 0x60}, {0x6F, 0x5F, 0x60, 0x60}, {0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        Regs(kVcpu).ISR[3] = 0;
        if (r.isr)
            InService(r.isr);
        APICSetTpr(kVcpu, r.tpr);
        EXPECT_EQ(Read(0x0A0), r.ppr) << std::hex << r.isr << " " << r.tpr;
        EXPECT_EQ(Read(0x090), r.apr) << std::hex << r.isr << " " << r.tpr;
    }
}

TEST_F(LapicInterrupt, AcknowledgeTakesTheHighestVectorAboveThePriority)
{
    Accept(0x45);
    APICSetTpr(kVcpu, 0x40);
    EXPECT_EQ(APICPeekInterrupt(kVcpu), -1);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), -1) << "class 4 is not above class 4";
    EXPECT_TRUE(InIrr(kVcpu, 0x45));
    APICSetTpr(kVcpu, 0x30);
    EXPECT_EQ(APICPeekInterrupt(kVcpu), 0x45);
    EXPECT_TRUE(InIrr(kVcpu, 0x45)) << "peek changes nothing";
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x45);
    EXPECT_TRUE(InIsr(kVcpu, 0x45));
    EXPECT_FALSE(InIrr(kVcpu, 0x45));
    EXPECT_EQ(Apic(kVcpu).bIrrPending, 0u);

    // In service 0x45: 0x4A waits for its EOI, 0x52 does not; the higher
    // is taken first and bIrrPending stays while IRR holds another.
    Accept(0x4A);
    Accept(0x52);
    Accept(0x53);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x53);
    EXPECT_EQ(Apic(kVcpu).bIrrPending, 1u);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), -1) << "0x52 is in class 5 with 0x53 in service";
    APICEoi(kVcpu);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x52);
    APICEoi(kVcpu);
    APICEoi(kVcpu);
    EXPECT_EQ(Regs(kVcpu).ISR[2], 0u);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x4A);
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), -1);
    EXPECT_EQ(Apic(kVcpu).bIrrPending, 0u);
}

// The pending vector ignores the TPR but not the software enable.
TEST_F(LapicInterrupt, ThePendingVectorComparesWithTheInServiceClassOnly)
{
    Accept(0x45);
    APICSetTpr(kVcpu, 0xF0);
    EXPECT_EQ(APICGetPendingVector(kVcpu), 0x45);
    InService(0x41);
    EXPECT_EQ(APICGetPendingVector(kVcpu), -1);
    InService(0x31);
    Regs(kVcpu).ISR[2] = 0;
    EXPECT_EQ(APICGetPendingVector(kVcpu), 0x45);
    Regs(kVcpu).SVR = 0xFF;
    EXPECT_EQ(APICGetPendingVector(kVcpu), -1) << "software-disabled";
    Regs(kVcpu).SVR = 0x1FF;
    Apic(kVcpu).bIrrPending = 0;
    EXPECT_EQ(APICGetPendingVector(kVcpu), -1);
}

// EOI retires the highest in-service vector, keeps TMR, and always signals;
// a level vector's EOI reaches the IOAPIC, an edge vector's does not.
TEST_F(LapicInterrupt, EoiRetiresTheHighestInServiceVector)
{
    // Masked, so that the IOAPIC does not deliver again.
    constexpr uint32_t kLevelPin = 5, kEdgePin = 6;
    uint64_t* redirection = g_IoApicState.Registers.Redirection;
    Saved<uint64_t> levelEntry(redirection[kLevelPin]), edgeEntry(redirection[kEdgePin]);
    redirection[kLevelPin] = 0x61 | IOAPIC_RTE_LEVEL | IOAPIC_RTE_REMOTE_IRR | IOAPIC_RTE_MASKED;
    redirection[kEdgePin] = 0x51 | IOAPIC_RTE_LEVEL | IOAPIC_RTE_REMOTE_IRR | IOAPIC_RTE_MASKED;
    Write(0x0B0, 0);
    EXPECT_TRUE(TakeSignal(kVcpu)) << "an empty ISR still signals";
    Accept(0x61, APIC_TRIGGER_LEVEL);
    Accept(0x51);
    ASSERT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x61);
    ASSERT_EQ(APICAcknowledgeInterrupt(kVcpu), -1);
    TakeSignal(kVcpu);
    Write(0x0B0, 0x1234);
    EXPECT_EQ(Regs(kVcpu).EOI, 0x1234u);
    EXPECT_FALSE(InIsr(kVcpu, 0x61));
    EXPECT_TRUE(InTmr(kVcpu, 0x61)) << "TMR is not cleared";
    EXPECT_TRUE(TakeSignal(kVcpu));
    EXPECT_FALSE(redirection[kLevelPin] & IOAPIC_RTE_REMOTE_IRR) << "the IOAPIC had the EOI";
    EXPECT_EQ(APICAcknowledgeInterrupt(kVcpu), 0x51);
    Write(0x0B0, 0);
    EXPECT_TRUE(redirection[kEdgePin] & IOAPIC_RTE_REMOTE_IRR) << "an edge vector's EOI stays local";
}

// The run loop's fetch: the local APIC while it is software-enabled.
TEST_F(LapicInterrupt, TheRunLoopAsksTheApicWhileItIsEnabled)
{
    Accept(0x70);
    EXPECT_EQ(PeekPendingInterrupt(kVcpu), 0x70);
    EXPECT_EQ(AckPendingInterrupt(kVcpu), 0x70);
    EXPECT_TRUE(InIsr(kVcpu, 0x70));
    Accept(0x71);
    Regs(kVcpu).SVR = 0xFF;
    EXPECT_EQ(PeekPendingInterrupt(kVcpu), -1);
    EXPECT_EQ(AckPendingInterrupt(kVcpu), -1);
    EXPECT_TRUE(InIrr(kVcpu, 0x71));
}

// The threshold: set by the injection, cleared by a TPR write below it.
TEST_F(LapicInterrupt, ATprWriteBelowTheThresholdClearsIt)
{
    APICSetTprThreshold(kVcpu, 5);
    EXPECT_EQ(MonStateShare[kVcpu].uTprThreshold, 0x50u);
    Write(0x080, 0x50);
    EXPECT_EQ(MonStateShare[kVcpu].uTprThreshold, 0x50u);
    Write(0x080, 0x40);
    EXPECT_EQ(MonStateShare[kVcpu].uTprThreshold, 0u);
    EXPECT_EQ(Apic(kVcpu).Tpr.uTprThreshold, 0u);
    EXPECT_EQ(MonStateShare[kVcpu].uTpr, 0x40u);
}

// With the paravirtual driver registered with its TPR feature under
// hardware assistance, the TPR moves into the driver's share area and
// back, carrying its value.
TEST_F(LapicInterrupt, TheTprMovesBetweenItsPlacesWithItsValue)
{
    alignas(8) static uint8_t area[ZIVA_SHARED_VCPU_STRIDE * (MAX_VCPUS + 1)];
    Saved<ZivaState> ziva(g_ZivaState);
    Saved<u32> vtx(MonState.Param.bVtxUsed);
    g_ZivaState.uState = ZIVA_STATE_REGISTERED;
    g_ZivaState.uFeatures = ZIVA_FEATURE_TPR;
    g_ZivaState.pSharedArea = area;
    auto shared = [&](uint32_t offset) {
        return *reinterpret_cast<uint32_t*>(area + ZIVA_SHARED_VCPU_STRIDE * kVcpu + offset);
    };
    APICSetTpr(kVcpu, 0x20);
    APICSetTprThreshold(kVcpu, 3);
    APICSelectTprAccess(kVcpu, TPR_ACCESS_ALLOW_ALL);
    EXPECT_EQ(Apic(kVcpu).Tpr.uTprAccessMode, (u32)TPR_ACCESS_SHARED_RECORD) << "no hardware assistance";
    MonState.Param.bVtxUsed = 1;
    TakeSignal(kVcpu);
    APICSelectTprAccess(kVcpu, TPR_ACCESS_ALLOW_ALL);
    EXPECT_EQ(Apic(kVcpu).Tpr.uTprAccessMode, (u32)TPR_ACCESS_PARAVIRT);
    EXPECT_EQ(shared(ZIVA_SHARED_TPR), 0x20u);
    EXPECT_EQ(shared(ZIVA_SHARED_TPR_THRESHOLD), 0u) << "TPR 0x20 below threshold 0x30 clears it";
    EXPECT_TRUE(TakeSignal(kVcpu));
    Write(0x080, 0x60);
    EXPECT_EQ(shared(ZIVA_SHARED_TPR), 0x60u);
    EXPECT_EQ(Read(0x080), 0x60u);
    APICSelectTprAccess(kVcpu, TPR_ACCESS_SHARED_RECORD);
    EXPECT_EQ(MonStateShare[kVcpu].uTpr, 0x60u);
    EXPECT_EQ(Apic(kVcpu).Tpr.uTprAccessMode, (u32)TPR_ACCESS_SHARED_RECORD);
}

} // namespace
