// CPUID through the emulator under each host profile: the bits the guest
// masks hide, the bits the VM sets, the leaves it answers itself, the
// brand's speed and the minimal answer of old guests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Core/HostCpu.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Time/TscState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Hw.h"
#include "Platform.h"
#include "dc/DcTestEnv.h"
#include "support/CpuidProfileCases.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// Indexes for Env::Gpr in the x86 encoding order, where RBX is 3 and RCX is 1, unlike the EAX,
// EBX, ECX, EDX order of Regs4.
constexpr u32 RAX = 0, RCX = 1, RDX = 2, RBX = 3;

// Field order matters: Brand and the signature checks read the fields as consecutive bytes.
struct Regs4 {
    u32 eax, ebx, ecx, edx;
};

// The monitor opened on a host with the profile: identification, the
// default guest masks for a 64-bit VM, the CPUID answer chosen.
class CpuidEnv {
public:
    // mhz is the VM's speed, tscMhz the host TSC's rate (0: not measured).
    explicit CpuidEnv(const Plat::CpuidProfile* profile, const char* settings = "", i32 osType = 0, u32 mhz = 0,
                      u32 tscMhz = 0)
    {
        // The ull factor makes the product 64-bit: 5000 MHz is 5,000,000,000 Hz, more than 32 bits
        // hold.
        SetTscFrequency(tscMhz * 1000000ull);
        // From here each step feeds the next: the profile is in place before the features are
        // identified, and the masks are derived from those features. iOsType and uCpuMhz are
        // stored before CpuidInit chooses the answer.
        Plat::SetCpuidProfile(profile);
        SystemFlagsSet(settings, (u32)std::strlen(settings));
        EXPECT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
        CpuDefaultFeatureMasks(1, &MonState.CpuFeatures, &MonState.CpuFeatures.Masks);
        MonState.Param.iOsType = osType;
        MonState.Param.uCpuMhz = mhz;
        MonState.Vcpu[DcTest::VCPU].MsrState = {};
        CpuidInit();
    }
    // This body runs before the members are destroyed, so the profile is already gone when env and
    // then the Saved members are torn down.
    ~CpuidEnv() { Plat::SetCpuidProfile(nullptr); }

    Regs4 Cpuid(u32 leaf, u32 subleaf = 0)
    {
        // The upper halves start as ones, so the zero-extension check below fails for any register
        // the instruction leaves alone or writes only in part.
        env.Gpr(RAX) = 0xFFFFFFFF00000000 | leaf;
        env.Gpr(RCX) = 0xFFFFFFFF00000000 | subleaf;
        env.Gpr(RBX) = env.Gpr(RDX) = ~0ull;
        const Env::Outcome out = env.Execute(Bytes("0F A2"));
        EXPECT_FALSE(out.raised);
        for (u32 r : {RAX, RBX, RCX, RDX})
            EXPECT_EQ(env.Gpr(r) >> 32, 0u) << "register " << r << " zero-extended";
        return {(u32)env.Gpr(RAX), (u32)env.Gpr(RBX), (u32)env.Gpr(RCX), (u32)env.Gpr(RDX)};
    }

    // What the host's CPUID gives under the current profile, with no guest masks applied: the
    // reference for values that should pass through.
    Regs4 Host(u32 leaf, u32 subleaf = 0)
    {
        u32 r[4];
        HwCpuid(leaf, subleaf, r);
        return {r[0], r[1], r[2], r[3]};
    }

    std::string Brand()
    {
        // Three leaves of 16 bytes each make the 48-byte brand string.
        std::string s;
        for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
            const Regs4 r = Cpuid(leaf);
            s.append(reinterpret_cast<const char*>(&r), 16);
        }
        // Going through c_str() cuts the string at its first NUL, so the padding does not take
        // part in comparisons.
        return s.c_str();
    }

    // Members are initialised before the constructor body, so these copies are taken before it
    // changes the globals. A test that changes other globals, such as g_Kvm, needs its own Saved.
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<MonParamData> param{MonState.Param};
    Saved<TscRateInfo> tscRate{MonState.TscRate};
    Saved<SystemFlagsStore> flags{g_SystemFlags};
    Env env{Mode::Long64};
};

