// The tools gate's request block: each input is a run of gate requests,
// every command form (one-shot, continued, flagged, chunked with and
// without output, output only, the sub-command gate) with the request code
// and sizes, buffer place, capacity and privilege the step gives and the
// payload its bytes fill, answered by the host program's own end. The
// block and its payload are exactly their size in the shared area, so a
// copy past them shows.
#include <cstdint>
#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Emulation/Input/KbdMouState.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "FuzzSteps.h"
#include "ToolsGateEnd.h"
#include "support/GuestMachine.h"
#include "support/TestHost.h"

namespace {

using namespace Mon;

struct Step {
    uint8_t form;       // bits 0-2: the command; bit 3: CPL 3; bits 4-7: events the host posts first
    uint8_t code;       // the request code, from a list of the gate's own or as it is
    uint16_t inSize;    // bytes of input (up to 8 KB)
    uint16_t capacity;
    uint16_t buffer;    // the buffer's place in 16-byte units
    uint32_t words[4];  // the payload's words 1-4, repeated through it
} __attribute__((packed));

constexpr uint32_t kCodes[] = {0, 1, 2, 8, 9, 11, 12, 20, 21, 6};
constexpr uint32_t kForms[] = {OTG_ONE_SHOT,          OTG_ONE_SHOT_CONTINUE,  OTG_ONE_SHOT_FLAGGED,
                               OTG_CHUNKED_WITH_OUTPUT, OTG_CHUNKED_INPUT_ONLY, OTG_CHUNKED_OUTPUT,
                               OTG_RDPMC_SUBCOMMAND,  OTG_HANDSHAKE};

class Fuzzer : public GuestMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        g_KbdMouState.pAsyncReq = static_cast<uint8_t*>(g_MonBufPtrs.pAsync);
        ElementRingInit(&Mouse()->EvRing, MOU_EVENT_SLOTS, MOU_EVENT_BYTES);
        Mouse()->uMarker = MOU_REQ_MARKER;
        previous_ = TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            AppMessage* m = AppMessageOf(vcpu);
            uint32_t api;
            std::memcpy(&api, m->Data, 4);
            const bool mine = reason == HOST_RET_REQUEST && m->uCommand == APP_CMD_API_REQUEST &&
                              end_.Serve(static_cast<uint8_t*>(g_MonBufPtrs.pAsync), api,
                                         m->Data + APP_DATA_API_BYTES, m->uLength >= 4 ? m->uLength - 4 : 0);
            if (!mine && previous_)
                previous_(vcpu, reason);
        });
    }

    void Run(const Step* steps, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const Step& s = steps[i];
            env.SetCpl(s.form & 8 ? 3 : 0);
            for (uint32_t e = 0; e < (uint32_t)(s.form >> 4); e++) {
                uint8_t event[44] = {};
                Host::PostPointerEvent(Mouse(), event);
            }
            const uint64_t buffer = 0x1000 + (uint64_t)(s.buffer % 0x8000) * 16;
            uint32_t words[2100];
            words[0] = s.code < sizeof kCodes / 4 * 16 ? kCodes[s.code % (sizeof kCodes / 4)] : s.code;
            for (uint32_t k = 1; k < 2100; k++)
                words[k] = s.words[(k - 1) % 4];
            Poke(buffer, words, sizeof words);
            const uint32_t form = kForms[s.form & 7];
            const uint32_t regs[6] = {form, form == OTG_RDPMC_SUBCOMMAND ? 7u : (uint32_t)s.inSize, 0,
                                      form == OTG_RDPMC_SUBCOMMAND ? s.words[0] % 32 : (uint32_t)s.capacity,
                                      form == OTG_RDPMC_SUBCOMMAND ? (uint32_t)buffer : (uint32_t)s.inSize,
                                      (uint32_t)buffer};
            const uint32_t order[] = {0, 3, 1, 2, 6, 7};
            for (uint32_t r = 0; r < 6; r++)
                env.Gpr(order[r]) = regs[r];
            Catch([] { OtgRdpmcCommand(); });
        }
    }

private:
    static MouReq* Mouse()
    {
        return reinterpret_cast<MouReq*>(static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + MOU_REQ_OFFSET);
    }
    Host::ToolsGateEnd end_{[](const std::string&) {}, [](uint64_t) {}};
    TestHost::RequestHandler previous_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<Fuzzer, Step>(data, size);
}
