// The local-APIC stubs over a guest that maps the APIC page at 0xFFFE0000
// and reads and writes its TPR and polls its ICR there. The emulator runs
// the accesses through the APIC page; the processor alone, which has no
// APIC, sees a zeroed page in its place, which a guest that writes only
// byte values to the TPR and no ICR cannot tell from an idle APIC.
#include <random>

#include "re/ReRun.h"
#include "Core/MonParam.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Re/ReStubHiMem.h"
#include "support/TestLapic.h"

extern "C" const uint8_t GuestTranslatedApic[], GuestTranslatedApicEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

constexpr u64 kApicPage = 0xFEE00000;
constexpr u32 kTpr = 0xFFFE0080, kIcr = 0xFFFE0300;
constexpr u32 kAccesses = 0x800;          // where the program's accesses start
constexpr u32 kThresholdClass = 5;
constexpr i32 kOsType = 0x807;
constexpr u64 kCode = kData32 + 0x800;    // a scratch instruction of the matcher tests
constexpr u64 kApicPte = kData32 + 3 * PAGE_SIZE + 0x3E0 * 4;     // the program's entry for 0xFFFE0000

const std::vector<Check> kApicChecks = {{41, 3254}, {42, 350}, {43, 0x2010}};
const std::vector<u32> kApicKinds = {RE_SPROTO_TYPE_TPRREAD, RE_SPROTO_TYPE_TPRWRITE, RE_SPROTO_TYPE_ICRTEST};

std::vector<u8> Le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

class ReRunApic : public ReRunT {
protected:
    ReRunApic()
    {
        program_ = GuestTranslatedApic;
        programEnd_ = GuestTranslatedApicEnd;
        // The guest's page directory and tables.
        dataPages_.insert(dataPages_.end(), {kData32 + PAGE_SIZE, kData32 + 2 * PAGE_SIZE, kData32 + 3 * PAGE_SIZE});
    }
    void SetUp() override
    {
        ReRunT::SetUp();
        MonState.Param.iOsType = kOsType;
        MonState.SmpData.uVcpuCount = 1;
        MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
        APICInit();
        standIn_ = Plat::PhysMemAllocContiguous(1);
        ASSERT_NE(standIn_, Plat::PHYS_NO_PAGE);
        physical_[kApicPage >> 12] = standIn_;
    }
    void TearDown() override
    {
        TestLapic::Clear();
        Plat::PhysMemFreePage(standIn_);
        ReRunT::TearDown();
    }
    void OnStart() override
    {
        SetGuestPagingMode(VCPU);
        APICSetTpr(0, 0);
        APICSetTprThreshold(0, thresholdClass_);
        std::memset(Plat::PhysMemPtr(standIn_), 0, PAGE_SIZE);
    }

    // The program with other accesses in place of its own.
    static std::vector<u8> WithAccesses(const std::vector<u8>& accesses)
    {
        std::vector<u8> image(GuestTranslatedApic, GuestTranslatedApic + kAccesses);
        image.insert(image.end(), accesses.begin(), accesses.end());
        return image;
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }

    u32 thresholdClass_ = kThresholdClass;
    u64 standIn_ = 0;
    Saved<u32> vcpuCount_{MonState.SmpData.uVcpuCount};
};

TEST_F(ReRunApic, TprAndIcrAccessesEndAsTheProcessorAndTheEmulatorDo)
{
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, kApicChecks);
    const Outcome emulated = Emulated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    EXPECT_EQ(APICGetTpr(0), 0x10u);
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    for (u32 kind : kApicKinds) {
        SCOPED_TRACE(ReStatKindName(kind));
        EXPECT_GT(Counter(kind, RE_STAT_PLACED), 0u);
        EXPECT_GT(Counter(kind, RE_STAT_EXEC), 4u);
    }
    // Only the write below the threshold left the cache: it stored the
    // TPR and dropped the threshold, so that the writes after it stayed.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_TPRREAD, RE_STAT_ROLL), 0u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_ICRTEST, RE_STAT_ROLL), 0u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_TPRWRITE, RE_STAT_ROLL), 1u);
    EXPECT_EQ(APICGetTpr(0), 0x10u);
    EXPECT_EQ(MonStateShare[0].uTprThreshold, 0u);
}

