/*
 * Drives the emulated card the way a guest driver would, and plays the host's side of the transmit
 * ring. Register helpers go through BAR0 or the port pair, while the shared-page helpers touch the
 * register image directly and so bypass the card's write handling. StartRings has to come before
 * Transmit, which fills a slot and moves the tail; HostTransmit then walks the ring and returns
 * the frames, and the Rx readers look at what the card wrote to guest memory.
 */
#include "network/E1000Machine.h"

#include <cstring>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Emulation/Network/Ne2k.h"

using namespace Mon;

uint32_t E1000Machine::Shared(uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, E1000Shared() + offset, 4);
    return v;
}

void E1000Machine::SetShared(uint32_t offset, uint32_t value) { std::memcpy(E1000Shared() + offset, &value, 4); }

uint32_t E1000Machine::IoRead(uint32_t offset)
{
    PortOut(E1000Ports(0), offset);
    return PortIn(uint16_t(E1000Ports(0) + 4));
}

void E1000Machine::IoWrite(uint32_t offset, uint32_t value)
{
    PortOut(E1000Ports(0), offset);
    PortOut(uint16_t(E1000Ports(0) + 4), value);
}

uint16_t E1000Machine::EepromWord(uint32_t address)
{
    // The address field starts at bit 2 on the E1000E and at bit 8 otherwise, with bit 0 starting
    // the read: word 5 is written as 0x15 or 0x501.
    const bool e = Card().cConfiguredType == NET_MODEL_E1000E;
    SetReg(0x14, e ? (address << 2 | 1) : (address << 8 | 1));
    return uint16_t(Reg(0x14) >> 16);
}

uint16_t E1000Machine::PhyRead(uint32_t reg)
{
    // Opcode 2 reads from PHY address 1, so register 2 gives 0x08220000; the result comes back in
    // the low 16 bits.
    SetReg(0x20, 2u << 26 | 1u << 21 | reg << 16);
    return uint16_t(Reg(0x20));
}

void E1000Machine::PhyWrite(uint32_t reg, uint16_t value) { SetReg(0x20, 1u << 26 | 1u << 21 | reg << 16 | value); }

void E1000Machine::EnableMsi()
{
    const uint32_t bdf = netcard_pci_addr(0);
    PciConfigWrite(bdf, 0xF4, uint32_t(MsiAddress(0)));
    PciConfigWrite(bdf, 0xF8, 0);
    PciConfigWrite(bdf, 0xFC, kMsiVector, 2);
    // The enable bit goes last, once address and data are in place.
    PciConfigWrite(bdf, 0xF2, 1, 2);
}

void E1000Machine::EnableMsix()
{
    for (uint32_t v = 0; v < E1000_MSIX_VECTORS; v++) {
        const uint64_t entry = E1000Msix(0) + v * MSIX_ENTRY_SIZE;
        PhysWrite(entry, uint32_t(MsiAddress(0)));
        PhysWrite(entry + 4, 0);
        PhysWrite(entry + 8, kMsixVector + v);
        // A zero vector control word leaves the entry unmasked.
        PhysWrite(entry + 12, 0);
    }
    PciConfigWrite(netcard_pci_addr(0), 0xA2, MSIX_CTRL_ENABLE, 2);
}

void E1000Machine::StartRings(uint32_t rctlExtra)
{
    SetShared(E1000_TDBAL, uint32_t(kTxRing));
    SetShared(E1000_TDLEN, kSlots * 16);
    SetShared(E1000_RDBAL, uint32_t(kRxRing));
    SetShared(E1000_RDLEN, kSlots * 16);
    for (uint32_t slot = 0; slot < kSlots; slot++) {
        const uint64_t address = kRxData + 2048ull * slot;
        PhyMemWrite(kRxRing + 16 * slot, 8, &address);
    }
    SetReg(E1000_TDT, 0);
    // Head equal to tail means no free descriptor, so with the head at 0 this offers slots 0 to
    // 14.
    SetReg(E1000_RDT, kSlots - 1);
    SetReg(0x400, E1000_TCTL_EN);
    SetReg(0x100, E1000_RCTL_EN | E1000_RCTL_BAM | rctlExtra);
}

void E1000Machine::Transmit(uint32_t slot, const std::vector<uint8_t>& frame)
{
    // Buffers are 2048 bytes apart, so a longer frame would run into the next slot's.
    PhyMemWrite(kTxData + 2048ull * slot, uint32_t(frame.size()), frame.data());
    uint8_t d[16] = {};
    const uint64_t address = kTxData + 2048ull * slot;
    const uint16_t length = uint16_t(frame.size());
    std::memcpy(d, &address, 8);
    std::memcpy(d + 8, &length, 2);
    d[11] = 0x01 | 0x08;     // EOP, RS
    PhyMemWrite(kTxRing + 16 * slot, 16, d);
    // The tail write kicks the card, so buffer and descriptor must already be in memory; slot 15
    // wraps the tail to 0.
    SetReg(E1000_TDT, (slot + 1) % kSlots);
}

std::vector<std::vector<uint8_t>> E1000Machine::HostTransmit()
{
    std::vector<std::vector<uint8_t>> frames;
    Host::E1000TxIo io;
    io.guestRead = [](uint64_t phys, void* dst, uint32_t length) {
        if (!PhyMemIsGuestRam(phys, length))
            return false;
        PhyMemRead(phys, length, dst);
        return true;
    };
    io.guestWrite = [](uint64_t phys, const void* src, uint32_t length) {
        if (!PhyMemIsGuestRam(phys, length))
            return false;
        PhyMemWrite(phys, length, src);
        return true;
    };
    io.send = [&frames](const uint8_t* f, uint32_t n) { frames.emplace_back(f, f + n); };
    Host::E1000TxDrain(E1000Shared(), 0, txQueue_, io);
    return frames;
}

std::vector<uint8_t> E1000Machine::RxBuffer(uint32_t slot, uint32_t length)
{
    std::vector<uint8_t> bytes(length);
    PhyMemRead(kRxData + 2048ull * slot, length, bytes.data());
    return bytes;
}

uint16_t E1000Machine::RxLength(uint32_t slot)
{
    uint16_t v;
    PhyMemRead(kRxRing + 16 * slot + 8, 2, &v);
    return v;
}

uint8_t E1000Machine::RxStatus(uint32_t slot)
{
    uint8_t v;
    PhyMemRead(kRxRing + 16 * slot + 12, 1, &v);
    return v;
}

void E1000Machine::FireTxdw(uint32_t q)
{
    SysTimer& t = S().txdw_timer[q];
    // Calls the timer's callback directly, without waiting for it to expire.
    t.TimerFunc(0, t.uArgument);
}

void E1000Machine::FireBlockTimer()
{
    RTimer& t = S().blockirq_timer;
    t.pfnCallback(t.uArgument);
}
