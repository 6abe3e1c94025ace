// Inter-processor interrupts on a machine of four VCPUs: the ICR written
// through the APIC page becomes targets by shorthand, physical or logical
// destination and lowest-priority arbitration, and each delivery mode
// reaches them; the start of application processors through INIT and
// STARTUP; several senders at once.
#include "apic/LapicFixture.h"

#include <barrier>
#include <thread>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Platform.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

constexpr uint32_t kSender = 1;

constexpr uint64_t Icr(uint32_t vector, uint32_t mode, uint32_t shorthand = 0, uint64_t destination = 0)
{
    return vector | uint64_t{mode} << APIC_ICR_MODE_SHIFT | APIC_ICR_ASSERT |
           uint64_t{shorthand} << APIC_ICR_SHORTHAND_SHIFT | destination << APIC_ICR_DEST_SHIFT;
}

class LapicIpi : public LapicFixture {
protected:
    void SetUp() override
    {
        LapicFixture::SetUp();
        Become(kSender);
        for (uint32_t v = 0; v < kVcpus; v++)
            MonStateShare[v].uVcpuMpState = VCPU_MP_STARTED;
    }
    // The guest's two stores: the high half, then the low half that sends.
    void Send(uint64_t icr)
    {
        Write(0x310, uint32_t(icr >> 32));
        Write(0x300, uint32_t(icr));
    }
    // The VCPUs whose IRR holds the vector; each such bit is cleared.
    uint32_t TakeIrr(uint32_t vector)
    {
        uint32_t mask = 0;
        for (uint32_t v = 0; v < kVcpus; v++) {
            if (InIrr(v, vector))
                mask |= 1u << v;
            AtomicAnd32(&Regs(v).IRR[vector / 32], ~(1u << (vector % 32)));
        }
        return mask;
    }
    uint32_t ReqFlags(uint32_t v) { return MonState.System.Vcpu[v].uReqFlags; }
};

TEST_F(LapicIpi, AFixedIpiToAllButSelfReachesTheOthersAndWakesTheHalted)
{
    TestHost::Hypmon().uHaltedMask = 0b1001;
    Send(Icr(0x40, APIC_DELIVERY_FIXED, APIC_SHORTHAND_ALL_BUT_SELF) | APIC_ICR_TRIGGER_LEVEL);
    EXPECT_EQ(TakeIrr(0x40), 0b1101u);
    for (uint32_t v : {0u, 2u, 3u})
        EXPECT_TRUE(TakeSignal(v)) << v;
    EXPECT_FALSE(InTmr(0, 0x40)) << "an IPI does not touch TMR";
    EXPECT_EQ(Regs(kSender).ICR & APIC_ICR_TRIGGER_LEVEL, 0u) << "the trigger bit is cleared";
    EXPECT_EQ(signals, (std::vector<Signal>{{kSender, VCPU_SIGNAL_WAKE_HALTED, 0b1001}}));
}

TEST_F(LapicIpi, ShorthandsChooseTheTargets)
{
    struct Row {
        uint32_t mode, shorthand;
        uint32_t targets;
    };
    const Row rows[] = {
        {APIC_DELIVERY_FIXED, APIC_SHORTHAND_SELF, 0b0010},
        {APIC_DELIVERY_FIXED, APIC_SHORTHAND_ALL, 0b1111},
        {APIC_DELIVERY_FIXED, APIC_SHORTHAND_ALL_BUT_SELF, 0b1101},
        {APIC_DELIVERY_LOWEST, APIC_SHORTHAND_SELF, 0},
        {APIC_DELIVERY_LOWEST, APIC_SHORTHAND_ALL, 0},
        {APIC_DELIVERY_LOWEST, APIC_SHORTHAND_ALL_BUT_SELF, 0b0001},
    };
    for (const Row& r : rows) {
        Send(Icr(0x41, r.mode, r.shorthand));
        EXPECT_EQ(TakeIrr(0x41), r.targets) << r.mode << " " << r.shorthand;
    }
}

// Lowest priority: the smallest APR byte among the addressed, the lowest
// number among equals, the sender included.
TEST_F(LapicIpi, LowestPriorityChoosesTheSmallestArbitrationPriority)
{
    struct Row {
        uint32_t apr[kVcpus];
        uint32_t chosen;
    };
    const Row rows[] = {
        {{0x20, 0x10, 0x10, 0x30}, 1},
        {{0x20, 0x30, 0x10, 0x10}, 2},
        {{0x00, 0x00, 0x00, 0x00}, 0},
        {{0x40, 0x132, 0x35, 0x31}, 3},     // the low byte is compared
    };
    for (const Row& r : rows) {
        for (uint32_t v = 0; v < kVcpus; v++)
            Regs(v).APR = r.apr[v];
        Send(Icr(0x42, APIC_DELIVERY_LOWEST, APIC_SHORTHAND_NONE, 0xFF));
        EXPECT_EQ(TakeIrr(0x42), 1u << r.chosen);
    }
}

