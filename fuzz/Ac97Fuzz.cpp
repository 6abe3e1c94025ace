// The AC'97 controller's ports: each input is a run of mixer and bus-master
// reads and writes of every size, descriptor and ring-header words the
// guest and the host write, and clock steps that expire the channels' run
// timers. The rings' contents are the host's, left as the steps write them.
#include <cstdint>
#include <cstring>

#include "FuzzSteps.h"
#include "sound/Ac97Machine.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t kind;       // bits 0-2: NAM write, NAM read, NABM write, NABM read, guest RAM, host words, time
    uint8_t size;
    uint16_t offset;
    uint32_t value;
} __attribute__((packed));

class Fuzzer : public Ac97Machine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start("", AC97_PV_PRESENT);
    }

    void Run(const Step* steps, size_t count)
    {
        SetNabm(0x2C, 0);   // a cold reset before each run
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            const uint32_t size = 1u << (s.size % 3);
            const uint32_t offset = s.offset & 0xFF & ~(size - 1);
            switch (s.kind % 7) {
            case 0: SetNam(offset, s.value, size); break;
            case 1: Nam(offset, size); break;
            case 2: SetNabm(offset, s.value, size); break;
            case 3: Nabm(offset, size); break;
            case 4: Poke<uint32_t>(kList + (s.offset % 0x3000 & ~3u), s.value); break;
            case 5: {
                // The words the host writes: rates, frame geometry, the rings.
                Ac97ChannelRegs& r = Regs(s.size % 2);
                uint32_t* words[] = {&r.rate_mul, &r.rate_div, &r.samples_in_frame, &r.bytes_per_sample,
                                     &r.samples_per_ms, &r.kept};
                if (s.offset % 8 < 6)
                    *words[s.offset % 8] = s.value % 0x10000;
                else
                    reinterpret_cast<volatile uint32_t*>(Ring(s.size % 2))[s.offset % 6] = s.value;
                break;
            }
            default:
                Advance(s.value % 50000);
                for (uint32_t c = 0; c < 2; c++)
                    if (TimerIsQueued(&g_SndCard.Channels[c].RunTimer))
                        Expire(c);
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
