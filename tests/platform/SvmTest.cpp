// The simulated SVM through its instructions: VMRUN's own checks, the
// intercepts and permission maps that decide whether a scripted exit
// stands, EVENTINJ, the virtual-interrupt exit, nRIP and decode assists by
// profile, machine checks, GIF, and VMLOAD/VMSAVE.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Hw.h"
#include "Platform.h"

namespace {

using Mon::u32;
using Mon::u64;
namespace Off = Plat::VmcbOffset;

constexpr u64 kValid = 1ull << 31;

std::vector<int> g_Delivered;
void Record(Mon::u8 vector) { g_Delivered.push_back(vector); }

class SimSvm : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::SvmScriptReset();
        Plat::SetSvmProfile(nullptr);
        vmcb_ = Plat::VmcbAlloc();
        hsave_ = Plat::VmcbAlloc();
        iopm_ = Page(3);
        msrpm_ = Page(2);
        ASSERT_NE(vmcb_.ptr, nullptr);
        savedEfer_ = Plat::ReadMsr(Plat::MSR_EFER);
        Plat::WriteMsr(Plat::MSR_EFER, savedEfer_ | Plat::EFER_SVME);
        Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, hsave_.pa);
        Valid();
    }

    void TearDown() override
    {
        Plat::SvmScriptReset();
        Plat::SetSvmProfile(nullptr);
        Plat::WriteMsr(Plat::MSR_EFER, savedEfer_);
        Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, 0);
        Plat::VmcbFree(vmcb_);
        Plat::VmcbFree(hsave_);
        for (u64 p : pages_)
            Plat::PhysMemFreePage(p);
    }

    // Contiguous zeroed pages, set to all ones (everything intercepted).
    u64 Page(u32 count)
    {
        const u64 first = Plat::PhysMemAllocContiguous(count);
        for (u32 i = 0; i < count; i++) {
            pages_.push_back(first + i);
            std::memset(Plat::PhysMemPtr(first + i), 0xFF, 4096);
        }
        return first << 12;
    }
    Mon::u8* Ptr(u64 pa) { return static_cast<Mon::u8*>(Plat::PhysMemPtr(pa >> 12)) + (pa & 0xFFF); }

    // A VMCB VMRUN accepts, every intercept on.
    void Valid()
    {
        std::memset(vmcb_.ptr, 0, Plat::VMCB_SIZE);
        Set(Off::EFER, Plat::EFER_SVME);
        Set(Off::CR0, 0x80000011);
        Set(Off::CR4, 0x20);
        Set(Off::GUEST_ASID, 1, 4);
        Set(Off::INTERCEPT_CR, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_DR, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_EXCEPTIONS, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_MISC1, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_MISC2, 0x3FFF, 4);
        Set(Off::IOPM_BASE_PA, iopm_);
        Set(Off::MSRPM_BASE_PA, msrpm_);
        Set(Off::RIP, 0x1000);
    }
    void Set(u32 offset, u64 value, u32 bytes = 8) { Plat::VmcbWrite(vmcb_.ptr, offset, bytes, value); }
    u64 Get(u32 offset, u32 bytes = 8) { return Plat::VmcbRead(vmcb_.ptr, offset, bytes); }

    // One VMRUN with these registers; returns the exit code.
    u64 Vmrun(Plat::GuestRegs* regs = nullptr)
    {
        Plat::GuestRegs local{};
        Plat::GuestRegs& r = regs ? *regs : local;
        r.rax = vmcb_.pa;
        Plat::SvmClgi();
        Plat::SvmVmrun(&r);
        EXPECT_EQ(r.rax, vmcb_.pa) << "RAX is the host's after the #VMEXIT";
        EXPECT_FALSE(Plat::Gif()) << "the #VMEXIT leaves GIF clear";
        Plat::SvmStgi();
        return Get(Off::EXITCODE);
    }

    void Script(Plat::SvmExitStep s) { Plat::SvmScriptAppend(0, std::move(s)); }

    Plat::VmcbPage vmcb_{}, hsave_{};
    u64 iopm_ = 0, msrpm_ = 0;
    u64 savedEfer_ = 0;
    std::vector<u64> pages_;
};

