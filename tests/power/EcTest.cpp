// The embedded controller on ports 0x62/0x66, its SMBus host and the
// smart-battery system behind it, with the host's battery record in the
// power block: transactions, query events and the EC's GPE, the battery
// system manager's words, the battery's words and strings, the battery
// change the host posts, and the commands and selections that must stay
// inside their tables.
#include <gtest/gtest.h>

#include <random>

#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "power/PowerFixture.h"
#include "sare/SareFixture.h"
#include "Emulation/Mainboard/Acpi/EcState.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"

using namespace Mon;

namespace {

class Ec : public PowerFixture {
protected:
    // The host's battery record and count, then the EC's start-up.
    void StartEc(uint32_t batteries = 1)
    {
        if (!started_)
            Start();
        started_ = true;
        Out(APM_CNT_PORT, 0xF1);
        Req()->uBatteryCount = batteries;
        SetRecord(BATTERY_STATE_FLAG, 1u, 4);
        SetWord(0x0F, 0x1234);                        // RemainingCapacity
        SetWord(SBD_BATTERY_STATUS, 0x00C0);
        std::strcpy(reinterpret_cast<char*>(Req()->BatteryRecord + BATTERY_STRINGS), "ACME");
        DeviceStart(EC_ROW);
    }
    void SetRecord(uint32_t offset, uint32_t value, uint32_t size) { std::memcpy(Req()->BatteryRecord + offset, &value, size); }
    void SetWord(uint32_t command, uint16_t value) { SetRecord(BATTERY_WORDS + 2 * command, value, 2); }

    static void Command(uint8_t c) { Out(EC_COMMAND_PORT, c); }
    static uint8_t EcRead(uint8_t address)
    {
        Command(EC_CMD_READ);
        Out(EC_DATA_PORT, address);
        return (uint8_t)In(EC_DATA_PORT);
    }
    static void EcWrite(uint8_t address, uint8_t value)
    {
        Command(EC_CMD_WRITE);
        Out(EC_DATA_PORT, address);
        Out(EC_DATA_PORT, value);
    }
    static uint8_t Query()
    {
        Command(EC_CMD_QUERY);
        return (uint8_t)In(EC_DATA_PORT);
    }
    // One SMBus transaction as the guest's ACPI code runs it: the SMBus
    // status, and the data word or block.
    static uint8_t Smbus(uint8_t address, uint8_t protocol, uint8_t command, const std::vector<uint8_t>& data = {})
    {
        EcWrite(0x22, (uint8_t)(address << 1));
        EcWrite(0x23, command);
        for (uint32_t i = 0; i < data.size(); i++)
            EcWrite((uint8_t)(0x24 + i), data[i]);
        EcWrite(0x20, protocol);
        return EcRead(0x21);
    }
    static uint16_t DataWord() { return (uint16_t)(EcRead(0x24) | EcRead(0x25) << 8); }
    static uint16_t ReadWord(uint8_t address, uint8_t command)
    {
        Smbus(address, SMB_PRTCL_READ_WORD, command);
        return DataWord();
    }
    static SmbHcRegs& Regs() { return g_AcpiEcState.SmbHc.IoRegs; }
    static AcpiEcRecord& State() { return g_AcpiEcState; }
    bool started_ = false;
};

TEST_F(Ec, TheGuestReadsTheBatteryThroughTheEmbeddedController)
{
    StartEc();
    EXPECT_EQ(Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_WORD, 0x0F), SMB_STS_DONE);
    EXPECT_EQ(In(EC_COMMAND_PORT) & EC_STS_SCI_EVT, EC_STS_SCI_EVT);
    EXPECT_EQ(Acpi().GPE0_STS & GPE0_EC, GPE0_EC);
    Out(kAcpi + 0x2A, GPE0_EC, 2);
    EXPECT_TRUE(SciAsserted());
    EXPECT_EQ(Query(), SMB_QUERY_EVENT);
    EXPECT_EQ(In(EC_COMMAND_PORT) & EC_STS_SCI_EVT, 0u);
    EXPECT_EQ(Query(), 0u) << "no event left";
    EXPECT_EQ(DataWord(), 0x1234u);

