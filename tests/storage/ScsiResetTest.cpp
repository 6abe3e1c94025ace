// A machine reset of either SCSI controller after a guest driver left it
// half-way: the host's requests are waited for, and the controller's state
// and its register block read as the start-up left them (but for the
// windows, which the bus's reset takes away until the firmware places them).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Scsi/BusLogicRow.h"
#include "Emulation/Scsi/LsiRow.h"
#include "storage/ScsiMachine.h"

using namespace Mon;

namespace {

struct Case;

class ScsiReset : public ScsiMachine {
public:
    using ScsiMachine::Out;

protected:
    void Run(const Case& c);
    // The controller's record without its window addresses, then its
    // register block in the host-shared area.
    static std::vector<uint8_t> Snapshot(bool lsi)
    {
        std::vector<uint8_t> bytes;
        const auto add = [&bytes](const void* p, size_t n) {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        };
        if (lsi) {
            LsiIoc ioc = g_LsiIoc;
            ioc.IOBAR = 0;
            ioc.Mem0 = ioc.uMappedPage = 0;
            std::memset(ioc.PageInfo, 0, sizeof ioc.PageInfo);
            add(&ioc, sizeof ioc);
            add(ioc.pRegs, LSI_REG_END);
        } else {
            BusLogicState s = g_BusLogic;
            s.dwBaseIoAddr = s.dwBaseMemAddr = 0;
            add(&s, sizeof s);
            add(s.pShared, BL_SH_END);
        }
        return bytes;
    }
};

struct Case {
    const char* name;
    bool lsi;
    std::function<void(ScsiReset&)> dirty;
};

const Case CASES[] = {
    {"Lsi", true,
     [](ScsiReset& t) {
         // A handshake and the write sequence half-way, interrupts unmasked.
         t.Out(LSI_WRITE_SEQUENCE, 0x04);
         t.Out(LSI_WRITE_SEQUENCE, 0x0B);
         t.Out(LSI_HOST_INT_MASK, 0);
         t.Out(LSI_DOORBELL, 0x42u << 24 | 2u << 16);
         t.Out(LSI_DOORBELL, 0x12345678);
     }},
    {"BusLogic", false,
     [](ScsiReset& t) {
         // Mailboxes set, then a command waiting for its parameters.
         for (uint8_t b : {0x81, 4, 0x00, 0x10, 0x10, 0x00})
             t.Out(1, b, 1);
         t.Out(0, BL_CONTROL_INT_RESET, 1);
         t.Out(1, 0x81, 1);
         t.Out(1, 2, 1);
     }},
};

void ScsiReset::Run(const Case& c)
{
    SCOPED_TRACE(c.name);
    std::vector<Drive> drives(1);
    drives[0].sectors = 32;
    Start(c.lsi, drives);
    const std::vector<uint8_t> fresh = Snapshot(c.lsi);
    c.dirty(*this);
    ASSERT_NE(Snapshot(c.lsi), fresh);
    const uint32_t syncs = syncRequests_;
    DevicesMachineReset();
    EXPECT_EQ(Snapshot(c.lsi), fresh);
    EXPECT_EQ(syncRequests_, syncs + 1) << "the host's requests are waited for";
    EXPECT_FALSE(IntxAsserted());
}

// A machine has one controller or the other: one test each.
TEST_F(ScsiReset, AMachineResetLeavesTheLsiControllerAsItsStartUpDid) { Run(CASES[0]); }
TEST_F(ScsiReset, AMachineResetLeavesTheBusLogicAdapterAsItsStartUpDid) { Run(CASES[1]); }

} // namespace
