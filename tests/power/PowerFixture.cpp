/*
 * Builds a small machine around the power devices and answers for its host. Start resets the
 * shared tables, brings up the interrupt controllers and installs Serve as the request handler
 * before power management starts; TearDown undoes this, since the device states are globals that
 * would leak into the next test. Port helpers go through the real dispatch, while Serve logs each
 * API request and writes replies into the same message buffer.
 */
#include "power/PowerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Time/PmTimer.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Smc.h"
#include "support/BufferHost.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/Acpi/EcState.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"

using namespace Mon;

void PowerFixture::Start(uint32_t chipset, uint32_t osType, bool powerMan)
{
    TestHost::InstallPagePool();
    StartGuestTime(1);
    async_.assign(ASYNC_MEMORY_PAGES * PAGE_SIZE, 0);
    g_MonBufPtrs.pAsync = async_.data();
    MonState.Param.uChipset = chipset;
    MonState.Param.iOsType = (int32_t)osType;
    MonState.SmpData.uOnlineVcpus = 1;
    // Lines and ports are emptied before any device starts, because the devices register
    // themselves in these tables.
    DevIrqLinesReset();
    IoPortTableReset();
    ForgetBlockingDpcs();
    DeviceStart(PIC_ROW);
    IOAPICInit();
    OnRequest([this](uint32_t vcpu, uint32_t reason) { Serve(vcpu, reason); });
    if (powerMan)
        DeviceStart(POWERMAN_ROW);
}

void PowerFixture::TearDown()
{
    // The handler holds this fixture's pointer, so it goes first.
    OnRequest(nullptr);
    // The timer's record lives in g_PowerManState and must be stopped before that state is cleared
    // below.
    PmTimerSetActive(0);
    GuestTimeFixture::TearDown();
    IoPortTableReset();
    DevIrqLinesReset();
    ForgetBlockingDpcs();
    g_PowerManState = {};
    g_HotPlugState = {};
    g_AcpiEcState = {};
    g_SmartBatteryState = {};
    memset(&g_SmcState, 0, sizeof g_SmcState);
    g_PicState = {};
    g_IoApicState = {};
}

void PowerFixture::ForgetBlockingDpcs()
{
    DpcInitQueues();
    __atomic_fetch_and(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC, __ATOMIC_SEQ_CST);
}

uint32_t PowerFixture::In(uint16_t port, uint32_t size)
{
    // Starting from zero keeps the upper bytes of a narrow read defined: an unclaimed port gives
    // 0xFF for one byte.
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

void PowerFixture::Out(uint16_t port, uint32_t value, uint32_t size) { IoPortWrite(port, size, &value, 1); }

void PowerFixture::PostPowerEvents(uint32_t bits)
{
    // The bits are ORed in, so events already posted survive.
    __atomic_fetch_or(&Req()->uPowerEvents, bits, __ATOMIC_SEQ_CST);
    HotPlugChangeHandler();
}

// Input 1 of the slave PIC is IRQ 9, as the slave starts at IRQ 8.
bool PowerFixture::SciAsserted() { return g_PicState.PicSlave.cIRQ[1] != 0; }

uint32_t PowerFixture::CallsOf(uint32_t api) const
{
    uint32_t n = 0;
    for (const ApiCall& c : apiCalls)
        n += c.api == api;
    return n;
}

void PowerFixture::Serve(uint32_t vcpu, uint32_t reason)
{
    AppMessage* m = AppMessageOf(vcpu);
    if (m->uCommand == APP_CMD_STOP)
        stops++;
    if (m->uCommand == APP_CMD_HIBERNATE)
        hibernates++;
    if (reason != HOST_RET_REQUEST || m->uCommand != APP_CMD_API_REQUEST)
        return;
    uint32_t api;
    std::memcpy(&api, m->Data, 4);
    uint8_t* payload = m->Data + 4;
    // uLength includes the four-byte API number: 8 means four payload bytes, and a length below 4
    // gives none instead of wrapping around.
    const uint32_t bytes = m->uLength >= 4 ? m->uLength - 4 : 0;
    // The payload is copied here, before a reply overwrites it in place.
    apiCalls.push_back({api, std::vector<uint8_t>(payload, payload + bytes)});
    if (api == API_GUEST_SLEEP) {
        std::memcpy(payload, &wakingVector, 4);
    } else if (api == API_READ_SMC_KEY_DATA) {
        SmcKeyRequest r;
        std::memcpy(&r, payload, sizeof r);
        const std::string key(reinterpret_cast<const char*>(r.Key), 4);
        auto it = smcKeys.find(key);
        // A zero length is the answer for a key the test did not define.
        r.ValLen = 0;
        if (it != smcKeys.end()) {
            std::memcpy(r.Type, it->second.type.data(), 4);
            r.ValLen = (uint8_t)it->second.value.size();
            std::memcpy(r.Val, it->second.value.data(), std::min<size_t>(it->second.value.size(), sizeof r.Val));
        }
        std::memcpy(payload, &r, sizeof r);
    }
}
