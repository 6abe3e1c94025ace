// Guest debug-register isolation and the state-image copies of the register
// tables, with VCPUs on their own threads (each with its own processor).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Hw.h"
#include "Platform.h"
#include "support/HvtOps.h"
#include "support/SmpFixture.h"

namespace {

using namespace Mon;

// Maps an index in a shadow or in a test's array to the register number: index 4 is DR6 and 5 is
// DR7, as DR4 and DR5 are not registers of their own.
constexpr u32 kDrNumber[REGS_DR_COUNT] = {0, 1, 2, 3, 6, 7};

// VCPUs run on their own threads and may record at the same time, so the list is touched under
// this lock.
std::mutex g_ExitingMutex;
std::vector<std::pair<u32, u32>> g_ExitingCalls;   // (VCPU, on)

void RecordDrAccessExiting(u32 vcpu, u32 on)
{
    std::lock_guard<std::mutex> g(g_ExitingMutex);
    g_ExitingCalls.emplace_back(vcpu, on);
}

// Empties the list as it returns it, so each check sees just the calls made since the previous
// one.
std::vector<std::pair<u32, u32>> TakeExitingCalls()
{
    std::lock_guard<std::mutex> g(g_ExitingMutex);
    return std::exchange(g_ExitingCalls, {});
}

// The processor's DR0-DR3 and DR6 of the calling thread.
void WriteProcessorDrs(const u64* v)
{
    // Stops before DR7, which the tests set through the register table.
    for (u32 i = 0; i < 5; i++)
        HwWriteDr(kDrNumber[i], v[i]);
}

// Starts two VCPUs on the VT-x register table with a recorder for debug-register exiting. Hooking
// changes the live tables, so copies are taken beforehand; they also tell the tests whether a
// table is hooked.
class RegsDr : public SmpFixture {
protected:
    void SetUp() override
    {
        StartVcpus(2);
        // The copies must be taken before isolation can swap any entry, or TearDown would put
        // hooks back as originals.
        savedIntel_ = RegsVTableIntel;
        savedAmd_ = RegsVTableAmd;
        hvt_.emplace();
        hvt_->Ops().SetDrAccessExiting = RecordDrAccessExiting;
        TakeExitingCalls();
        GuestDrIsolationInit();
        for (u32 v = 0; v < 2; v++)
            MonState.Vcpu[v].pGuestFrame = &frames_[v];
        // This is the address of the live table, so callers going through the pointer see the
        // hooks as soon as they are set.
        g_pRegsVTable = &RegsVTableIntel;
    }

    void TearDown() override
    {
        SmpFixture::TearDown();
        // Writing the whole tables back removes the hooks even if a test stopped early with
        // isolation still on.
        RegsVTableIntel = savedIntel_;
        RegsVTableAmd = savedAmd_;
        hvt_.reset();
        g_pRegsVTable = nullptr;
        // Counts, shadows and register caches are global and would otherwise carry over into the
        // next test. The frame and VMCB pointers are cleared because they point into this fixture.
        RegsVTableDrSaved = {};
        RegsVTableDrHookCount = 0;
        for (u32 v = 0; v < MAX_VCPUS; v++) {
            GuestDrIsolationCount[v] = 0;
            GuestDrShadow[v] = {};
            HostDrSave[v] = {};
            VmcsRegCache[v] = {};
            g_apVmcb[v] = nullptr;
            MonState.Vcpu[v].pGuestFrame = nullptr;
            MonState.Vcpu[v].MsrState = {};
            MonStateShare[v].uGuestGdtBase = MonStateShare[v].uGuestLdtBase = 0;
            MonStateShare[v].uGuestGdtLimit = MonStateShare[v].uGuestLdtLimit = 0;
        }
        MonState.Emulate = {};
    }

    bool Hooked(const RegsVTable& t) const { return t.GetDr0 != savedIntel_.GetDr0; }

