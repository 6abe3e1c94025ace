// The serialisation dialogue with the host: the messages of a save and of
// a load, and the final status of a save that did not happen.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Sare/Sare.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareHostMessage.h"
#include "Core/Sare/SareTables.h"
#include "Core/Sare/SareTune.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Hw.h"
#include "sare/SareFixture.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

class SareDialogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        TestHost::BecomeVcpu(0);
        // The image buffer, locked and mapped for good: no host requests.
        MonBufRegister(SARE_DATA_BUF, 1, SARE_BUFFER_MAX, 0, MONBUF_NEVER_UNLOCK, nullptr, 0);
        MonBufEntry* e = registry_.Walk().back();
        e->uMonAddr = (uptr)buffer.data();
        e->uLockDesc = 1;
        g_MonBufPtrs.pAppExchBuff = exchange;
        // One VCPU that has not started: the image carries its records,
        // and no context needs to come back.
        MonState.SmpData.uVcpuCount = 1;
        MonStateShare[0].uVcpuMpState = VCPU_MP_NOT_STARTED;
        MonState.Vcpu[0].pGuestFrame = &frame;
        RegsVTableSelect();
        // The register tables reach a VMCB on AMD hosts.
        g_apVmcb[0] = vmcb.get();
        TestHost::SetRequestHandler([this](u32 vcpu, u32) {
            if (TestHost::Exchange(vcpu).uCommand != APP_CMD_SERIALIZATION)
                return;
            auto* m = reinterpret_cast<SareHostMessage*>(exchange);
            messages.push_back(*m);
            if (answer)
                answer(m);
        });
    }
    void TearDown() override { HwIrqEnable(); }

    std::vector<u32> Codes() const
    {
        std::vector<u32> codes;
        for (const SareHostMessage& m : messages)
            codes.push_back(m.uCode);
        return codes;
    }

    std::vector<u8> buffer = std::vector<u8>(SARE_BUFFER_MAX, 0xA5);
    alignas(8) u8 exchange[4096] = {};
    std::vector<SareHostMessage> messages;
    std::function<void(SareHostMessage*)> answer;
    LogCapture log;
    TestHost::BufferRegistry registry_{64};
    Saved<MonBufPointers> pointers_{g_MonBufPtrs};
    Saved<MonParamData> param_{MonState.Param};
    Saved<SareSnapshot> snapshot_{g_Snapshot};
    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<VCPU_MONITOR_STATE> vcpu_{MonState.Vcpu[0]};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<RegsVTable*> regs_{g_pRegsVTable};
    Saved<VMCB*> vmcbPtr_{g_apVmcb[0]};
    GuestSwitchStack frame = {};
    std::unique_ptr<VMCB> vmcb = std::make_unique<VMCB>();
};

// Requests a VCPU had not taken yet when the machine was saved (an AP's
// INIT and STARTUP with its vector, an NMI) are still there after the load;
// a VCPU past the machine's count has none in the image.
TEST(SareMonitorState, PendingRequestsOfEachVcpuComeBack)
{
    Saved<MonSmpData> smp{MonState.SmpData};
    Saved<MonSystemState> system{MonState.System};
    MonState.SmpData.uVcpuCount = 2;
    MonState.System.Vcpu[0] = {.uReqFlags = 0x2};
    MonState.System.Vcpu[1] = {.uReqFlags = 0xC, .bInterruptRequest = 1, .StartupVector = 0x9A};
    MonState.System.Vcpu[2] = {.uReqFlags = 0x4};
    SareTest::Tables tables;
    const SareItem* root = tables.Root(g_MonState_Sys);
    std::vector<u8> image;
    ASSERT_TRUE(SareTest::Save(root, image, 0x40000, SARE_PHASE_BEFORE_SUSPEND | 3));
    const SYSTEM_VCPU saved[2] = {MonState.System.Vcpu[0], MonState.System.Vcpu[1]};
    for (SYSTEM_VCPU& v : MonState.System.Vcpu)
        v = {};
    ASSERT_TRUE(SareTest::Load(root, image));
    EXPECT_EQ(std::memcmp(&MonState.System.Vcpu[0], saved, sizeof saved), 0);
    EXPECT_EQ(MonState.System.Vcpu[2].uReqFlags, 0u);
}

