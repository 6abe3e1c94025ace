// The VM-entry checks of a failed entry: a VMCS as the monitor sets it up
// breaks no rule, and each broken field names its own rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Vcpu/FpuState.h"
#include "vtx/VtxVcpu.h"

namespace {

using namespace Mon;
using namespace VtxTest;

struct Change {
    uint32_t field;
    std::function<uint64_t(uint64_t)> value;   // the broken value from the good one
};

class VtxChecksT : public VtxVcpu {
protected:
    // The checks run on the VMCS as the monitor entered it, with the
    // changes (and whatever extra breaks), while the guest runs; the VMCS
    // is mended before the exit. The identifiers the checks logged.
    std::vector<std::string> Check(std::vector<Change> changes, std::function<void()> extra = {})
    {
        StartVtx();
        GuestInProtectedMode();
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits({Plat::VmxExit(VMX_EXIT_PREEMPTION_TIMER, [changes, extra](Plat::VmxGuestState& g) {
            std::vector<uint64_t> good;
            for (const Change& c : changes) {
                good.push_back(Plat::VmcsPeek(g.vmcs, c.field));
                Plat::VmcsPoke(g.vmcs, c.field, c.value(good.back()));
            }
            if (extra)
                extra();
            VtxCheckVmcsConsistency();
            for (size_t i = 0; i < changes.size(); i++)
                Plat::VmcsPoke(g.vmcs, changes[i].field, good[i]);
        })});
        const size_t from = log.Text().size();
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.restarted) << out.abortMessage;
        std::vector<std::string> ids;
        const std::string text = log.Text().substr(from);
        for (size_t at = text.find("PANIC@56.31"); at != std::string::npos; at = text.find("PANIC@56.31", at + 1)) {
            size_t end = at;
            while (end < text.size() && text[end] != '\n' && text[end] != '(' && text[end] != ' ')
                end++;
            ids.push_back(text.substr(at, end - at));
        }
        return ids;
    }
    static std::function<uint64_t(uint64_t)> To(uint64_t value)
    {
        return [value](uint64_t) { return value; };
    }
};