TEST_F(ReRunApic, AHostInterruptAtEachBoundaryOfTheApicStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kApicChecks);
    RollEveryBoundary(true, kApicKinds, reference);
}

// The TPR takes the low byte of what is written, in the cache as through
// the APIC page; a processor with the page would read the same.
TEST_F(ReRunApic, TheTprKeepsTheLowByteOfAWrite)
{
    std::vector<u8> a = {0xC7, 0x05};                               // mov dword ptr [TPR], 0x1F7
    for (auto part : {Le32(kTpr), Le32(0x1F7)})
        a.insert(a.end(), part.begin(), part.end());
    a.push_back(0xA1);                                              // mov eax, [TPR]
    for (u8 b : Le32(kTpr))
        a.push_back(b);
    a.insert(a.end(), {0x89, 0xC6});                                // mov esi, eax
    a.insert(a.end(), {0xB9, 0xA5, 0x32, 0, 0, 0x89, 0x0D});        // mov ecx, 0x32A5; mov [TPR], ecx
    for (u8 b : Le32(kTpr))
        a.push_back(b);
    a.insert(a.end(), {0x8B, 0x15});                                // mov edx, [TPR]
    for (u8 b : Le32(kTpr))
        a.push_back(b);
    a.insert(a.end(), {0xB8, 44, 0, 0, 0, 0xE7, 0x80, 0xF4});       // the checkpoint, then HLT
    const std::vector<u8> image = WithAccesses(a);
    program_ = image.data();
    programEnd_ = image.data() + image.size();
    thresholdClass_ = 0;
    // The processor as the other runs leave it; it has no APIC to compare.
    OnProcessor(true);
    const Outcome emulated = Emulated(true);
    const Outcome translated = Translated(true);
    ExpectSame(translated, emulated, "translated against the emulator");
    EXPECT_EQ(translated.checks.size(), 1u);
    EXPECT_EQ(translated.gpr[1], 0x32A5u);
    EXPECT_EQ(translated.gpr[6], 0xF7u);
    EXPECT_EQ(translated.gpr[2], 0xA5u);
    EXPECT_EQ(APICGetTpr(0), 0xA5u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_TPRWRITE, RE_STAT_EXEC), 2u);
}

// Random TPR reads and writes (an immediate, EAX, other registers) and ICR
// polls, from a random threshold: the first write below it exits.
std::vector<u8> RandomAccesses(u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> a = {0x31, 0xDB};                               // xor ebx, ebx
    auto put = [&](std::initializer_list<u8> bytes) { a.insert(a.end(), bytes); };
    auto put32 = [&](u32 v) {
        for (u8 b : Le32(v))
            a.push_back(b);
    };
    const u8 regs[] = {1, 2, 5, 6, 7};                              // ECX, EDX, EBP, ESI, EDI
    for (u32 n = 0; n < 150; n++) {
        const u8 r = regs[rng() % 5];
        const u32 value = rng() & 0xFF;
        switch (rng() % 6) {
        case 0: put({0xC7, 0x05}), put32(kTpr), put32(value); break;
        case 1: put({0xB8}), put32(value), put({0xA3}), put32(kTpr); break;
        case 2: put({u8(0xB8 + r)}), put32(value), put({0x89, u8(r << 3 | 5)}), put32(kTpr); break;
        case 3: put({0xA1}), put32(kTpr), put({0x01, 0xC3}); break;
        case 4: put({0x8B, u8(r << 3 | 5)}), put32(kTpr), put({0x01, u8(0xC3 | r << 3)}); break;
        default:
            put({0xF7, 0x05}), put32(kIcr), put32(0x1000);
            put({0x9F, 0x0F, 0xB6, 0xC4, 0x01, 0xC3});              // lahf; movzx eax, ah; add ebx, eax
            break;
        }
        if (n % 15 == 14)
            put({0xB8}), put32(50 + n / 15), put({0xE7, 0x80});     // the checkpoint
    }
    a.push_back(0xF4);
    return a;
}

TEST_F(ReRunApic, ARandomSequenceOfAccessesRunsTheSameThreeWays)
{
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ReFlushAll(0);
        PhyMemQuiescentPoint();
        thresholdClass_ = 1 + seed * 5 % 15;
        const std::vector<u8> image = WithAccesses(RandomAccesses(seed));
        const Outcome onProcessor = ReRunExpectTranslatedAsProcessor(image, true);
        EXPECT_EQ(onProcessor.checks.size(), 10u);
        ExpectSame(Emulated(true), onProcessor, "the emulator against the processor");
    }
    for (u32 kind : kApicKinds)
        EXPECT_GT(Counter(kind, RE_STAT_PLACED), 0u) << ReStatKindName(kind);
}