TEST_F(SimSvm, VmrunChecksEndInvalidBeforeTheGuestRuns)
{
    struct Case {
        const char* name;
        std::function<void(SimSvm&)> broken;
    } cases[] = {
        {"EFER.SVME clear", [](SimSvm& t) { t.Set(Off::EFER, 0); }},
        {"CR0.NW without CD", [](SimSvm& t) { t.Set(Off::CR0, 0x80000011 | 1ull << 29); }},
        {"CR0 upper half", [](SimSvm& t) { t.Set(Off::CR0, 0x80000011 | 1ull << 40); }},
        {"CR4 reserved bit", [](SimSvm& t) { t.Set(Off::CR4, 0x20 | 1ull << 25); }},
        {"DR7 upper half", [](SimSvm& t) { t.Set(Off::DR7, 1ull << 32); }},
        {"long mode paging without PAE", [](SimSvm& t) { t.Set(Off::EFER, 0x1100); t.Set(Off::CR4, 0); }},
        {"VMRUN not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_MISC2, 0x3FFE, 4); }},
        {"ASID 0", [](SimSvm& t) { t.Set(Off::GUEST_ASID, 0, 4); }},
        {"EVENTINJ type 1", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 1u << 8 | 0x20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::SvmScriptReset();
        Valid();
        c.broken(*this);
        Script(Plat::SvmExit(0x78));
        Set(Off::RIP, 0x1234);
        EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_INVALID);
        EXPECT_EQ(Get(Off::RIP), 0x1234u);
        EXPECT_EQ(Plat::SvmScriptPending(0), 1u) << "no guest code ran";
        auto entries = Plat::SvmEntries(0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].invalid);
    }
}

