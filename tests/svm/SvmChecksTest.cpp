// The VMCB rules checked before every VMRUN: a table of VMCBs each broken
// in one way names its rule in the log (the exception rules of vectors 2
// and 5 name two); a clean VMCB logs nothing. The statistics print-out.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>

#include "svm/SvmRunVcpu.h"

namespace {

using namespace Mon;
using namespace SvmTest;

// Bit 47 is set but bits 48 to 63 are not, which makes this the lowest address that is not
// canonical with 48-bit linear addresses.
constexpr uint64_t kNonCanonical = 0x0000800000000000ull;
constexpr uint64_t kLongMode = 0x1000 | 0x500;      // SVME, LME, LMA
constexpr uint64_t kPagedCr0 = 0x80000011;          // PG, ET, PE

// Runs the check on a VMCB the test owns and reads the outcome from the log. Each test calls
// StartSvm, edits vmcb_ from the state Clean leaves, and asks BrokenRules what was reported.
class SvmChecksT : public SvmRunVcpu {
protected:
    // A VMCB every rule accepts: 32-bit protected mode with PAE paging.
    void Clean()
    {
        // Starts from zero, so nothing a previous case broke carries over.
        vmcb_ = {};
        vmcb_.Save.uEfer = EFER_SVME;
        vmcb_.Save.uCr0 = kPagedCr0;
        vmcb_.Save.uCr3 = 0x1000;
        // PAE alone. The cases for rules 110 and 112 clear it.
        vmcb_.Save.uCr4 = 0x20;
        vmcb_.Save.uDr6 = 0xFFFF0FF0;
        vmcb_.Save.uDr7 = 0x400;
        vmcb_.Save.uRip = 0xFFFFFFFF81000000ull;
        // A present code segment with D and G set and L clear, which means 32-bit code.
        vmcb_.Save.Cs.uAttrib = 0xC9B;
        vmcb_.Ctrl.uInterceptMisc2 = 0x21FF;
        // ASID 0 belongs to the host, so a guest needs at least 1.
        vmcb_.Ctrl.uGuestAsid = 1;
    }

    // The rules the check logs for the VMCB.
    std::set<std::string> BrokenRules()
    {
        SvmVcpu[VCPU].pVmcb = &vmcb_;
        // The log keeps growing through a test; only the text after this mark belongs to this
        // check.
        const size_t mark = log.Text().size();
        EventTest::Outcome out = Run([] { SvmVmcbCheck(); });
        // A broken rule is expected to be logged and the check to carry on, which is how one VMCB
        // can name two rules.
        EXPECT_FALSE(out.aborted) << out.abortMessage;
        std::set<std::string> rules;
        const std::string text = log.Text().substr(mark);
        std::regex rule("PANIC@50\\.4\\.(\\d{3})");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), rule); it != std::sregex_iterator(); ++it)
            rules.insert((*it)[1]);
        return rules;
    }

    VMCB vmcb_{};
};

