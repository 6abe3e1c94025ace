// The host's own PCI configuration mechanism on the port bus: the address
// port 0xCF8 and the data ports 0xCFC-0xCFF reach the functions the host
// program placed on its buses. An absent function reads all ones.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "Ports.h"

namespace Host {

// One host function: 256 bytes of configuration space with the bits
// software may write; devices refine reads and writes.
class HostPciFunction {
public:
    virtual ~HostPciFunction() = default;
    virtual uint32_t ConfigRead(uint32_t offset, uint32_t size);
    virtual void ConfigWrite(uint32_t offset, uint32_t size, uint32_t value);

    uint32_t Get(uint32_t offset, uint32_t size) const;
    void Set(uint32_t offset, uint32_t value, uint32_t size);
    void SetWritable(uint32_t offset, uint32_t mask, uint32_t size);

    uint8_t config[256] = {};
    uint8_t writable[256] = {};
};

// A PCI-to-PCI bridge between a primary bus and a range of buses: its bus
// numbers and bridge control are what the pass-through routing reads.
class HostPciBridge : public HostPciFunction {
public:
    HostPciBridge(uint32_t secondary, uint32_t subordinate, uint8_t bridgeControl);
};

// A display controller other than the passed-through one, decoding I/O.
class HostVgaController : public HostPciFunction {
public:
    HostVgaController();
};

class HostPciBus : public Plat::PortDevice {
public:
    HostPciBus() = default;
    ~HostPciBus() override;
    HostPciBus(const HostPciBus&) = delete;
    HostPciBus& operator=(const HostPciBus&) = delete;

    // Claims 0xCF8-0xCFF; false when another device holds them.
    bool Attach();
    // The function at bus:device.function, which must outlive the bus.
    void Place(uint32_t bus, uint32_t device, uint32_t function, HostPciFunction* f);

    uint32_t PortRead(uint16_t offset, unsigned size) override;
    void PortWrite(uint16_t offset, unsigned size, uint32_t value) override;

private:
    HostPciFunction* Addressed();

    std::mutex m_mutex;
    uint32_t m_address = 0;
    std::map<uint32_t, HostPciFunction*> m_functions;     // by bus << 8 | device << 3 | function
    bool m_attached = false;
};

} // namespace Host