TEST_F(SareDialogue, ASaveWritesTheImageTheHostGrants)
{
    struct Case {
        u32 answerCode, size;
        u32 status;          // of the final message
    } cases[] = {
        {SARE_MSG_ANSWER, SARE_BUFFER_MAX, 0},
        {SARE_MSG_ANSWER, SARE_BUFFER_MAX + 1, 146},
        {SARE_MSG_ANSWER, 63, 153},
        // A host that does not answer gets no image, and a failure.
        {0, SARE_BUFFER_MAX, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        messages.clear();
        answer = [&](SareHostMessage* m) {
            if (m->uCode == SARE_MSG_OPEN) {
                m->uCode = c.answerCode;
                m->uDataSize = c.size;
            }
        };
        u32 flags = 0xFFFF;
        EXPECT_EQ(SareSaveMonitorState(&flags), c.status == 0 ? 1u : 0u);
        std::vector<u32> want = {SARE_MSG_OPEN, SARE_MSG_END};
        if (c.status == 0)
            want = {SARE_MSG_OPEN, SARE_MSG_SAVED, SARE_MSG_END};
        EXPECT_EQ(Codes(), want);
        EXPECT_EQ(messages.back().uEnd, 1u);
        EXPECT_EQ(messages.back().uStatus, c.status);
        EXPECT_EQ(messages.back().uLength, 24u);
    }
    EXPECT_EQ(g_Snapshot.m_iSavFileVersionHard, SARE_VERSION_HARD);
}

// The image a save wrote loads; one of another hard version is refused
// with the reset request and the abort.
TEST_F(SareDialogue, ALoadTakesOnlyImagesOfItsOwnVersion)
{
    answer = [&](SareHostMessage* m) {
        if (m->uCode == SARE_MSG_OPEN) {
            m->uCode = SARE_MSG_ANSWER;
            m->uDataSize = SARE_BUFFER_MAX;
        }
    };
    u32 flags;
    ASSERT_EQ(SareSaveMonitorState(&flags), 1u);
    const u32 length = SaReImageLength(buffer.data(), SARE_BUFFER_MAX);
    ASSERT_GT(length, 64u);
    std::vector<u8> image(buffer.begin(), buffer.begin() + length);

    for (u32 hard : {SARE_VERSION_HARD, SARE_VERSION_HARD + 1}) {
        SCOPED_TRACE(hard);
        std::memcpy(buffer.data(), image.data(), image.size());
        // The hard version is the service table's second item.
        SareFileItemHdr root, main, service, version;
        std::memcpy(&root, buffer.data() + 16, 16);
        std::memcpy(&main, buffer.data() + root.uOffs + 16, 16);
        std::memcpy(&service, buffer.data() + main.uOffs + 16, 16);
        std::memcpy(&version, buffer.data() + service.uOffs + 32, 16);
        ASSERT_EQ(version.uLength, 4u);
        std::memcpy(buffer.data() + version.uOffs, &hard, 4);
        messages.clear();
        answer = [&](SareHostMessage* m) {
            if (m->uCode == SARE_MSG_OPEN) {
                m->uCode = SARE_MSG_ANSWER;
                m->uDataSize = length;
            }
        };
        MonState.Param.uResume = 1;
        SareVcpuWaitFlag = 1;
        for (u32& f : SareVcpuRestored)
            f = 0;
        TestHost::AbortResult r = TestHost::RunCatchingAbort([] { SareRestoreMonitorState(); });
        if (hard == SARE_VERSION_HARD) {
            EXPECT_FALSE(r.aborted) << r.message << log.Text();
            EXPECT_EQ(Codes(), (std::vector<u32>{SARE_MSG_OPEN, SARE_MSG_LOADED, SARE_MSG_END}));
            EXPECT_EQ(messages.back().uStatus, 0u);
            EXPECT_EQ(MonState.Param.uResume, 0u) << "VCPU 0 ends the resume";
        } else {
            EXPECT_TRUE(r.aborted);
            EXPECT_EQ(r.message, "PANIC@47.2SaRe.008");
            EXPECT_NE(messages.back().uStatus, 0u);
            EXPECT_TRUE(log.Contains("Unknown state image version 0x40002.0x3007a")) << log.Text();
        }
        EXPECT_EQ(SareVcpuWaitFlag, 0u);
    }
}

} // namespace
