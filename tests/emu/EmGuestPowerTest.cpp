// The power devices as a guest's ACPI code uses them: the guest program
// tests/guest/PowerEvents.s, run by EmulateInstruction from the reset
// vector with the PICs, the IOAPIC, the clock, power management, the
// embedded controller with its battery, the SMC and the POST code port on
// the port table. The test plays the host: it presses the power button and
// changes the CPU count through the power block's event bits and the
// device event dispatch, answers the sleep request with the waking vector
// the guest left in its FACS, wakes the machine through the pause
// rendezvous, and serves the SMC key and the battery record. Interrupts
// reach the guest between instructions, as the run loop delivers them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AtomicOps.h"
#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/MonitorMiscState.h"
#include "Emulation/Input/KbdMouState.h"
#include "Core/Time/PmTimer.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/Mainboard/Smc.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Emulation/Mainboard/Acpi/EcState.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"

extern "C" const uint8_t GuestPowerEvents[], GuestPowerEventsEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kStage = 0x500, kSciSeen = 0x510, kResults = 0x600, kFacs = 0x1000;
constexpr uint16_t kCapacity = 0x1234;
const std::vector<uint8_t> kRevision = {0x02, 0x19, 0x0F, 0x00, 0x00, 0x07};

class PowerGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestPowerEvents, GuestPowerEventsEnd, 0x7000);
        DpcInitQueues();
        VirtTimeInit();
        RTimersInit();
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        DpcInit(&MonState.Tsc.TscRebaseDpc, [](u64) {}, 0);
        MonState.Param.uChipset = 965;
        MonState.Param.iOsType = 0x0702;           // a guest that gets the SMC
        MonState.Param.uHackParam = 0;
        MonState.PrimaryOsInfo.uHostPlatformFlags = 1;
        MonState.SmpData.uOnlineVcpus = 1;
        g_LogLevel = 3;

        // The host's battery: one, present, not full, named.
        AcpiReqBlock* req = Req();
        std::memset(req, 0, sizeof *req);
        req->uBatteryCount = 1;
        const uint32_t present = 1;
        std::memcpy(req->BatteryRecord + BATTERY_STATE_FLAG, &present, 4);
        std::memcpy(req->BatteryRecord + BATTERY_WORDS + 2 * 0x0F, &kCapacity, 2);
        std::strcpy(reinterpret_cast<char*>(req->BatteryRecord + BATTERY_STRINGS), "ACME Cells");

        IoPortTableReset();
        DevIrqLinesReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        DeviceClaimPorts(CMOS_ROW);
        CmosInit();
        DeviceStart(POWERMAN_ROW);
        DeviceStart(EC_ROW);
        DeviceStart(SMC_ROW);
        ASSERT_STREQ(IoPortOwnerOf(SMC_DATA_PORT), SMC_OWNER);
        DeviceStart(SYSTEM_ROW);

        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) { return Serve(api, payload); });
    }

    void TearDown() override
    {
        SetApiHook(nullptr);
        PmTimerSetActive(0);
        StopTimer(&g_CmosState.CmosTimer);
        StopTimer(&g_CmosState.AlarmTimer);
        StopTimer(&g_CmosState.ClearTimer);
        IoPortTableReset();
        DevIrqLinesReset();
        DpcInitQueues();
        AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC);
        g_PowerManState = {};
        g_HotPlugState = {};
        g_AcpiEcState = {};
        g_SmartBatteryState = {};
        std::memset(&g_SmcState, 0, sizeof g_SmcState);
        g_PicState = {};
        g_IoApicState = {};
        g_CmosState = {};
        GuestMachine::TearDown();
    }

    static AcpiReqBlock* Req()
    {
        return reinterpret_cast<AcpiReqBlock*>(static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + ASYNC_ACPI_REQ_OFFSET);
    }

    // The host's answers to the monitor's requests.
    bool Serve(uint32_t api, uint8_t* payload)
    {
        switch (api) {
        case API_GUEST_SLEEP: {
            // The host resumes the machine at the firmware's waking vector.
            const uint32_t vector = Peek<uint32_t>(kFacs + 0x0C);
            std::memcpy(payload, &vector, 4);
            sleeps_++;
            return true;
        }
        case API_READ_SMC_KEY_DATA: {
            SmcKeyRequest r;
            std::memcpy(&r, payload, sizeof r);
            r.ValLen = 0;
            if (std::memcmp(r.Key, "REV ", 4) == 0) {
                std::memcpy(r.Type, "ch8*", 4);
                r.ValLen = (uint8_t)kRevision.size();
                std::memcpy(r.Val, kRevision.data(), kRevision.size());
            }
            std::memcpy(payload, &r, sizeof r);
            smcRequests_++;
            return true;
        }
        case API_HOT_PLUG_CPU: {
            uint32_t ack;
            std::memcpy(&ack, payload, 4);
            acks_.push_back(ack);
            return true;
        }
        case API_READY_TO_BOOT:
            readyToBoot_++;
            return true;
        default:
            return false;
        }
    }

    // The host sets power event bits and posts the hot-plug event.
    static void PostPowerEvents(uint32_t bits)
    {
        AtomicOr32(&Req()->uPowerEvents, bits);
        DevicesDispatchEvents(ASYNC_EVENT_HOT_PLUG, DEVICE_EVENTS_BEFORE_SUSPEND);
    }

    // The host's side of a sleep: every VCPU paused, then resumed.
    void Wake()
    {
        woken_++;
        MonState.SmpData.uRunningMask = 1u << VCPU;
        const u32 resume = MonState.System.uResumeWord;
        MonState.System.uResumeWord = 1;
        Catch([] { VcpuPauseRendezvous(PAUSE_NO_PAGE_CACHE_FLUSH); });
        MonState.System.uResumeWord = resume;
        DpcInitQueues();
        AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC);
    }

    void Host()
    {
        const uint16_t stage = Peek<uint16_t>(kStage);
        if (stage == 1 && !pressed_) {
            pressed_ = true;
            PostPowerEvents(POWER_REQ_POWER_BUTTON);
        }
        if (g_PowerManState.uSleepingState == 3)
            Wake();
        if (stage == 3 && !changed_) {
            changed_ = true;
            Req()->uOnlineCpus = 2;
            PostPowerEvents(POWER_REQ_CPU_COUNT);
        }
    }

    bool Run(uint32_t limit)
    {
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                return true;
            StepWithInterrupts();
            Host();
            if (HasFatalFailure())
                return false;
        }
        return false;
    }

    template <class T> T Result(uint32_t offset) { return Peek<T>(kResults + offset); }

    Saved<MonParamData> param_{MonState.Param};
    Saved<MonPrimaryOsInfo> primary_{MonState.PrimaryOsInfo};
    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<i32> level_{g_LogLevel};
    Saved<u8> keyboardReady_{g_KbdMouState.bIsInitialized};
    // The mode change the program's mode switches leave for the next mode
    // check, which a later test's gate would carry out.
    Saved<VCPU_MONITOR_STATE> vcpu_{MonState.Vcpu[DcTest::VCPU]};
    bool pressed_ = false, changed_ = false;
    uint32_t sleeps_ = 0, woken_ = 0, smcRequests_ = 0, readyToBoot_ = 0;
    std::vector<uint32_t> acks_;
};