// The shift is unsigned, so Bit(31) is well defined; n must stay below 32.
constexpr u32 Bit(u32 n) { return 1u << n; }

class CpuidProfiles : public ::testing::TestWithParam<CpuidProfileCase> {};

TEST_P(CpuidProfiles, LeafOne)
{
    const CpuidProfileCase& c = GetParam();
    CpuidEnv e(c.profile);
    const Regs4 host = e.Host(1);
    // Cleared first so that a set OSXSAVE bit could only come from the host's value.
    e.env.R().cr4 = 0;
    Regs4 r = e.Cpuid(1);
    EXPECT_EQ(r.eax, host.eax) << "the signature is the host's";
    EXPECT_NE(r.ecx & Bit(31), 0u) << "hypervisor present";
    EXPECT_EQ(r.ecx & Bit(27), 0u) << "OSXSAVE follows the guest's CR4, not the host's";
    EXPECT_EQ(r.ebx & 0xFFFF, host.ebx & 0xFFFF) << "brand index and CLFLUSH size";
    EXPECT_EQ((r.ebx >> 16) & 0xFF, 2u) << "two VCPUs";
    EXPECT_NE(r.edx & Bit(28), 0u) << "HTT with virtual cores";
    EXPECT_NE(r.edx & Bit(11), 0u) << "SEP";
    EXPECT_EQ(r.edx & (Bit(29) | Bit(31) | Bit(21)), 0u) << "TM, PBE and DS are hidden";
    EXPECT_EQ(r.ecx & (Bit(7) | Bit(8)), 0u) << "EIST and TM2 are hidden";
    EXPECT_EQ((r.ecx & Bit(26)) != 0, c.xsave);
    // CR4 changes without another CpuidInit, so the bit has to be worked out each time CPUID runs.
    e.env.R().cr4 = CR4_OSXSAVE;
    r = e.Cpuid(1);
    EXPECT_NE(r.ecx & Bit(27), 0u);
}

TEST_P(CpuidProfiles, ExtendedLeaves)
{
    const CpuidProfileCase& c = GetParam();
    CpuidEnv e(c.profile);
    const Regs4 host = e.Host(0x80000001);
    const Regs4 r = e.Cpuid(0x80000001);
    // AMD repeats the processor signature in this leaf; for the other profiles EAX reads 0.
    EXPECT_EQ(r.eax, c.amd ? host.eax : 0u);
    EXPECT_EQ(r.ebx, 0u);
    EXPECT_EQ(r.edx & (Bit(11) | Bit(20) | Bit(29)), Bit(11) | Bit(20) | Bit(29)) << "SYSCALL, NX and LM";
    EXPECT_EQ((r.edx & Bit(27)) != 0, c.rdtscp);
    EXPECT_EQ(r.edx & (Bit(25) | Bit(26)), 0u) << "FFXSR and 1-GB pages are hidden";
    EXPECT_EQ(r.ecx & Bit(2), 0u) << "SVM is hidden";

    // The & binds tighter than the conditional, so the mask applies to the host's value alone: AMD
    // expects 0, the others the host's bit 8.
    EXPECT_EQ(e.Cpuid(0x80000007).edx, c.amd ? 0u : e.Host(0x80000007).edx & Bit(8))
        << "the invariant TSC alone passes the mask, and never on AMD";
    const Regs4 widths = e.Cpuid(0x80000008);
    // The low byte is the physical address width, which the VM sets; the next byte, the linear
    // width, is the host's.
    EXPECT_EQ(widths.eax & 0xFF, GetGuestPhysAddrWidth());
    EXPECT_EQ(widths.eax & 0xFF00, e.Host(0x80000008).eax & 0xFF00);
    if (c.amd) {
        EXPECT_EQ(widths.ecx, 1u) << "cores: VCPUs - 1";
    }
    EXPECT_EQ(e.Cpuid(0).ebx, e.Host(0).ebx) << "unlisted leaves are the host's";
}

