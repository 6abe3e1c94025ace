// The converters and the after-load checks of the state image: a saved
// image of the CPU table (descriptor records, guest FPU areas) and of the
// PCI bus with an MSI-X function, with the input's changes written over
// it: data lengths of chosen slots (the older layouts' sizes among them),
// the image's soft version and (offset, byte) pairs. After each input the
// saved image must load again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareTables.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "network/E1000Machine.h"
#include "sare/SareFixture.h"

namespace {

using namespace Mon;

class Fuzzer : public E1000Machine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        StartE1000(NET_MODEL_E1000E);
        EnableMsix();
        // The load does not map the configuration window again here.
        g_PciBus.NorthBase = 0;
        g_SareVerbose = 0;
        root = tables.Root(tables.Make({SareTest::Tables::Sub("cpu", g_Emulate_Cpu),
                                        SareTest::Tables::Sub("pci", g_Emulate_PCI)}));
        if (!SareTest::Save(root, good, 0x80000))
            abort();
        good.resize(SaReImageLength(good.data(), (u32)good.size()));
        for (size_t at = SARE_ROOT_HDR_OFFSET; at + SARE_HDR_SIZE <= good.size(); at += SARE_HDR_SIZE) {
            SareFileItemHdr h;
            memcpy(&h, good.data() + at, sizeof h);
            if (h.FileType == TypeVar && h.uLength)
                slots.push_back(at);
        }
    }

    void Run(const uint8_t* data, size_t size)
    {
        static const u32 kLengths[] = {20, 24, 40, 48, 512, 1024, 832 * 3, 0x4000, 0x4200, 700, 0, 2};
        std::vector<uint8_t> image = good;
        size_t i = 0;
        for (; i + 3 <= size; i += 3) {
            const uint8_t op = data[i];
            const uint16_t arg = uint16_t(data[i + 1] << 8 | data[i + 2]);
            if (op < 0x40) {
                // A slot's length: one of the older layouts' or any.
                const size_t at = slots[arg % slots.size()];
                const u32 length = op & 0x20 ? arg : kLengths[op % (sizeof kLengths / sizeof kLengths[0])];
                memcpy(image.data() + at + 8, &length, 4);
            } else if (op < 0x50) {
                g_Snapshot.m_iSavFileVersionSoft = 0x30000u + arg % 0x100;
            } else {
                image[arg % image.size()] = op;
            }
        }
        std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
        memcpy(exact.get(), image.data(), image.size());
        (void)SaReLoadMain(root, exact.get(), (u32)image.size(), 3);
        g_Snapshot.m_iSavFileVersionSoft = SARE_VERSION_SOFT;
        if (!SaReLoadMain(root, good.data(), (u32)good.size(), 3))
            abort();
    }

private:
    SareTest::Tables tables;
    const SareItem* root = nullptr;
    std::vector<uint8_t> good;
    std::vector<size_t> slots;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fuzzer* fuzzer = [] {
        auto* f = new Fuzzer;
        f->Begin();
        return f;
    }();
    fuzzer->Run(data, size);
    return 0;
}