    GuestSwitchStack frames_[2] = {};
    RegsVTable savedIntel_{}, savedAmd_{};
    std::optional<TestHvt::OpsInstalled> hvt_;
};

TEST_F(RegsDr, IsolationHooksTheLiveTableWhileAnyVcpuHoldsIt)
{
    // A reference to the live table, not a copy, so the same calls go to the processor now and to
    // the shadow once the hooks are in.
    RegsVTable& t = RegsVTableIntel;
    VcpuExecFlags[0].uFlags = VCPU_EXEC_VTX;   // VCPU 0 runs under VT-x, VCPU 1 without
    const u64 guest0[5] = {0x1000, 0x2000, 0x3000, 0x4000, 0xFFFF0FF1};
    WriteProcessorDrs(guest0);
    // 0x455 enables the four breakpoints locally (0x55) with bit 10 set, which always reads as 1.
    t.SetDr7(0, 0x455);

    // The first enable saves the current table entries, puts the hooks in and copies the guest's
    // registers to the shadow, so the guest notices no change.
    EXPECT_EQ(VcpuGuestDrIsolationEnable(0), 1u);
    ASSERT_TRUE(Hooked(t));
    EXPECT_EQ(RegsVTableDrSaved.GetDr0, savedIntel_.GetDr0);
    EXPECT_EQ(RegsVTableDrSaved.SetDr7, savedIntel_.SetDr7);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(GuestDrShadow[0].uDr[i], guest0[i]) << "DR" << kDrNumber[i];
    EXPECT_EQ(GuestDrShadow[0].uDr[5], 0x455u);
    EXPECT_EQ(TakeExitingCalls(), (std::vector<std::pair<u32, u32>>{{0, 1}}));

    // The guest's accesses now reach its shadow; the processor's registers
    // belong to the debugger.
    t.SetDr0(0, 0x7000);
    EXPECT_EQ(t.GetDr0(0), 0x7000u);
    EXPECT_EQ(HwReadDr(0), 0x1000u);

    // Twice on and once off: still isolated, nothing written back.
    EXPECT_EQ(VcpuGuestDrIsolationEnable(0), 1u);
    // Enables nest: the count goes from 1 to 2 and back to 1, and just the step to 0 restores
    // anything.
    EXPECT_EQ(VcpuGuestDrIsolationDisable(0), 1u);
    EXPECT_TRUE(Hooked(t));
    EXPECT_EQ(GuestDrIsolationCount[0], 1u);
    EXPECT_EQ(HwReadDr(0), 0x1000u);
    EXPECT_TRUE(TakeExitingCalls().empty());

    // The debugger's own breakpoints reach the registers the hook replaced.
    const u64 debugger[REGS_DR_COUNT] = {0xD0, 0xD1, 0xD2, 0xD3, 0xFFFF0FF0, 0x403};
    // Writes through the saved setters, past the hooks. DR0 to DR3 and DR6 reach the processor,
    // while DR7 lands in the VMCS cache.
    RegsVTableDrWriteSaved(0, debugger);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(HwReadDr(kDrNumber[i]), debugger[i]) << "DR" << kDrNumber[i];
    EXPECT_EQ(VmcsRegCache[0].aNatural[VMCS_CN_DR7], 0x403u);
    EXPECT_EQ(t.GetDr0(0), 0x7000u) << "the guest still sees its own";

    // VCPU 1 comes while the table is hooked: what its guest wrote
    // meanwhile is what its shadow keeps.
    SpawnVcpu(1, [&] {
        // The processor gets 0xB000 and the guest writes 0xB1B1 through the table, which is hooked
        // for both VCPUs. If enabling copied the processor's registers again, the shadow would
        // show 0xB000.
        HwWriteDr(1, 0xB000);
        t.SetDr1(1, 0xB1B1);
        EXPECT_EQ(VcpuGuestDrIsolationEnable(1), 1u);
        EXPECT_EQ(GuestDrShadow[1].uDr[1], 0xB1B1u);
    });
    JoinVcpus();
    EXPECT_EQ((u32)RegsVTableDrHookCount, 2u);

    // VCPU 0's last disable gives its registers back; VCPU 1 keeps the hook.
    EXPECT_EQ(VcpuGuestDrIsolationDisable(0), 1u);
    EXPECT_EQ(HwReadDr(0), 0x7000u);
    for (u32 i = 1; i < 5; i++)
        EXPECT_EQ(HwReadDr(kDrNumber[i]), guest0[i]) << "DR" << kDrNumber[i];
    EXPECT_EQ(VmcsRegCache[0].aNatural[VMCS_CN_DR7], 0x455u);
    EXPECT_EQ(TakeExitingCalls(), (std::vector<std::pair<u32, u32>>{{0, 0}}));
    EXPECT_TRUE(Hooked(t));

    // Disabling must run on VCPU 1's own thread, as the write-back goes to the processor of the
    // calling thread.
    SpawnVcpu(1, [&] {
        EXPECT_EQ(VcpuGuestDrIsolationDisable(1), 1u);
        EXPECT_EQ(HwReadDr(1), 0xB1B1u) << "through the saved setter, on VCPU 1's processor";
    });
    JoinVcpus();
    EXPECT_EQ((u32)RegsVTableDrHookCount, 0u);
    EXPECT_FALSE(Hooked(t));
    EXPECT_EQ(t.SetDr7, savedIntel_.SetDr7);
    EXPECT_TRUE(TakeExitingCalls().empty()) << "VCPU 1 does not run hardware-assisted";
}

TEST_F(RegsDr, SaveAllTakesEachVcpusDebugRegistersFromItsOwnProcessor)
{
    RegsVTable& t = RegsVTableIntel;
    const u64 mine[5] = {0x1000, 0x2000, 0x3000, 0x4000, 0xFFFF0FF1};
    const u64 theirs[5] = {0x11000, 0x12000, 0x13000, 0x14000, 0xFFFF4FF0};
    // VCPU 1 is at the host, where its return saved its processor's registers.
    SpawnVcpu(1, [&] {
        // The values are left in this thread's processor and saved there, since the thread that
        // later saves the image cannot read them from its own processor.
        WriteProcessorDrs(theirs);
        HostRetSaveDebugRegs();
    });
    JoinVcpus();
    WriteProcessorDrs(mine);
    // DR7 is kept per VCPU in the VMCS cache, so this thread can set it for both.
    t.SetDr7(0, 0x401);
    t.SetDr7(1, 0x455);

    RegsVTableSaveAll();
    const EMULATED_CPU_STATE* cpu = MonState.Emulate.Cpu;
    for (u32 v = 0; v < 2; v++) {
        const u64* want = v ? theirs : mine;
        SCOPED_TRACE(v);
        EXPECT_EQ(cpu[v].uObsoleteDr0, want[0]);
        EXPECT_EQ(cpu[v].uObsoleteDr1, want[1]);
        EXPECT_EQ(cpu[v].uObsoleteDr2, want[2]);
        EXPECT_EQ(cpu[v].uObsoleteDr3, want[3]);
        EXPECT_EQ(cpu[v].uObsoleteDr6, want[4]);
        EXPECT_EQ(cpu[v].uObsoleteDr7, v ? 0x455u : 0x401u);
    }

    // While isolation is on, each VCPU's registers are its shadow.
    VcpuGuestDrIsolationEnable(0);
    // VCPU 1 has not enabled isolation itself, but the table is shared, so its write goes to its
    // shadow too. VCPU 0 keeps the 0x3000 its shadow was seeded with.
    t.SetDr2(1, 0xCAFE0);
    RegsVTableSaveAll();
    EXPECT_EQ(cpu[0].uObsoleteDr2, 0x3000u);
    EXPECT_EQ(cpu[1].uObsoleteDr2, 0xCAFE0u);
    VcpuGuestDrIsolationDisable(0);
}

// Both instances: every register the two operations handle comes back as
// it was; RFLAGS is copied by neither and the debug registers only out.
class RegsStateImage : public RegsDr, public ::testing::WithParamInterface<bool> {
protected:
    // Derives the values from n, which differs between the VCPUs and between the fills. For VCPU 1
    // and k = 3, n is 0x103 and the GDT limit 0x7F + 0x103 = 0x182, so a mixed-up VCPU or a missed
    // restore shows.
    void Fill(u32 v, u64 k)
    {
        RegsVTable* t = g_pRegsVTable;
        const u64 n = v * 0x100 + k;
        t->SetGdtrLimit(v, 0x7F + n);
        t->SetGdtrBase(v, 0xFFFF800000010000 + n);
        t->SetIdtrLimit(v, 0xFFF - n);
        t->SetIdtrBase(v, 0xFFFF800000020000 + n);
        t->SetLdtrSel(v, 0x28 + 8 * n);
        t->SetLdtrLimit(v, 0x67 + n);
        t->SetLdtrBase(v, 0x30000 + n);
        // The attributes sit in the descriptor's access byte, bits 40 to 47. The LDT changes its
        // privilege level between the fills and the TR below its valid flag, so both must come
        // back as well.
        t->SetLdtrAttr(v, (k ? 0xE2ull : 0x82ull) << 40, 1);
        t->SetTrSel(v, 0x40 + 8 * n);
        t->SetTrLimit(v, 0x2067 + n);
        t->SetTrBase(v, 0x40000 + n);
        t->SetTrAttr(v, 0x8Bull << 40, k ? 0 : 1);
        t->SetRsp(v, 0x7FF000 + n);
        t->SetRip(v, 0x401000 + n);
        t->SetRflags(v, 0x202 + n);
        t->SetSysenterCs(v, 0x10 + n);
        t->SetSysenterEsp(v, 0x80000 + n);
        t->SetSysenterEip(v, 0x90000 + n);
        t->SetKernelGSBase(v, 0xFFFF880000000000 + n);
        t->SetDr7(v, 0x400 + n);
        t->SetCr0(v, 0x80000011 + n);
        t->SetCr2(v, 0x5000 + n);
        t->SetCr3(v, 0x6000 + n);
        t->SetCr4(v, 0x20 + n);
    }

