// A seeded random sequence of accesses to every port of the power devices
// (the PM, TCO and GPIO blocks, the SMI command ports, the hot-plug ports,
// the embedded controller, the SMC and the small system ports), single and
// repeated as string instructions make them, mixed with the host's power
// events and virtual time, through the real dispatch.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "Emulation/Mainboard/Smc.h"
#include "power/PowerFixture.h"
#include "support/LogCapture.h"
#include "Emulation/Mainboard/Acpi/EcState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"

using namespace Mon;

namespace {

class PowerRandom : public PowerFixture {
protected:
    Saved<u32> a20_{MonState.System.bLineA20};
    Saved<u32> mpState_{MonStateShare[0].uVcpuMpState};
};

TEST_F(PowerRandom, RandomAccessesStayInsideTheDevices)
{
    Start(965, 0x0702);
    MonState.PrimaryOsInfo.uHostPlatformFlags = 1;
    MonState.Param.uHackParam = 0;
    smcKeys["REV "] = {"ch8*", {1, 2, 3}};
    Req()->uBatteryCount = 1;
    DeviceStart(EC_ROW);
    ASSERT_EQ(SmcInit(), 1u);
    DeviceStart(SYSTEM_ROW);
    DeviceStart(SYSTEM_PORTS_ROW);
    FpuIrqInit();   // the coprocessor error line that port 0xF0 lowers
    LogCapture log;

    std::vector<uint16_t> ports;
    for (uint16_t p = kAcpi; p < kAcpi + ACPI_BLOCK_PORTS; p++)
        ports.push_back(p);
    for (uint16_t p = kGpio; p < kGpio + GPIO_BLOCK_PORTS; p++)
        ports.push_back(p);
    for (uint16_t p = 0x800; p < 0x9A0; p++)
        ports.push_back(p);
    for (uint16_t p = SMC_DATA_PORT; p < SMC_DATA_PORT + SMC_PORT_COUNT; p++)
        ports.push_back(p);
    for (uint16_t p : {0x62, 0x66, 0x80, 0x92, 0xB2, 0xB3, 0xF0, 0xF1, 0xF8, 0xFE})
        ports.push_back(p);

    std::mt19937 rng(20261215);
    const uint32_t sizes[] = {1, 2, 4};
    for (uint32_t n = 0; n < 60000; n++) {
        const uint16_t port = ports[rng() % ports.size()];
        const uint32_t size = sizes[rng() % 3];
        const uint32_t count = rng() % 8 ? 1 : 2 + rng() % 3;
        uint32_t values[4];
        for (uint32_t& v : values) {
            v = rng();
            // The A20 line stays on: guest memory is not what this exercises.
            if (port == 0x92)
                v |= 0x02020202;
        }
        switch (rng() % 8) {
        case 0:
            PostPowerEvents(rng() & 0x3F);
            break;
        case 1:
        case 2:
        case 3:
            // The SMC refuses reads of its other ports, which the
            // dispatcher then reports with the guest's instruction.
            if (port > SMC_DATA_PORT && port < SMC_DATA_PORT + SMC_PORT_COUNT && port != SMC_COMMAND_PORT &&
                port != SMC_ACCESS_PORT)
                break;
            IoPortRead(port, size, values, count);
            break;
        default:
            IoPortWrite(port, size, values, count);
            break;
        }
        if (n % 5000 == 0)
            StepTo(Vt() + 1000);
    }
    const AcpiEcRecord& ec = g_AcpiEcState;
    EXPECT_LE(ec.CmdByteIndex, 3u);
    EXPECT_LE(g_SmcState.MaxEntry, SMC_MAX_ENTRIES);
    for (const SMC_ENTRY& e : g_SmcState.Entry)
        EXPECT_LE(e.ValLen, SMC_VALUE_BYTES);
    EXPECT_EQ(Acpi().PM1_EN & ~0x0721u, 0u);
    MonState.Emulate.Cpu[0].uDebugFlags = 0;
}

} // namespace