// Breaks a clean VMCB in one way per case and compares the complete set of rules, so a missing
// rule and an extra one both fail.
TEST_F(SvmChecksT, EachBrokenVmcbNamesItsRule)
{
    using Break = std::function<void(VMCB&)>;
    // Turns a pointer to a save-area field into a function that breaks that field. The pointer is
    // captured by value because the returned lambda outlives the call.
    auto canonical = [](uint64_t VMCB_SAVE_AREA::*f) { return [f](VMCB& v) { v.Save.*f = kNonCanonical; }; };
    auto segBase = [](VMCB_SEGMENT VMCB_SAVE_AREA::*s) { return [s](VMCB& v) { (v.Save.*s).uBase = kNonCanonical; }; };
    // Moves the clean VMCB to 64-bit mode. The code segment has to change along with EFER: 0xA9B
    // has L set and D clear, while 0xE9B with both set is the case for rule 114.
    auto longMode = [](VMCB& v) {
        v.Save.uEfer = kLongMode;
        v.Save.Cs.uAttrib = 0xA9B;
    };
    // The state around a value decides which rule it breaks. An injected exception (valid bit 31,
    // type 3) with vector 5 breaks only 119 in protected mode, but 118 and 119 in long mode. The
    // reserved CR3 bits likewise depend on the mode: bit 5 is tried in long mode, bit 11 without
    // PAE and bit 2 with it.
    struct Case {
        Break broken;
        std::set<std::string> rules;
    } cases[] = {
        {segBase(&VMCB_SAVE_AREA::Es), {"001"}},
        {segBase(&VMCB_SAVE_AREA::Cs), {"002"}},
        {segBase(&VMCB_SAVE_AREA::Ss), {"003"}},
        {segBase(&VMCB_SAVE_AREA::Ds), {"004"}},
        {segBase(&VMCB_SAVE_AREA::Fs), {"005"}},
        {segBase(&VMCB_SAVE_AREA::Gs), {"006"}},
        {segBase(&VMCB_SAVE_AREA::Gdtr), {"007"}},
        {segBase(&VMCB_SAVE_AREA::Idtr), {"008"}},
        {segBase(&VMCB_SAVE_AREA::Ldtr), {"009"}},
        {segBase(&VMCB_SAVE_AREA::Tr), {"010"}},
        {canonical(&VMCB_SAVE_AREA::uSysenterEsp), {"011"}},
        {canonical(&VMCB_SAVE_AREA::uSysenterEip), {"012"}},
        {canonical(&VMCB_SAVE_AREA::uRip), {"013"}},
        {canonical(&VMCB_SAVE_AREA::uRsp), {"014"}},
        {[](VMCB& v) { v.Save.uEfer = 0; }, {"101"}},
        {[](VMCB& v) { v.Save.uCr0 |= 1ull << 29; }, {"102"}},
        {[](VMCB& v) { v.Save.uCr0 |= 1ull << 32; }, {"103"}},
        {[](VMCB& v) { v.Save.uCr4 |= 1ull << 19; }, {"104"}},
        {[](VMCB& v) { v.Save.uDr6 |= 1ull << 32; }, {"105"}},
        {[](VMCB& v) { v.Save.uDr7 |= 1ull << 32; }, {"106"}},
        {[](VMCB& v) { v.Save.uEfer |= 1ull << 15; }, {"107"}},
        {[&](VMCB& v) { longMode(v); v.Save.uCr3 |= 1ull << 52; }, {"108"}},
        {[&](VMCB& v) { longMode(v); v.Save.uCr3 |= 0x20; }, {"109"}},
        {[](VMCB& v) { v.Save.uCr4 = 0; v.Save.uCr3 |= 0x800; }, {"110"}},
        {[](VMCB& v) { v.Save.uCr3 |= 0x4; }, {"111"}},
        {[](VMCB& v) { v.Save.uEfer |= 0x100; v.Save.uCr4 = 0; }, {"112"}},
        {[](VMCB& v) { v.Save.uEfer |= 0x100; v.Save.uCr0 &= ~1ull; }, {"113"}},
        {[&](VMCB& v) { longMode(v); v.Save.Cs.uAttrib = 0xE9B; }, {"114"}},
        {[](VMCB& v) { v.Ctrl.uInterceptMisc2 &= ~1u; }, {"115"}},
        {[](VMCB& v) { v.Ctrl.uEventInj = 1u << 8 | 0x20; }, {"116"}},
        {[](VMCB& v) { v.Ctrl.uEventInj = 1ull << 31 | 3u << 8 | 2; }, {"117", "119"}},
        {[&](VMCB& v) { longMode(v); v.Ctrl.uEventInj = 1ull << 31 | 3u << 8 | 5; }, {"118", "119"}},
        {[](VMCB& v) { v.Ctrl.uEventInj = 1ull << 31 | 3u << 8 | 5; }, {"119"}},
        {[](VMCB& v) { v.Ctrl.uEventInj = 3u << 8 | 9; }, {"119"}},
        {[](VMCB& v) { v.Ctrl.uGuestAsid = 0; }, {"120"}},
    };
    StartSvm();
    Clean();
    // Both starting states must pass first; otherwise a rule they break themselves would show up
    // in the cases built on them.
    EXPECT_TRUE(BrokenRules().empty()) << "the clean VMCB";
    Clean();
    longMode(vmcb_);
    EXPECT_TRUE(BrokenRules().empty()) << "the clean VMCB in long mode";
    for (const Case& c : cases) {
        Clean();
        c.broken(vmcb_);
        const std::set<std::string> rules = BrokenRules();
        // The message dereferences begin(), so each case must list at least one rule.
        EXPECT_EQ(rules, c.rules) << "expected " << *c.rules.begin();
    }
}

// The message also carries the offending value, in hex without leading zeros: 0x0000800000000000
// appears as 0x800000000000.
TEST_F(SvmChecksT, CanonicalRulesLogTheValue)
{
    StartSvm();
    Clean();
    vmcb_.Save.Fs.uBase = kNonCanonical;
    BrokenRules();
    EXPECT_TRUE(log.Contains("PANIC@50.4.005 (0x800000000000)")) << log.Text();
}