    // Reads back through the same table what the restore must return. RFLAGS and the debug
    // registers are left out because they keep the values of the second fill.
    std::vector<u64> Snapshot(u32 v)
    {
        RegsVTable* t = g_pRegsVTable;
        return {t->GetGdtrLimit(v), t->GetGdtrBase(v),     t->GetIdtrLimit(v),     t->GetIdtrBase(v),
                t->GetLdtrSel(v),   t->GetLdtrLimit(v),    t->GetLdtrBase(v),      t->GetLdtrAttr(v),
                t->GetLdtrValid(v), t->GetTrSel(v),        t->GetTrLimit(v),       t->GetTrBase(v),
                t->GetTrAttr(v),    t->GetTrValid(v),      t->GetRsp(v),           t->GetRip(v),
                t->GetSysenterCs(v), t->GetSysenterEsp(v), t->GetSysenterEip(v),  t->GetKernelGSBase(v),
                t->GetCr0(v),       t->GetCr2(v),          t->GetCr3(v),           t->GetCr4(v)};
    }

    // One control block for each VCPU, used in the VMCB run. They belong to the fixture so that
    // they stay alive until TearDown clears the pointers to them.
    VMCB vmcbs_[2] = {};
};

TEST_P(RegsStateImage, SaveThenRestoreGivesEveryRegisterBack)
{
    // SetUp has chosen the VT-x table, so false needs nothing more. For true the table and the
    // control blocks are set before the first Fill, which goes through g_pRegsVTable.
    if (GetParam()) {
        g_pRegsVTable = &RegsVTableAmd;
        g_apVmcb[0] = &vmcbs_[0];
        g_apVmcb[1] = &vmcbs_[1];
    }
    RegsVTable* t = g_pRegsVTable;
    std::vector<u64> before[2];
    for (u32 v = 0; v < 2; v++) {
        Fill(v, 0);
        before[v] = Snapshot(v);
    }
    RegsVTableSaveAll();
    // Overwrites the registers with other values after the save, so that matching the first
    // snapshot proves the restore wrote them.
    for (u32 v = 0; v < 2; v++)
        Fill(v, 3);
    RegsVTableRestoreAll();

    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Snapshot(v), before[v]);
        EXPECT_EQ(t->GetRflags(v), 0x202u + v * 0x100 + 3) << "RFLAGS is not in the image";
        // The image holds DR7 from the first fill, 0x500 for VCPU 1, while the register still has
        // 0x503 from the second.
        EXPECT_EQ(MonState.Emulate.Cpu[v].uObsoleteDr7, 0x400u + v * 0x100);
        EXPECT_EQ(t->GetDr7(v), 0x400u + v * 0x100 + 3) << "the debug registers are not restored";
        // The shared record has its own copy of the descriptor table bases and limits, which must
        // agree with the registers after the restore.
        const MON_STATE_SHARE& share = MonStateShare[v];
        EXPECT_EQ(share.uGuestGdtLimit, t->GetGdtrLimit(v));
        EXPECT_EQ(share.uGuestGdtBase, t->GetGdtrBase(v));
        EXPECT_EQ(share.uGuestLdtLimit, t->GetLdtrLimit(v));
        EXPECT_EQ(share.uGuestLdtBase, t->GetLdtrBase(v));
    }
}

// Names the runs Vmcs for false and Vmcb for true; gtest needs the names to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothInstances, RegsStateImage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Vmcb" : "Vmcs"; });

} // namespace
