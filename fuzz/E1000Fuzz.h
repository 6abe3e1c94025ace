// The 8254x cards' register file, rings and timers: each input is a run of
// accesses to BAR0 (any width) and to IOADDR/IODATA, of words the guest
// writes into its descriptor rings, of frames the host puts into the
// receive ring, of the host's transmit pass, of timer expiries and of
// decoding switches, on one model per target.
#pragma once

#include <cstdint>
#include <cstring>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Pci/PciState.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/OemNet.h"
#include "FuzzSteps.h"
#include "network/E1000Machine.h"

namespace e1000fuzz {

using namespace Mon;

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

struct Step {
    uint8_t kind;       // bits 0-3: what; bits 4-5: access size
    uint16_t offset;
    uint32_t value;
} __attribute__((packed));

template <uint8_t MODEL>
class Fuzzer : public E1000Machine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        StartE1000(MODEL);
        Buf().cable = 0;
        StartRings();
    }

    void Run(const Step* steps, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t size = 1u << ((s.kind >> 4) % 3);
            // Half of the accesses go to page 0 and the register windows.
            const uint32_t offset = (s.kind & 0x80) ? s.offset % 0x6000 : s.offset * 2u;
            switch (s.kind & 0xF) {
            case 0: SetReg(offset & ~(size - 1), s.value, size); break;
            case 1: Reg(offset & ~(size - 1), size); break;
            case 2: IoWrite(offset, s.value); break;
            case 3: IoRead(offset); break;
            case 4: {
                const uint32_t word = s.value;
                PhyMemWrite(kTxRing + (s.offset % 0x2000), 4, &word);
                break;
            }
            case 5: HostReceive(Frame(Card().aConfiguredMac, kPeer, 14 + s.value % 1600, uint8_t(s.offset))); break;
            case 6:
                E1000Shared()[E1000_SH_TXDW_PENDING0 + (s.value & 1) * E1000_SH_QUEUE_STRIDE] = 1;
                Notify();
                break;
            case 7: HostTransmit(); break;
            case 8: FireTxdw(s.value & 1); break;
            case 9:
                if (S().block_irq)
                    FireBlockTimer();
                break;
            case 10: e1000_check_for_hang(0); break;
            case 11: Buf().cable = s.value & 1; Notify(); break;
            case 12:
                PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, s.value & 7, 2);
                PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, 7, 2);
                // The run loop's pass, where the window's old handlers are freed.
                PhyMemQuiescentPoint();
                break;
            case 13: {
                uint32_t value = s.value;
                IoPortWrite(E1000Ports(0), 4, &value, 1);
                break;
            }
            default:
                if (Card().cType == NET_MODEL_OEM)
                    PortOut(E1000Ports(0), OEM_CMD_SWITCH_BACK);
                break;
            }
        }
    }

private:
    uint32_t Reg(uint32_t offset, uint32_t size) { return PhysRead(E1000Bar0(0) + offset, size); }
};

} // namespace e1000fuzz
