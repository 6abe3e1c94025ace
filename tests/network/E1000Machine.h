// A machine with one 8254x card (82545EM or 82574L) and a scripted driver:
// the card's registers through BAR0 and IOADDR/IODATA, its interrupts
// through INTx, MSI or MSI-X, transmit and receive rings in guest memory,
// and a host that walks the transmit ring with the host program's walker
// and puts frames into the card's receive ring.
#pragma once

#include <vector>

#include "E1000Tx.h"
#include "Emulation/Network/E1000.h"
#include "network/Ne2kMachine.h"

class E1000Machine : public Ne2kMachine {
protected:
    static constexpr uint64_t kTxRing = 0x200000, kRxRing = 0x201000;
    static constexpr uint64_t kTxData = 0x210000, kRxData = 0x220000;
    static constexpr uint32_t kSlots = 16;
    static constexpr uint32_t kMsiVector = 0x51, kMsixVector = 0x60;

    void StartE1000(uint8_t model) { StartModels({model}); }
    Mon::E1000State& S() { return Card().e1000; }
    uint32_t Reg(uint32_t offset) { return PhysRead(E1000Bar0(0) + offset); }
    void SetReg(uint32_t offset, uint32_t value, uint32_t size = 4) { PhysWrite(E1000Bar0(0) + offset, value, size); }
    uint32_t Shared(uint32_t offset);
    void SetShared(uint32_t offset, uint32_t value);
    uint32_t IoRead(uint32_t offset);
    void IoWrite(uint32_t offset, uint32_t value);

    uint16_t EepromWord(uint32_t address);
    uint16_t PhyRead(uint32_t reg);
    void PhyWrite(uint32_t reg, uint16_t value);

    // MSI to the local APIC 0 with kMsiVector; MSI-X (82574L) with vector v
    // sending kMsixVector + v.
    void EnableMsi();
    void EnableMsix();

    // The rings: transmit and receive of kSlots descriptors, receive
    // buffers of 2048 bytes (BSIZE 0) at kRxData + 2048 * slot; the
    // transmitter and the receiver on, RDT the last slot.
    void StartRings(uint32_t rctlExtra = 0);
    // A legacy transmit descriptor of the frame at slot, then TDT moved past it.
    void Transmit(uint32_t slot, const std::vector<uint8_t>& frame);
    // The host's pass over the transmit ring: the frames it sent.
    std::vector<std::vector<uint8_t>> HostTransmit();
    std::vector<uint8_t> RxBuffer(uint32_t slot, uint32_t length);
    uint16_t RxLength(uint32_t slot);
    uint8_t RxStatus(uint32_t slot);
    void FireTxdw(uint32_t q);
    void FireBlockTimer();

    Host::E1000TxQueue txQueue_;
};
