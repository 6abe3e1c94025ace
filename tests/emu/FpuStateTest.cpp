// The lazy guest FPU state: its reset, the host CR0 bits it keeps, the
// component mask of its saves, and two VCPU threads that keep their own
// x87, SSE and AVX values across many returns to a host that uses the
// processor's vector registers for itself meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Core/Vcpu/FpuState.h"
#include "Hw.h"
#include "Platform.h"
#include "support/GuestRegs.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t Get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
uint32_t Get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

// A state of the guest's that is not the reset one in any register.
void Pattern(std::mt19937_64& rng, uint8_t* b)
{
    std::memset(b, 0, FPU_AREA_SIZE);
    Put16(b + FPU_AREA_FCW, static_cast<uint16_t>(0x37F & ~(rng() & 0xC00)) | static_cast<uint16_t>(rng() & 0xC00));
    Put16(b + FPU_AREA_FSW, static_cast<uint16_t>((rng() % 8) << 11 | (rng() & 0x4700)));
    b[FPU_AREA_FTW] = static_cast<uint8_t>(rng() | 1);
    Put32(b + FPU_AREA_MXCSR, static_cast<uint32_t>(0x1F80 | (rng() & 0x6000)));
    for (uint32_t i = 0; i < 8; i++) {
        Put64(b + FPU_AREA_ST0 + 16 * i, rng() | 1ull << 63);
        Put16(b + FPU_AREA_ST0 + 16 * i + 8, static_cast<uint16_t>(0x3FF0 + rng() % 32));
    }
    for (uint32_t off = FPU_AREA_XMM0; off < FPU_AREA_XMM0 + 256; off += 8)
        Put64(b + off, rng());
    for (uint32_t off = FPU_AREA_AVX; off < FPU_AREA_SIZE; off += 8)
        Put64(b + off, rng());
}

// Which registers of two images differ.
std::string Differences(const uint8_t* a, const uint8_t* b)
{
    std::string d;
    if (Get16(a) != Get16(b))
        d += " FCW";
    if (Get16(a + 2) != Get16(b + 2))
        d += " FSW";
    if (a[4] != b[4])
        d += " FTW";
    if (Get32(a + 24) != Get32(b + 24))
        d += " MXCSR";
    for (uint32_t i = 0; i < 8; i++)
        if (std::memcmp(a + FPU_AREA_ST0 + 16 * i, b + FPU_AREA_ST0 + 16 * i, 10) != 0)
            d += " ST" + std::to_string(i);
    for (uint32_t i = 0; i < 16; i++)
        if (std::memcmp(a + FPU_AREA_XMM0 + 16 * i, b + FPU_AREA_XMM0 + 16 * i, 16) != 0)
            d += " XMM" + std::to_string(i);
    for (uint32_t i = 0; i < 16; i++)
        if (std::memcmp(a + FPU_AREA_AVX + 16 * i, b + FPU_AREA_AVX + 16 * i, 16) != 0)
            d += " YMM" + std::to_string(i) + "H";
    return d;
}

class FpuState : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        MonState.CpuFeatures.uLeaf1Ecx |= CPUID1_ECX_XSAVE;
    }
    void TearDown() override
    {
        HwIrqEnable();   // the cases run with interrupts off
        TestHost::Install();
        for (uint32_t v : {0u, 1u, 2u}) {
            g_FpuGuestStateLoaded[v] = 0;
            g_HostCr0Cache[v] = 0;
        }
    }

    // Makes the calling thread VCPU v with the guest's XCR0 and the
    // monitor's both x87, SSE and AVX, interrupts off.
    static void BecomeVcpu(uint32_t v, uint64_t monitorXcr0 = 7)
    {
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(v);
        MonState.Vcpu[v].MonitorXcr0 = monitorXcr0;
        MonState.Vcpu[v].XcrState.Guest.XFEATURE_ENABLED_MASK = monitorXcr0;
        g_FpuGuestStateLoaded[v] = 0;
        g_HostCr0Cache[v] = 0;
        HwIrqDisable();
    }

    TestRegs::Scope regs_;
    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
    Saved<VCPU_MONITOR_STATE> vcpu0_{MonState.Vcpu[0]};
    Saved<VCPU_MONITOR_STATE> vcpu1_{MonState.Vcpu[1]};
    Saved<VCPU_MONITOR_STATE> vcpu2_{MonState.Vcpu[2]};
};

TEST_F(FpuState, ResetGivesTheInitialRegistersLoaded)
{
    BecomeVcpu(0);
    std::mt19937_64 rng(1);
    Pattern(rng, g_FxGuestSave[0].abBytes);
    FpuInitRaw(0);
    EXPECT_EQ(g_FpuGuestStateLoaded[0], 1u);
    FpuSaveGuestState();
    const uint8_t* b = g_FxGuestSave[0].abBytes;
    EXPECT_EQ(Get16(b + FPU_AREA_FCW), 0x37F);
    EXPECT_EQ(Get32(b + FPU_AREA_MXCSR), 0x1F80u);
    std::vector<uint8_t> zero(FPU_AREA_SIZE, 0);
    EXPECT_EQ(Get16(b + FPU_AREA_FSW), 0);
    EXPECT_EQ(b[FPU_AREA_FTW], 0);
    EXPECT_EQ(std::memcmp(b + FPU_AREA_ST0, zero.data(), 128), 0);
    EXPECT_EQ(std::memcmp(b + FPU_AREA_XMM0, zero.data(), 256), 0);
    EXPECT_EQ(std::memcmp(b + FPU_AREA_XSTATE_BV + 8, zero.data(), 56), 0) << "header beyond XSTATE_BV";
    EXPECT_EQ(std::memcmp(b + FPU_AREA_AVX, zero.data(), FPU_AREA_AVX_SIZE), 0);
}

