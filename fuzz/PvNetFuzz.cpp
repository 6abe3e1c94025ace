// The paravirtual card's register window on an NE2000 function: each input
// is a run of port accesses of every size (commands, data-port strings,
// the published ring positions, switches both ways) with words of the
// network buffer, which the guest also reaches through BAR 1, written
// between them and the card's notify pass run.
#include <cstdint>
#include <cstring>

#include "Emulation/IoPorts.h"
#include "Emulation/Network/OemNet.h"
#include "FuzzSteps.h"
#include "network/Ne2kMachine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-1: write, read, buffer word, notify; bits 2-3: size; bits 4-7: count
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
        Out(0, NET_OEM_SWITCH_VALUE, 4);
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t size = 1u << ((s.kind >> 2) % 3);
            const uint32_t n = 1 + (s.kind >> 4) * 64;
            static uint8_t data[4 * 1024];
            for (uint32_t k = 0; k < 4 * n; k++)
                data[k] = uint8_t(s.value >> (8 * (k & 3)));
            const uint16_t port = uint16_t(kBase + (s.offset & 0x1F));
            switch (s.kind & 3) {
            case 0: IoPortWrite(port, size, data, (s.offset & 0x20) ? n : 1); break;
            case 1: IoPortRead(port, size, data, (s.offset & 0x20) ? n : 1); break;
            case 2: {
                // A word of the buffer's header, or of either ring's start.
                auto* words = reinterpret_cast<uint32_t*>(&Buf());
                const uint32_t at = s.offset % 16 < 13 ? s.offset % 16
                                    : s.offset & 0x80 ? NET_SEND_RING_OFFSET / 4 + s.offset
                                                      : NET_RECV_RING_OFFSET / 4 + s.offset;
                words[at] = s.value;
                break;
            }
            default: Notify(); break;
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