    EXPECT_EQ(Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_BLOCK, SBD_MANUFACTURER_NAME), SMB_STS_DONE);
    EXPECT_EQ(EcRead(0x44), 4u);
    EXPECT_EQ(EcRead(0x24), 'A');
    EXPECT_EQ(EcRead(0x27), 'E');
    Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_BLOCK, 0x23);
    EXPECT_EQ(EcRead(0x44), 0u);

    Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_WRITE_WORD, 0x01, {0x34, 0x12});
    uint16_t alarm;
    std::memcpy(&alarm, Req()->BatteryRecord + BATTERY_WORDS + 2, 2);
    EXPECT_EQ(alarm, 0x1234u) << "the guest's write lands in the host's record";

    Regs().SMB_DATA[0] = 0xAA;
    Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_WORD, 29);
    EXPECT_EQ(EcRead(0x24), 0xAAu) << "command 29 leaves the data";
    Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_WORD, 0);
    EXPECT_EQ(EcRead(0x24), 0xAAu) << "command 0 likewise";
}

TEST_F(Ec, CommandsAndAddressesOutsideTheirSets)
{
    StartEc();
    EXPECT_EQ(EcRead(0x10), 0xFFu);
    EXPECT_EQ(EcRead(0x48), 0xFFu);
    EcWrite(0x50, 0x12);
    Command(EC_CMD_BURST_ENABLE);
    EXPECT_EQ(In(EC_DATA_PORT), EC_BURST_ACK);
    EXPECT_EQ(In(EC_COMMAND_PORT) & EC_STS_BURST, EC_STS_BURST);
    Command(EC_CMD_BURST_DISABLE);
    EXPECT_EQ(In(EC_COMMAND_PORT) & EC_STS_BURST, 0u);

    // Unknown commands execute nothing and end at once; data bytes with no
    // command stay out of the transaction buffer.
    const AcpiEcRecord before = State();
    for (uint32_t c = 0; c < 256; c++) {
        if (c >= EC_CMD_READ && c <= EC_CMD_QUERY)
            continue;
        Command((uint8_t)c);
        EXPECT_EQ(In(EC_COMMAND_PORT) & EC_STS_CMD, 0u) << c;
        for (int i = 0; i < 5; i++)
            Out(EC_DATA_PORT, 0x5A);
    }
    EXPECT_LE(State().CmdByteIndex, 3u);
    EXPECT_EQ(std::memcmp(&State().SmbHc, &before.SmbHc, sizeof before.SmbHc), 0);
    EXPECT_EQ(EcRead(0x22), before.SmbHc.IoRegs.SMB_ADDR) << "transactions still work";

    uint16_t word = 0xFFFF;
    IoPortRead(EC_COMMAND_PORT, 2, &word, 1);
    EXPECT_EQ(word & 0xFF, In(EC_COMMAND_PORT)) << "a word access is split into bytes";
}

TEST_F(Ec, AnUnansweredSmbusAddressAndTheAlarmStatus)
{
    StartEc();
    Query();
    EXPECT_EQ(Smbus(0x0C, SMB_PRTCL_READ_WORD, 1), SMB_STS_DONE | SMB_STS_NO_ACK);
    EXPECT_EQ(Query(), SMB_QUERY_EVENT);
    SmbHcAlarm(SMBUS_ADDR_MANAGER, 0x1111);
    EcWrite(0x21, 0x55);
    EXPECT_EQ(EcRead(0x21), SMB_STS_ALRM | SMB_STS_DONE | SMB_STS_NO_ACK) << "only a zero write clears";
    EcWrite(0x21, 0);
    EXPECT_EQ(EcRead(0x21), SMB_STS_DONE | SMB_STS_NO_ACK) << "ALRM only";
}

