// The PCI tools-gate functions at 00:03.0 through the real configuration
// and port paths: which of the two the machine gets, "tg"'s status, mask,
// line, submit and cancel and the host's completions, "tg3"'s request
// records, and a seeded random sequence of accesses to each.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/PicState.h"
#include "Emulation/ToolsGate/OtgRequest.h"
#include "Emulation/ToolsGate/ToolsGatePci.h"
#include "Emulation/ToolsGate/ToolsGatePciState.h"
#include "mainboard/PciFixture.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr uint32_t kGate = TOOLS_GATE_PCI_BDF;
constexpr uint16_t kPorts = 0xC100;

class ToolsGatePci : public PciFixture {
protected:
    // The guest type and mode must be set before ToolsGatePciStart, which picks the function from
    // them. The hook keeps submits and cancels in requests_ in order of arrival and disclaims
    // other calls.
    void Start(uint32_t osType, uint32_t mode, const char* settings = "")
    {
        StartBoard({.settings = settings});
        MonState.Param.iOsType = (i32)osType;
        MonState.Param.uPciParam = mode;
        ToolsGatePciStart();
        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
            if (api != API_PCITG_SUBMIT && api != API_PCITG_CANCEL)
                return false;
            uint64_t address;
            std::memcpy(&address, payload, 8);
            requests_.push_back({api, address});
            return true;
        });
    }
    void Place()
    {
        ConfigWrite(kGate, 0x10, kPorts);
        ConfigWrite(kGate, 0x04, PCI_COMMAND_IO, 2);
    }
    static bool LineUp()
    {
        // One function exists at a time, so the OR is its interrupt number as long as the other's
        // stays 0. Numbers from 8 up are on the slave chip: 11 would be its input 3.
        const u32 irq = g_ToolsGate.Tg.Int.PicInt | g_ToolsGate.Tg3.Int.PicInt;
        const PicChip& chip = irq < 8 ? g_PicState.PicMaster : g_PicState.PicSlave;
        return chip.cIRQ[irq & 7] != 0;
    }
    static uint32_t Reg(uint32_t offset) { return In(uint16_t(kPorts + offset)); }
    static void SetReg(uint32_t offset, uint32_t value) { Out(uint16_t(kPorts + offset), value); }
    // Plays the host: the bits must be in the shared word before the call that announces them, and
    // they replace what was there.
    static void Complete(uint32_t bits)
    {
        *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + TOOLS_GATE_PCI_COMPLETION_OFFSET) =
            bits;
        ToolsGatePciOnHostCompletion();
    }

    struct Request {
        uint32_t api;
        uint64_t address;
        bool operator==(const Request&) const = default;
    };
    std::vector<Request> requests_;
    Saved<ToolsGateDevState> state_{g_ToolsGate};
    Saved<i32> os_{MonState.Param.iOsType};
    Saved<u32> mode_{MonState.Param.uPciParam};
};

struct Choice {
    uint32_t os, mode;
    const char* settings;
    uint32_t id;
};

class ToolsGatePciChoice : public ToolsGatePci, public testing::WithParamInterface<Choice> {};

// Windows guests of modes 0 and 1 get "tg3"; every other machine "tg";
// the setting takes both away.
TEST_P(ToolsGatePciChoice, TheMachineGetsOneOfTheTwo)
{
    const Choice& c = GetParam();
    Start(c.os, c.mode, c.settings);
    // For the marker 1 this value is no real id; it only has to differ from 0xFFFFFFFF, what an
    // absent function reads as, so that the register checks below run.
    const uint32_t id = c.id ? c.id : 0x4000u << 16 | PciGetConfiguredId(1);
    EXPECT_EQ(ConfigRead(kGate, 0), c.id == 1 ? (0x1112u << 16 | PciGetConfiguredId(1)) : id);
    if (id != 0xFFFFFFFF) {
        EXPECT_EQ(ConfigRead(kGate, 0x06, 2), 0x0280u);
        EXPECT_EQ(ConfigRead(kGate, 0x0B, 1), 0xFFu);
        ConfigWrite(kGate, 0x10, 0xFFFFFFFF);
        // Without its flag bits 0xFFFFFFE1 is 0xFFFFFFE0, whose two's complement is 0x20; bit 0
        // marks I/O space.
        EXPECT_EQ(ConfigRead(kGate, 0x10), 0xFFFFFFE1u) << "32 ports";
    }
}

