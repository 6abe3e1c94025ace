// The SMC on ports 0x300-0x31F: keys fetched once from the host, key
// information, writes to host-fetched keys, the guest's length byte kept
// within the value's storage, the full table, the guests that get no SMC
// and the read-as-zero workaround.
#include <gtest/gtest.h>

#include <random>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Smc.h"
#include "power/PowerFixture.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr uint32_t kSmcGuest = 0x0702;

class Smc : public PowerFixture {
protected:
    uint32_t StartSmc(uint32_t osType = kSmcGuest, bool flag = true, uint32_t hacks = 0)
    {
        Start(965, osType, false);
        MonState.PrimaryOsInfo.uHostPlatformFlags = flag ? 1 : 0;
        MonState.Param.uHackParam = hacks;
        smcKeys["REV "] = {"ch8*", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
        smcKeys["OSK0"] = {"ch8*", std::vector<uint8_t>(32, 'k')};
        return SmcInit();
    }
    static void Key(uint8_t command, const char* key)
    {
        Out(SMC_COMMAND_PORT, command);
        for (int i = 0; i < 4; i++)
            Out(SMC_DATA_PORT, (uint8_t)key[i]);
    }
    static std::vector<uint8_t> ReadKey(const char* key, uint8_t length)
    {
        Key(SMC_CMD_READ_KEY, key);
        Out(SMC_DATA_PORT, length);
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < length; i++)
            v.push_back((uint8_t)In(SMC_DATA_PORT));
        return v;
    }
    static uint8_t Status() { return (uint8_t)In(SMC_COMMAND_PORT); }
};