TEST_F(Ec, TheManagersWordsFollowTheBatteryCount)
{
    struct Case {
        uint32_t count;
        uint16_t state, cont, info;
    };
    // One active battery that is not full: 0x111; the selection nibble is A.
    for (const Case& c : {Case{0, 0x1000, 0, 0x1180}, Case{1, 0x1111, 1, 0x1181}, Case{3, 0x1111, 1, 0x1187},
                          Case{4, 0x1111, 1, 0x118F}}) {
        StartEc(c.count);
        EXPECT_EQ(ReadWord(SMBUS_ADDR_MANAGER, SBSM_SYSTEM_STATE), c.state) << c.count;
        EXPECT_EQ(ReadWord(SMBUS_ADDR_MANAGER, SBSM_SYSTEM_STATE_CONT), c.cont) << c.count;
        EXPECT_EQ(ReadWord(SMBUS_ADDR_MANAGER, SBSM_SYSTEM_INFO), c.info) << c.count;
    }
    SetWord(SBD_BATTERY_STATUS, SBD_FULLY_CHARGED);
    EXPECT_EQ(ReadWord(SMBUS_ADDR_MANAGER, SBSM_SYSTEM_STATE), 0x1101u) << "full";
    Smbus(SMBUS_ADDR_MANAGER, SMB_PRTCL_WRITE_WORD, SBSM_SYSTEM_STATE, {0x34, 0x12});
    EXPECT_EQ(g_SmartBatteryState.SystemStateRaw, 0x1111u) << "only the selection nibble";
}

// The guest's battery selection survives a state image; the start-up of
// the resumed machine would have selected battery A again.
TEST_F(Ec, TheManagersSelectionComesBackFromAStateImage)
{
    StartEc(1);
    Smbus(SMBUS_ADDR_MANAGER, SMB_PRTCL_WRITE_WORD, SBSM_SYSTEM_STATE, {0x00, 0x20});
    const uint16_t selected = g_SmartBatteryState.SystemStateRaw, info = g_SmartBatteryState.SystemInfoRaw;
    ASSERT_EQ(selected >> 12, 2u);
    SareTest::Tables tables;
    const SareItem* root = tables.Root(g_Emulate_SmartBatteryState);
    std::vector<uint8_t> image;
    ASSERT_TRUE(SareTest::Save(root, image));
    StartEc(4);
    ASSERT_NE(g_SmartBatteryState.SystemStateRaw, selected);
    ASSERT_TRUE(SareTest::Load(root, image));
    EXPECT_EQ(g_SmartBatteryState.SystemStateRaw, selected);
    EXPECT_EQ(g_SmartBatteryState.SystemInfoRaw, info);
    EXPECT_EQ(ReadWord(SMBUS_ADDR_MANAGER, SBSM_SYSTEM_STATE) >> 12, 2u);
}

TEST_F(Ec, BatteriesWithoutStorageAnswerNothingAndTheHostsChangeRaisesTheAlarm)
{
    StartEc();
    for (uint16_t selection : {0x2000, 0x4000, 0x8000}) {
        Smbus(SMBUS_ADDR_MANAGER, SMB_PRTCL_WRITE_WORD, SBSM_SYSTEM_STATE, {0, (uint8_t)(selection >> 8)});
        Regs().SMB_DATA[0] = 0x77;
        Regs().SMB_DATA[1] = 0x66;
        EXPECT_EQ(ReadWord(SMBUS_ADDR_BATTERY, 0x0F), 0x6677u) << std::hex << selection;
        Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_WRITE_WORD, 0x1C, {0xEE, 0xEE});
    }
    EXPECT_EQ(Req()->uOnlineCpus, 0u) << "nothing past the record was written";
    uint16_t serial;
    std::memcpy(&serial, Req()->BatteryRecord + BATTERY_WORDS + 2 * 0x1C, 2);
    EXPECT_EQ(serial, 0u);

    Smbus(SMBUS_ADDR_MANAGER, SMB_PRTCL_WRITE_WORD, SBSM_SYSTEM_STATE, {0, 0x10});
    while (Query()) {
    }
    SetWord(SBD_BATTERY_STATUS, SBD_FULLY_CHARGED);
    PostPowerEvents(POWER_REQ_BATTERY);
    EXPECT_EQ(Regs().SMB_ALRM_DATA, 0x1101u);
    EXPECT_EQ(Regs().SMB_ALRM_ADDR, SMBUS_ADDR_MANAGER << 1);
    EXPECT_EQ(Regs().SMB_STS & SMB_STS_ALRM, SMB_STS_ALRM);
    EXPECT_EQ(Query(), SMB_QUERY_EVENT);
}