TEST_P(CpuidProfiles, LeavesTheVmAnswers)
{
    const CpuidProfileCase& c = GetParam();
    CpuidEnv e(c.profile);
    const Regs4 five = e.Cpuid(5);
    EXPECT_EQ(five.eax, 0x1000u);
    EXPECT_EQ(five.ebx, 0x1000u);
    EXPECT_EQ(five.ecx, 3u);
    EXPECT_EQ(five.edx, 0x220u);
    const Regs4 six = e.Cpuid(6);
    EXPECT_EQ(six.eax, 6u);
    EXPECT_EQ(six.ebx | six.ecx | six.edx, 0u);
    // Only the low byte of the subleaf comes back in ECX, so 0x1234 gives 0x34. EDX holds the
    // x2APIC ID, here the VCPU's number.
    const Regs4 b = e.Cpuid(0xB, 0x1234);
    EXPECT_EQ(b.eax | b.ebx, 0u);
    EXPECT_EQ(b.ecx, 0x34u);
    EXPECT_EQ(b.edx, DcTest::VCPU);

    // XSAVE area: x87 and SSE, AVX once the monitor runs with it and the
    // guest's XCR0 has it.
    VCPU_MONITOR_STATE& v = MonState.Vcpu[DcTest::VCPU];
    // XCR0 bits: 1 is x87, 2 is SSE, 4 is AVX. The monitor has all three, while the guest starts
    // with x87 alone.
    v.MonitorXcr0 = 7;
    v.XcrState.Guest.XFEATURE_ENABLED_MASK = 1;
    Regs4 d = e.Cpuid(0xD, 0);
    if (!c.xsave) {
        EXPECT_EQ(d.eax | d.ebx | d.ecx | d.edx, 0u);
        return;
    }
    EXPECT_EQ(d.eax, 7u);
    // ECX is the size for everything the guest may enable: 0x200 legacy area + 0x40 header + 0x100
    // AVX = 0x340. EBX covers only what the guest's XCR0 has on, so it starts at 0x240 and grows
    // to 0x340 with AVX.
    EXPECT_EQ(d.ecx, 0x340u);
    EXPECT_EQ(d.ebx, 0x240u);
    v.XcrState.Guest.XFEATURE_ENABLED_MASK = 7;
    EXPECT_EQ(e.Cpuid(0xD, 0).ebx, 0x340u);
    // Subleaf 2 describes the AVX part: 0x100 bytes, placed at offset 0x240 after the legacy area
    // and header.
    d = e.Cpuid(0xD, 2);
    EXPECT_EQ(d.eax, 0x100u);
    EXPECT_EQ(d.ebx, 0x240u);
    EXPECT_EQ(e.Cpuid(0xD, 1).eax, e.Host(0xD, 1).eax & 1) << "XSAVEOPT alone";
    // The guest's XCR0 is still 7, yet EAX and ECX shrink to x87 and SSE: they follow the
    // monitor's XCR0.
    v.MonitorXcr0 = 3;
    d = e.Cpuid(0xD, 0);
    EXPECT_EQ(d.eax, 3u);
    EXPECT_EQ(d.ecx, 0x240u);
}

INSTANTIATE_TEST_SUITE_P(Em, CpuidProfiles, ::testing::ValuesIn(kCpuidProfileCases));