// Physical destinations by the xAPIC ID, or by the whole ID word when
// sender and target are both in x2APIC mode.
TEST_F(LapicIpi, PhysicalDestinationsMatchTheApicId)
{
    Regs(3).ID = 0x07000000;
    Send(Icr(0x43, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, 7));
    EXPECT_EQ(TakeIrr(0x43), 0b1000u);
    Send(Icr(0x43, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, 3));
    EXPECT_EQ(TakeIrr(0x43), 0u);
    Send(Icr(0x43, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, 0xFF));
    EXPECT_EQ(TakeIrr(0x43), 0b1111u) << "broadcast";

    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    MonState.Param.bX2ApicEnable = 1;
    const uint64_t x2 = APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC;
    ASSERT_EQ(APICWriteBaseMsr(kSender, x2), 1u);
    ASSERT_EQ(APICWriteBaseMsr(3, x2), 1u);
    EXPECT_EQ(Regs(3).ID, 7u);
    EXPECT_EQ(APICFindVcpuById(7), 3u);
    EXPECT_EQ(APICFindVcpuById(2), 2u) << "xAPIC ID 0x02000000";
    EXPECT_EQ(APICFindVcpuById(9), 0xFFFFFFFFu);
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{7} << 32 | 0x44), 1u);
    EXPECT_EQ(TakeIrr(0x44), 0b1000u);
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{2} << 32 | 0x44), 1u);
    EXPECT_EQ(TakeIrr(0x44), 0b0100u) << "an xAPIC target by its ID byte";
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{0xFFFFFFFF} << 32 | 0x44), 1u);
    EXPECT_EQ(TakeIrr(0x44), 0b1111u);
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{0xFF} << 32 | 0x44), 1u);
    EXPECT_EQ(TakeIrr(0x44), 0u) << "0xFF is no broadcast in x2APIC mode";
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{7} << 32 | APIC_ICR_LOGICAL | 0x44), 1u);
    EXPECT_EQ(TakeIrr(0x44), 0u) << "x2APIC logical destinations address no one";
}

// The delivery status bit is read-only: a send through either interface
// leaves it clear, also when the guest wrote it and when nothing is
// delivered; the other bits read back as written.
TEST_F(LapicIpi, DeliveryStatusReadsIdleAfterEverySend)
{
    constexpr uint64_t kStatus = XAPIC_ICR_DELIVERY_PENDING;
    const uint64_t sends[] = {
        Icr(0x46, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, 2),
        Icr(0x46, APIC_DELIVERY_NMI, APIC_SHORTHAND_SELF),   // no target: the ICR stays as written
    };
    for (uint64_t icr : sends) {
        SCOPED_TRACE(icr);
        Send(icr | kStatus);
        EXPECT_EQ(Read(0x300) & kStatus, 0u);
        EXPECT_EQ(Read(0x300), uint32_t(icr));
        TakeIrr(0x46);
    }
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    MonState.Param.bX2ApicEnable = 1;
    ASSERT_EQ(APICWriteBaseMsr(kSender, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC), 1u);
    ASSERT_EQ(X2APICWriteMsr(0x30, uint64_t{2} << 32 | kStatus | 0x46), 1u);
    uint64_t value = 0;
    ASSERT_EQ(X2APICReadMsr(0x30, &value), 1u);
    EXPECT_EQ(value, uint64_t{2} << 32 | 0x46);
    EXPECT_EQ(TakeIrr(0x46), 0b0100u);
}

// Logical destinations in the flat and the cluster model.
TEST_F(LapicIpi, LogicalDestinationsMatchTheLdrByTheModel)
{
    struct Row {
        uint32_t dfr;
        uint32_t ldr[kVcpus];
        uint32_t destination, targets;
    };
    const Row rows[] = {
        {0xFFFFFFFF, {0x01, 0x02, 0x04, 0x08}, 0x06, 0b0110},
        {0xFFFFFFFF, {0x01, 0x02, 0x04, 0x08}, 0x00, 0},
        {0xFFFFFFFF, {0x03, 0x02, 0x80, 0x08}, 0x81, 0b0101},
        {0x0FFFFFFF, {0x11, 0x21, 0x22, 0x31}, 0x21, 0b0010},
        {0x0FFFFFFF, {0x11, 0x21, 0x22, 0x31}, 0x23, 0b0110},
        {0x0FFFFFFF, {0x11, 0x21, 0x22, 0x31}, 0xF1, 0b1011},
        {0x0FFFFFFF, {0x11, 0x21, 0x22, 0x31}, 0x20, 0},
        {0x5FFFFFFF, {0x11, 0x21, 0x22, 0x31}, 0x21, 0},     // no model
    };
    for (const Row& r : rows) {
        for (uint32_t v = 0; v < kVcpus; v++) {
            Regs(v).DFR = r.dfr;
            Regs(v).LDR = r.ldr[v] << 24;
        }
        Send(Icr(0x45, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, r.destination) | APIC_ICR_LOGICAL);
        EXPECT_EQ(TakeIrr(0x45), r.targets) << std::hex << r.dfr << " " << r.destination;
        uint32_t lookup = 0;
        for (uint32_t v = 0; v < MAX_VCPUS; v++)
            lookup |= APICFindVcpusByLogical(v, r.destination, APIC_DELIVERY_FIXED) << v;
        EXPECT_EQ(lookup, r.targets) << "the lookup of the IOAPIC agrees";
    }
}