TEST_F(FpuState, HostCr0FollowsTheStateAndTheGuestBits)
{
    BecomeVcpu(0);
    FpuUpdateHostCr0(0);
    const uint64_t monitorCr0 = HwReadCr(0);
    struct Case {
        const char* name;
        uint64_t guestCr0;
        bool load;
        uint64_t hostFpuBits;   // MP, EM, TS, ET, NE of the host CR0
    } cases[] = {
        {"unloaded: every FPU instruction traps", 0x11, false, 0x3A},
        {"loaded, guest EM without NE: NE forced", CR0_PE | CR0_EM | CR0_ET, true, 0x34},
        {"loaded, guest MP TS NE", CR0_PE | CR0_MP | CR0_TS | CR0_NE | CR0_ET, true, 0x3A},
        {"loaded, guest bits clear", CR0_PE, true, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpuSaveGuestState();
        g_pRegsVTable->SetCr0(0, c.guestCr0);
        if (c.load)
            FpuLoadGuestState();
        else
            FpuUpdateHostCr0(1);
        EXPECT_EQ(HwReadCr(0), (monitorCr0 & ~0x3Eull) | c.hostFpuBits);
        FpuUpdateHostCr0(0);
        EXPECT_EQ(HwReadCr(0), monitorCr0) << "the monitor's template";
    }
    // A second load changes nothing and says the state was there.
    FpuLoadGuestState();
    const uint64_t cr0 = HwReadCr(0);
    EXPECT_EQ(FpuLoadGuestState(), 1u);
    EXPECT_EQ(HwReadCr(0), cr0);
    EXPECT_EQ(FpuSaveGuestState(), 1u);
    EXPECT_EQ(FpuSaveGuestState(), 0u);
    EXPECT_EQ(HwReadCr(0), monitorCr0);
}

TEST_F(FpuState, WithoutAvxTheAvxComponentIsNeverMoved)
{
    BecomeVcpu(0, 3);
    std::mt19937_64 rng(2);
    Pattern(rng, g_FxGuestSave[0].abBytes);
    std::vector<uint8_t> avx(g_FxGuestSave[0].abBytes + FPU_AREA_AVX, g_FxGuestSave[0].abBytes + FPU_AREA_SIZE);
    // The processor's upper halves are others than the area's.
    Plat::FpuHostUse(99);
    FpuLoadGuestState();
    std::memset(g_FxGuestSave[0].abBytes + FPU_AREA_AVX, 0x5A, FPU_AREA_AVX_SIZE);
    FpuSaveGuestState();
    EXPECT_EQ(std::vector<uint8_t>(g_FxGuestSave[0].abBytes + FPU_AREA_AVX, g_FxGuestSave[0].abBytes + FPU_AREA_SIZE),
              std::vector<uint8_t>(FPU_AREA_AVX_SIZE, 0x5A))
        << "not saved";
    uint8_t live[Plat::FPU_IMAGE_SIZE];
    Plat::FpuReadImage(live);
    EXPECT_NE(std::memcmp(live + FPU_AREA_AVX, avx.data(), FPU_AREA_AVX_SIZE), 0) << "not restored";
}

// Two VCPU threads, each with its own guest state loaded, leave for the
// host again and again; the host uses the processor's registers for
// itself while they stay there. Every return finds the guest's values.
TEST_F(FpuState, TwoVcpusKeepTheirStateAcrossHostReturns)
{
    std::atomic<uint32_t> hostCalls{0};
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t) {
        Plat::FpuHostUse(0x1234567ull * (++hostCalls) + vcpu);
    });
    std::vector<std::string> failures(3);
    auto body = [&](uint32_t v) {
        BecomeVcpu(v);
        FpuInitRaw(v);
        std::mt19937_64 rng(v * 77);
        alignas(64) uint8_t expect[FPU_AREA_SIZE];
        for (int round = 0; round < 300 && failures[v].empty(); round++) {
            // The guest changes its registers (through the area while the
            // state is off the processor) every few rounds.
            if (round % 7 == 0) {
                FpuSaveGuestState();
                Pattern(rng, expect);
                std::memcpy(g_FxGuestSave[v].abBytes, expect, FPU_AREA_SIZE);
                FpuLoadGuestState();
            }
            HostRet(4);
            if (g_FpuGuestStateLoaded[v] != 1)
                failures[v] = "state not loaded again after the host";
            FpuSaveGuestState();
            const std::string d = Differences(g_FxGuestSave[v].abBytes, expect);
            if (!d.empty())
                failures[v] = "round " + std::to_string(round) + ":" + d;
            FpuLoadGuestState();
        }
        FpuSaveGuestState();
        HwIrqEnable();
    };
    std::thread a(body, 1), b(body, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(failures[2], "");
    EXPECT_GE(hostCalls.load(), 600u);
}

} // namespace