// A string with no NUL stops at the 32 SMBus data bytes.
TEST_F(Ec, AStringWithoutItsNulStaysInsideItsField)
{
    StartEc();
    std::memset(Req()->BatteryRecord + BATTERY_STRINGS, 'x', 3 * BATTERY_STRING_SIZE);
    Smbus(SMBUS_ADDR_BATTERY, SMB_PRTCL_READ_BLOCK, SBD_DEVICE_CHEMISTRY);
    EXPECT_EQ(EcRead(0x44), 32u);
    EXPECT_EQ(Regs().SMB_BCNT, 32u);
}

// A seeded random sequence of SMBus transactions through the EC's ports:
// both devices and addresses beside them, every protocol number near the
// interface's, commands inside and around each table, the guest's battery
// selection of every nibble, data and byte counts of any value, mixed with
// stray EC bytes and the host's battery changes. The host's own bytes of
// the record and the lock words never change, the transaction buffer stays
// within its three bytes, and the selection stays the guest's nibble.
TEST_F(Ec, RandomSmbusTransactionsStayInsideTheBatteryRecord)
{
    StartEc(1);
    uint8_t hostBytes[8];
    for (uint32_t i = 0; i < 8; i++)
        hostBytes[i] = Req()->BatteryRecord[i] = (uint8_t)(0xA0 + i);
    const std::vector<uint8_t> strings(Req()->BatteryRecord + BATTERY_STRINGS,
                                       Req()->BatteryRecord + BATTERY_RECORD_SIZE);
    const i32 lockValue = Req()->SmartBatteryAccess.iValue;
    const u32 lockOwner = Req()->SmartBatteryAccess.uOwner;

    std::mt19937 rng(20261215);
    const uint8_t addresses[] = {0x0A, 0x0B, 0x0C, 0x00, 0x7F};
    const uint8_t protocols[] = {0x08, 0x09, 0x0A, 0x0B, 0x07, 0x0C, 0x88, 0x89};
    for (uint32_t n = 0; n < 20000; n++) {
        switch (rng() % 8) {
        case 0:
            // A stray byte on either port, inside a transaction or not.
            Out(rng() % 2 ? EC_COMMAND_PORT : EC_DATA_PORT, rng() & 0xFF);
            break;
        case 1:
            SetWord(1 + rng() % SBD_LAST_WORD, (uint16_t)rng());
            Req()->uBatteryCount = rng() % 4 ? 1 : rng() % 6;
            PostPowerEvents(POWER_REQ_BATTERY);
            break;
        case 2:
            // The guest selects any nibble through the manager.
            EcWrite(0x24, 0);
            EcWrite(0x25, (uint8_t)(rng() & 0xF0));
            Smbus(0x0A, 0x08, SBSM_SYSTEM_STATE);
            break;
        default: {
            std::vector<uint8_t> data(rng() % 34);
            for (uint8_t& b : data)
                b = (uint8_t)rng();
            EcWrite(0x44, (uint8_t)rng());
            const uint8_t command = rng() % 4 ? (uint8_t)(rng() % 0x28) : (uint8_t)rng();
            Smbus(addresses[rng() % 5], protocols[rng() % 8], command, data);
            EcRead((uint8_t)(0x1C + rng() % 0x30));
            if (rng() % 2)
                Query();
            break;
        }
        }
        ASSERT_LE(State().CmdByteIndex, 3u) << n;
        ASSERT_LE(State().CmdByteCount, 3u) << n;
    }
    EXPECT_EQ(std::memcmp(Req()->BatteryRecord, hostBytes, 8), 0) << "the host's first bytes";
    EXPECT_EQ(std::vector<uint8_t>(Req()->BatteryRecord + BATTERY_STRINGS, Req()->BatteryRecord + BATTERY_RECORD_SIZE),
              strings)
        << "the strings take no guest writes";
    EXPECT_EQ(Req()->SmartBatteryAccess.iValue, lockValue) << "the host's lock is free again";
    EXPECT_EQ(Req()->SmartBatteryAccess.uOwner, lockOwner);
}

} // namespace
