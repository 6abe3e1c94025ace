// The virtio-net card's register file and queues: each input is a run of
// accesses to its header and configuration (features, queue placement,
// status, notifies, the switch word), of words the guest writes into its
// rings and buffers, and of frames the host puts into the card's receive
// ring, with the card's notify pass run between them.
#include <cstdint>
#include <cstring>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Network/OemNet.h"
#include "Emulation/VirtIO/PciVirtIO.h"
#include "FuzzSteps.h"
#include "network/Ne2kMachine.h"

namespace {

using namespace Mon;

constexpr uint64_t kRings = 0x100000;       // 64 pages the queues are placed in
constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

struct Step {
    uint8_t kind;       // bits 0-2: write, read, ring word, frame, notify, queue; bits 3-4: size
    uint8_t offset;
    uint32_t value;
} __attribute__((packed));

class Fuzzer : public Ne2kMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        StartModels({NET_MODEL_VIRTIO});
    }

    void Run(const Step* steps, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t size = 1u << ((s.kind >> 3) % 3);
            const uint32_t offset = s.offset % 40;
            switch (s.kind & 7) {
            case 0: SetVirtioReg(0, offset, s.value, size); break;
            case 1: VirtioReg(0, offset, size); break;
            case 2: {
                const uint32_t word = s.value;
                PhyMemWrite(kRings + (uint64_t)s.offset * 4 * 61, 4, &word);
                break;
            }
            case 3: HostReceive(Frame(Card().aPhyAddress, kPeer, 14 + s.value % 1501, s.offset)); break;
            case 4: Notify(); break;
            case 5:
                SetVirtioReg(0, VIRTIO_PCI_QUEUE_SEL, s.offset % 4, 2);
                SetVirtioReg(0, VIRTIO_PCI_QUEUE_PFN, uint32_t(kRings >> 12) + s.value % 64, 4);
                break;
            default:
                if (Card().cType == NET_MODEL_OEM)
                    PortOut(VirtioBase(0), OEM_CMD_SWITCH_BACK, 4);
                break;
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<Fuzzer, Step>(data, size);
}