// Prints twice in one run: the first print shows the values set here, the second shows what the
// first left behind.
TEST_F(SvmChecksT, PrintingTheStatisticsClearsThemButTheGuestMinimum)
{
    StartSvm();
    SvmStatistics.uCpuid = 7;
    SvmStatistics.Guest.uMin = 33;
    SvmStatistics.Start = {10, 20, 30};
    SvmStatistics.auHostException[14] = 5;
    // The three numbers of a port print in this order, and the third also appears as a share of
    // uPortTotal: 50 of 100 for port 0x64 gives 50.0%.
    SvmStatistics.aauPort[0x60][0] = 4;
    SvmStatistics.aauPort[0x60][1] = 9;
    SvmStatistics.aauPort[0x60][2] = 0;
    SvmStatistics.aauPort[0x64][0] = 1;
    SvmStatistics.aauPort[0x64][2] = 50;
    SvmStatistics.uPortTotal = 100;
    const size_t mark = log.Text().size();
    EventTest::Outcome out = Run([] {
        SvmPrintStatistics();
        SvmPrintStatistics();
    });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
    const std::string text = log.Text().substr(mark);
    // Searching from offset 1 skips the heading that opens the first print and finds the second
    // one.
    const size_t second = text.find("|------- SVM STATISTIC -------", 1);
    // Has to stop the test here, since substr throws when given npos as its start.
    ASSERT_NE(second, std::string::npos) << text;
    const std::string first = text.substr(0, second), again = text.substr(second);
    EXPECT_NE(first.find("|Cpuid =7"), std::string::npos) << first;
    EXPECT_NE(first.find("|Min Start=10"), std::string::npos) << first;
    // Vectors print as two hex digits, so index 14 shows as 0e.
    EXPECT_NE(first.find("| H.Exception[0e]=5"), std::string::npos) << first;
    char line[96];
    // Built with the same field widths as the print, because the padding between the columns is
    // part of the match.
    std::snprintf(line, sizeof line, "| I/O[0060]=%-8u %10u %10u  0.1%%", 4, 9, 0);
    EXPECT_NE(first.find(line), std::string::npos) << "a share of 0 prints as 0.1\n" << first;
    std::snprintf(line, sizeof line, "| I/O[0064]=%-8u %10u %10u 50.0%%", 1, 0, 50);
    EXPECT_NE(first.find(line), std::string::npos) << first;
    EXPECT_NE(again.find("|Cpuid =0"), std::string::npos) << again;
    EXPECT_NE(again.find("|Min Start=0"), std::string::npos) << again;
    // The guest minimum of 33 survives, while the start minimum beside it went back to 0.
    EXPECT_NE(again.find("|Min Guest=33"), std::string::npos) << again;
    // Entries whose counts are zero are left out of the print, so cleared ones disappear instead
    // of showing 0.
    EXPECT_EQ(again.find("H.Exception["), std::string::npos) << again;
    EXPECT_EQ(again.find("I/O[0060]"), std::string::npos) << again;
}

TEST_F(SvmChecksT, FeaturesNameTheCapabilitiesOffered)
{
    StartSvm({0x1 | 0x4 | 0x200 | 0x20000});
    EventTest::Outcome out = Run([] { SvmPrintFeatures(); });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
    // The names must follow the prefix directly, in this order and joined by commas. Four bits are
    // offered for three names.
    EXPECT_TRUE(log.Contains("mon.info.svm_features: RVI, NRIP save, pause filter count")) << log.Text();
}

TEST_F(SvmChecksT, ExitNames)
{
    // Samples the ranges of exit codes and the gaps next to them. Control register writes start at
    // 0x10, so 0x18 is CR8; exceptions start at 0x40, so 0x42 is vector 2 and 0x53 is vector 19.
    // The all-ones code needs the full 64 bits.
    struct Case {
        uint64_t code;
        const char* name;
    } cases[] = {
        {0x00, "CR0 read"}, {0x18, "CR8 write"}, {0x01, ""}, {0x27, "DR7 read"}, {0x38, ""},
        {0x42, "#NMI"}, {0x4F, ""}, {0x53, "#XF exception"}, {0x54, ""}, {0x65, "CR0 selective write"},
        {0x7B, "IO instruction"}, {0x8C, "MWAIT conditional"}, {0x8D, ""}, {0x400, "host-level page fault"},
        {~0ull, "invalid guest state"},
    };
    // An unknown code must give an empty string and not null, which EXPECT_STREQ treats as
    // different.
    for (const Case& c : cases)
        EXPECT_STREQ(SvmExitName(c.code), c.name) << std::hex << c.code;
}

} // namespace