TEST(EmCpuid, VirtualCoresOffAndApicIds)
{
    CpuidEnv e(&Plat::kCpuidProfileIntel, "kernel.virtual_cores=0");
    Regs4 r = e.Cpuid(1);
    EXPECT_EQ((r.ebx >> 16) & 0xFF, 1u);
    EXPECT_EQ(r.edx & Bit(28), 0u);
    // Bits 14 and up hold the sharing and core counts, each stored minus one, so zero means a
    // single processor.
    EXPECT_EQ(e.Cpuid(4, 0).eax & ~0x3FFFu, 0u) << "no sharing reported";

    // These parameters change after CpuidInit and still show in the next CPUID. The x2APIC bit
    // follows bX2ApicEnable while the platform flag stays set.
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    MonState.Param.bX2ApicEnable = 1;
    r = e.Cpuid(1);
    EXPECT_EQ(r.ebx >> 24, DcTest::VCPU);
    EXPECT_NE(r.ecx & Bit(21), 0u);
    MonState.Param.bX2ApicEnable = 0;
    EXPECT_EQ(e.Cpuid(1).ecx & Bit(21), 0u);
}

TEST(EmCpuid, BrandShowsTheVmSpeed)
{
    // A TSC rate of 0 or one unlike the VM's speed gets the speed rewritten: 3000 MHz reads
    // 3.00GHz. At 10000 MHz the host's text stays, and the AMD brand has no speed in it to
    // replace.
    struct {
        const Plat::CpuidProfile* profile;
        u32 mhz, tscMhz;
        const char* brand;
    } const cases[] = {
        {&Plat::kCpuidProfileIntelOld, 3000, 0, "Intel(R) Core(TM)2 Quad  CPU   Q9400  @ 3.00GHz"},
        {&Plat::kCpuidProfileIntelOld, 3000, 2048, "Intel(R) Core(TM)2 Quad  CPU   Q9400  @ 3.00GHz"},
        // The VM runs at the host's speed: the host's brand stands.
        {&Plat::kCpuidProfileIntelOld, 3000, 3000, "Intel(R) Core(TM)2 Quad  CPU   Q9400  @ 2.66GHz"},
        {&Plat::kCpuidProfileIntelOld, 10000, 0, "Intel(R) Core(TM)2 Quad  CPU   Q9400  @ 2.66GHz"},
        {&Plat::kCpuidProfileAmd, 3000, 0, "AMD Ryzen 9 5900X 12-Core Processor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tscMhz);
        CpuidEnv e(c.profile, "", 0, c.mhz, c.tscMhz);
        EXPECT_EQ(e.Brand(), c.brand);
    }
}

// The signature correction: a family-6 model outside the known list reads
// as one inside it, while the flag is set.
TEST(EmCpuid, SignatureCorrection)
{
    // The model is the extended digit followed by the low one: 0x306A9 has 3 and A, so 0x3A, and
    // reads back as model 0x1A. The last row repeats that signature with the flag clear and gets
    // it back unchanged.
    const struct {
        u32 hackParam, signature, seen;
    } cases[] = {
        {0x8, 0x306A9, 0x106A5},   // family 6, model 0x3A
        {0x8, 0x106E5, 0x106E5},   // model 0x1E is known
        {0x8, 0x00F4A, 0x00F4A},   // family 15
        {0x0, 0x306A9, 0x306A9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        CpuidEnv e(&Plat::kCpuidProfileIntel);
        const Regs4 host = e.Host(1);
        // Only EAX of leaf 1 differs from the profile; the other registers are handed back as
        // read. The override comes after the constructor, so the features were identified from the
        // plain profile.
        Plat::OverrideCpuidLeaf({1, Plat::kCpuidAnySubleaf, c.signature, host.ebx, host.ecx, host.edx});
        MonState.Param.uHackParam = c.hackParam;
        EXPECT_EQ(e.Cpuid(1).eax, c.seen);
    }
}

// With the KVM interface on, leaf 0x40000000 names it and marks it found,
// and leaf 0x40000001 gives its clock features; off, both read 0.
TEST(EmCpuid, KvmSignature)
{
    CpuidEnv e(&Plat::kCpuidProfileIntel);
    Saved<KvmState> kvm{g_Kvm};
    g_Kvm = {};
    Regs4 r = e.Cpuid(0x40000000);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    EXPECT_EQ(g_Kvm.uFlags & KVM_FLAG_DETECTED, 0u);

    g_Kvm.bEnabled = 1;
    g_Kvm.uFeatures = 0xFFFFFFFF;
    r = e.Cpuid(0x40000000);
    EXPECT_EQ(r.eax, 0u);
    // The signature runs through EBX, ECX and EDX. Both strings get an explicit length of 12,
    // since a plain C string would stop before the three NULs.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.ebx), 12), std::string("KVMKVMKVM\0\0\0", 12));
    EXPECT_NE(g_Kvm.uFlags & KVM_FLAG_DETECTED, 0u);
    r = e.Cpuid(0x40000001);
    // With every feature bit offered, only bits 0, 3 and 24 come through; offering one of them
    // alone below returns just that one.
    EXPECT_EQ(r.eax, 0x1000009u);
    EXPECT_EQ(r.ebx | r.ecx | r.edx, 0u);
    g_Kvm.uFeatures = KVM_FEATURE_CLOCKSOURCE2;
    EXPECT_EQ(e.Cpuid(0x40000001).eax, KVM_FEATURE_CLOCKSOURCE2);
    EXPECT_EQ(e.Cpuid(0x40000002).eax, 0u) << "other leaves are not the interface's";
}

// The Hyper-V leaves, answered into the guest's registers, reach a guest
// run by emulation; with the interface off they read 0.
TEST(EmCpuid, HyperVLeavesUnderEmulation)
{
    CpuidEnv e(&Plat::kCpuidProfileIntel);
    Saved<u32> on{g_bHvEnabled}, leaf4{g_uHvLeaf4Features};
    Saved<KvmState> kvm{g_Kvm};
    // Both interfaces answer at leaf 0x40000000, so KVM is cleared to leave Hyper-V as the only
    // one that can be on.
    g_Kvm = {};
    g_bHvEnabled = 0;
    Regs4 r = e.Cpuid(0x40000000);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    g_bHvEnabled = 1;
    g_uHvLeaf4Features = 0x2F;
    r = e.Cpuid(0x40000000);
    EXPECT_EQ(r.eax, 0x40000006u) << "the highest leaf";
    EXPECT_EQ(r.ebx, 0x766E7420u) << "\"vnt \", its first character in the high byte";
    // Read from the low byte up: 48 76 23 31 spells Hv#1.
    EXPECT_EQ(e.Cpuid(0x40000001).eax, 0x31237648u) << "Hv#1";
    EXPECT_NE(e.Cpuid(0x40000003).eax, 0u) << "the privileges";
    EXPECT_NE(e.Cpuid(0x40000004).eax, 0u) << "the recommendations";
}

TEST(EmCpuid, MinimalAnswerForOldGuests)
{
    {
        // Each environment has its own block: the first must be destroyed before the second is
        // built, as its destructor clears the profile and its Saved members hold the older state.
        CpuidEnv e(&Plat::kCpuidProfileAmd, "", 0x802);
        Regs4 r = e.Cpuid(0);
        EXPECT_EQ(r.eax, 1u);
        // EBX has the first four letters of AuthenticAMD; for Intel below, EDX has the middle four
        // of GenuineIntel.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.ebx), 4), "Auth");
        r = e.Cpuid(0x80000000);
        EXPECT_EQ(r.eax, 0x630u) << "an extended leaf answers as leaf 1";
        EXPECT_EQ(r.ebx, 0u);
    }
    {
        CpuidEnv e(&Plat::kCpuidProfileIntel, "", 0xC05);
        Regs4 r = e.Cpuid(1);
        EXPECT_EQ(r.eax, 0x665u);
        EXPECT_EQ(r.ebx, 1u);
        r = e.Cpuid(0);
        EXPECT_EQ(r.eax, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.edx), 4), "ineI");
    }
}

} // namespace
