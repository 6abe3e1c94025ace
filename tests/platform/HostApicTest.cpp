// The stand-in's host local APICs: an ICR write reaches the thread with the
// destination APIC id as a posted interrupt, in x2APIC and xAPIC mode.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Hw.h"
#include "Platform.h"

using namespace Mon;

namespace {

constexpr u32 MSR_APIC_BASE = 0x1B;
constexpr u32 MSR_ICR = 0x830;
constexpr u32 MSR_EOI = 0x80B;

std::mutex g_Mutex;
std::vector<std::pair<u32, int>> g_Received;   // (receiving APIC id, vector)

// Runs on the thread that takes the interrupt, so HostApicId() names the receiver and not the
// sender.
void Record(u8 vector)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    g_Received.emplace_back(Plat::HostApicId(), vector);
}

// A host CPU whose thread takes its interrupts at PAUSE until told to stop.
class HostCpuThread {
public:
    // Returns only once the thread has taken its APIC id; an ICR write sent earlier would find no
    // such APIC and be dropped.
    explicit HostCpuThread(u32 apicId)
    {
        thread_ = std::thread([this, apicId] {
            Plat::HostApicAssign(7, apicId);
            ready_ = true;
            while (!stop_)
                HwPause();
        });
        while (!ready_)
            std::this_thread::yield();
    }
    ~HostCpuThread()
    {
        // The flag comes before the join, or the loop would not end.
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> ready_{false}, stop_{false};
    std::thread thread_;
};

// Polls until at least `count` interrupts are recorded and returns a copy of the whole list, so a
// surplus one fails the caller's comparison. The lock is released before each yield to let Record
// in.
std::vector<std::pair<u32, int>> WaitForReceived(size_t count)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_Mutex);
            if (g_Received.size() >= count)
                return g_Received;
        }
        std::this_thread::yield();
    }
}

class HostApic : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Received.clear();
        Plat::SetInterruptHandler(Record);
        Plat::HostApicResetCounters();
        // The test thread is APIC id 1; the EOI counts and the xAPIC id register are checked
        // against it.
        Plat::HostApicAssign(0, 1);
    }
    void TearDown() override
    {
        Plat::SetInterruptHandler(nullptr);
        Plat::HostApicConfigure(Plat::HostApicMode::X2Apic);
        Plat::HostApicMapPage(nullptr);
        Plat::HostApicSetIcrBusyReads(0);
    }
};

TEST_F(HostApic, BaseMsrAnswersAsConfigured)
{
    // Bit 11 enables the APIC and bit 10 selects x2APIC: 0xFEE00000 + 0x800 + 0x400. xAPIC mode
    // has bit 11 alone, a disabled APIC neither.
    EXPECT_EQ(HwReadMsr(MSR_APIC_BASE), 0xFEE00C00u) << "x2APIC by default";
    Plat::HostApicConfigure(Plat::HostApicMode::XApic, 0xFED00000);
    EXPECT_EQ(HwReadMsr(MSR_APIC_BASE), 0xFED00800u);
    HwWriteMsr(MSR_APIC_BASE, 0);
    EXPECT_EQ(HwReadMsr(MSR_APIC_BASE), 0xFED00800u) << "the host owns it";
    Plat::HostApicConfigure(Plat::HostApicMode::Disabled);
    EXPECT_EQ(HwReadMsr(MSR_APIC_BASE), 0xFEE00000u);
}

TEST_F(HostApic, X2ApicIcrReachesTheThreadWithThatId)
{
    HostCpuThread a(0x21), b(0x22);
    // The x2APIC ICR is one 64-bit write: destination id in bits 63:32, vector in bits 7:0.
    HwWriteMsr(MSR_ICR, (0x22ull << 32) | 0xE1);
    EXPECT_EQ(WaitForReceived(1), (std::vector<std::pair<u32, int>>{{0x22, 0xE1}}));

    // No such APIC, and forms the stand-in does not model (NMI, logical
    // destination, a shorthand), are dropped.
    HwWriteMsr(MSR_ICR, (0x99ull << 32) | 0xE1);
    // 0x400 is delivery mode 4 in bits 10:8, 0x800 the destination mode bit, 0x40000 shorthand 1
    // (self) in bits 19:18. Id 0x21 has a live thread, so only the form can cause these three
    // drops.
    HwWriteMsr(MSR_ICR, (0x21ull << 32) | 0x400 | 0xE1);
    HwWriteMsr(MSR_ICR, (0x21ull << 32) | 0x800 | 0xE1);
    HwWriteMsr(MSR_ICR, (0x21ull << 32) | 0x40000 | 0xE1);
    EXPECT_EQ(Plat::HostApicDropped(), 4u);
    EXPECT_EQ(Plat::HostApicCountersOf(0x21).received, 0u);
    EXPECT_EQ(Plat::HostApicCountersOf(0x22).received, 1u);

    HwWriteMsr(MSR_EOI, 0);
    EXPECT_EQ(Plat::HostApicCountersOf(1).eois, 1u) << "counted for the writing CPU";
}

TEST_F(HostApic, XApicPageWithDeliveryPendingBit)
{
    alignas(4096) static u32 page[1024];
    page[0x100 / 4] = 0x5A5A;
    Plat::HostApicConfigure(Plat::HostApicMode::XApic);
    HostCpuThread a(0x21);

    auto reg = [](u32 offset) { return &page[offset / 4]; };
    HwMmioWrite32(reg(0x310), 0x21u << 24);
    HwMmioWrite32(reg(0x300), 0x31);
    EXPECT_EQ(page[0x300 / 4], 0x31u) << "before the host maps the page it is memory";
    EXPECT_EQ(Plat::HostApicCountersOf(0x21).received, 0u);

    Plat::HostApicMapPage(page);
    // xAPIC splits the ICR: the destination goes into bits 31:24 of 0x310 first, then the write to
    // 0x300 sends.
    HwMmioWrite32(reg(0x310), 0x21u << 24);
    // Set before the send: the next two reads of 0x300 show bit 12, delivery pending, as 0x10E1,
    // and the third shows plain 0xE1.
    Plat::HostApicSetIcrBusyReads(2);
    HwMmioWrite32(reg(0x300), 0xE1);
    EXPECT_EQ(WaitForReceived(1), (std::vector<std::pair<u32, int>>{{0x21, 0xE1}}));
    EXPECT_EQ(HwMmioRead32(reg(0x300)), 0x10E1u);
    EXPECT_EQ(HwMmioRead32(reg(0x300)), 0x10E1u);
    EXPECT_EQ(HwMmioRead32(reg(0x300)), 0xE1u);
    EXPECT_EQ(HwMmioRead32(reg(0x310)), 0x21u << 24);
    EXPECT_EQ(HwMmioRead32(reg(0x20)), 1u << 24);
    EXPECT_EQ(HwMmioRead32(reg(0x100)), 0x5A5Au) << "other registers read the page";

    HwMmioWrite32(reg(0xB0), 0);
    EXPECT_EQ(Plat::HostApicCountersOf(1).eois, 1u);
    HwWriteMsr(MSR_ICR, (0x21ull << 32) | 0xE2);
    EXPECT_EQ(Plat::HostApicCountersOf(0x21).received, 1u) << "no x2APIC in xAPIC mode";
}

} // namespace
