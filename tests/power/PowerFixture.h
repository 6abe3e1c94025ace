// The power-management devices for tests: the port table, the IRQ lines,
// the PIC and the IOAPIC as the platform start-up leaves them, a zeroed
// async request area whose power block the test plays the host's part in,
// and a host that records the API requests and stop commands and answers
// the sleep and SMC requests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"

class PowerFixture : public GuestTimeFixture {
protected:
    void SetUp() override {}
    // The interrupt controllers, ports and async area; then power
    // management's start-up unless asked not to.
    void Start(uint32_t chipset = 965, uint32_t osType = 0x0905, bool powerMan = true);
    void TearDown() override;
    // The blocking DPC queue without the records a test left in it.
    static void ForgetBlockingDpcs();

    // --- ports through the dispatch ---
    static uint32_t In(uint16_t port, uint32_t size = 1);
    static void Out(uint16_t port, uint32_t value, uint32_t size = 1);
    static constexpr uint16_t kAcpi = 0x4000;
    static constexpr uint16_t kGpio = 0x4300;

    static Mon::PowerManState& Pm() { return Mon::g_PowerManState; }
    static Mon::ACPI_STATE& Acpi() { return Pm().ACPIState; }
    Mon::AcpiReqBlock* Req() { return reinterpret_cast<Mon::AcpiReqBlock*>(async_.data() + Mon::ASYNC_ACPI_REQ_OFFSET); }
    // The host posts power events (event bit 22) and the monitor takes them.
    void PostPowerEvents(uint32_t bits);

    // The SCI on IRQ 9: whether the line is asserted.
    static bool SciAsserted();

    // --- the host ---
    struct ApiCall {
        uint32_t api;
        std::vector<uint8_t> payload;
    };
    std::vector<ApiCall> apiCalls;
    uint32_t stops = 0, hibernates = 0;
    uint32_t CallsOf(uint32_t api) const;
    // The reply of API_GUEST_SLEEP.
    uint32_t wakingVector = 0x9A000;
    // The host's SMC keys by their four characters: type and value.
    struct SmcKey {
        std::string type;
        std::vector<uint8_t> value;
    };
    std::map<std::string, SmcKey> smcKeys;

private:
    void Serve(uint32_t vcpu, uint32_t reason);
    std::vector<uint8_t> async_;
    Saved<void*> asyncPtr_{Mon::g_MonBufPtrs.pAsync};
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::MonPrimaryOsInfo> primary_{Mon::MonState.PrimaryOsInfo};
    Saved<Mon::MonSmpData> smp_{Mon::MonState.SmpData};
};
