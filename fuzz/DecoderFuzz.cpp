// The decoder and the printer over raw bytes: the first byte chooses the
// code mode, the second the printer's buffer size, the rest are the bytes
// at the fetch address. The printer's buffer is exactly that size, so a
// write past it is caught; its text must end inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"

namespace {

using DcTest::Mode;

constexpr Mode kModes[] = {Mode::Real, Mode::V86, Mode::Prot16, Mode::Prot32, Mode::Compat32, Mode::Long64};
constexpr size_t kMaxBytes = 64;   // the environment's code buffer

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DcTest::Env env;
    if (size < 2)
        return 0;
    env.SetMode(kModes[data[0] % (sizeof kModes / sizeof kModes[0])]);
    const uint32_t textSize = data[1] ? data[1] : 256;
    std::vector<uint8_t> bytes(data + 2, data + 2 + std::min(size - 2, kMaxBytes));

    std::unique_ptr<char[]> text(new char[textSize]);
    for (bool resolve : {false, true}) {
        Mon::DcInstruction* instr = env.Decode(bytes, resolve);
        if (instr->uStatus < Mon::DC_STATUS_DECODED)
            continue;
        (void)Mon::DcGetInstrFlags(instr);
        Mon::DcPrintInstruction(instr, text.get(), textSize);
        if (!std::memchr(text.get(), 0, textSize))
            std::abort();   // the text does not end inside its buffer
    }
    // The debugger's way: decode, resolve and print in one.
    Mon::DcDisassembleToText(env.CodeAddress(), Mon::DC_FETCH_MONITOR, text.get(), textSize);
    if (!std::memchr(text.get(), 0, textSize))
        std::abort();
    return 0;
}