// Which instructions at the APIC's registers the stubs take, with the APIC
// page mapped at 0xFFFE0000 unless a case maps it elsewhere.
struct MatchCase {
    const char* name;
    std::vector<u8> bytes;
    i32 osType;
    u64 mappedTo;       // the guest-physical page under 0xFFFE0000; 0 none
    u32 kind;           // RE_STUB_KINDS: none
};

TEST_F(ReRunApic, OnlyTheGuestTypesAndMappingsOfTheApicTakeTheStubs)
{
    constexpr u32 NONE = RE_STUB_KINDS;
    auto bytes = [](std::initializer_list<u8> head, u32 address, std::vector<u8> tail = {}) {
        std::vector<u8> b(head);
        for (u8 x : Le32(address))
            b.push_back(x);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::vector<u8> mask1000 = {0x00, 0x10, 0x00, 0x00}, mask2000 = {0x00, 0x20, 0x00, 0x00};
    const MatchCase cases[] = {
        {"read_into_eax", bytes({0xA1}, kTpr), 0x807, kApicPage, RE_SPROTO_TYPE_TPRREAD},
        {"read_into_esi", bytes({0x8B, 0x35}, kTpr), 0x808, kApicPage, RE_SPROTO_TYPE_TPRREAD},
        {"write_immediate", bytes({0xC7, 0x05}, kTpr, {0x20, 0, 0, 0}), 0x807, kApicPage, RE_SPROTO_TYPE_TPRWRITE},
        {"write_eax", bytes({0xA3}, kTpr), 0x807, kApicPage, RE_SPROTO_TYPE_TPRWRITE},
        {"write_edx", bytes({0x89, 0x15}, kTpr), 0x807, kApicPage, RE_SPROTO_TYPE_TPRWRITE},
        {"icr_poll", bytes({0xF7, 0x05}, kIcr, mask1000), 0x807, kApicPage, RE_SPROTO_TYPE_ICRTEST},
        {"other_guest_type", bytes({0xA1}, kTpr), 0x809, kApicPage, NONE},
        {"icr_poll_other_guest_type", bytes({0xF7, 0x05}, kIcr, mask1000), 0x809, kApicPage, NONE},
        {"page_elsewhere", bytes({0xA1}, kTpr), 0x807, kData32 + 2 * PAGE_SIZE, NONE},
        {"page_unmapped", bytes({0xC7, 0x05}, kTpr, {0x20, 0, 0, 0}), 0x807, 0, NONE},
        {"icr_poll_page_unmapped", bytes({0xF7, 0x05}, kIcr, mask1000), 0x807, 0, NONE},
        {"other_register", bytes({0xA1}, kTpr + 0x10), 0x807, kApicPage, NONE},
        {"tpr_read_as_icr_poll", bytes({0xF7, 0x05}, kTpr, mask1000), 0x807, kApicPage, NONE},
        {"icr_other_mask", bytes({0xF7, 0x05}, kIcr, mask2000), 0x807, kApicPage, NONE},
        {"icr_poll_through_a_base", bytes({0xF7, 0x80}, kIcr, mask1000), 0x807, kApicPage, NONE},
        {"read_through_a_base", bytes({0x8B, 0x88}, kTpr), 0x807, kApicPage, NONE},
    };
    // The program leaves its paging on.
    Emulated(true);
    ASSERT_TRUE(R().cr0 & GUEST_CR0_PG);
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        MonState.Param.iOsType = c.osType;
        Poke(kApicPte, u32(c.mappedTo ? c.mappedTo | GPTE_P | GPTE_RW : 0));
        LinPhysCacheResetAll();
        Poke(kCode, c.bytes.data(), (u32)c.bytes.size());
        R().rip = kCode;
        const DcInstruction* i = ReHiMemDecodeAtRip();
        ASSERT_NE(i, nullptr);
        const ReStubMatcher* m = ReStubTableLookup(i, 0x1a);
        EXPECT_EQ(m ? m->pType->uType : NONE, c.kind);
    }
}

} // namespace
