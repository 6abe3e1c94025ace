/*
 * Runs a software PCI function: configuration space, an I/O BAR, memory and ROM pages, and a level
 * interrupt. Start acquires the resources, programs the configuration, snapshots it and launches a
 * thread; Fill copies that snapshot into a shared record and keeps its address, so later
 * interrupts can flag it. Interrupt and the doorbell port raise m_asked, the thread moves m_served
 * up to it, and m_mutex guards what configuration accesses, port accesses and the thread share.
 * PassThroughHost owns the devices and places them on its bus.
 */
#include "PassThroughDevice.h"

#include <cstring>

#include "PhysMem.h"

namespace Host {

namespace {

constexpr uint32_t COMMAND = 0x04;
constexpr uint32_t STATUS = 0x06;
constexpr uint16_t COMMAND_IO = 0x1;
constexpr uint16_t COMMAND_MASTER = 0x4;
constexpr uint16_t COMMAND_INT_DISABLE = 0x400;
constexpr uint16_t STATUS_INTERRUPT = 0x08;
constexpr uint16_t STATUS_CAP_LIST = 0x10;
constexpr uint16_t STATUS_W1C = 0xF900;
constexpr uint16_t PCIE_FLR = 0x8000;   // device control: initiate function-level reset
constexpr uint32_t PM_D3HOT = 3;

uint32_t Ones(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

} // namespace

PassThroughDevice::PassThroughDevice(const PassThroughPlace& place, uint16_t ioBase) : m_place(place), m_ioBase(ioBase)
{
}

// The thread is stopped and joined first, because it uses members that are torn down after it.
PassThroughDevice::~PassThroughDevice()
{
    {
        std::lock_guard g(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_ioAttached)
        Plat::PortBusDetach(&m_ioBar);
    if (m_firstPage != ~0ull) {
        for (uint64_t k = 0; k < kRunPages; k++)
            Plat::PhysMemFreePage(m_firstPage + k);
    }
}

bool PassThroughDevice::Start(std::string* error)
{
    if (!Plat::PhysMemInit()) {
        *error = "the memory file cannot be created";
        return false;
    }
    // BARs are naturally aligned: the run has room to align the memory, and
    // the ROM behind it is then aligned too.
    constexpr uint64_t memoryPages = kMemoryBytes / 4096;
    const uint64_t run = Plat::PhysMemAllocContiguous(kRunPages, true);
    if (run == Plat::PHYS_NO_PAGE) {
        *error = "no room in the memory file for the device's memory";
        return false;
    }
    m_firstPage = run;
    // Rounds up to a multiple of four pages. The run is nine pages, six used and three spare: a
    // run at page 5 puts the memory at 8 to 11 and the ROM at 12 and 13, the run's last page.
    const uint64_t first = (run + memoryPages - 1) & ~(memoryPages - 1);
    m_memory = static_cast<uint8_t*>(Plat::PhysMemPtr(first));
    m_memoryBase = uint32_t(first * 4096);
    m_romBase = uint32_t((first + kMemoryBytes / 4096) * 4096);
    std::memset(m_memory, 0, kMemoryBytes);
    uint8_t* rom = static_cast<uint8_t*>(Plat::PhysMemPtr(first + kMemoryBytes / 4096));
    std::memset(rom, 0, kRomBytes);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    rom[2] = kRomBytes / 512;
    if (!Plat::PortBusAttach(m_ioBase, kIoPorts, &m_ioBar)) {
        *error = "its I/O ports are taken";
        return false;
    }
    m_ioAttached = true;
    PowerOn();
    // Taken before any later configuration write; Fill passes this copy on, not the live
    // registers.
    std::memcpy(m_programmed, config, sizeof m_programmed);
    m_thread = std::thread([this] { ThreadMain(); });
    return true;
}

void PassThroughDevice::PowerOn()
{
    std::memset(config, 0, sizeof config);
    std::memset(writable, 0, sizeof writable);
    Set(0x00, kVendor | uint32_t(kDevice) << 16, 4);
    Set(COMMAND, COMMAND_IO | 0x2 | COMMAND_MASTER, 2);
    SetWritable(COMMAND, 0x0407, 2);
    Set(STATUS, STATUS_CAP_LIST, 2);
    Set(0x08, m_place.classCode << 8 | 1u, 4);
    Set(0x10, m_ioBase | 1u, 4);
    // The mask works out to 0xFFFFFFE0, the address bits above the 32-port size; the memory BAR's
    // is 0xFFFFC000 for 16 KB, and the ROM's is 0xFFFFE000 plus its enable bit.
    SetWritable(0x10, ~(kIoPorts - 1) & ~3u, 4);
    Set(0x14, m_memoryBase, 4);
    SetWritable(0x14, ~(kMemoryBytes - 1) & ~0xFu, 4);
    Set(0x2C, 0x0001F0E1, 4);
    Set(0x30, m_romBase | 1u, 4);
    SetWritable(0x30, ~(kRomBytes - 1) | 1u, 4);
    Set(0x34, kPmCap, 1);
    Set(0x3C, kHostLine, 1);
    SetWritable(0x3C, 0xFF, 1);
    Set(0x3D, m_place.pin, 1);
    // Power management: D0-D3hot, the state writable.
    Set(kPmCap, 0x01 | kMsiCap << 8, 2);
    Set(kPmCap + 2, 0x0003, 2);
    SetWritable(kPmCap + 4, 0x0003, 2);
    // MSI: 64-bit addresses, one message.
    Set(kMsiCap, 0x05 | (m_place.pcie ? kPcieCap : 0) << 8, 2);
    Set(kMsiCap + 2, 0x0080, 2);
    SetWritable(kMsiCap + 2, 0x0001, 2);
    SetWritable(kMsiCap + 4, 0xFFFFFFFC, 4);
    SetWritable(kMsiCap + 8, 0xFFFFFFFF, 4);
    SetWritable(kMsiCap + 12, 0xFFFF, 2);
    // PCI Express endpoint with function-level reset.
    if (!m_place.pcie)
        return;
    Set(kPcieCap, 0x10, 2);
    Set(kPcieCap + 2, 0x0002, 2);
    Set(kPcieCap + 4, 1u << 28, 4);
    // Bit 15, the reset trigger, is left out of the mask, so ConfigWrite looks for it in the value
    // written and not in the register.
    SetWritable(kPcieCap + 8, 0x7FFF, 2);
}

// A function-level or power-management reset: decoding off, BARs and
// capabilities as at power-on before the host programmed them.
void PassThroughDevice::Reset()
{
    // Runs with m_mutex held by ConfigWrite. m_asked and m_served are kept, so waiters in
    // Interrupt and Settle are unaffected.
    m_resets++;
    Set(COMMAND, 0, 2);
    Set(STATUS, STATUS_CAP_LIST, 2);
    Set(0x10, 1, 4);
    Set(0x14, 0, 4);
    Set(0x30, 0, 4);
    Set(0x3C, 0, 1);
    Set(kPmCap + 4, 0, 2);
    Set(kMsiCap + 2, 0x0080, 2);
    Set(kPcieCap + 8, 0, 2);
    m_scratch = 0;
}

void PassThroughDevice::Fill(Mon::API_VTD_DEVICE* entry)
{
    std::lock_guard g(m_mutex);
    std::memset(entry, 0, sizeof *entry);
    entry->ucBus = uint8_t(m_place.bus);
    entry->ucDevice = uint8_t(m_place.device);
    entry->ucFunction = uint8_t(m_place.function);
    entry->iMsiMode = m_place.msi ? 0 : -1;
    entry->uBarCount = 6;
    entry->Bars[0] = {m_ioBase, 0, kIoPorts, 1, 0};
    entry->Bars[1] = {m_memoryBase, 0, kMemoryBytes, 0, 0};
    std::memcpy(entry->HostConfig, m_programmed, sizeof entry->HostConfig);
    entry->uRomPresent = 1;
    entry->uRomHostBase = m_romBase;
    entry->uRomSize = kRomBytes;
    // From here on HostHandler raises its request in this record, so the record must outlive the
    // device's interrupts.
    m_entry = entry;
}

uint32_t PassThroughDevice::ConfigRead(uint32_t offset, uint32_t size)
{
    std::lock_guard g(m_mutex);
    return Get(offset, size);
}

void PassThroughDevice::ConfigWrite(uint32_t offset, uint32_t size, uint32_t value)
{
    std::unique_lock g(m_mutex);
    const uint16_t command = uint16_t(Get(COMMAND, 2));
    const uint32_t pmState = Get(kPmCap + 4, 2) & 3;
    // Status bits are write-one-to-clear, in any access that covers them.
    for (uint32_t i = 0; i < size; i++) {
        const uint32_t at = offset + i;
        if (at == STATUS || at == STATUS + 1) {
            // Shifts the written byte to its place in the word: 0x80 written to the upper byte
            // gives 0x8000. The mask leaves out the interrupt status bit, which this loop
            // therefore cannot clear.
            const uint16_t clear = uint16_t((value >> 8 * i) & 0xFF) << 8 * (at - STATUS) & STATUS_W1C;
            Set(STATUS, Get(STATUS, 2) & ~clear, 2);
        }
    }
    // The reset test below works on value: a two-byte write of 0x8000 at kPcieCap + 8 shifts down
    // by 8 to 0x80 and matches. The other trigger is going from D3hot to D0, found by comparing
    // the state before and after this call.
    HostPciFunction::ConfigWrite(offset, size, value);
    // The reset bit lies in the upper byte of the device control word.
    if (m_place.pcie && offset <= kPcieCap + 9 && offset + size > kPcieCap + 9 &&
        (value >> 8 * (kPcieCap + 9 - offset)) & (PCIE_FLR >> 8))
        Reset();
    else if (pmState == PM_D3HOT && (Get(kPmCap + 4, 2) & 3) == 0)
        Reset();
    // Read again because a reset may have cleared it; the interrupt status is then clear too, and
    // nothing is raised.
    const uint16_t now = uint16_t(Get(COMMAND, 2));
    // The level interrupt fires again once its mask is lifted.
    if ((command & COMMAND_INT_DISABLE) && !(now & COMMAND_INT_DISABLE) && (Get(STATUS, 2) & STATUS_INTERRUPT))
        HostHandler();
}

// Callers hold m_mutex. The mask set here keeps the level interrupt from firing again until
// ConfigWrite sees it lifted; before Fill there is no record, and the device is just masked.
void PassThroughDevice::HostHandler()
{
    Set(COMMAND, Get(COMMAND, 2) | COMMAND_INT_DISABLE, 2);
    if (m_entry)
        __atomic_store_n(&m_entry->uIntRequest, 1, __ATOMIC_SEQ_CST);
}

// Takes a ticket and waits until m_served reaches it, so serving an earlier request does not end
// the wait. Needs the thread that Start launches.
void PassThroughDevice::Interrupt()
{
    std::unique_lock g(m_mutex);
    const uint32_t ticket = ++m_asked;
    m_wake.notify_all();
    m_done.wait(g, [&] { return m_served >= ticket || m_stop; });
}

void PassThroughDevice::Settle()
{
    std::unique_lock g(m_mutex);
    m_done.wait(g, [&] { return m_served >= m_asked || m_stop; });
}

// Clears the status bit alone: the interrupt stays masked until a command register write lifts the
// mask.
void PassThroughDevice::Acknowledge()
{
    std::lock_guard g(m_mutex);
    Set(STATUS, Get(STATUS, 2) & ~STATUS_INTERRUPT, 2);
}

void PassThroughDevice::ThreadMain()
{
    std::unique_lock g(m_mutex);
    for (;;) {
        m_wake.wait(g, [&] { return m_stop || m_served < m_asked; });
        if (m_stop)
            break;
        m_interrupts++;
        Set(STATUS, Get(STATUS, 2) | STATUS_INTERRUPT, 2);
        // While masked, the status bit stays pending, and ConfigWrite calls the handler on
        // unmasking.
        if (!(Get(COMMAND, 2) & COMMAND_INT_DISABLE))
            HostHandler();
        // Catches up in one step: if m_asked went from 3 to 5 before the thread ran, m_interrupts
        // grows by one and both requests are served.
        m_served = m_asked;
        m_done.notify_all();
    }
    m_done.notify_all();
}

uint32_t PassThroughDevice::IoBar::PortRead(uint16_t offset, unsigned size)
{
    PassThroughDevice& d = *m_owner;
    std::lock_guard g(d.m_mutex);
    if (!(d.Get(COMMAND, 2) & COMMAND_IO))
        return Ones(size);
    uint32_t value = 0;
    // Built byte by byte, so an access may straddle registers: two bytes at 0x10 read 0xB0 and
    // 0xB1, giving 0xB1B0.
    for (unsigned i = 0; i < size; i++) {
        const uint32_t at = offset + i;
        uint8_t byte;
        if (at < kRegScratch + 4)
            byte = uint8_t(d.m_scratch >> 8 * (at - kRegScratch));
        else if (at >= kRegCount && at < kRegCount + 4)
            byte = uint8_t(d.m_interrupts >> 8 * (at - kRegCount));
        else if (at >= kRegIdentity)
            byte = uint8_t(0xA0 + at);
        else
            byte = 0;
        value |= uint32_t(byte) << 8 * i;
    }
    return value;
}

void PassThroughDevice::IoBar::PortWrite(uint16_t offset, unsigned size, uint32_t value)
{
    PassThroughDevice& d = *m_owner;
    {
        std::lock_guard g(d.m_mutex);
        if (!(d.Get(COMMAND, 2) & COMMAND_IO))
            return;
        if (offset < kRegScratch + 4) {
            // Bytes past the register are dropped. A two-byte 0x1234 at offset 2 goes to shifts 16
            // and 24 and leaves the lower half as it was.
            for (unsigned i = 0; i < size && offset + i < 4; i++) {
                const uint32_t shift = 8 * (offset + i);
                d.m_scratch = (d.m_scratch & ~(0xFFu << shift)) | ((value >> 8 * i) & 0xFF) << shift;
            }
            return;
        }
        if (offset != kRegDoorbell)
            return;
        if (value == 2) {
            d.Set(STATUS, d.Get(STATUS, 2) & ~STATUS_INTERRUPT, 2);
            return;
        }
        if (value != 1)
            return;
        // Only asked here: the host thread raises it.
        ++d.m_asked;
        d.m_wake.notify_all();
    }
}

bool PassThroughHost::Start(const std::vector<PassThroughPlace>& places, std::string* error)
{
    if (places.empty())
        return true;
    if (!m_bus.Attach()) {
        *error = "the host's configuration ports are taken";
        return false;
    }
    for (uint32_t i = 0; i < places.size(); i++) {
        auto device = std::make_unique<PassThroughDevice>(places[i], uint16_t(kIoBase + 0x40 * i));
        // A device that fails is destroyed on return, releasing what it had taken; those set up
        // before it stay.
        if (!device->Start(error))
            return false;
        m_bus.Place(places[i].bus, places[i].device, places[i].function, device.get());
        m_devices.push_back(std::move(device));
    }
    return true;
}

void PassThroughHost::Fill(Mon::API_VTD* api, uint32_t count)
{
    std::memset(api, 0, sizeof *api);
    for (uint32_t i = 0; i < m_devices.size() && i < Mon::VTD_MAX_DEVICES; i++)
        m_devices[i]->Fill(&api->Devices[i]);
    // Stored as given, so it may differ from the number of records filled above.
    api->uDevices = count;
}

} // namespace Host
