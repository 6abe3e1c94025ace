/*
 * Puts four VCPUs into a known state for each APIC test and undoes it afterwards. SetUp makes the
 * test host record VCPU signals, starts the APICs, then discards requests left pending, so a test
 * sees only its own. Read and Write go through the page handler as the VCPU chosen by Become.
 */
#include "apic/LapicFixture.h"

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Platform.h"
#include "support/TestHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

void LapicFixture::SetUp()
{
    TestHost::Install();
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t) {
        const AppMessage& m = TestHost::Exchange(vcpu);
        // Other requests pass unrecorded, so tests can compare the whole list.
        if (m.uCommand != APP_CMD_VCPU_SIGNAL)
            return;
        uint32_t mask;
        std::memcpy(&mask, m.Data + APP_DATA_SIGNAL_MASK, sizeof mask);
        signals.push_back({vcpu, m.Data[APP_DATA_SIGNAL_CODE], mask});
    });
    MonState.SmpData.uVcpuCount = kVcpus;
    DpcInitQueues();
    MonState.Ipi.bFastGuestIpi = 0;
    TestLapic::StartUp(kVcpus);
    // The application processors' APICs as their guest code enables them
    // (they start software-disabled).
    for (uint32_t v = 1; v < kVcpus; v++)
        Regs(v).SVR = 0x10F;
    // Must follow the start-up, whose leftover requests would otherwise satisfy a test's first
    // TakeSignal.
    for (uint32_t v = 0; v < kVcpus; v++)
        TakeSignal(v);
    Become(0);
}

void LapicFixture::TearDown()
{
    TestLapic::Clear();
    for (uint32_t v = 0; v < kVcpus; v++) {
        MonState.System.Vcpu[v] = {};
        MonStateShare[v].uVcpuMpState = 0;
    }
    Plat::ClearPerVcpuGs();
    TestHost::Install();
}

void LapicFixture::Become(uint32_t v)
{
    // Shared by the whole fixture; threads playing other VCPUs call TestHost::BecomeVcpu directly.
    current = v;
    TestHost::BecomeVcpu(v);
}

uint32_t LapicFixture::Read(uint32_t offset, uint32_t size)
{
    uint32_t value = 0;
    EXPECT_EQ(APICReadWriteFunc(APIC_PAGE, offset, &value, size, PHY_ACCESS_READ, nullptr), 0u);
    return value;
}

void LapicFixture::Write(uint32_t offset, uint32_t value, uint32_t size)
{
    EXPECT_EQ(APICReadWriteFunc(APIC_PAGE, offset, &value, size, PHY_ACCESS_WRITE, nullptr), 0u);
}

bool LapicFixture::TakeSignal(uint32_t v)
{
    volatile uint32_t& request = MonState.System.Vcpu[v].bInterruptRequest;
    const bool set = request & 1;
    // Clears the whole word though only bit 0 is reported: after a request of 1, a second call
    // returns false.
    request = 0;
    return set;
}
