/*
 * Checks how the host processor is identified from CPUID, judged fit for the monitor, and reduced
 * to the feature masks that guests and migration work with. The identification tests choose a
 * simulated CPUID profile, change single leaves of it, run the validation into a record and then
 * examine the record or the captured log. Profile first, edits second, validation last is the
 * order they need, because an edit starts from the answer currently in force. The tests of masks,
 * names and migration mostly fill the records by hand and call the function under test directly,
 * so they don't depend on the profile.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "Core/HostCpu.h"
#include "Platform.h"
#include "support/LogCapture.h"

namespace {

using Mon::CPU_FEATURES_INFO;
using Mon::CpuFeatureMasks;

// The bit number must stay below 32, since a wider shift of a 32-bit value is undefined.
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

// Replaces the current answer of a leaf (any sub-leaf) after changing it.
void EditLeaf(uint32_t leaf, const std::function<void(uint32_t r[4])>& edit)
{
    uint32_t r[4];
    // Only sub-leaf 0 is read, yet the changed registers then answer for any sub-leaf. Registers
    // the callback leaves alone keep their current values, so two edits of one leaf add up.
    Plat::CpuidQuery(leaf, 0, r);
    edit(r);
    Plat::OverrideCpuidLeaf({leaf, Plat::kCpuidAnySubleaf, r[0], r[1], r[2], r[3]});
}

// Holds the record that Validate fills, so a test can go on to pass it to the feature check or the
// description, or inspect single fields.
class HostCpu : public ::testing::Test {
protected:
    // Without this, AcceptsThisMachine, which sets no profile itself, could run against the
    // profile of an earlier test.
    void TearDown() override { Plat::SetCpuidProfile(nullptr); }

    uint32_t Validate()
    {
        // The fill pattern tells a field that validation wrote as zero from one it did not write.
        // An expected 0 therefore proves a write, and an expected 0xAAAAAAAA proves that there was
        // none.
        std::memset(&info, 0xAA, sizeof(info));
        return Mon::HostCpuValidate(&info);
    }

    CPU_FEATURES_INFO info;
};

// /proc/cpuinfo's value for a field of the first processor, or -1.
long CpuInfoField(const std::string& field)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // A prefix match alone would take "model name" for "model", so the name in front of the
        // colon is also trimmed of blanks and tabs and compared by length: "model" gives 5, "model
        // name" gives 10. The colon test keeps the later substr calls from working with npos.
        if (line.compare(0, field.size(), field) == 0 && line.find(':') != std::string::npos) {
            std::string name = line.substr(0, line.find(':'));
            if (name.find_last_not_of(" \t") + 1 == field.size())
                return std::stol(line.substr(line.find(':') + 1));
        }
    }
    // Reached when the file can't be opened or has no such field; callers then skip their
    // comparison.
    return -1;
}

TEST_F(HostCpu, AcceptsThisMachine)
{
    ASSERT_EQ(Validate(), 1u);
    EXPECT_EQ(Mon::HostCpuCheckFeatures(&info), 1u);
    std::string vendor = info.szVendor;
    // Validation has already succeeded here, which leaves only the two supported vendors, so a
    // name other than Intel's must carry code 2.
    EXPECT_EQ(info.uVendorCode, vendor == "GenuineIntel" ? 1u : 2u);
    // The kernel computes family and model the same way for current processors.
    if (long family = CpuInfoField("cpu family"); family >= 0) {
        EXPECT_EQ(info.uFamily, (uint32_t)family);
    }
    if (long model = CpuInfoField("model"); model >= 0) {
        EXPECT_EQ(info.uModel, (uint32_t)model);
    }
}

// Runs both profiles through one record. Validate refills it with the pattern each time, so
// nothing from the Intel pass can satisfy an AMD expectation.
TEST_F(HostCpu, IdentifiesTheProfiles)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    ASSERT_EQ(Validate(), 1u);
    EXPECT_EQ(Mon::HostCpuCheckFeatures(&info), 1u);
    EXPECT_STREQ(info.szVendor, "GenuineIntel");
    EXPECT_STREQ(info.szBrand, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    EXPECT_EQ(info.uVendorCode, 1u);
    EXPECT_EQ(info.uFamily, 6u);
    EXPECT_EQ(info.uModel, 0x9Eu);
    EXPECT_EQ(info.uMaxCount, 0xDu);
    EXPECT_EQ(info.uMaxExtCount, 0x80000008u);
    EXPECT_EQ(info.uLeafAEdx, 0x603u);   // version 4: EDX is read
    EXPECT_NE(info.uLeaf7Ebx, 0u);
    EXPECT_EQ(info.uLeafDEax, 7u);
    // Leaf 0x80000008 packs both widths into EAX, the physical one in bits 0-7 and the linear one
    // in bits 8-15.
    EXPECT_EQ(info.uPhysAddrWidth, 39u);
    EXPECT_EQ(info.uLinAddrWidth, 48u);
    EXPECT_EQ(info.uPowerEdx, 0x100u);
    // Identification leaves the masks alone.
    EXPECT_EQ(info.Masks.CR4_MASK, 0xAAAAAAAAu);

    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    ASSERT_EQ(Validate(), 1u);
    EXPECT_EQ(Mon::HostCpuCheckFeatures(&info), 1u);
    EXPECT_STREQ(info.szVendor, "AuthenticAMD");
    EXPECT_EQ(info.uVendorCode, 2u);
    // 0x19 is 25, which the four-bit base family can't hold: it is base 15 plus an extended family
    // of 10.
    EXPECT_EQ(info.uFamily, 0x19u);
    EXPECT_EQ(info.uModel, 0x21u);
    // The OR is zero only if all three fields are zero, and because of the fill pattern only if
    // validation wrote them.
    EXPECT_EQ(info.uLeafAEax | info.uLeafAEbx | info.uLeafAEdx, 0u);
    EXPECT_TRUE(info.uExtEcx & Bit(2)) << "SVM";
}

TEST_F(HostCpu, FamilyAndModel)
{
    struct Case {
        const Plat::CpuidProfile* profile;
        uint32_t eax;
        uint32_t family, model;
    };
    // EAX holds the stepping in bits 0-3, model in 4-7, family in 8-11, extended model in 16-19
    // and extended family in 20-27. For 0x00120F23 that gives family 15 + 1 = 16 and model 2 << 4
    // | 2 = 0x22. For 0x000306A9 the extended model 3 counts on Intel, giving 0x3A, but not on
    // AMD, where the model stays 0xA.
    static const Case cases[] = {
        {&Plat::kCpuidProfileIntel, 0x000306A9, 6, 0x3A},     // extended model on Intel family 6
        {&Plat::kCpuidProfileIntel, 0x00030551, 5, 0x5},      // not below family 6
        {&Plat::kCpuidProfileIntel, 0x00120F23, 15 + 1, 0x22},
        {&Plat::kCpuidProfileAmd, 0x00600F12, 21, 0x01},      // base family 15, extended family 6
        {&Plat::kCpuidProfileAmd, 0x00060F71, 15, 0x67},
        {&Plat::kCpuidProfileAmd, 0x000306A9, 6, 0xA},        // not on AMD family 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eax);
        Plat::SetCpuidProfile(c.profile);
        // Replaces the signature alone; the feature bits of leaf 1 remain those of the profile.
        EditLeaf(1, [&](uint32_t r[4]) { r[0] = c.eax; });
        ASSERT_EQ(Validate(), 1u);
        EXPECT_EQ(info.uFamily, c.family);
        EXPECT_EQ(info.uModel, c.model);
    }
}

TEST_F(HostCpu, RefusesUnusableIdentification)
{
    LogCapture cap;
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    // The registers still spell GenuineIntel, so the refusal can only come from the highest leaf
    // being 0, which leaves no leaf 1 to read.
    Plat::OverrideCpuidLeaf({0, Plat::kCpuidAnySubleaf, 0, 0x756E6547, 0x6C65746E, 0x49656E69});
    EXPECT_EQ(Validate(), 0u);
    EXPECT_EQ(cap.Text(), "CPUID validation error: Insufficient capabilities (0x0)\n");

    // Selecting the profile again discards the override above. Otherwise the next edit would
    // inherit the highest leaf of 0 and fail for the first reason instead of the vendor.
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    // Changes EBX only, so a check that looked at the other two registers alone would still accept
    // the vendor. The four letters read as a little-endian word are the 0x69727943 of the message.
    EditLeaf(0, [](uint32_t r[4]) { std::memcpy(&r[1], "Cyri", 4); });
    EXPECT_EQ(Validate(), 0u);
    EXPECT_EQ(info.uVendorCode, 0u);
    // Zero rather than the fill pattern: the record is cleared, but an unknown vendor ends
    // identification before leaf 1 is stored.
    EXPECT_EQ(info.uLeaf1Eax, 0u);
    EXPECT_TRUE(cap.Contains("Unsupported CPU vendor uEBX=0x69727943, uEDX=0x49656e69, uECX=0x6c65746e\n"));
}

TEST_F(HostCpu, ReadsOnlyTheLeavesTheProcessorReports)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    // Leaves 7 and 0xD now lie above the highest standard leaf, so their fields must come out as
    // zero although the profile has answers for them.
    EditLeaf(0, [](uint32_t r[4]) { r[0] = 6; });
    // The low byte of EAX is the version of leaf 0xA; the other bits stay, which keeps the field
    // non-zero below.
    EditLeaf(0xA, [](uint32_t r[4]) { r[0] = (r[0] & ~0xFFu) | 1; });
    // This still covers 0x80000001, hence the non-zero uExtEdx. The brand string needs 0x80000002
    // to 0x80000004 and is left empty rather than partly filled; the power and width leaves are
    // out of reach too.
    EditLeaf(0x80000000, [](uint32_t r[4]) { r[0] = 0x80000003; });
    ASSERT_EQ(Validate(), 1u);
    EXPECT_EQ(info.uLeaf7Ebx, 0u);
    EXPECT_EQ(info.uLeafDEax, 0u);
    EXPECT_NE(info.uLeafAEax, 0u);
    EXPECT_EQ(info.uLeafAEdx, 0u);          // version 1 has no fixed counters
    EXPECT_NE(info.uExtEdx, 0u);
    EXPECT_STREQ(info.szBrand, "");
    EXPECT_EQ(info.uPowerEdx, 0u);
    EXPECT_EQ(info.uPhysAddrWidth, 0u);
    // Without leaf 0x80000008 the width checks do not apply.
    EXPECT_EQ(Mon::HostCpuCheckFeatures(&info), 1u);
}

TEST_F(HostCpu, RefusesAProcessorLackingARequiredFeature)
{
    // The edit is stored as a function because it has to run after the profile of the current
    // round is selected. The message is a printf format whose conversions are filled from the
    // validated record.
    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* message;   // null: accepted
    };
    auto clearEdx1 = [](uint32_t bit) { EditLeaf(1, [=](uint32_t r[4]) { r[3] &= ~Bit(bit); }); };
    auto clearExtEdx = [](uint32_t bit) { EditLeaf(0x80000001, [=](uint32_t r[4]) { r[3] &= ~Bit(bit); }); };
    // Overwrites the whole of EAX: widths(36, 31) yields 0x1F24. A width of 32 is the smallest
    // accepted for either kind.
    auto widths = [](uint32_t phys, uint32_t lin) {
        EditLeaf(0x80000008, [=](uint32_t r[4]) { r[0] = phys | lin << 8; });
    };
    const Case cases[] = {
        {"TSC", [&] { clearEdx1(4); },
         "CPUID validation error: Time Stamp Counter (TSC) is not supported (0x%x)"},
        {"FXSR", [&] { clearEdx1(24); },
         "CPUID validation error: FXSAVE/FXRSTOR instructions are not supported (0x%x)"},
        {"PAT", [&] { clearEdx1(16); }, "CPUID validation error: PAT is not supported (0x%x)"},
        {"physical width 31", [&] { widths(31, 48); },
         "CPUID validation error: physical address width is less than 4GB (0x1f)"},
        {"linear width 31", [&] { widths(36, 31); },
         "CPUID validation error: virtual address width is less than 4GB (0x1f)"},
        {"widths of 32", [&] { widths(32, 32); }, nullptr},
        {"SYSCALL without SYSENTER", [&] { clearEdx1(11); }, nullptr},
        {"SYSENTER without SYSCALL", [&] { clearExtEdx(11); }, nullptr},
        {"neither SYSENTER nor SYSCALL", [&] { clearEdx1(11); clearExtEdx(11); },
         "CPUID validation error: SYSENTER/SYSEXIT and SYSCALL/SYSRET are not supported (0x%x, 0x%x)"},
    };
    for (const Plat::CpuidProfile* profile : {&Plat::kCpuidProfileIntel, &Plat::kCpuidProfileAmd}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(profile->name) + ": " + c.what);
            Plat::SetCpuidProfile(profile);
            c.edit();
            // Identification succeeds even with the feature gone; judging features is left to
            // HostCpuCheckFeatures.
            ASSERT_EQ(Validate(), 1u);
            // Created after validation, so the exact comparison below sees only what the feature
            // check logs.
            LogCapture cap;
            EXPECT_EQ(Mon::HostCpuCheckFeatures(&info), c.message ? 0u : 1u);
            char line[160] = "";
            // Both registers are passed each time, and a format uses as many as it has
            // conversions: two for the SYSENTER/SYSCALL case, one for TSC, FXSR and PAT, none for
            // the widths, whose 0x1f is literal.
            if (c.message)
                std::snprintf(line, sizeof(line) - 1, c.message, info.uLeaf1Edx, info.uExtEdx);
            EXPECT_EQ(cap.Text(), c.message ? std::string(line) + "\n" : "");
        }
    }
}

// A set bit in CR4_MASK marks a CR4 bit the guest may not use, so each offered feature clears
// bits. Starting from 0xFFFFFE03, PCID clears bit 17 and gives 0xFFFDFE03. The last case combines
// the features: bits 0, 1, 9, 10, 13, 16, 17, 18 and 20 go as well, leaving 0xFFE8D800.
TEST(HostCpuCr4Mask, FollowsTheFeatureMasks)
{
    // These three lines are bit positions in different registers: leaf 1 EDX, leaf 1 ECX and leaf
    // 7 EBX. That is why Bit(0) appears as both SSE3 and FSGSBASE.
    constexpr uint32_t VME = Bit(1), MMX = Bit(23), FXSR = Bit(24), SSE = Bit(25);
    constexpr uint32_t SSE3 = Bit(0), PCID = Bit(17), XSAVE = Bit(26), AVX = Bit(28);
    constexpr uint32_t FSGSBASE = Bit(0), SMEP = Bit(7);
    struct Case {
        uint32_t edx, ecx, leaf7, cr4Mask;
    };
    static const Case cases[] = {
        {0, 0, 0, 0xFFFFFE03},                    // bits 2-8 only
        {MMX, 0, 0, 0xFFFFFC03},                  // OSFXSR with MMX or FXSR
        {FXSR, 0, 0, 0xFFFFFC03},
        {VME, 0, 0, 0xFFFFDE00},                  // VME, PVI and bit 13 with VME
        {SSE, 0, 0, 0xFFFFFA03},                  // OSXMMEXCPT with SSE ...
        {0, SSE3, 0, 0xFFFFFA03},                 // ... or a later SIMD extension
        {0, AVX, 0, 0xFFFBFE03},                  // OSXSAVE with XSAVE or AVX
        {0, XSAVE, 0, 0xFFFBFE03},
        {0, PCID, 0, 0xFFFDFE03},
        {0, 0, FSGSBASE, 0xFFFEFE03},
        {0, 0, SMEP, 0xFFEFFE03},
        {VME | MMX | FXSR | SSE, XSAVE | PCID | SSE3, FSGSBASE | SMEP, 0xFFE8D800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.edx << " " << c.ecx << " " << c.leaf7);
        CpuFeatureMasks m{};
        // A stale value that must not show in the result: the mask is computed afresh, not merged
        // into what was there.
        m.CR4_MASK = 0x12345678;
        m.FEATURES_MASK = c.edx;
        m.EXT_FEATURES_MASK = c.ecx;
        m.uLeaf7EbxMask = c.leaf7;
        Mon::CpuFeaturesComputeCr4Mask(&m);
        EXPECT_EQ(m.CR4_MASK, c.cr4Mask) << std::hex << m.CR4_MASK;
    }
}

// Each register has its own table, so the same number can have different names. Reserved bits and
// numbers beyond 31 both give "UNK" instead of null, which lets the text functions print a name
// without checking it.
TEST(HostCpuNames, NamedAndUnnamedBits)
{
    EXPECT_STREQ(Mon::CpuidEdx1BitName(0), "FPU");
    EXPECT_STREQ(Mon::CpuidEdx1BitName(28), "MTT");
    EXPECT_STREQ(Mon::CpuidEdx1BitName(10), "UNK");
    EXPECT_STREQ(Mon::CpuidEdx1BitName(31), "UNK");
    EXPECT_STREQ(Mon::CpuidEcx1BitName(30), "RDRAND");
    EXPECT_STREQ(Mon::CpuidExtEdxBitName(31), "AMD_3DNOW");
    EXPECT_STREQ(Mon::CpuidExtEdxBitName(11), "SYSCALL");
    EXPECT_STREQ(Mon::CpuidExtEcxBitName(13), "WDT");
    EXPECT_STREQ(Mon::CpuidExtEcxBitName(14), "UNK");
    EXPECT_STREQ(Mon::CpuidPowerEdxBitName(8), "TSC_INVARIANT");
    EXPECT_STREQ(Mon::CpuidLeaf7EbxBitName(7), "SMEP");
    EXPECT_STREQ(Mon::CpuidLeafDEaxBitName(0), "SAVEOPT");
    EXPECT_STREQ(Mon::CpuidLeafDEaxBitName(1), "UNK");
    EXPECT_STREQ(Mon::CpuidLeafDEaxBitName(32), "UNK");
    EXPECT_STREQ(Mon::CpuidEdx1BitName(0xFFFFFFFF), "UNK");
}

// --- migration --------------------------------------------------------------------

CPU_FEATURES_INFO CpuWithPhysWidth(uint8_t width, uint32_t vendor = Mon::CPU_VENDOR_INTEL)
{
    // Fields other than the two set here are zero, so such a processor offers no features.
    CPU_FEATURES_INFO cpu{};
    cpu.uPhysAddrWidth = width;
    cpu.uVendorCode = vendor;
    return cpu;
}

TEST(HostCpuMigration, GuestPhysWidth)
{
    struct Case {
        uint32_t memoryMb;
        uint8_t hostWidth;
        uint32_t width;
    };
    // Memory beyond 2.75 GB continues above 4 GB, which puts the top 1.25 GB higher than the size.
    // 2817 MB therefore ends at 4097 MB and needs 33 bits, raised to 36. 1024 GB ends at 1025.25
    // GB and needs 41 bits, cut to 40. The floor of 36 is applied after the host's width, as the
    // host width of 0 shows.
    static const Case cases[] = {
        {0, 46, 36},
        {2816, 46, 36},           // up to 2.75 GB: all below 4 GB
        {2817, 46, 36},
        {62 * 1024, 46, 36},      // top at 63.25 GB: 36 bits
        {63 * 1024, 46, 40},      // top at 64.25 GB: 37 bits, raised to 40
        {64 * 1024, 46, 40},
        {1024 * 1024, 52, 40},    // never above 40
        {64 * 1024, 38, 38},      // nor above the host's width
        {64 * 1024, 0, 36},       // but never below 36
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.memoryMb << " MB on " << (int)c.hostWidth << " bits");
        CPU_FEATURES_INFO cpu = CpuWithPhysWidth(c.hostWidth);
        EXPECT_EQ(Mon::CpuGuestPhysWidth(c.memoryMb, &cpu), c.width);
    }
}

TEST(HostCpuMigration, DefaultMasks)
{
    CPU_FEATURES_INFO intel = CpuWithPhysWidth(46, Mon::CPU_VENDOR_INTEL);
    CPU_FEATURES_INFO amd = CpuWithPhysWidth(39, Mon::CPU_VENDOR_AMD);
    // The one record serves all four calls, so each call has to overwrite what the previous one
    // left, including values that become zero.
    CpuFeatureMasks m{};

    Mon::CpuDefaultFeatureMasks(1, &intel, &m);
    EXPECT_EQ(m.FEATURES_MASK, 0x0F8BFBFFu);
    EXPECT_EQ(m.EXT_FEATURES_MASK, 0x76F8222Bu);
    EXPECT_EQ(m.AMD_EXT_MASK, 1u);
    EXPECT_EQ(m.uExtEdxMask, 0x28100800u);
    EXPECT_EQ(m.uPowerEdxMask, 0x100u);
    EXPECT_EQ(m.uPhysAddrWidth, 40u);
    EXPECT_EQ(m.uLinAddrWidth, 0u);
    EXPECT_EQ(m.uLeaf7EbxMask, 0x281u);
    EXPECT_EQ(m.uLeafDEaxMask, 1u);
    // VME is offered, so the guest may set CR4.VME.
    EXPECT_EQ(m.CR4_MASK & 1u, 0u);

    Mon::CpuDefaultFeatureMasks(4, &intel, &m);
    // Compared with the first call, bit 1 (VME) is gone here and bit 17 (PCID) is new in the next
    // mask.
    EXPECT_EQ(m.FEATURES_MASK, 0x0F8BFBFDu);
    EXPECT_EQ(m.EXT_FEATURES_MASK, 0x76FA222Bu);
    EXPECT_EQ(m.AMD_EXT_MASK, 0u);
    // Bits 29 (EM64T) and 11 (SYSCALL) are both dropped on Intel. On AMD, in the last call below,
    // only bit 29 goes and SYSCALL stays.
    EXPECT_EQ(m.uExtEdxMask, 0x08100000u);

    Mon::CpuDefaultFeatureMasks(1, &amd, &m);
    EXPECT_EQ(m.AMD_EXT_MASK, 0x61u);
    EXPECT_EQ(m.uExtEdxMask, 0xE9D1EBFDu);
    // The default of 40 is lowered to the host's 39; the Intel host with 46 kept 40.
    EXPECT_EQ(m.uPhysAddrWidth, 39u);

    Mon::CpuDefaultFeatureMasks(3, &amd, &m);
    EXPECT_EQ(m.AMD_EXT_MASK, 0x60u);
    EXPECT_EQ(m.uExtEdxMask, 0xC9D1EBFDu);
}

// Fields not named by a parameter, CR4_MASK among them, are zero.
CpuFeatureMasks Features(uint32_t edx1, uint32_t extEcx, uint8_t phys, uint8_t lin)
{
    CpuFeatureMasks m{};
    m.FEATURES_MASK = edx1;
    m.AMD_EXT_MASK = extEcx;
    m.uPhysAddrWidth = phys;
    m.uLinAddrWidth = lin;
    return m;
}

TEST(HostCpuMigration, ApplyAndIntersect)
{
    CPU_FEATURES_INFO cpu{};
    cpu.uLeaf1Edx = 0xF0F0;
    cpu.uLeaf1Ecx = 0xFF;
    cpu.uLeafDEax = 0x7;
    cpu.uPhysAddrWidth = 39;
    cpu.uLinAddrWidth = 48;
    CpuFeatureMasks masks = Features(0xFF00, 0, 40, 0);
    masks.EXT_FEATURES_MASK = 0x0F;
    masks.uLeafDEaxMask = 1;

    CpuFeatureMasks r{};
    // Feature words are ANDed, 0xF0F0 & 0xFF00 = 0xF000, and widths take the smaller value, so 39
    // against 40 gives 39. A width of 0 in the masks therefore yields 0 and not the host's 48.
    Mon::CpuApplyFeatureMasks(&cpu, &masks, &r);
    EXPECT_EQ(r.FEATURES_MASK, 0xF000u);
    EXPECT_EQ(r.EXT_FEATURES_MASK, 0x0Fu);
    EXPECT_EQ(r.uLeafDEaxMask, 1u);
    EXPECT_EQ(r.uPhysAddrWidth, 39u);
    EXPECT_EQ(r.uLinAddrWidth, 0u);

    CpuFeatureMasks b = Features(0x3000, 0x5, 36, 48);
    b.CR4_MASK = 0x77;
    // The second argument is both input and result. Features are ANDed and widths reduced as
    // above, but CR4_MASK keeps its old value and so doesn't follow the reduced features by
    // itself.
    Mon::CpuIntersectFeatureMasks(&r, &b);
    EXPECT_EQ(b.FEATURES_MASK, 0x3000u);
    EXPECT_EQ(b.AMD_EXT_MASK, 0u);
    EXPECT_EQ(b.uPhysAddrWidth, 36u);
    EXPECT_EQ(b.uLinAddrWidth, 0u);
    EXPECT_EQ(b.CR4_MASK, 0x77u);
}

TEST(HostCpuMigration, CompatibilityNeedsEverySourceFeatureAndWidth)
{
    // The source of most comparisons. A destination may offer more than this, but must have each
    // of its bits and be at least as wide.
    CpuFeatureMasks src = Features(Bit(0) | Bit(4), Bit(2), 40, 48);
    CpuFeatureMasks same = src;
    CpuFeatureMasks more = Features(Bit(0) | Bit(4) | Bit(25), Bit(2) | Bit(6), 46, 48);
    CpuFeatureMasks lacksSvm = Features(Bit(0) | Bit(4), 0, 40, 48);
    CpuFeatureMasks narrower = Features(Bit(0) | Bit(4), Bit(2), 39, 48);
    LogCapture cap;
    EXPECT_EQ(Mon::CpuCheckMigrationCompat(&src, &same), 1u);
    EXPECT_EQ(Mon::CpuCheckMigrationCompat(&src, &more), 1u);
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(Mon::CpuCheckMigrationCompat(&src, &lacksSvm), 0u);
    EXPECT_EQ(cap.Text(), "Destination CPU is incompatible with source one\n"
                          "Destination CPU features: FPU, TSC\n"
                          "Source CPU features     : FPU, TSC, SVM\n"
                          "Absent CPU features     : SVM\n");
    // The features are complete here and only the width is short, 39 against 40, so the migration
    // is refused with an empty list of absent features.
    EXPECT_EQ(Mon::CpuCheckMigrationCompat(&src, &narrower), 0u);
    EXPECT_TRUE(cap.Contains("Absent CPU features     : \n"));
    // With the roles swapped, the richer processor can't move to the poorer one: bit 25 and
    // extended bit 6 are reported missing.
    EXPECT_EQ(Mon::CpuCheckMigrationCompat(&more, &src), 0u);
    EXPECT_TRUE(cap.Contains("Absent CPU features     : SSE, SSE4A\n"));
}

TEST(HostCpuMigration, FeatureTexts)
{
    // The names follow the registers, from leaf 1 to leaf 0xD, and an unnamed bit appears as "UNK"
    // instead of being skipped. The widths of 0xFF leave no trace in the text.
    CpuFeatureMasks m = Features(Bit(0) | Bit(1) | Bit(10), Bit(2), 0xFF, 0xFF);
    m.uLeafDEaxMask = 1;
    char buf[64];
    Mon::CpuMasksToText(&m, buf, sizeof(buf));
    EXPECT_STREQ(buf, "FPU, VME, UNK, SVM, SAVEOPT");

    // Cut to the buffer, always terminated.
    std::memset(buf, 'Q', sizeof(buf));
    // A size of 8 leaves seven characters and the terminator, which cuts "VME" in the middle. The
    // fill with Q would expose a missing terminator.
    Mon::CpuMasksToText(&m, buf, 8);
    EXPECT_STREQ(buf, "FPU, VM");
    Mon::CpuMasksToText(&m, buf, 1);
    EXPECT_STREQ(buf, "");

    CPU_FEATURES_INFO cpu{};
    cpu.uExtEdx = Bit(29);
    cpu.uLeaf7Ebx = Bit(7);
    cpu.uPowerEdx = Bit(8);
    cpu.uPhysAddrWidth = 48;
    Mon::CpuFeaturesToText(&cpu, buf, sizeof(buf));
    EXPECT_STREQ(buf, "EM64T, TSC_INVARIANT, SMEP");
}

TEST_F(HostCpu, Descriptions)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    ASSERT_EQ(Validate(), 1u);
    char buf[256];
    Mon::CpuDescribe(&info, buf, sizeof(buf));
    // 19210 joins family 0x19, model 0x21 and stepping 0 in hexadecimal. 0x3030 is the two widths
    // in one word, 48 << 8 | 48.
    EXPECT_STREQ(buf, "AuthenticAMD 19210 [AMD Ryzen 9 5900X 12-Core Processor] (id=2) max(13, 0x8000000a) "
                      "0x178bfbff, 0x7eda320b, 0x3dc237ff, 0x2fd3fbff, 0x799, 0x3030, 0x219c97a9, 0x207");

    // An empty brand is replaced by a placeholder. With a size of 40 the text is then cut after 39
    // characters.
    info.szBrand[0] = 0;
    Mon::CpuDescribe(&info, buf, 40);
    EXPECT_STREQ(buf, "AuthenticAMD 19210 [no brand string] (i");

    CpuFeatureMasks m = Features(1, 2, 39, 48);
    m.uLeafDEaxMask = 0x80000000;
    Mon::CpuMasksDescribe(&m, buf, sizeof(buf));
    // The word 0x3027 is the linear width 48 << 8 with the physical width 39.
    EXPECT_STREQ(buf, "0x1, 0x0, 0x2, 0x0, 0x0, 0x3027, 0x0, 0x80000000");
}

} // namespace