TEST_F(PowerGuest, EnablesAcpiSleepsWakesAndReadsTheBatteryTheSmcAndTheCpuCount)
{
    LogCapture log;
    ASSERT_TRUE(Run(400000)) << "stage " << Peek<uint16_t>(kStage);
    EXPECT_EQ(Peek<uint16_t>(kStage), 4u);

    // ACPI mode through the SMI command port.
    EXPECT_EQ(Result<uint16_t>(0x00) & PM1_CNT_SCI_EN, 0u);
    EXPECT_EQ(Result<uint16_t>(0x02) & PM1_CNT_SCI_EN, PM1_CNT_SCI_EN);

    // Two PM timer readings, 24 bits each, that differ.
    const uint32_t t0 = Result<uint32_t>(0x04), t1 = Result<uint32_t>(0x08);
    EXPECT_NE(Result<uint16_t>(0x0C), 0u) << "the timer moved before the tries ran out";
    EXPECT_NE(t0, t1);
    EXPECT_EQ(t0 >> 24, 0u);
    EXPECT_EQ(t1 >> 24, 0u);

    // The power button's SCI, seen in PM1_STS.
    EXPECT_EQ(Peek<uint16_t>(kSciSeen + 4) & PM1_STS_PWRBTN, PM1_STS_PWRBTN);

    // S3 at the FACS's waking vector: VCPU 0 entered at segment:offset of
    // the linear vector, memory as the guest left it, the wake status set
    // and the sleep request cleared.
    EXPECT_EQ(sleeps_, 1u);
    EXPECT_EQ(woken_, 1u);
    const uint32_t vector = Peek<uint32_t>(kFacs + 0x0C);
    EXPECT_EQ(g_PowerManState.uiFirmwareWakingVector, vector);
    EXPECT_EQ(Result<uint16_t>(0x14), vector >> 4);
    EXPECT_EQ(Result<uint16_t>(0x16), 0xA5A5u) << "RAM kept across the sleep";
    EXPECT_EQ(Result<uint16_t>(0x10) & (PM1_STS_WAK | PM1_STS_PWRBTN), PM1_STS_WAK | PM1_STS_PWRBTN);
    EXPECT_EQ(Result<uint16_t>(0x12) & (PM1_CNT_SLP_EN | PM1_CNT_SLP_TYP | PM1_CNT_SCI_EN), PM1_CNT_SCI_EN);
    EXPECT_EQ(g_PowerManState.uPrevSleepingState, 3u);
    EXPECT_TRUE(log.Contains("Pause: S3"));

    // The battery word through the SMBus host, with its query event.
    EXPECT_EQ(Result<uint8_t>(0x18), 0x80) << "SMB_STS: done, OK";
    EXPECT_EQ(Result<uint8_t>(0x19) & 0x20, 0x20) << "SCI_EVT before the query";
    EXPECT_EQ(Result<uint8_t>(0x1A), 0x30) << "the SMBus query value";
    EXPECT_EQ(Result<uint8_t>(0x1B) & 0x20, 0) << "SCI_EVT taken by the query";
    EXPECT_EQ(Result<uint16_t>(0x1C), kCapacity);
    EXPECT_EQ(Result<uint8_t>(0x20), 10u) << "the manufacturer's length";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Peek(kResults + 0x21, 4).data()), 4), "ACME");

    // The SMC key, fetched once from the host.
    EXPECT_EQ(smcRequests_, 1u);
    EXPECT_EQ(Result<uint8_t>(0x28), 5) << "after the length byte";
    EXPECT_EQ(Result<uint8_t>(0x29), 0) << "after the last byte";
    EXPECT_EQ(Peek(kResults + 0x30, 6), kRevision);

    // The CPU count change: its GPE, the count read and acknowledged.
    EXPECT_EQ(Peek<uint16_t>(kSciSeen + 14) & GPE0_CPU_COUNT, GPE0_CPU_COUNT);
    EXPECT_EQ(Result<uint16_t>(0x38), 2u);
    EXPECT_EQ(acks_, std::vector<uint32_t>{2});
    EXPECT_TRUE(log.Contains("The count of online CPUs is changed on 0x2"));

    // The POST codes reach the log; the zero code tells the host the
    // firmware is ready to boot.
    for (const char* code : {"POST CODE: 0x11", "POST CODE: 0x22", "POST CODE: 0x33", "POST CODE: 0x44"})
        EXPECT_TRUE(log.Contains(code)) << code;
    EXPECT_EQ(readyToBoot_, 1u);
}

} // namespace
