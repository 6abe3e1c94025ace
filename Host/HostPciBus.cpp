#include "HostPciBus.h"

#include <cstring>

namespace Host {

namespace {

constexpr uint16_t ADDRESS_PORT = 0xCF8;
constexpr uint32_t PORTS = 8;

uint32_t Ones(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

} // namespace

uint32_t HostPciFunction::Get(uint32_t offset, uint32_t size) const
{
    uint32_t value = 0;
    if (offset < sizeof config && size <= sizeof config - offset)
        std::memcpy(&value, config + offset, size);
    return value;
}

void HostPciFunction::Set(uint32_t offset, uint32_t value, uint32_t size)
{
    if (offset < sizeof config && size <= sizeof config - offset)
        std::memcpy(config + offset, &value, size);
}

void HostPciFunction::SetWritable(uint32_t offset, uint32_t mask, uint32_t size)
{
    if (offset < sizeof writable && size <= sizeof writable - offset)
        std::memcpy(writable + offset, &mask, size);
}

uint32_t HostPciFunction::ConfigRead(uint32_t offset, uint32_t size) { return Get(offset, size); }

void HostPciFunction::ConfigWrite(uint32_t offset, uint32_t size, uint32_t value)
{
    for (uint32_t i = 0; i < size && offset + i < sizeof config; i++) {
        const uint8_t mask = writable[offset + i], byte = uint8_t(value >> 8 * i);
        config[offset + i] = uint8_t((config[offset + i] & ~mask) | (byte & mask));
    }
}

HostPciBridge::HostPciBridge(uint32_t secondary, uint32_t subordinate, uint8_t bridgeControl)
{
    Set(0x00, 0x0001F0E1, 4);
    Set(0x0A, 0x0604, 2);
    Set(0x0E, 0x01, 1);
    Set(0x18, secondary << 8 | subordinate << 16, 4);
    Set(0x3E, bridgeControl, 1);
    SetWritable(0x3E, 0xFF, 1);
}

HostVgaController::HostVgaController()
{
    Set(0x00, 0x0002F0E1, 4);
    Set(0x04, 0x0003, 2);
    SetWritable(0x04, 0x0007, 2);
    Set(0x0A, 0x0300, 2);
}

HostPciBus::~HostPciBus()
{
    if (m_attached)
        Plat::PortBusDetach(this);
}

bool HostPciBus::Attach()
{
    m_attached = Plat::PortBusAttach(ADDRESS_PORT, PORTS, this);
    return m_attached;
}

void HostPciBus::Place(uint32_t bus, uint32_t device, uint32_t function, HostPciFunction* f)
{
    std::lock_guard g(m_mutex);
    m_functions[bus << 8 | (device & 31) << 3 | (function & 7)] = f;
}

HostPciFunction* HostPciBus::Addressed()
{
    if (!(m_address & 0x80000000u))
        return nullptr;
    const auto it = m_functions.find((m_address >> 8) & 0xFFFF);
    return it == m_functions.end() ? nullptr : it->second;
}

uint32_t HostPciBus::PortRead(uint16_t offset, unsigned size)
{
    std::lock_guard g(m_mutex);
    if (offset < 4)
        return offset == 0 && size == 4 ? m_address : Ones(size);
    HostPciFunction* f = Addressed();
    if (!f)
        return Ones(size);
    return f->ConfigRead((m_address & 0xFC) + (offset - 4), size);
}

void HostPciBus::PortWrite(uint16_t offset, unsigned size, uint32_t value)
{
    std::lock_guard g(m_mutex);
    if (offset < 4) {
        if (offset == 0 && size == 4)
            m_address = value;
        return;
    }
    if (HostPciFunction* f = Addressed())
        f->ConfigWrite((m_address & 0xFC) + (offset - 4), size, value);
}

} // namespace Host
