// The NE2000 card's register file: each input is a run of port accesses
// (register, data-port strings, reset) of every size on a card brought up
// by its driver, with words of the host's receive ring and its positions
// written between them and the card's notify pass run; the card's record
// and network buffer are exactly their size, so a step past them shows.
#include <cstdint>
#include <cstring>

#include "Emulation/IoPorts.h"
#include "FuzzSteps.h"
#include "network/Ne2kMachine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-1: write, read, host ring word, notify; bits 2-3: size; bits 4-7: count
    uint8_t offset;
    uint32_t value;
} __attribute__((packed));

class Fuzzer : public Ne2kMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start();
    }

    void Run(const Step* steps, size_t count)
    {
        Init();
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t size = 1u << ((s.kind >> 2) % 3);
            const uint32_t n = 1 + (s.kind >> 4);
            uint8_t data[4 * 16];
            for (uint32_t k = 0; k < sizeof data; k++)
                data[k] = uint8_t(s.value >> (8 * (k & 3)));
            switch (s.kind & 3) {
            case 0:
                IoPortWrite(uint16_t(kBase + (s.offset & 0x1F)), size, data, (s.offset & 0x10) ? n : 1);
                break;
            case 1:
                IoPortRead(uint16_t(kBase + (s.offset & 0x1F)), size, data, (s.offset & 0x10) ? n : 1);
                break;
            case 2: {
                // A word of the shared buffer's header or receive ring.
                auto* words = reinterpret_cast<uint32_t*>(&Buf());
                const uint32_t at = s.offset % 16 < 12 ? s.offset % 16 : 0x100 + s.offset;
                words[at] = s.value;
                break;
            }
            default:
                Notify();
                break;
            }
            HostTake();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<Fuzzer, Step>(data, size);
}