TEST_F(LapicIpi, AnIllegalVectorIsNotDeliveredAndRaisesTheTargetsError)
{
    ErrorVector(2, 0xFE);
    Send(Icr(0x08, APIC_DELIVERY_FIXED, APIC_SHORTHAND_NONE, 0xFF));
    EXPECT_EQ(TakeIrr(0x08), 0u);
    EXPECT_EQ(TakeIrr(0xFE), 0b0100u) << "only the target whose Error LVT allows";
    EXPECT_EQ(Regs(2).EsrShadow, 0x20u);
}

// NMI: the event bit, and a VCPU that is not running is run.
TEST_F(LapicIpi, AnNmiSetsTheEventAndRunsAVcpuThatIsNotRunning)
{
    MonStateShare[2].uVcpuMpState = VCPU_MP_NOT_STARTED;
    Send(Icr(0, APIC_DELIVERY_NMI, APIC_SHORTHAND_ALL_BUT_SELF));
    for (uint32_t v : {0u, 2u, 3u})
        EXPECT_EQ(ReqFlags(v), VCPU_REQ_NMI) << v;
    EXPECT_EQ(ReqFlags(kSender), 0u);
    EXPECT_EQ(MonStateShare[2].uVcpuMpState, (uint32_t)VCPU_MP_STARTED);
    EXPECT_EQ(signals, (std::vector<Signal>{{kSender, VCPU_SIGNAL_STARTUP, 0b0100}}));
}

// INIT (assert) takes a VCPU back to waiting for STARTUP; the first
// STARTUP records the vector and has the host start it; a second STARTUP
// changes nothing.
TEST_F(LapicIpi, InitStartupStartupStartsAnApplicationProcessorOnce)
{
    MonState.SmpData.uRunningMask = 0b1111;
    Send(Icr(0, APIC_DELIVERY_INIT, APIC_SHORTHAND_NONE, 3) & ~APIC_ICR_ASSERT);
    EXPECT_EQ(ReqFlags(3), 0u) << "a de-assert does nothing";
    Send(Icr(0, APIC_DELIVERY_INIT, APIC_SHORTHAND_NONE, 3));
    EXPECT_EQ(ReqFlags(3), VCPU_REQ_INIT);
    EXPECT_EQ(MonStateShare[3].uVcpuMpState, (uint32_t)VCPU_MP_NOT_STARTED);
    EXPECT_EQ(MonState.SmpData.uRunningMask, 0b0111u);

    Send(Icr(0x9F, APIC_DELIVERY_STARTUP, APIC_SHORTHAND_NONE, 3));
    EXPECT_EQ(ReqFlags(3), VCPU_REQ_INIT | VCPU_REQ_STARTUP);
    EXPECT_EQ(MonState.System.Vcpu[3].StartupVector, 0x9Fu);
    EXPECT_EQ(MonStateShare[3].uVcpuMpState, (uint32_t)VCPU_MP_STARTED);
    EXPECT_TRUE(signals.empty()) << "the host hears of it from the sender's DPC";
    DpcProcessQueue();
    EXPECT_EQ(signals, (std::vector<Signal>{{kSender, VCPU_SIGNAL_APIC, 0b1000}}));
    EXPECT_EQ(StartupSignalMask[kSender], 0u);

    Send(Icr(0x12, APIC_DELIVERY_STARTUP, APIC_SHORTHAND_NONE, 3));
    EXPECT_EQ(MonState.System.Vcpu[3].StartupVector, 0x9Fu);
    DpcProcessQueue();
    EXPECT_EQ(signals.size(), 1u);
}

