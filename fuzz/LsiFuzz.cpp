// The LSI MPT controller's register file: each input is a run of register
// reads and writes through its I/O window, writes into the request frames
// and the scatter lists in guest RAM, and posts of those frames and of free
// reply frames, on a controller reset before the run, with one disk behind
// target 0 that the host's worker serves; the host's replies follow each
// step.
#include <cstdint>
#include <cstring>

#include "FuzzSteps.h"
#include "storage/ScsiMachine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-2: write, read, odd-sized access, guest RAM, request post, free frame
    uint16_t offset;
    uint32_t value;
} __attribute__((packed));

constexpr uint64_t kFrames = 0x100000;
constexpr uint32_t kFrameBytes = 0x2000;

class Fuzzer : public ScsiMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start(true, {{64}});
    }

    void Run(const Step* steps, size_t count)
    {
        Out(LSI_DOORBELL, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << 24);
        std::vector<uint8_t> zeros(kFrameBytes);
        Poke(kFrames, zeros.data(), kFrameBytes);
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t reg = s.offset % 0x50 & ~3u;
            switch (s.kind & 7) {
            case 0: Out(reg, s.value); break;
            case 1: In(reg); Dispatch(); break;
            case 2: Out(reg, s.value, 1 + (s.kind >> 3 & 1)); break;
            case 3: Poke<uint32_t>(kFrames + (s.offset % kFrameBytes & ~3u), s.value); break;
            case 4: Out(LSI_REQUEST_QUEUE, uint32_t(kFrames + s.offset % kFrameBytes)); break;
            case 5: Out(LSI_REPLY_QUEUE, uint32_t(kFrames + s.offset % kFrameBytes)); break;
            default: Out(LSI_DOORBELL, (s.value & 0x00FF0000) | MPI_FUNCTION_HANDSHAKE << 24); break;
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<Fuzzer, Step>(data, size);
}