TEST_F(VtxChecksT, EachBrokenFieldNamesItsRule)
{
    ASSERT_EQ(Check({}), std::vector<std::string>{}) << "the monitor's own VMCS breaks no rule\n" << log.Text();

    struct Case {
        const char* name;
        uint32_t field;
        // The broken value from the good one.
        std::function<uint64_t(uint64_t)> breakIt;
        const char* rule;
    };
    const Case cases[] = {
        {"primary controls without a bit the processor requires", VMCS_PROC_BASED_CONTROLS,
         [](uint64_t v) { return v & ~0x2ull; }, "PANIC@56.311.002"},
        {"pin controls with a bit the processor forbids", VMCS_PIN_BASED_CONTROLS,
         [](uint64_t v) { return v | 0x80000000ull; }, "PANIC@56.311.001"},
        {"more CR3 targets than the processor has", VMCS_CR3_TARGET_COUNT, [](uint64_t) { return 200ull; },
         "PANIC@56.311.004"},
        {"I/O bitmap B not page-aligned", VMCS_IO_BITMAP_B, [](uint64_t v) { return v | 0x10; }, "PANIC@56.311.006"},
        {"I/O bitmap A beyond the physical-address width", VMCS_IO_BITMAP_A,
         [](uint64_t v) { return v | (1ull << 60); }, "PANIC@56.311.007"},
        {"an NMI injected with vector 3", VMCS_ENTRY_INT_INFO,
         [](uint64_t) { return (uint64_t)(VMX_INT_INFO_VALID | 2u << 8 | 3u); }, "PANIC@56.311.072"},
        {"a reserved interruption type", VMCS_ENTRY_INT_INFO,
         [](uint64_t) { return (uint64_t)(VMX_INT_INFO_VALID | 7u << 8 | 3u); }, "PANIC@56.311.071"},
        {"INT n with no instruction length", VMCS_ENTRY_INT_INFO,
         [](uint64_t) { return (uint64_t)(VMX_INT_INFO_VALID | 4u << 8 | 0x80u); }, "PANIC@56.311.078"},
        {"a hardware exception above vector 31", VMCS_ENTRY_INT_INFO,
         [](uint64_t) { return (uint64_t)(VMX_INT_INFO_VALID | 3u << 8 | 0x40u); }, "PANIC@56.311.073"},
        {"host CR0 without a fixed-1 bit", VMCS_HOST_CR0, [](uint64_t v) { return v & ~1ull; }, "PANIC@56.312.001"},
        {"host CR4 without VMXE", VMCS_HOST_CR4, [](uint64_t v) { return v & ~(1ull << 13); }, "PANIC@56.312.003"},
        {"host SS selector with an RPL", VMCS_HOST_SS_SEL, [](uint64_t v) { return v | 3; }, "PANIC@56.312.009"},
        {"host TR selector 0", VMCS_HOST_TR_SEL, [](uint64_t) { return 0ull; }, "PANIC@56.312.016"},
        {"host GDTR base not canonical", VMCS_HOST_GDTR_BASE, [](uint64_t) { return 0x0000800000000000ull; },
         "PANIC@56.312.020"},
        {"host RIP not canonical", VMCS_HOST_RIP, [](uint64_t) { return 0x1234000000000000ull; },
         "PANIC@56.312.029"},
        {"guest CR0 without a fixed-1 bit", VMCS_GUEST_CR0, [](uint64_t v) { return v & ~(1ull << 5); },
         "PANIC@56.313.001"},
        {"guest DR7 upper half", VMCS_GUEST_DR7, [](uint64_t v) { return v | (1ull << 40); }, "PANIC@56.313.008"},
        {"guest TR selector in the LDT", VMCS_GUEST_TR_SEL, [](uint64_t v) { return v | 4; }, "PANIC@56.313.011"},
        {"guest CS a data segment", VMCS_GUEST_CS_AR, [](uint64_t v) { return (v & ~0xFull) | 3; },
         "PANIC@56.313.040"},
        {"guest SS not present", VMCS_GUEST_SS_AR, [](uint64_t v) { return v & ~0x80ull; }, "PANIC@56.313.064"},
        {"guest DS access rights bit 9", VMCS_GUEST_DS_AR, [](uint64_t v) { return v | 0x200; }, "PANIC@56.313.071"},
        {"guest DS limit with G but low bits clear", VMCS_GUEST_DS_LIMIT, [](uint64_t) { return 0xFFFFF000ull; },
         "PANIC@56.313.080"},
        {"guest TR a 16-bit available TSS", VMCS_GUEST_TR_AR, [](uint64_t v) { return (v & ~0xFull) | 1; },
         "PANIC@56.313.094"},
        {"guest GDTR base not canonical", VMCS_GUEST_GDTR_BASE, [](uint64_t) { return 0x0001000000000000ull; },
         "PANIC@56.313.110"},
        {"guest RIP above 4 GB outside 64-bit code", VMCS_GUEST_RIP, [](uint64_t v) { return v | (1ull << 32); },
         "PANIC@56.313.114"},
        {"guest RFLAGS bit 1 clear", VMCS_GUEST_RFLAGS, [](uint64_t v) { return v & ~2ull; }, "PANIC@56.313.118"},
        {"guest RFLAGS reserved bit 3", VMCS_GUEST_RFLAGS, [](uint64_t v) { return v | 8; }, "PANIC@56.313.117"},
        {"activity state above 3", VMCS_GUEST_ACTIVITY_STATE, [](uint64_t) { return 4ull; }, "PANIC@56.313.121"},
        {"interruptibility bit 4", VMCS_GUEST_INTERRUPTIBILITY, [](uint64_t) { return 0x10ull; },
         "PANIC@56.313.128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check({{c.field, c.breakIt}}), std::vector<std::string>{c.rule}) << log.Text();
    }
}

TEST_F(VtxChecksT, RulesThatDependOnOtherFields)
{
    // In HLT state a #MC may be injected, a #GP may not.
    EXPECT_EQ(Check({{VMCS_GUEST_ACTIVITY_STATE, To(1)}, {VMCS_ENTRY_INT_INFO, To(VMX_INT_INFO_VALID | 3u << 8 | 18u)}}),
              std::vector<std::string>{});
    EXPECT_EQ(Check({{VMCS_GUEST_ACTIVITY_STATE, To(1)}, {VMCS_ENTRY_INT_INFO, To(VMX_INT_INFO_VALID | 3u << 8 | 13u)}}),
              std::vector<std::string>{"PANIC@56.313.124"});
    // An unusable LDTR is checked no further; a usable one is.
    EXPECT_EQ(Check({{VMCS_GUEST_LDTR_AR, To(VMX_AR_UNUSABLE | 0x200)}}), std::vector<std::string>{});
    EXPECT_EQ(Check({{VMCS_GUEST_LDTR_AR, To(0x82 | 0x200)}}), std::vector<std::string>{"PANIC@56.313.106"});
    // CR3-load and CR3-store exiting may be 0 where the processor reports
    // true controls, and only there.
    const Change noCr3Exits{VMCS_PROC_BASED_CONTROLS, [](uint64_t v) { return v & ~(3ull << 15); }};
    EXPECT_EQ(Check({noCr3Exits}), std::vector<std::string>{});
    // The same VMCS looked at by a processor without them (and entered again
    // on the one with them).
    const auto withoutTrueControls = [] {
        Plat::SetVmxProfile(&Plat::kVmxProfileNoSecondary);
        VtxCheckVmcsConsistency();
        Plat::SetVmxProfile(nullptr);
    };
    EXPECT_EQ(Check({noCr3Exits}, withoutTrueControls), std::vector<std::string>{"PANIC@56.311.002"});
    // Under unrestricted guest PE and PG are the guest's.
    const auto ids = Check({{VMCS_PROC_BASED_CONTROLS, [](uint64_t v) { return v | VMX_PROC_SECONDARY; }},
                            {VMCS_PROC_BASED_CONTROLS2,
                             [](uint64_t v) { return v | VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT; }},
                            {VMCS_GUEST_CR0, [](uint64_t v) { return v & ~0x80000001ull; }}});
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "PANIC@56.313.001"), 0);
}