TEST_F(Smc, TheGuestReadsAKeyFetchedOnceFromTheHost)
{
    ASSERT_EQ(StartSmc(), 1u);
    Out(SMC_COMMAND_PORT, SMC_CMD_READ_KEY);
    EXPECT_EQ(Status(), 0x0C);
    for (char c : std::string("REV"))
        Out(SMC_DATA_PORT, (uint8_t)c);
    EXPECT_EQ(Status(), 4);
    Out(SMC_DATA_PORT, ' ');
    EXPECT_EQ(Status(), 4);
    Out(SMC_DATA_PORT, 6);
    EXPECT_EQ(Status(), 5);
    std::vector<uint8_t> v;
    for (int i = 0; i < 6; i++)
        v.push_back((uint8_t)In(SMC_DATA_PORT));
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Status(), 0);
    ASSERT_EQ(CallsOf(API_READ_SMC_KEY_DATA), 1u);
    EXPECT_EQ(apiCalls[0].payload.size(), sizeof(SmcKeyRequest));

    EXPECT_EQ(ReadKey("REV ", 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(CallsOf(API_READ_SMC_KEY_DATA), 1u) << "kept from the first read";

    Key(SMC_CMD_KEY_INFO, "REV ");
    EXPECT_EQ(Status(), 5);
    std::vector<uint8_t> info;
    for (int i = 0; i < 6; i++)
        info.push_back((uint8_t)In(SMC_DATA_PORT));
    EXPECT_EQ(info, (std::vector<uint8_t>{6, 'c', 'h', '8', '*', 0}));
    EXPECT_EQ(In(SMC_ACCESS_PORT), 0u);
    EXPECT_EQ(IoPortGetReadHandler(0x301), SmcIoPortRead);
    uint8_t b = 0x77;
    EXPECT_EQ(SmcIoPortRead(0x301, 1, 1, &b, nullptr), IOPORT_UNSUPPORTED);
    EXPECT_EQ(b, 0x77u) << "nothing written";
}

TEST_F(Smc, UnknownKeysWritesAndTheGuestsLengthByte)
{
    StartSmc();
    EXPECT_EQ(ReadKey("NONE", 3), (std::vector<uint8_t>{0, 0, 0})) << "the host has no such key";
    EXPECT_EQ(Status(), 0);

    ReadKey("REV ", 6);
    Key(SMC_CMD_WRITE_KEY, "REV ");
    Out(SMC_DATA_PORT, 6);
    EXPECT_EQ(Status(), 4);
    Out(SMC_DATA_PORT, 0xEE);
    EXPECT_EQ(Status(), 0) << "a host-fetched key takes no write";
    EXPECT_EQ(ReadKey("REV ", 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // A length past the value's 32 bytes reads the 32 and then zeros.
    std::vector<uint8_t> v = ReadKey("OSK0", 200);
    EXPECT_EQ(std::count(v.begin(), v.begin() + 32, 'k'), 32);
    EXPECT_EQ(std::count(v.begin() + 32, v.end(), 0), 200 - 32);
    for (const SMC_ENTRY& e : g_SmcState.Entry)
        EXPECT_LE(e.ValLen, SMC_VALUE_BYTES);
}

TEST_F(Smc, TheFullTableLogsAndTheKeyReadsZeros)
{
    StartSmc();
    for (uint32_t i = 0; i <= SMC_MAX_ENTRIES; i++) {
        char key[5];
        std::snprintf(key, sizeof key, "K%03X", i);
        smcKeys[key] = {"ui8 ", {(uint8_t)(i + 1)}};
    }
    LogCapture log;
    for (uint32_t i = 0; i < SMC_MAX_ENTRIES; i++) {
        char key[5];
        std::snprintf(key, sizeof key, "K%03X", i);
        ASSERT_EQ(ReadKey(key, 1), (std::vector<uint8_t>{(uint8_t)(i + 1)})) << key;
    }
    EXPECT_FALSE(log.Contains("PANIC@98.1"));
    char last[5];
    std::snprintf(last, sizeof last, "K%03X", SMC_MAX_ENTRIES);
    EXPECT_EQ(ReadKey(last, 1), (std::vector<uint8_t>{0}));
    EXPECT_TRUE(log.Contains("PANIC@98.1"));
}

TEST_F(Smc, GuestsWithoutAnSmcAndTheWorkaround)
{
    struct Case {
        uint32_t osType;
        bool flag;
    };
    Start(965, kSmcGuest, false);
    MonState.Param.uHackParam = 0;
    for (const Case& c : {Case{0x0701, true}, Case{kSmcGuest, false}, Case{0x0905, true}}) {
        MonState.Param.iOsType = (int32_t)c.osType;
        MonState.PrimaryOsInfo.uHostPlatformFlags = c.flag ? 1 : 0;
        IoPortTableReset();
        EXPECT_EQ(SmcInit(), 0u) << std::hex << c.osType;
        EXPECT_EQ(In(SMC_COMMAND_PORT), 0xFFu);
    }
    IoPortTableReset();
    MonState.Param.uHackParam = 0x40;
    EXPECT_EQ(SmcInit(), 0u);
    EXPECT_EQ(In(SMC_COMMAND_PORT), 0u);
    EXPECT_EQ(In(SMC_COMMAND_PORT, 4), 0u);
    EXPECT_EQ(In(SMC_DATA_PORT), 0xFFu);
    EXPECT_EQ(In(SMC_ACCESS_PORT), 0xFFu);
}

// A seeded random sequence of SMC transactions through the ports: read,
// write and information commands and stray ones, keys from a small
// alphabet (the host knows some, and new ones fill the table), length
// bytes of any value, and value bytes read and written past the end. Every
// entry's length stays within its value's storage, the table within its
// entries, and the current entry is one of the table's or none.
TEST_F(Smc, RandomTransactionsStayInsideTheKeyTable)
{
    ASSERT_EQ(StartSmc(), 1u);
    std::mt19937 rng(20261215);
    const char alphabet[] = "REV OSK0ab";
    const uint8_t commands[] = {SMC_CMD_READ_KEY, SMC_CMD_WRITE_KEY, SMC_CMD_KEY_INFO, 0x12, 0x00, 0xFF};
    for (uint32_t n = 0; n < 30000; n++) {
        // The host knows every key of the alphabet now and then.
        if (rng() % 16 == 0) {
            std::string key;
            for (int i = 0; i < 4; i++)
                key += alphabet[rng() % 10];
            smcKeys[key] = {"ui8 ", std::vector<uint8_t>(1 + rng() % 40, (uint8_t)rng())};
        }
        Out(SMC_COMMAND_PORT, commands[rng() % 6]);
        for (uint32_t i = 0, keyBytes = rng() % 6; i < keyBytes; i++)
            Out(SMC_DATA_PORT, (uint8_t)alphabet[rng() % 10]);
        Out(SMC_DATA_PORT, (uint8_t)rng());
        for (uint32_t i = 0, bytes = rng() % 40; i < bytes; i++) {
            if (rng() % 2)
                In(SMC_DATA_PORT);
            else
                Out(SMC_DATA_PORT, (uint8_t)rng());
        }
        In(SMC_COMMAND_PORT);
        In(SMC_ACCESS_PORT);

        const SmcRecord& s = g_SmcState;
        ASSERT_LE(s.MaxEntry, SMC_MAX_ENTRIES) << n;
        ASSERT_LE(s.State, 5u) << n;
        ASSERT_TRUE(!s.CurrEntry || (s.CurrEntry >= s.Entry && s.CurrEntry < s.Entry + s.MaxEntry)) << n;
    }
    for (const SMC_ENTRY& e : g_SmcState.Entry)
        ASSERT_LE(e.ValLen, SMC_VALUE_BYTES);
    EXPECT_GT(g_SmcState.MaxEntry, 1u) << "the host's keys filled the table";
}

} // namespace