// A STARTUP to a VCPU in the running state changes nothing, and its sender
// does not stay at the host for it: above all while the host has yet to
// run the thread of a VCPU that an earlier STARTUP started (the host may
// take any time for that), whose recorded STARTUP stays for its first
// entry.
TEST_F(LapicIpi, AStartupToAVcpuInTheRunningStateIsIgnoredAtOnce)
{
    uint32_t senderTrips = 0;
    TestHost::RequestHandler signalled = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) {
        if (vcpu == kSender && TestHost::Exchange(vcpu).uCommand != APP_CMD_VCPU_SIGNAL)
            senderTrips++;
        signalled(vcpu, reason);
    });
    struct Case {
        const char* what;
        uint32_t beforeMode;   // sent before, with VCPU 3 out of the running set
        uint32_t runningMask;
        uint32_t reqFlags;
    };
    const Case cases[] = {
        {"started by a STARTUP, its thread not yet run", APIC_DELIVERY_STARTUP, 0b0111,
         VCPU_REQ_INIT | VCPU_REQ_STARTUP},
        {"running", 0, 0b1111, 0},
        {"running after INIT and an NMI", APIC_DELIVERY_NMI, 0b0111, VCPU_REQ_INIT | VCPU_REQ_NMI},
    };
    for (const Case& c : cases) {
        MonState.System.Vcpu[3] = {};
        MonStateShare[3].uVcpuMpState = VCPU_MP_STARTED;
        MonState.SmpData.uRunningMask = 0b1111;
        if (c.beforeMode) {
            Send(Icr(0, APIC_DELIVERY_INIT, APIC_SHORTHAND_NONE, 3));
            Send(Icr(0x9F, c.beforeMode, APIC_SHORTHAND_NONE, 3));
            DpcProcessQueue();
        }
        ASSERT_EQ(MonState.SmpData.uRunningMask, c.runningMask) << c.what;
        signals.clear();
        senderTrips = 0;
        LogCapture log;
        Send(Icr(0x12, APIC_DELIVERY_STARTUP, APIC_SHORTHAND_NONE, 3));
        DpcProcessQueue();
        EXPECT_EQ(senderTrips, 0u) << c.what;
        EXPECT_TRUE(signals.empty()) << c.what;
        EXPECT_EQ(log.Text(), "") << c.what;
        EXPECT_EQ(ReqFlags(3), c.reqFlags) << c.what;
        EXPECT_EQ(MonState.System.Vcpu[3].StartupVector, c.reqFlags & VCPU_REQ_STARTUP ? 0x9Fu : 0u) << c.what;
        EXPECT_EQ(MonStateShare[3].uVcpuMpState, (uint32_t)VCPU_MP_STARTED) << c.what;
    }
}

TEST_F(LapicIpi, AStartupToAParkedVcpuIsOnlyLogged)
{
    MonStateShare[2].uVcpuMpState = VCPU_MP_STOPPED;
    LogCapture log;
    Send(Icr(0x9F, APIC_DELIVERY_STARTUP, APIC_SHORTHAND_NONE, 2));
    EXPECT_TRUE(log.Contains("STARTUP WAS SENT TO VCPU AT STATE 0x8")) << log.Text();
    EXPECT_EQ(ReqFlags(2), 0u);
    EXPECT_EQ(MonStateShare[2].uVcpuMpState, (uint32_t)VCPU_MP_STOPPED);
}

// Four VCPU threads send Fixed IPIs to each other at once: every vector
// reaches every other VCPU, none is lost to a concurrent delivery.
TEST_F(LapicIpi, ConcurrentSendersLoseNoVector)
{
    constexpr int kRounds = 200;
    std::barrier sync(kVcpus);
    std::atomic<int> lost{0};
    std::vector<std::thread> vcpus;
    for (uint32_t v = 0; v < kVcpus; v++) {
        vcpus.emplace_back([&, v] {
            TestHost::BecomeVcpu(v);
            for (int round = 0; round < kRounds; round++) {
                g_Lapic[v].Registers.ICR = Icr(0x80 + 8 * v + round % 8, APIC_DELIVERY_FIXED,
                                                              APIC_SHORTHAND_ALL_BUT_SELF);
                ProcessIPI(v);
                sync.arrive_and_wait();
                // Each VCPU checks and clears its own IRR.
                for (uint32_t from = 0; from < kVcpus; from++) {
                    const uint32_t vector = 0x80 + 8 * from + round % 8;
                    const bool in = InIrr(v, vector);
                    if (in != (from != v))
                        lost++;
                    AtomicAnd32(&Regs(v).IRR[vector / 32], ~(1u << (vector % 32)));
                }
                sync.arrive_and_wait();
            }
            Plat::ClearPerVcpuGs();
        });
    }
    for (std::thread& t : vcpus)
        t.join();
    EXPECT_EQ(lost.load(), 0);
}

} // namespace