TEST_F(VtxChecksT, AnEntryFailureExitRunsTheChecksBeforeTheAbort)
{
    struct Case {
        const char* name;
        // The exit of the stay that breaks the state; the stand-in's own
        // checks refuse a broken segment at the next entry.
        uint32_t reason;
        std::function<void(Plat::VmxGuestState&)> breakIt;
        const char* rule;
    };
    const Case cases[] = {
        {"the guest's SS turns into a code segment behind the monitor's back", VMX_EXIT_PREEMPTION_TIMER,
         [](Plat::VmxGuestState& g) { g.seg[2].accessRights = 0x9B; }, "PANIC@56.313.041"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartVtx();
        GuestInProtectedMode();
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits({Plat::VmxExit(c.reason, c.breakIt)}, false);
        const size_t from = log.Text().size();
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.abortMessage, "PANIC@56.14(0x80000021)");
        const std::string text = log.Text().substr(from);
        const size_t rule = text.find(c.rule);
        EXPECT_NE(rule, std::string::npos) << text;
        EXPECT_LT(rule, text.find("[Abort] VMCS revision")) << "the rule comes before the abort's report";
        VcpuExecFlags[VCPU].uFlags = 0;
        VtxVcpuControls[VCPU] = {};
        g_FpuGuestStateLoaded[VCPU] = 1;
    }
}

} // namespace
