// The BusLogic adapter's ports: each input is a run of port reads and
// writes (control, command and parameters, interrupt, geometry), writes
// into the mailboxes and CCBs in guest RAM and start-mailbox commands, on
// a hard reset before the run, with one disk behind target 0 that the
// host's worker serves; the host's completions follow each step.
#include <cstdint>
#include <cstring>

#include "FuzzSteps.h"
#include "storage/ScsiMachine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-1: port write, port read, guest RAM, mailbox init and start
    uint16_t offset;
    uint32_t value;
} __attribute__((packed));

constexpr uint64_t kArea = 0x100000;
constexpr uint32_t kAreaBytes = 0x1000;

class Fuzzer : public ScsiMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start(false, {{64}});
    }

    void Run(const Step* steps, size_t count)
    {
        Out(0, BL_CONTROL_HARD_RESET, 1);
        std::vector<uint8_t> zeros(kAreaBytes);
        Poke(kArea, zeros.data(), kAreaBytes);
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            switch (s.kind & 3) {
            case 0: Out(s.offset % 4, s.value & 0xFF, 1); break;
            case 1: In(s.offset % 4, 1); Dispatch(); break;
            case 2: Poke<uint32_t>(kArea + (s.offset % kAreaBytes & ~3u), s.value); break;
            default: {
                const uint32_t base = uint32_t(kArea + (s.offset % kAreaBytes));
                const uint8_t init[] = {0x81, uint8_t(s.value % 8 + 1), uint8_t(base), uint8_t(base >> 8),
                                        uint8_t(base >> 16), uint8_t(base >> 24)};
                for (uint8_t b : init)
                    Out(1, b, 1);
                Out(1, 0x02, 1);
                break;
            }
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<Fuzzer, Step>(data, size);
}
