// The translator's settings, its statistics and their dump, and the
// translation modes with their least-recently-used eviction.
#include <cstring>
#include <functional>
#include <string>

#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Re/ReShare.h"
#include "re/ReFixture.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

// The tests built on this fixture write process-wide state directly: the parameters, the option
// store, the statistics page and the share of vCPU 0. The members that take hold of those objects
// are constructed with the fixture, before a test body changes anything.
class ReCoreT : public ReFixture {
protected:
    void Settings(const char* text) { SystemFlagsSet(text, (u32)std::strlen(text)); }
    Saved<MonParamData> param_{MonState.Param};
    Saved<SystemFlagsStore> flags_{g_SystemFlags};
    Saved<ReStatPageLayout> stats_{ReStatPage};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
};

TEST_F(ReCoreT, SettingsFollowTheGuestAndTheOptMode)
{
    struct Case {
        i32 osType;
        u32 optMode, enable;
        const char* text;
        u64 mask;
        u32 opt, pwn;
    };
    // The first three systems keep the full stub mask and 0x808 gets the default one. With optMode
    // 0, m_bOpt stays 0 even when the text asks for 1. With optMode 1 it follows bReEnable unless
    // kernel.re.opt is given, so the last row ends at 0 although enable is 1.
    const Case cases[] = {
        {0x807, 0, 1, "", ~0ull, 0, 0x200},
        {0x90A, 0, 1, "", ~0ull, 0, 0x200},                   // family 9
        {0x0908, 0, 1, "", ~0ull, 0, 0x200},
        {0x808, 0, 1, "", RE_STUBS_MASK_DEFAULT, 0, 0x200},    // himem kinds 37 and 44 off
        {0x808, 0, 1, "kernel.re.opt=1", RE_STUBS_MASK_DEFAULT, 0, 0x200},   // not read
        {0x808, 1, 1, "", RE_STUBS_MASK_DEFAULT, 1, 0x200},    // defaults to kernel.re.enable
        {0x808, 1, 0, "", RE_STUBS_MASK_DEFAULT, 0, 0x200},
        {0x808, 1, 1, "kernel.re.opt=0,kernel.re.stubs_mask=0x5,kernel.re.pwn=7", 5, 0, 7},
    };
    // Each row sets its four inputs before ReReadSettings, which turns them into translator
    // fields; a value set after that call would not be seen by the checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " os " + std::to_string(c.osType));
        MonState.Param.iOsType = c.osType;
        g_ReTranslator.m_uReOptMode = c.optMode;
        MonState.Param.bReEnable = c.enable;
        Settings(c.text);
        ReReadSettings();
        EXPECT_EQ(g_ReTranslator.m_uStubsMask, c.mask);
        EXPECT_EQ(g_ReTranslator.m_bOpt, c.opt);
        EXPECT_EQ(g_ReTranslator.m_uPwn, c.pwn);
    }
    // The loop compares against RE_STUBS_MASK_DEFAULT itself and would pass whatever its value, so
    // the two cleared bits are pinned here.
    EXPECT_EQ(RE_STUBS_MASK_DEFAULT, ~((1ull << 37) | (1ull << 44)));
}

TEST_F(ReCoreT, CountersCheckTheirIndices)
{
    // The expected counts are absolute, not differences, so these counters must be zero when the
    // test starts.
    MonState.Param.bReEnable = 0;
    ReStatIncStub(3, 1);
    EXPECT_EQ(ReStatPage.aStub[3][1], 0u) << "stub counts need the translator enabled";
    ReStatIncEnv(19);
    EXPECT_EQ(ReStatPage.aEnv[19], 1u) << "environment counts do not";
    MonState.Param.bReEnable = 1;
    ReStatIncStub(54, 0);
    EXPECT_EQ(ReStatPage.aStub[54][0], 1u);
    // The stub bodies count at these bytes.
    EXPECT_EQ((uintptr_t)&ReStatPage.aStub[2][1] - (uintptr_t)&ReStatPage, 2u * 28 + 4);
    // A row of aStub takes 28 bytes, seven counters of four, so kind 2, column 1 lies at 2 * 28 +
    // 4 = 60. A field added before either array moves these offsets.
    EXPECT_EQ((uintptr_t)&ReStatPage.aEnv[0] - (uintptr_t)&ReStatPage, 0x6C0u);

    // Each call uses the first index out of range. For the kind and the environment counter the
    // panic prints the last valid index (54, 19), but for the column it prints the count, hence
    // 7,7.
    const std::pair<std::function<void()>, const char*> bad[] = {
        {[] { ReStatIncStub(55, 0); }, "RE_PANIC@8.3(55,54)"},
        {[] { ReStatIncStub(0, 7); }, "RE_PANIC@8.4(7,7)"},
        {[] { ReStatIncEnv(20); }, "RE_PANIC@8.5(20,19)"},
    };
    for (const auto& [fn, message] : bad) {
        auto r = TestHost::RunCatchingAbort(fn);
        EXPECT_NE(r.message.find(message), std::string::npos) << r.message;
    }
}

