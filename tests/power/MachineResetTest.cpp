// A machine reset through the rows of the power-management side: the
// embedded controller, the SMC, the hot-plug controller and the POST code
// port. Each row, dirtied through its ports as a guest leaves it before a
// reboot, reads as the start-up left it once its reset hook ran.
#include <gtest/gtest.h>

#include <functional>

#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Power/HotPlugRow.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "Emulation/Input/KbdMou.h"
#include "power/PowerFixture.h"
#include "support/RowState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

class PowerRowsReset : public PowerFixture {
protected:
    void SetUp() override
    {
        Start(965, 0x0702);
        MonState.PrimaryOsInfo.uHostPlatformFlags = 1;   // the SMC's host
        smcKeys["REV "] = {"ch8*", {1, 2, 3, 4, 5, 6}};
        Out(APM_CNT_PORT, 0xF1);                          // ACPI decode: the hot-plug ports
        Req()->uBatteryCount = 1;
        for (const DeviceDesc* row : {&SYSTEM_ROW, &SMC_ROW, &EC_ROW})
            DeviceStart(*row);
    }
    static void Smc(uint8_t command, const char* key)
    {
        Out(SMC_COMMAND_PORT, command);
        for (int i = 0; i < 4; i++)
            Out(SMC_DATA_PORT, (uint8_t)key[i]);
    }
    Saved<u8> keyboardReady_{g_KbdMouState.bIsInitialized};
};

// What each row shows of itself: its state record, or for the POST code
// port its owner.
std::vector<uint8_t> Snapshot(const DeviceDesc& row)
{
    if (row.pState)
        return RowStateBytes(row);
    const char* owner = IoPortOwnerOf(POST_CODE_PORT);
    return owner ? std::vector<uint8_t>(owner, owner + strlen(owner)) : std::vector<uint8_t>{};
}

TEST_F(PowerRowsReset, EachRowReadsAsItsStartUpLeftIt)
{
    // A key read once stays in the SMC's table, as the SMC keeps its keys.
    Smc(SMC_CMD_READ_KEY, "REV ");
    Out(SMC_DATA_PORT, 6);
    for (int i = 0; i < 6; i++)
        In(SMC_DATA_PORT);
    struct Case {
        const char* name;
        const DeviceDesc& row;
        std::function<void()> dirty;
    };
    const Case cases[] = {
        {"a command half-way, the SMBus registers written", EC_ROW,
         [] {
             Out(EC_COMMAND_PORT, EC_CMD_WRITE);
             Out(EC_DATA_PORT, 0x22);
             Out(EC_DATA_PORT, 0x16);
             Out(EC_COMMAND_PORT, EC_CMD_BURST_ENABLE);
             Out(EC_COMMAND_PORT, EC_CMD_READ);
         }},
        {"a key read left after its length byte", SMC_ROW,
         [] {
             Smc(SMC_CMD_READ_KEY, "REV ");
             Out(SMC_DATA_PORT, 6);
             In(SMC_DATA_PORT);
         }},
        {"the memory table written, a CPU count acknowledged", HOTPLUG_ROW,
         [] {
             Out(MEM_HOTPLUG_PORT + 4, 0x12345678, 4);
             Out(MEM_HOTPLUG_PORT + MEM_HOTPLUG_BYTES - 1, 0xFF);
             Out(CPU_HOTPLUG_ACK_PORT, 7, 4);
         }},
        {"the firmware's ready-to-boot code released the POST port", SYSTEM_ROW,
         [] { Out(POST_CODE_PORT, 0x00); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.row.pfnMachineReset, nullptr) << c.row.pszName;
        const std::vector<uint8_t> fresh = Snapshot(c.row);
        c.dirty();
        ASSERT_NE(Snapshot(c.row), fresh) << c.row.pszName;
        DevicesMachineReset();
        EXPECT_EQ(Snapshot(c.row), fresh) << c.row.pszName;
    }
    // The SMC answers a key from its first byte again.
    Smc(SMC_CMD_READ_KEY, "REV ");
    Out(SMC_DATA_PORT, 6);
    EXPECT_EQ(In(SMC_DATA_PORT), 1u);
}

} // namespace
