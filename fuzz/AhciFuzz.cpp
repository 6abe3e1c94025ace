// The AHCI controller's register file: each input is a run of register
// writes (dwords and bytes) through the window's dispatch, writes into the
// command list, command tables and PRDTs in guest RAM, and configuration
// writes, on a controller reset before the run, with one disk behind port 0
// that the host's worker serves; the host's completions follow each step.
#include <cstdint>
#include <cstring>

#include "Emulation/Mainboard/Pci/Pci.h"
#include "FuzzSteps.h"
#include "storage/AhciMachine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-1: window dword, window byte, guest RAM, configuration
    uint16_t offset;
    uint32_t value;
} __attribute__((packed));

// Command structures in guest RAM the steps write into.
constexpr uint32_t kCommandBytes = 0x4000;

class Fuzzer : public AhciMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start({Drive{64, {1, 2}, ""}});
    }

    void Run(const Step* steps, size_t count)
    {
        std::memset(Hba().pRegs, 0, AHCI_WINDOW_BYTES);
        SetReg(AHCI_GHC, AHCI_GHC_HR);
        PciConfigWrite(kBdf, 0x92, 0x3F, 1);
        PciConfigWrite(kBdf, 0x82, 0, 2);
        std::vector<uint8_t> zeros(kCommandBytes);
        Poke(kCommandList, zeros.data(), kCommandBytes);
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            switch (s.kind & 3) {
            case 0:
                SetReg(s.offset % AHCI_WINDOW_BYTES & ~3u, s.value);
                break;
            case 1:
                SetReg(s.offset % AHCI_WINDOW_BYTES, s.value & 0xFF, 1);
                break;
            case 2:
                Poke<uint32_t>(kCommandList + (s.offset % kCommandBytes & ~3u), s.value);
                break;
            default:
                PciConfigWrite(kBdf, PCI_DEVICE_SPECIFIC + s.offset % 0xC0, s.value, 1);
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
