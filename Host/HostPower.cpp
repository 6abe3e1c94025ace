#include "HostPower.h"

#include <algorithm>
#include <cstring>

#include "Driver.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Smc.h"

namespace Host {

namespace {

// Smart Battery Data words the record carries.
constexpr uint32_t kRemainingCapacity = 0x0F;
constexpr uint32_t kFullChargeCapacity = 0x10;
constexpr uint32_t kDesignCapacity = 0x18;

void PutWord(uint8_t* record, uint32_t command, uint16_t value)
{
    std::memcpy(record + Mon::BATTERY_WORDS + 2 * command, &value, sizeof value);
}

} // namespace

uint8_t* HostPower::Block()
{
    uint8_t* async = m_driver.HostView(Mon::ASYNC_MEMORY, 0);
    return async ? async + Mon::ASYNC_ACPI_REQ_OFFSET : nullptr;
}

bool HostPower::Post(uint32_t bits)
{
    auto* req = reinterpret_cast<Mon::AcpiReqBlock*>(Block());
    if (!req)
        return false;
    __atomic_fetch_or(&req->uPowerEvents, bits, __ATOMIC_SEQ_CST);
    return true;
}

// The record is written under its shared lock only once the monitor runs;
// before, the block is the host's alone.
bool HostPower::SetBattery(uint32_t remainingMah, uint32_t fullMah)
{
    auto* req = reinterpret_cast<Mon::AcpiReqBlock*>(Block());
    if (!req)
        return false;
    uint8_t* record = req->BatteryRecord;
    std::memset(record, 0, Mon::BATTERY_RECORD_SIZE);
    const uint32_t active = 1;
    std::memcpy(record + Mon::BATTERY_STATE_FLAG, &active, sizeof active);
    PutWord(record, kRemainingCapacity, (uint16_t)remainingMah);
    PutWord(record, kFullChargeCapacity, (uint16_t)fullMah);
    PutWord(record, kDesignCapacity, (uint16_t)fullMah);
    PutWord(record, Mon::SBD_BATTERY_STATUS, remainingMah >= fullMah ? Mon::SBD_FULLY_CHARGED : 0);
    const char* strings[] = {"monhost", "battery", "LION"};
    for (uint32_t i = 0; i < 3; i++)
        std::strncpy(reinterpret_cast<char*>(record + Mon::BATTERY_STRINGS + i * Mon::BATTERY_STRING_SIZE), strings[i],
                     Mon::BATTERY_STRING_SIZE - 1);
    req->uBatteryCount = 1;
    return true;
}

bool HostPower::ChangeCpuCount(uint32_t cpus)
{
    auto* req = reinterpret_cast<Mon::AcpiReqBlock*>(Block());
    if (!req)
        return false;
    req->uOnlineCpus = cpus;
    return Post(kCpuCount);
}

bool HostPower::ChangeMemorySize(uint32_t megabytes)
{
    auto* req = reinterpret_cast<Mon::AcpiReqBlock*>(Block());
    if (!req)
        return false;
    req->uMemorySizeMb = megabytes;
    return Post(kMemorySize);
}

void HostPower::AddSmcKey(const std::string& key, const std::string& type, const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_smcKeys[key] = {type, value};
}

// A key the host does not know is answered with length 0.
void HostPower::AnswerSmcKey(uint8_t* record, uint32_t bytes)
{
    Mon::SmcKeyRequest r;
    if (bytes < sizeof r)
        return;
    std::memcpy(&r, record, sizeof r);
    r.ValLen = 0;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_smcKeys.find(std::string(reinterpret_cast<const char*>(r.Key), sizeof r.Key));
        if (it != m_smcKeys.end()) {
            std::memcpy(r.Type, it->second.type.data(), sizeof r.Type);
            const size_t n = std::min(it->second.value.size(), sizeof r.Val);
            std::memcpy(r.Val, it->second.value.data(), n);
            r.ValLen = static_cast<uint8_t>(n);
        }
    }
    std::memcpy(record, &r, sizeof r);
}

} // namespace Host