TEST_F(SimSvm, ControlsDecideWhichStepsExit)
{
    struct Case {
        const char* name;
        std::function<void(SimSvm&)> controls;
        u64 code, info1;
        u32 pauses;
        bool exits;
    } cases[] = {
        {"CR3 write intercepted", [](SimSvm&) {}, 0x13, 0, 1, true},
        {"CR3 write not", [](SimSvm& t) { t.Set(Off::INTERCEPT_CR, 0xFFF7FFFF, 4); }, 0x13, 0, 1, false},
        {"#PF not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_EXCEPTIONS, ~(1u << 14), 4); }, 0x4E, 0, 1, false},
        {"HLT not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_MISC1, ~(1u << 24), 4); }, 0x78, 0, 1, false},
        {"port in the map", [](SimSvm&) {}, 0x7B, 0x70u << 16 | 1u << 4, 1, true},
        {"port passed by the map", [](SimSvm& t) { t.Ptr(t.iopm_)[0x70 / 8] = 0; }, 0x7B, 0x70u << 16 | 1u << 4, 1, false},
        {"a word access whose second byte is intercepted",
         [](SimSvm& t) { t.Ptr(t.iopm_)[0x70 / 8] = 0x2; }, 0x7B, 0x70u << 16 | 2u << 4, 1, true},
        {"MSR read passed", [](SimSvm& t) { t.Ptr(t.msrpm_)[0x800 + 0x100 / 4] = 0xFE; }, 0x7C, 0, 1, false},
        {"MSR write of the same still exits", [](SimSvm& t) { t.Ptr(t.msrpm_)[0x800 + 0x100 / 4] = 0xFE; }, 0x7C, 1, 1,
         true},
        {"PAUSEs below the filter count", [](SimSvm& t) { t.Set(Off::PAUSE_FILTER_COUNT, 10, 2); }, 0x77, 0, 9, false},
        {"PAUSEs reaching the filter count", [](SimSvm& t) { t.Set(Off::PAUSE_FILTER_COUNT, 10, 2); }, 0x77, 0, 10,
         true},
        {"nested page fault without NP", [](SimSvm&) {}, 0x400, 0, 1, false},
        {"nested page fault with NP", [](SimSvm& t) { t.Set(Off::NP_ENABLE, 1); }, 0x400, 0, 1, true},
        {"shutdown intercepted", [](SimSvm&) {}, 0x7F, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::SvmScriptReset();
        std::memset(Ptr(iopm_), 0xFF, 3 * 4096);
        std::memset(Ptr(msrpm_), 0xFF, 2 * 4096);
        Valid();
        c.controls(*this);
        Plat::SvmExitStep s = Plat::SvmExit(c.code, [](Plat::SvmGuest& g) { g.regs.rcx = 0xC0000100; });
        s.exitInfo1 = c.info1;
        s.pauseCount = c.pauses;
        Script(s);
        Script(Plat::SvmExit(0x72));
        Plat::GuestRegs regs{};
        regs.rcx = 0xC0000100;
        const u64 code = Vmrun(&regs);
        EXPECT_EQ(code, c.exits ? c.code : 0x72u);
        EXPECT_EQ(Plat::SvmPassedSteps(0), c.exits ? std::vector<u64>{} : std::vector<u64>{c.code});
    }
}

TEST_F(SimSvm, ExitWritesTheExitFieldsAndNextRipAsTheProfileOffers)
{
    struct Case {
        const Plat::SvmProfile* profile;
        u64 code;
        u64 info1, nextRip;
    } cases[] = {
        {&Plat::kSvmProfileRecent, 0x14, (1ull << 63) | 3, 0x1003},
        {&Plat::kSvmProfileNoAssists, 0x14, 0, 0},
        {&Plat::kSvmProfileRecent, 0x79, 0xFFFF800000001000ull, 0x1003},
        {&Plat::kSvmProfileNoAssists, 0x79, 0, 0},
        {&Plat::kSvmProfileNoAssists, 0x4E, 0x2, 0},
        {&Plat::kSvmProfileRecent, 0x4E, 0x2, 0},
    };
    for (const auto& c : cases) {
        Plat::SvmScriptReset();
        Valid();
        Plat::SetSvmProfile(c.profile);
        Plat::SvmExitStep s = Plat::SvmExit(c.code);
        s.exitInfo1 = (c.code == 0x79) ? 0xFFFF800000001000ull : c.code == 0x4E ? 0x2 : (1ull << 63) | 3;
        s.exitInfo2 = 0x55;
        s.exitIntInfo = kValid | 0x31;
        s.nextRip = 0x1003;
        Script(s);
        EXPECT_EQ(Vmrun(), c.code);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1) << std::hex << c.code << " " << c.profile->name;
        EXPECT_EQ(Get(Off::EXITINFO2), 0x55u);
        EXPECT_EQ(Get(Off::EXITINTINFO), kValid | 0x31);
        EXPECT_EQ(Get(Off::NEXT_RIP), c.nextRip) << std::hex << c.code << " " << c.profile->name;
    }
}

TEST_F(SimSvm, VmrunInjectsEventinjOnceAndTheGuestSeesItsRegisters)
{
    Set(Off::EVENT_INJ, kValid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32);
    Set(Off::RAX, 0xAAAA);
    Script(Plat::SvmExit(0x78, [](Plat::SvmGuest& g) {
        EXPECT_EQ(g.regs.rax, 0xAAAAu) << "RAX from the VMCB";
        EXPECT_EQ(g.regs.rbx, 0xBBBBu);
        g.regs.rax = 0x1111;
        g.regs.rbx = 0x2222;
    }));
    Plat::GuestRegs regs{};
    regs.rbx = 0xBBBB;
    EXPECT_EQ(Vmrun(&regs), 0x78u);
    EXPECT_EQ(regs.rbx, 0x2222u);
    EXPECT_EQ(Get(Off::RAX), 0x1111u);
    EXPECT_EQ(Get(Off::EVENT_INJ) & kValid, 0u) << "consumed";
    auto entries = Plat::SvmEntries(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].injected, kValid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32);
    EXPECT_EQ(entries[0].Field(Off::EVENT_INJ) & kValid, kValid) << "the VMCB as VMRUN found it";
}

TEST_F(SimSvm, PendingVirtualInterruptEndsAnEmptyScriptWithVintr)
{
    struct Case {
        u64 vintr, rflags, shadow;
        bool exits;
    } cases[] = {
        {1u << 8 | 1u << 20, 0x202, 0, true},
        {1u << 8 | 5u << 16 | 4, 0x202, 0, true},
        {1u << 8 | 4u << 16 | 4, 0x202, 0, false},
        {1u << 8 | 1u << 20, 0x002, 0, false},
        {1u << 8 | 1u << 20, 0x202, 1, false},
        {1u << 20, 0x202, 0, false},
    };
    Plat::SetInterruptHandler(Record);
    for (const auto& c : cases) {
        Valid();
        Set(Off::VINTR, c.vintr);
        Set(Off::RFLAGS, c.rflags);
        Set(Off::INTERRUPT_SHADOW, c.shadow);
        g_Delivered.clear();
        if (!c.exits) {
            ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x40));
        }
        EXPECT_EQ(Vmrun(), c.exits ? Plat::SVM_EXIT_VINTR : Plat::SVM_EXIT_INTR) << std::hex << c.vintr;
        if (!c.exits) {
            EXPECT_EQ(g_Delivered, std::vector<int>{0x40}) << "the host takes its interrupt after STGI";
        }
    }
    Plat::SetInterruptHandler(nullptr);
}

