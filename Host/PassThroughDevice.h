// A PCI function of the host program's own to pass through to the guest,
// since this machine has no device to give: configuration space with
// power-management, PCI Express (FLR) and MSI capabilities, a 32-port I/O
// BAR on the host's port bus, a memory BAR and an expansion ROM in pages of
// the memory file, and an interrupt whose status bit a host thread raises.
// The host fills the shared pass-through record from it as a host driver
// would, and sets the record's request word from its interrupt handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Emulation/VTd/VTd.h"
#include "HostPciBus.h"
#include "PassThroughPlace.h"

namespace Host {

class PassThroughDevice : public HostPciFunction {
public:
    static constexpr uint16_t kVendor = 0xF0E1;
    static constexpr uint16_t kDevice = 0x0100;
    static constexpr uint32_t kIoPorts = 32;
    static constexpr uint32_t kMemoryBytes = 4 * 4096;
    static constexpr uint32_t kRomBytes = 2 * 4096;
    static constexpr uint64_t kRunPages = (kMemoryBytes + kRomBytes) / 4096 + kMemoryBytes / 4096 - 1;
    static constexpr uint32_t kPmCap = 0x40;
    static constexpr uint32_t kMsiCap = 0x48;
    static constexpr uint32_t kPcieCap = 0x60;
    static constexpr uint8_t kHostLine = 11;
    // The I/O BAR's registers.
    static constexpr uint32_t kRegScratch = 0x00;      // read and write
    static constexpr uint32_t kRegDoorbell = 0x04;     // write 1: interrupt from the host thread; 2: acknowledge
    static constexpr uint32_t kRegCount = 0x08;        // interrupts raised
    static constexpr uint32_t kRegIdentity = 0x10;     // from here on: 0xA0 + the port's offset

    PassThroughDevice(const PassThroughPlace& place, uint16_t ioBase);
    ~PassThroughDevice() override;
    PassThroughDevice(const PassThroughDevice&) = delete;
    PassThroughDevice& operator=(const PassThroughDevice&) = delete;

    // Claims the I/O BAR's ports, takes the memory and ROM pages and starts
    // the interrupt thread; false with the reason.
    bool Start(std::string* error);
    // The shared record as a host driver fills it; the device then sets the
    // record's request word.
    void Fill(Mon::API_VTD_DEVICE* entry);
    const PassThroughPlace& Place() const { return m_place; }

    uint32_t ConfigRead(uint32_t offset, uint32_t size) override;
    void ConfigWrite(uint32_t offset, uint32_t size, uint32_t value) override;

    // The device asserts its interrupt (status bit 3) from the host thread;
    // returns once it has.
    void Interrupt();
    // Returns once the host thread has raised every interrupt asked of it
    // (through the doorbell register too).
    void Settle();
    void Acknowledge();
    uint8_t* Memory() const { return m_memory; }
    uint32_t MemoryBase() const { return m_memoryBase; }
    uint32_t RomBase() const { return m_romBase; }
    uint16_t IoBase() const { return m_ioBase; }
    uint32_t Resets() const { return m_resets; }
    uint32_t Interrupts() const { return m_interrupts; }
    // The configuration as the host left it programmed.
    const uint8_t* Programmed() const { return m_programmed; }

private:
    class IoBar : public Plat::PortDevice {
    public:
        explicit IoBar(PassThroughDevice* owner) : m_owner(owner) {}
        uint32_t PortRead(uint16_t offset, unsigned size) override;
        void PortWrite(uint16_t offset, unsigned size, uint32_t value) override;

    private:
        PassThroughDevice* m_owner;
    };

    void PowerOn();
    void Reset();
    // The host's interrupt handler: masks the device and notes the request.
    void HostHandler();
    void ThreadMain();

    PassThroughPlace m_place;
    uint16_t m_ioBase;
    IoBar m_ioBar{this};
    bool m_ioAttached = false;
    uint64_t m_firstPage = ~0ull;
    uint8_t* m_memory = nullptr;
    uint32_t m_memoryBase = 0;
    uint32_t m_romBase = 0;
    uint8_t m_programmed[256] = {};
    uint32_t m_scratch = 0;
    uint32_t m_resets = 0;
    uint32_t m_interrupts = 0;
    Mon::API_VTD_DEVICE* m_entry = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    uint32_t m_asked = 0;
    uint32_t m_served = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// The host side of a run's pass-through: the configuration ports, the
// devices at their places, and the shared records filled from them.
class PassThroughHost {
public:
    // The devices' I/O BARs lie from here on, 0x40 ports apart.
    static constexpr uint16_t kIoBase = 0xE800;

    // False with the reason when a device cannot be set up.
    bool Start(const std::vector<PassThroughPlace>& places, std::string* error);
    // The shared records, with the host's device count.
    void Fill(Mon::API_VTD* api, uint32_t count);
    void Fill(Mon::API_VTD* api) { Fill(api, uint32_t(m_devices.size())); }
    HostPciBus& Bus() { return m_bus; }
    PassThroughDevice& Device(uint32_t i) { return *m_devices[i]; }
    uint32_t Count() const { return uint32_t(m_devices.size()); }

private:
    HostPciBus m_bus;
    std::vector<std::unique_ptr<PassThroughDevice>> m_devices;
};

} // namespace Host
