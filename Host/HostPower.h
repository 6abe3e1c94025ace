// The host's end of the machine's power devices: the power block of the
// async request area, through which the host presses the power and sleep
// buttons, changes the online CPU count and the memory size and keeps the
// battery record; and the SMC keys it answers the monitor's key requests
// with.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Host {

class Driver;

class HostPower {
public:
    explicit HostPower(Driver& driver) : m_driver(driver) {}

    // One battery: remaining and full capacity in mAh; active, and fully
    // charged when they are equal. Before the machine starts.
    bool SetBattery(uint32_t remainingMah, uint32_t fullMah);
    // Sets the event bits (with their values) in the power block; the caller
    // then posts the hot-plug event.
    bool PressPowerButton() { return Post(kPowerButton); }
    bool PressSleepButton() { return Post(kSleepButton); }
    bool ChangeCpuCount(uint32_t cpus);
    bool ChangeMemorySize(uint32_t megabytes);

    // The SMC: a key's four characters, its type's four and its value.
    void AddSmcKey(const std::string& key, const std::string& type, const std::vector<uint8_t>& value);
    // Answers an API_READ_SMC_KEY_DATA record in place.
    void AnswerSmcKey(uint8_t* record, uint32_t bytes);

    static constexpr uint32_t kPowerButton = 0x1;
    static constexpr uint32_t kSleepButton = 0x2;
    static constexpr uint32_t kBattery = 0x4;
    static constexpr uint32_t kCpuCount = 0x8;
    static constexpr uint32_t kMemorySize = 0x10;

private:
    uint8_t* Block();
    bool Post(uint32_t bits);

    struct SmcKey {
        std::string type;
        std::vector<uint8_t> value;
    };
    Driver& m_driver;
    std::mutex m_mutex;
    std::map<std::string, SmcKey> m_smcKeys;
};

} // namespace Host