TEST_F(SimSvm, ClearGifHoldsHostInterrupts)
{
    Plat::SetInterruptHandler(Record);
    g_Delivered.clear();
    Plat::SvmClgi();
    Mon::HwIrqDisable();
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
    Mon::HwIrqEnable();
    Mon::HwPause();
    EXPECT_TRUE(g_Delivered.empty());
    Plat::SvmStgi();
    EXPECT_EQ(g_Delivered, std::vector<int>{0x41});
    Plat::SetInterruptHandler(nullptr);
}

TEST_F(SimSvm, MachineCheckStepSetsTheBankStatus)
{
    Plat::SvmExitStep s = Plat::SvmExit(Plat::SVM_EXIT_MC);
    s.mcStatus = 0xB600000000010015ull;
    Script(s);
    EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_MC);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MC0_STATUS), 0xB600000000010015ull);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MCG_STATUS) & Plat::MCG_STATUS_MCIP, Plat::MCG_STATUS_MCIP);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MCG_CAP) & 0xFF, 6u);
    Plat::WriteMsr(Plat::MSR_MC0_STATUS, 0);
    Plat::WriteMsr(Plat::MSR_MCG_STATUS, 0);
}

TEST_F(SimSvm, VmsaveAndVmloadMoveTheSavedState)
{
    const u32 msrs[] = {0xC0000081, 0xC0000082, 0xC0000083, 0xC0000084, 0xC0000102, 0x174, 0x175, 0x176};
    std::vector<u64> before;
    for (u32 m : msrs)
        before.push_back(Plat::ReadMsr(m));
    const u64 host = Page(1);
    Plat::SvmVmsave(host);
    EXPECT_EQ(Plat::VmcbRead(Ptr(host), Off::LSTAR, 8), Plat::ReadMsr(0xC0000082));
    for (u32 i = 0; i < 8; i++)
        Plat::VmcbWrite(vmcb_.ptr, Off::STAR + 8 * i, 8, 0x1000 + i);
    Plat::SvmVmload(vmcb_.pa);
    EXPECT_EQ(Plat::ReadMsr(0xC0000082), 0x1001u);
    EXPECT_EQ(Plat::ReadMsr(0x175), 0x1006u);
    Plat::SvmVmload(host);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(Plat::ReadMsr(msrs[i]), before[i]) << std::hex << msrs[i];
}

} // namespace