// id 0: "tg"; 1: "tg3" with the system's vendor.
INSTANTIATE_TEST_SUITE_P(Machines, ToolsGatePciChoice,
                         testing::Values(Choice{0x0800, 0, "", 0x1112AAAAu}, Choice{0x0800, 1, "", 1},
                                         Choice{0x0800, 2, "", 0}, Choice{0x0900, 0, "", 0},
                                         Choice{0x0800, 0, "tools.pci_tg.disable=1", 0xFFFFFFFFu}));

TEST_F(ToolsGatePci, StatusMaskSubmitAndCancel)
{
    Start(0x0900, 2);
    Place();
    Complete(TG_STATUS_COMPLETE);
    EXPECT_FALSE(LineUp()) << "masked";
    SetReg(TG_REG_STATUS, TG_STATUS_COMPLETE);
    EXPECT_TRUE(LineUp()) << "the mask lets the pending bit through at once";
    // One read returns the pending bits, clears them and the mask, and lowers the line, so a
    // driver writes the mask again before its next interrupt.
    EXPECT_EQ(Reg(TG_REG_STATUS), TG_STATUS_COMPLETE);
    EXPECT_FALSE(LineUp());
    EXPECT_EQ(Reg(TG_REG_STATUS), 0u) << "the bits come once";
    Complete(TG_STATUS_ERROR);
    EXPECT_FALSE(LineUp()) << "the first read cleared the mask";
    EXPECT_EQ(In(kPorts, 1), 0xFFu) << "dword accesses only";

    // The high half serves one submit: 0x12 with 0x3456000 gives 0x1203456000, and the next submit
    // goes out as plain 0x1000.
    SetReg(TG_REG_SUBMIT_HI, 0x12);
    SetReg(TG_REG_SUBMIT, 0x3456000);
    SetReg(TG_REG_SUBMIT, 0x1000);
    uint32_t pair[2] = {0x2000, 0x7};
    IoPortWrite(uint16_t(kPorts + TG_REG_CANCEL), 4, pair, 2);
    EXPECT_EQ(requests_, (std::vector<Request>{{API_PCITG_SUBMIT, 0x1203456000ull},
                                               {API_PCITG_SUBMIT, 0x1000},
                                               {API_PCITG_CANCEL, 0x700002000ull}}));

    ConfigWrite(kGate, 0x04, 0, 2);
    EXPECT_EQ(g_ToolsGate.Tg.uiIOAddress, 0u);
    Complete(TG_STATUS_COMPLETE);
    // The mask is set in the state because the ports no longer reach it. Left at 0 by the earlier
    // read, it would keep the line down by itself and the check would prove nothing.
    g_ToolsGate.Tg.uiMask = TG_STATUS_COMPLETE;
    Complete(TG_STATUS_COMPLETE);
    EXPECT_FALSE(LineUp()) << "no interrupt while the function decodes nothing";
}

// tg3: 1 to the command, 8 to the state, 1 to the mode, then request
// records: at most two complete before the driver takes their answers.
TEST_F(ToolsGatePci, Toolgate3AnswersItsRequests)
{
    Start(0x0800, 0);
    Place();
    // Word 0 of a record takes the status, word 3 holds the code, words 4 and 5 the input's size
    // and address, and words 6 and 7 the same for the output; word 6 comes back as the bytes
    // returned.
    const uint32_t ping[8] = {0, 0, 0, 1, 0, 0, 4, 0x3000};
    const uint32_t query[8] = {0, 0, 0, 0x30001, 20, 0x3100, 21, 0x3200};
    const uint32_t other[8] = {0, 0, 0, 7};
    const uint32_t input[5] = {102, 5};
    PhyMemWrite(0x2000, sizeof ping, ping);
    PhyMemWrite(0x2040, sizeof query, query);
    PhyMemWrite(0x2080, sizeof other, other);
    PhyMemWrite(0x3100, sizeof input, input);
    // A filler other than 0, so the zero found later in the last of the 21 bytes must have been
    // written by the answer.
    PhyMemWrite(0x3200, 21, std::vector<uint8_t>(21, 0x55).data());
    SetReg(TG3_REG_STATE, 1);
    SetReg(TG3_REG_READY, 8);
    SetReg(TG3_REG_MODE, 1);
    EXPECT_EQ(Reg(TG3_REG_STATE), 8u);
    SetReg(TG3_REG_REQUEST, 0x2000);
    EXPECT_TRUE(LineUp());
    EXPECT_EQ(Reg(TG3_REG_PENDING), 1u);
    EXPECT_FALSE(LineUp());
    SetReg(TG3_REG_REQUEST, 0x2040);
    SetReg(TG3_REG_REQUEST, 0x2080);
    EXPECT_EQ(g_ToolsGate.Tg3.uCount, 2u) << "the third waits";
    EXPECT_EQ(PhysRead(0x2000), 3u);
    EXPECT_EQ(PhysRead(0x2000 + 24), 4u);
    EXPECT_EQ(PhysRead(0x2040 + 24), 21u);
    EXPECT_EQ(PhysRead(0x3200 + 20, 1), 0u);
    EXPECT_EQ(PhysRead(0x2080), 0u) << "untouched";
    SetReg(TG3_REG_STATE, 2);
    EXPECT_EQ(Reg(TG3_REG_READY), 8u);
    SetReg(TG3_REG_MODE, 3);
    EXPECT_EQ(Reg(TG3_REG_TABLE), 2u);
    // In mode 4 each read of the table register takes one answer, which frees its place; with none
    // left it reads all ones.
    SetReg(TG3_REG_MODE, 4);
    Reg(TG3_REG_TABLE);
    Reg(TG3_REG_TABLE);
    EXPECT_EQ(g_ToolsGate.Tg3.uCount, 0u);
    EXPECT_EQ(Reg(TG3_REG_TABLE), 0xFFFFFFFFu);
    SetReg(TG3_REG_MODE, 1);
    // 0x2FF0 plus 32 bytes ends at 0x3010, past the page end at 0x3000. The table is empty here,
    // so a record taken would show as a count of 1.
    SetReg(TG3_REG_REQUEST, 0x2FF0);
    EXPECT_EQ(g_ToolsGate.Tg3.uCount, 0u) << "a record across its page is left alone";
}