TEST_F(ReCoreT, DumpPrintsComputedColumnsAndClears)
{
    MonState.Param.bReEnable = 1;
    g_ReTranslator.m_bReInitialized = 1;
    g_ReTranslator.m_bOpt = 0;
    // The printed label comes from this object through table_.apStubs[0], so it has to outlive
    // both dumps.
    ReStubType stub{"jmp.rel"};
    table_.apStubs[0] = &stub;
    std::memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
    ReStatPage.aStub[0][0] = 10000;        // "%9u k" from 10000
    ReStatPage.aStub[0][1] = 9999;         // "%11u" below it
    ReStatPage.aStub[0][2] = 10000000;     // "%9u m"
    ReStatPage.aStub[1][2] = 5;            // roll without exec: nat 0, percentages "-"
    ReStatPage.aStub[46][1] = 1;
    ReStatPage.aEnv[19] = 3;
    ReStatPage.aEnv[2] = 42;
    // The second dump shows what the first one cleared. Each capture has its own scope, so the two
    // texts don't mix.
    std::string first, second;
    {
        LogCapture log;
        ReStatDump();
        first = log.Text();
    }
    {
        LogCapture log;
        ReStatDump();
        second = log.Text();
    }
    // A row as printed: the label in 11 columns, then each cell in 11.
    auto cells = [](const char* label, std::initializer_list<const char*> values) {
        // The padding is an unsigned subtraction, so a value may have at most 11 characters.
        // Scaled cells fit exactly: nine digits, a space and the unit.
        std::string out = label;
        out.resize(11, ' ');
        for (const char* v : values)
            out += std::string(11 - std::strlen(v), ' ') + v;
        return out;
    };
    auto row = [](const std::string& text, const std::string& label) {
        size_t at = text.find("\n" + label);
        // The leading newline ties the label to the start of a line. A missing row gives an empty
        // string, which fails the comparison with its expected cells.
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    EXPECT_NE(first.find("<restubstat>"), std::string::npos);
    EXPECT_NE(first.find("* CURRENT       placed       exec       roll        nat     weight      nat %     roll %"),
              std::string::npos)
        << first;
    // exec 9999 of 10000 total: weight 99; roll > exec: nat 0; roll % 100000.
    EXPECT_EQ(row(first, "jmp.rel"), cells("jmp.rel", {"10 k", "9999", "10 m", "-", "99", "-", "100 k"}));
    EXPECT_EQ(row(first, "disabled"), cells("disabled", {"-", "-", "5", "-", "-", "-", "-"}));
    // nat is 1 - 0 = 1, or 100 % of exec, while the weight 1 * 100 / 10000 rounds down to 0 and
    // prints as a dash.
    EXPECT_EQ(row(first, "undef"), cells("undef", {"-", "1", "-", "1", "-", "100", "-"}));
    // The total exec is 9999 + 1 = 10000, just enough for the k form; roll is 10000005 and prints
    // as 10 m.
    EXPECT_EQ(row(first, "sum"), cells("sum", {"10 k", "10 k", "10 m", "-", "-", "-", "100 k"}));
    EXPECT_NE(first.find("    blocks   deleted =         42 \n"), std::string::npos) << first;
    EXPECT_NE(first.find("</restubstat>"), std::string::npos);
    EXPECT_EQ(first.find("Fast sysctl"), std::string::npos);

    EXPECT_EQ(row(second, "jmp.rel"), cells("jmp.rel", {"-", "-", "-", "-", "-", "-", "-"}));
    EXPECT_NE(second.find("    blocks   deleted =          0 \n"), std::string::npos);
    // Clearing is selective: the deleted blocks went from 42 to 0, but environment counter 19
    // keeps its 3.
    EXPECT_EQ(ReStatPage.aEnv[19], 3u);

    g_ReTranslator.m_bReInitialized = 0;
    // Once the translator is marked uninitialized the name is no longer taken from the table,
    // though entry 0 still points to the stub.
    EXPECT_STREQ(ReStatKindName(0), "undefined");
    LogCapture log;
    ReStatDump();
    EXPECT_EQ(log.Text().find("restubstat"), std::string::npos);
}

class CaModeT : public ReFixture {
protected:
    void SetUp() override
    {
        ReFixture::SetUp();
        MonState.SmpData.uVcpuCount = 1;
        CaInit();
    }
    // Fields not set here stay zero, so keys made with the same cpuMode differ in the code limit
    // alone.
    static CaModeKey Key(u32 codeLimit, u32 cpuMode = 1)
    {
        CaModeKey k{};
        k.bCode32 = 1;
        k.bStack32 = 1;
        k.uCodeLimit = codeLimit;
        k.uCpuMode = cpuMode;
        return k;
    }
    static u32 Handle() { return ReShareModeHandle(0); }
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<MonSmpData> smp_{MonState.SmpData};
};

TEST_F(CaModeT, SelectionReusesMatchingRecordsAndEvictsTheLeastRecent)
{
    EXPECT_EQ(Handle(), CA_NO_HANDLE);
    EXPECT_EQ(CaSelectKey(0, Key(0xFFFF)), 1u);
    CaMode* first = CaCurrentMode();
    EXPECT_EQ(Handle(), CaModeGetHandle(first));
    // The result tells whether the current mode changed, not whether a record was created: going
    // back to an existing record below also returns 1.
    EXPECT_EQ(CaSelectKey(0, Key(0xFFFF)), 0u) << "same state";
    EXPECT_EQ(CaSelectKey(0, Key(0xFFFE)), 1u) << "only the limit differs";
    EXPECT_NE(CaCurrentMode(), first);
    EXPECT_EQ(CaSelectKey(0, Key(0xFFFF)), 1u);
    EXPECT_EQ(CaCurrentMode(), first) << "the existing record again";

    // Fill the table: first is now the most recent, limit 0xFFFE the least.
    for (u32 i = 2; i < CA_MODE_COUNT; i++)
        ASSERT_EQ(CaSelectKey(0, Key(i)), 1u);
    EXPECT_EQ(CaState.GlobModesState.uHandlesAllocated, CA_MODE_COUNT);
    // The list runs from least to most recently used, so its head is the next victim. Limit 0xFFFF
    // was selected again after 0xFFFE, which leaves 0xFFFE oldest although it was created later.
    CaMode* oldest = LIST_ELEMENT(CaState.GlobModesState.Modes.pNext, CaMode, Link);
    EXPECT_EQ(oldest->Key.uCodeLimit, 0xFFFEu);
    EXPECT_EQ(CaSelectKey(0, Key(0x1234)), 1u);
    EXPECT_EQ(CaState.GlobModesState.uHandlesDisplaced, 1u);
    EXPECT_EQ(CaCurrentMode(), oldest) << "the evicted record is reused";
    EXPECT_EQ(CaCurrentMode()->Key.uCodeLimit, 0x1234u);

    CaReleaseAllModes();
    EXPECT_EQ(Handle(), CA_NO_HANDLE);
    EXPECT_EQ(CaCurrentMode(), nullptr);
    EXPECT_EQ(CaState.GlobModesState.uFreeCount, CA_MODE_COUNT);
    // The table is filled afresh with limits counting up from 0, so the lowest limit is the
    // oldest.
    for (u32 i = 0; i < CA_MODE_COUNT; i++)
        ASSERT_EQ(CaSelectKey(0, Key(i)), 1u);
    EXPECT_EQ(CaSelectKey(0, Key(100)), 1u);
    EXPECT_EQ(CaCurrentMode()->Key.uHandle, Handle());
    EXPECT_EQ(CaSelectKey(0, Key(0)), 1u) << "limit 0 was evicted and comes back as new";
    EXPECT_EQ(CaSelectKey(0, Key(1)), 1u) << "and evicted limit 1";
    // One eviction came before the release and three after it: 100 displaced limit 0, 0 displaced
    // 1, and 1 displaced 2. CaReleaseAllModes neither resets this count nor adds to it.
    EXPECT_EQ(CaState.GlobModesState.uHandlesDisplaced, 4u);
}

TEST_F(CaModeT, ModeBitsAndHandleChecks)
{
    struct Case {
        u32 code32, stack32, cpuMode, bits;
    };
    // One bit comes from each pair: 0x2 or 0x1 for code size, 0x8 or 0x4 for stack size, and 0x10
    // for CPU modes 0 and 1 or 0x20 for 3 and 5.
    const Case cases[] = {
        {1, 1, 1, 0x2 | 0x8 | 0x10},
        {0, 0, 0, 0x1 | 0x4 | 0x10},
        {1, 0, 3, 0x2 | 0x4 | 0x20},   // PM3
        {0, 0, 5, 0x1 | 0x4 | 0x20},   // V86
    };
    for (const Case& c : cases) {
        CaMode m{};
        m.Key.bCode32 = c.code32;
        m.Key.bStack32 = c.stack32;
        m.Key.uCpuMode = c.cpuMode;
        EXPECT_EQ(ReGetModeCode(&m), c.bits);
    }
    // Zero can't be mistaken for one of the modes above, which have three bits set.
    EXPECT_EQ(ReGetModeCode(nullptr), 0u);
    auto r = TestHost::RunCatchingAbort([] { CaModeGet(32); });
    EXPECT_NE(r.message.find("PANIC@5.3 invalid mode id 32 >= 32"), std::string::npos) << r.message;
}

} // namespace
