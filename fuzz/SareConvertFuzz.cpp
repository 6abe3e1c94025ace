// The converters and the after-load checks of the state image: a saved
// image of the CPU table (descriptor records, guest FPU areas) and of the
// PCI bus with an MSI-X function, and one of the obsolete items (the older
// timer list with its entries, the timers' older slots) resumed with its
// conversion, with the input's changes written over them: data lengths of
// chosen slots (the older layouts' sizes among them), the image's soft
// version and (offset, byte) pairs. After each input the saved images must
// load again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Time/Watchdog.h"
#include "Emulation/Mainboard/PitState.h"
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
        Slots(good, slots);
        // Entries naming a VCPU's watchdog (a VCPU the machine may lack:
        // the input reaches it by changing the version) and PIT channels,
        // and a VCPU's slots.
        obsoleteRoot = tables.Root(tables.Make({SareTest::Tables::Sub("obsolete", g_SaReObsoleteStuff)}));
        SaReObsoleteStuff.TimerList[0] = {5000, 700, 1, 1, (u64)(uintptr_t)&g_PitState.aPitChannel[1].PitTimer, 0, 0};
        SaReObsoleteStuff.TimerList[1] = {0, 300, 1, 0, (u64)(uintptr_t)&g_PitState.aPitChannel[0].PitTimer, 0, 0};
        SaReObsoleteStuff.TimerList[2] = {5000, 700, 1, 1, (u64)(uintptr_t)WatchdogTimerHandler, 0, 31};
        SaReObsoleteStuff.uLenTimerList = 2;
        SaReObsoleteStuff.Vcpu[0] = {1000, 2000, 30, 40};
        SaReObsoleteStuff.uNeedToServiceMask = 1;
        if (!SareTest::Suspend(obsoleteRoot, obsolete, 0x8000))
            abort();
        obsolete.resize(SaReImageLength(obsolete.data(), (u32)obsolete.size()));
        Slots(obsolete, obsoleteSlots);
    }

    void Run(const uint8_t* data, size_t size)
    {
        // The first byte chooses the image.
        if (size && data[0] & 1)
            RunObsolete(data + 1, size - 1);
        else
            RunMain(data + (size != 0), size - (size != 0));
    }

private:
    static void Slots(const std::vector<uint8_t>& image, std::vector<size_t>& out)
    {
        for (size_t at = SARE_ROOT_HDR_OFFSET; at + SARE_HDR_SIZE <= image.size(); at += SARE_HDR_SIZE) {
            SareFileItemHdr h;
            memcpy(&h, image.data() + at, sizeof h);
            if (h.FileType == TypeVar && h.uLength)
                out.push_back(at);
        }
    }

    // The input's changes over a copy of base.
    static std::vector<uint8_t> Changed(const std::vector<uint8_t>& base, const std::vector<size_t>& slots,
                                        const uint8_t* data, size_t size)
    {
        static const u32 kLengths[] = {20, 24, 40, 48, 512, 1024, 832 * 3, 0x4000, 0x4200, 700, 0, 2};
        std::vector<uint8_t> image = base;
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
        return image;
    }

    void RunMain(const uint8_t* data, size_t size)
    {
        const std::vector<uint8_t> image = Changed(good, slots, data, size);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
        memcpy(exact.get(), image.data(), image.size());
        (void)SaReLoadMain(root, exact.get(), (u32)image.size(), 3);
        g_Snapshot.m_iSavFileVersionSoft = SARE_VERSION_SOFT;
        if (!SaReLoadMain(root, good.data(), (u32)good.size(), 3))
            abort();
    }

    // A resume of the obsolete items: before-resume callbacks, the load,
    // and the conversion after it when the load went through.
    bool ResumeObsolete(const uint8_t* image, size_t size)
    {
        return SaReCallbackOnly(obsoleteRoot, SARE_SELECT | SARE_PHASE_BEFORE_RESUME) &&
               SaReLoadMain(obsoleteRoot, image, (u32)size, 3) &&
               SaReCallbackOnly(obsoleteRoot, SARE_SELECT | SARE_PHASE_AFTER_RESUME);
    }

    void RunObsolete(const uint8_t* data, size_t size)
    {
        const std::vector<uint8_t> image = Changed(obsolete, obsoleteSlots, data, size);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
        memcpy(exact.get(), image.data(), image.size());
        (void)ResumeObsolete(exact.get(), image.size());
        g_Snapshot.m_iSavFileVersionSoft = 0x30017;
        if (!ResumeObsolete(obsolete.data(), obsolete.size()))
            abort();
        g_Snapshot.m_iSavFileVersionSoft = SARE_VERSION_SOFT;
    }
    SareTest::Tables tables;
    const SareItem* root = nullptr;
    std::vector<uint8_t> good;
    std::vector<size_t> slots;
    const SareItem* obsoleteRoot = nullptr;
    std::vector<uint8_t> obsolete;
    std::vector<size_t> obsoleteSlots;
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