class ToolsGatePciRandom : public ToolsGatePci, public testing::WithParamInterface<uint32_t> {};

// "tg" for a Linux guest, "tg3" for a Windows one.
TEST_P(ToolsGatePciRandom, RandomAccessesToTheRegisterFileRunClean)
{
    {
        const uint32_t os = GetParam();
        Start(os, 0);
        // A fixed seed for each guest type and plain remainders of mt19937 give the same accesses
        // on every run, so a failure can be repeated.
        std::mt19937 rng(0x5EED0059 + os);
        const uint32_t sizes[] = {1, 2, 4};
        for (uint32_t step = 0; step < 20000; step++) {
            const uint32_t r = rng() % 16;
            if (r < 2) {
                // Three times in four the window lands on 0xC100, 0xC120, 0xC140 or 0xC160, all
                // inside the 0x80 ports the accesses below draw from, so many of them hit a
                // register.
                ConfigWrite(kGate, 0x10, rng() % 4 ? kPorts + (rng() % 4) * 0x20 : rng());
            } else if (r < 4) {
                ConfigWrite(kGate, 0x04, rng() & 0xFFFF, 2);
            } else if (r < 12) {
                const uint16_t port = uint16_t(kPorts + rng() % 0x80);
                const uint32_t size = sizes[rng() % 3];
                // Three quarters are small numbers such as modes and states, an eighth point at
                // memory from 0x2000 to 0x4FFF, where the records lie, and the rest are arbitrary.
                uint32_t value = rng() % 4 ? rng() % 16 : (rng() % 2 ? 0x2000 + rng() % 0x3000 : rng());
                if (rng() & 1)
                    IoPortWrite(port, size, &value, 1);
                else
                    IoPortRead(port, size, &value, 1);
            } else if (r < 14) {
                uint32_t pair[2] = {uint32_t(rng()), uint32_t(rng())};
                IoPortWrite(uint16_t(kPorts + rng() % 0x80), 4, pair, 2);
            } else if (r < 15) {
                Complete(rng() & 7);
            } else {
                const uint32_t words[8] = {uint32_t(rng()), 0, 0, uint32_t(rng() % 3 ? 0x30000 + rng() % 4 : rng()),
                                           uint32_t(rng() % 40), uint32_t(0x3100 + rng() % 0x1000), uint32_t(rng() % 40),
                                           uint32_t(0x3200 + rng() % 0x1000)};
                // Records start at 16-byte steps up to 0x2FF0, so they can overlap, and one at the
                // last step runs over the page end.
                PhyMemWrite(0x2000 + (rng() % 0x100) * 16, sizeof words, words);
            }
        }
        EXPECT_LE(g_ToolsGate.Tg3.uCount, TG3_TABLE_ENTRIES);
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, ToolsGatePciRandom, testing::Values(0x0900u, 0x0800u));

} // namespace
