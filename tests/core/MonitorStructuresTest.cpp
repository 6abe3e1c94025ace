// The monitor IDT, its entry stubs, the monitor descriptors, the TSS and
// the first-start context. The stubs and descriptors are checked as a
// processor sees them: on the CPU emulator library, with the generated
// tables loaded.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Hvt/EntryExit.h"
#include "Core/HostCpu.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/DescrTab/DescrTab.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;

extern "C" const uint8_t UcIretq[], UcIretqEnd[], UcSwitcherEntry[], UcSwitcherEntryEnd[], UcLoadDs[],
    UcLoadDsEnd[];

namespace {

constexpr u32 kVcpus = 4;
constexpr u64 kFramesBase = 0xFFC00000;
constexpr u64 kUnwritten = 0x5A5A5A5A5A5A5A5Aull;

// Page-aligned memory filled with a pattern, so that what init leaves alone
// is recognisable.
class Buffer {
public:
    explicit Buffer(size_t size) : m_size(size), m_p(static_cast<u8*>(std::aligned_alloc(4096, size)))
    {
        std::memset(m_p, 0x5A, size);
    }
    ~Buffer() { std::free(m_p); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    u8* Data() const { return m_p; }
    u64 Address() const { return (u64)m_p; }
    size_t Size() const { return m_size; }
    template <typename T>
    T* As(size_t offset = 0) const { return reinterpret_cast<T*>(m_p + offset); }

private:
    size_t m_size;
    u8* m_p;
};

// Every VCPU's buffers as init leaves them (laid out, locked and mapped),
// its shadow descriptor-table state and the space-switcher contexts init
// recorded; the Intel processor profile and empty settings.
class FirstStart : public ::testing::Test {
protected:
    struct Vcpu {
        Buffer idt{4096}, handlers{16384}, tables{655360}, tss{4096}, stack{16384}, switcher{4096};
        DESCR_TAB_STATE dts;
    };
    static constexpr u32 kMonContextOffset = 0x200;

    void SetUp() override
    {
        m_savedFlags = g_SystemFlags;
        g_SystemFlags = {};
        Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
        ASSERT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
        MonState.SmpData.uVcpuCount = kVcpus;
        MonState.Param.uReRingComp = 0;
        MonLayout.uFramesBase = kFramesBase;
        TestHost::ProvideBuffer(MONITOR_SAFE_STACK_MEMORY, 0, m_safeStack.Data(), 4096);

        for (u32 v = 0; v < kVcpus; v++) {
            m_vcpus.push_back(std::make_unique<Vcpu>());
            Vcpu& c = *m_vcpus.back();
            TestHost::ProvideBuffer(IDT_MEMORY, v, c.idt.Data(), 4096);
            TestHost::ProvideBuffer(INT_HANDLERS_MEMORY, v, c.handlers.Data(), 16384);
            TestHost::ProvideBuffer(DESCR_TAB_MEMORY, v, c.tables.Data(), 655360);
            TestHost::ProvideBuffer(TSS_MEMORY, v, c.tss.Data(), 104);
            TestHost::ProvideBuffer(MONITOR_STACK_MEMORY, v, c.stack.Data(), 16384);

            std::memset(&c.dts, 0, sizeof c.dts);
            for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++)
                c.dts.aMonTables[i] = {c.tables.As<u64>(i * 0x20000), c.tables.As<u64>(i * 0x20000 + 0x10000)};
            // Each VCPU on a different table, so that the context's GDT
            // base can only come from the current one.
            c.dts.pCurMonTables = &c.dts.aMonTables[(v + 1) % MON_DESCR_TABLE_PAIRS];
            g_apDescrTabState[v] = &c.dts;

            auto* header = c.switcher.As<HyperswitchHeader>();
            header->uMonContextOffset = kMonContextOffset;
            MonContext(v)->uSize = HYPERSWITCH_MON_CONTEXT_SIZE;
            g_apMonContext[v] = MonContext(v);

            MonStateShare[v].uMonLinearSelf = 0;
            MonState.Vcpu[v].uGuestCodeExecMode = 0;
            g_apSegLoadStubPage[v] = &m_safeStack;
        }
    }

    void TearDown() override
    {
        for (u32 v = 0; v < kVcpus; v++) {
            for (u32 type : {IDT_MEMORY, INT_HANDLERS_MEMORY, DESCR_TAB_MEMORY, TSS_MEMORY, MONITOR_STACK_MEMORY})
                TestHost::ProvideBuffer(type, v, nullptr, 0);
            g_apDescrTabState[v] = nullptr;
            g_apMonContext[v] = nullptr;
            g_apMonIdt[v] = nullptr;
            g_apIntHandlers[v] = nullptr;
            g_apSegLoadStubPage[v] = nullptr;
        }
        TestHost::ProvideBuffer(MONITOR_SAFE_STACK_MEMORY, 0, nullptr, 0);
        MonState.SmpData.uVcpuCount = 0;
        MonLayout.uFramesBase = 0;
        g_SystemFlags = m_savedFlags;
        Plat::SetCpuidProfile(nullptr);
    }

    void SetFlags(const std::string& text) { SystemFlagsSet(text.data(), (u32)text.size()); }

    // Replaces the current answer of a CPUID leaf and identifies the
    // processor again.
    void EditLeaf(u32 leaf, const std::function<void(u32 r[4])>& edit)
    {
        u32 r[4];
        Plat::CpuidQuery(leaf, 0, r);
        edit(r);
        Plat::OverrideCpuidLeaf({leaf, Plat::kCpuidAnySubleaf, r[0], r[1], r[2], r[3]});
        ASSERT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
    }

    Vcpu& V(u32 v) { return *m_vcpus[v]; }
    HyperswitchMonContext* MonContext(u32 v) { return V(v).switcher.As<HyperswitchMonContext>(kMonContextOffset); }
    u64* CurrentGdt(u32 v) { return V(v).dts.pCurMonTables->pGdt; }

    Buffer m_safeStack{4096};
    std::vector<std::unique_ptr<Vcpu>> m_vcpus;
    SystemFlagsStore m_savedFlags;
    // The Intel processor's features the set-up validates.
    Saved<CPU_FEATURES_INFO> m_features{MonState.CpuFeatures};
};

// --- what the Part's vector table says ------------------------------------------

struct StubExpectation {
    u32 flags;
    bool errorCode;     // the processor pushes one
    bool alternate;     // CommonInterruptEntryAlt
    bool user;          // gate privilege 3
};

StubExpectation Expected(u32 vector)
{
    auto in = [vector](std::initializer_list<u32> set) { return std::set<u32>(set).count(vector) != 0; };
    if (in({0, 5, 6, 7, 9, 15, 16, 19}))
        return {0, false, false, false};
    if (in({1, 3, 24, 25}))
        return {10, false, false, true};
    if (vector == 2)
        return {0x1000, false, true, false};
    if (vector == 4)
        return {2, false, false, false};
    if (vector == 8)
        return {5, true, false, false};
    if (in({10, 11, 12, 13, 14, 17}))
        return {1, true, false, false};
    if (vector == 18)
        return {4, false, false, false};
    return {0x1000, false, true, false};   // 20-255 but 24 and 25
}

TEST_F(FirstStart, GatesFollowTheVectorTable)
{
    ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
    for (u32 v = 0; v < kVcpus; v++) {
        EXPECT_EQ(MonContext(v)->Idtr.uLimit, 0xFFF);
        EXPECT_EQ(MonContext(v)->Idtr.uBase, V(v).idt.Address());
        for (u32 vector = 0; vector < 256; vector++) {
            SCOPED_TRACE("VCPU " + std::to_string(v) + " vector " + std::to_string(vector));
            const u64* gate = V(v).idt.As<u64>(vector * 16);
            u64 offset = (gate[0] & 0xFFFF) | ((gate[0] >> 32) & 0xFFFF0000) | (gate[1] & 0xFFFFFFFF) << 32;
            EXPECT_EQ(offset, V(v).handlers.Address() + vector * 64);
            EXPECT_EQ((gate[0] >> 16) & 0xFFFF, 0xFF60u);
            EXPECT_EQ((gate[0] >> 32) & 7, vector == 8 ? 1u : 0u) << "IST";
            EXPECT_EQ((gate[0] >> 35) & 0x1F, 0u);
            EXPECT_EQ((gate[0] >> 40) & 0xFF, Expected(vector).user ? 0xEEu : 0x8Eu) << "P, DPL, 64-bit interrupt gate";
            EXPECT_EQ(gate[1] >> 32, 0u);
        }
    }
}

// --- the CPU emulator -------------------------------------------------------------

// One emulated processor in 64-bit mode whose memory is this process's
// memory at the same addresses.
class Cpu {
public:
    Cpu()
    {
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &m_uc), UC_ERR_OK);
        uc_hook hook;
        uc_hook_add(m_uc, &hook, UC_HOOK_INTR, (void*)&Cpu::OnInterrupt, this, 1, 0);
    }
    ~Cpu() { uc_close(m_uc); }

    uc_engine* Uc() const { return m_uc; }
    void Map(const Buffer& b) { ASSERT_EQ(uc_mem_map_ptr(m_uc, b.Address(), b.Size(), UC_PROT_ALL, b.Data()), UC_ERR_OK); }
    u64 Reg(int reg) const
    {
        u64 value = 0;
        uc_reg_read(m_uc, reg, &value);
        return value;
    }
    void SetReg(int reg, u64 value) { uc_reg_write(m_uc, reg, &value); }
    uc_x86_mmr TableReg(int reg) const
    {
        uc_x86_mmr r{};
        uc_reg_read(m_uc, reg, &r);
        return r;
    }
    void LoadTables(const HyperswitchMonContext* ctx)
    {
        uc_x86_mmr gdtr{0, ctx->Gdtr.uBase, ctx->Gdtr.uLimit, 0}, idtr{0, ctx->Idtr.uBase, ctx->Idtr.uLimit, 0};
        uc_reg_write(m_uc, UC_X86_REG_GDTR, &gdtr);
        uc_reg_write(m_uc, UC_X86_REG_IDTR, &idtr);
    }
    // Runs until RIP reaches `until`; the exception vector that stopped it
    // instead, or -1.
    int Run(u64 from, u64 until)
    {
        m_exception = -1;
        uc_err err = uc_emu_start(m_uc, from, until, 0, 1000);
        EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
        return m_exception;
    }

private:
    // The library never delivers through the IDT: an exception stops it.
    static void OnInterrupt(uc_engine* uc, uint32_t vector, void* self)
    {
        static_cast<Cpu*>(self)->m_exception = (int)vector;
        uc_emu_stop(uc);
    }

    uc_engine* m_uc = nullptr;
    int m_exception = -1;
};

// A page of code snippets from MonitorStructuresProbes.S and a stack.
struct Scratch {
    Buffer code{4096}, stack{16384};
    u64 Place(u32 offset, const uint8_t* begin, const uint8_t* end)
    {
        std::memcpy(code.Data() + offset, begin, end - begin);
        return code.Address() + offset;
    }
};

// Enters CS 0xFF60 and SS 0xFF68 of the loaded GDT with an IRETQ, which
// takes both from the table with the processor's checks.
void EnterMonitorSegments(Cpu& cpu, Scratch& s, const HyperswitchMonContext* ctx)
{
    u64 iretq = s.Place(0, UcIretq, UcIretqEnd);
    u64 landing = s.code.Address() + 0x800;
    s.code.Data()[0x800] = 0x90;
    u64* frame = s.stack.As<u64>(0x3000);
    frame[0] = landing;
    frame[1] = ctx->uCs;
    frame[2] = 2;
    frame[3] = s.stack.Address() + 0x3800;
    frame[4] = ctx->uSs;
    cpu.SetReg(UC_X86_REG_RSP, (u64)frame);
    ASSERT_EQ(cpu.Run(iretq, landing), -1);
    ASSERT_EQ(cpu.Reg(UC_X86_REG_CS), 0xFF60u);
    ASSERT_EQ(cpu.Reg(UC_X86_REG_SS), 0xFF68u);
}

constexpr int kGprs[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                         UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10,
                         UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

// Each stub runs as the processor would enter it. The library does not
// deliver through the IDT, so the test delivers: it pushes the processor's
// frame (with the error code where the processor pushes one) and continues
// at the gate's offset. Before every instruction of the stub a hook
// overwrites the 64 bytes below RSP, as an NMI or machine check taken there
// would: the stub must not keep anything below its stack pointer.
TEST_F(FirstStart, StubsHandTheCommonEntryOneFrameAndKeepEveryRegister)
{
    constexpr u32 kVcpu = 2;
    ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
    Vcpu& c = V(kVcpu);
    Cpu cpu;
    Scratch s;
    for (const Buffer* b : {&c.idt, &c.handlers, &c.tables, &s.code, &s.stack})
        cpu.Map(*b);
    cpu.LoadTables(MonContext(kVcpu));
    EnterMonitorSegments(cpu, s, MonContext(kVcpu));

    struct Executed {
        std::vector<std::pair<u64, u32>> instructions;
    } executed;
    uc_hook hook;
    uc_hook_add(
        cpu.Uc(), &hook, UC_HOOK_CODE,
        (void*)+[](uc_engine* uc, uint64_t address, uint32_t size, void* user) {
            static_cast<Executed*>(user)->instructions.push_back({address, size});
            u64 rsp;
            uc_reg_read(uc, UC_X86_REG_RSP, &rsp);
            u8 noise[64];
            std::memset(noise, 0xA5, sizeof noise);
            uc_mem_write(uc, rsp - sizeof noise, noise, sizeof noise);
        },
        &executed, c.handlers.Address(), c.handlers.Address() + c.handlers.Size() - 1);

    const u64 rflags = 0x8D7;   // CF, PF, AF, ZF, SF, OF and the fixed bit 1
    for (u32 vector = 0; vector < 256; vector++) {
        SCOPED_TRACE("vector " + std::to_string(vector));
        const StubExpectation want = Expected(vector);
        const u64* gate = c.idt.As<u64>(vector * 16);
        u64 gateOffset = (gate[0] & 0xFFFF) | ((gate[0] >> 32) & 0xFFFF0000) | (gate[1] & 0xFFFFFFFF) << 32;

        // The processor's frame: SS, RSP, RFLAGS, CS, RIP, [error code].
        u64* top = s.stack.As<u64>(0x3000);
        const u64 interruptedRip = 0x7000100 + vector, errorCode = 0xE000 + vector;
        u64 processorFrame[] = {interruptedRip, 0xFF60, 0x246, s.stack.Address() + 0x3F00, 0xFF68};
        std::memcpy(top - 5, processorFrame, sizeof processorFrame);
        u64* rsp = top - 5;
        if (want.errorCode)
            *--rsp = errorCode;

        cpu.SetReg(UC_X86_REG_RSP, (u64)rsp);
        cpu.SetReg(UC_X86_REG_EFLAGS, rflags);
        for (size_t i = 0; i < std::size(kGprs); i++)
            cpu.SetReg(kGprs[i], 0x0101010101010101ull * (i + 1) ^ vector);

        executed.instructions.clear();
        u64 entry = want.alternate ? (u64)&CommonInterruptEntryAlt : (u64)&CommonInterruptEntry;
        ASSERT_EQ(cpu.Run(gateOffset, entry), -1);
        ASSERT_EQ(cpu.Reg(UC_X86_REG_RIP), entry);

        for (size_t i = 0; i < std::size(kGprs); i++)
            EXPECT_EQ(cpu.Reg(kGprs[i]), 0x0101010101010101ull * (i + 1) ^ vector) << "register " << i;
        EXPECT_EQ(cpu.Reg(UC_X86_REG_EFLAGS), rflags);
        EXPECT_EQ(cpu.Reg(UC_X86_REG_CS), 0xFF60u);

        // uHndType, uIntNo, uErrorNo, then the processor's frame untouched.
        ASSERT_EQ(cpu.Reg(UC_X86_REG_RSP), (u64)(top - 8));
        const u64* frame = top - 8;
        EXPECT_EQ(frame[0], want.flags);
        EXPECT_EQ(frame[1], vector);
        EXPECT_EQ(frame[2], want.errorCode ? errorCode : 0);
        EXPECT_EQ(std::memcmp(frame + 3, processorFrame, sizeof processorFrame), 0);

        // The stub runs within its slot; the rest of the slot is NOPs.
        const u64 slot = c.handlers.Address() + vector * 64;
        std::vector<bool> ran(64);
        for (auto [address, size] : executed.instructions) {
            ASSERT_GE(address, slot);
            ASSERT_LE(address + size, slot + 64);
            for (u32 i = 0; i < size; i++)
                ran[address - slot + i] = true;
        }
        for (u32 i = 0; i < 64; i++) {
            if (!ran[i]) {
                EXPECT_EQ(c.handlers.Data()[vector * 64 + i], 0x90) << "slot byte " << i;
            }
        }
    }
}

// --- the monitor descriptors --------------------------------------------------------

// A code or data descriptor from its parts: 20-bit limit, access byte and
// the G, D/B, L, AVL nibble.
u64 Descr(u32 base, u32 limit, u8 access, u8 flags)
{
    return (limit & 0xFFFFull) | (u64)(base & 0xFFFFFF) << 16 | (u64)access << 40 | (u64)((limit >> 16) & 0xF) << 48 |
           (u64)(flags & 0xF) << 52 | (u64)(base >> 24) << 56;
}

TEST_F(FirstStart, EveryTableHoldsTheMonitorDescriptors)
{
    ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
    for (u32 v = 0; v < kVcpus; v++) {
        const u64 tss = V(v).tss.Address();
        const u32 frame = (u32)(kFramesBase + v * 0x2000);
        EXPECT_EQ(MonStateShare[v].uMonLinearSelf, frame);
        for (u32 t = 0; t < MON_DESCR_TABLE_PAIRS; t++) {
            SCOPED_TRACE("VCPU " + std::to_string(v) + " table " + std::to_string(t));
            const u64* gdt = V(v).tables.As<u64>(t * 0x20000);
            const u64 ldt = (u64)V(v).dts.aMonTables[t].pLdt;
            struct {
                u16 selector;
                u64 want;
            } rows[] = {
                {0xFF60, Descr(0, 0xFFFFF, 0x9A, 0xA)},
                {0xFF68, Descr(0, 0xFFFFF, 0x92, 0xC)},
                {0xFF70, Descr(v * 0x2000, 0xFFFFF, 0x92, 0xC)},
                {0xFF78, Descr((u32)tss, 0x67, 0x89, 0)},
                {0xFF80, tss >> 32},
                {0xFF88, Descr((u32)ldt, 0xFFFF, 0x82, 0)},
                {0xFF90, ldt >> 32},
                {0xFF98, Descr((u32)ldt, 0, 0xE2, 0)},
                {0xFFA0, ldt >> 32},
                {0xFFA8, Descr(0, 0xFFFFF, 0x1A, 0xC)},
                {0xFFB0, Descr(0, 0xFFFFF, 0x12, 0xC)},
                {0xFFC8, Descr(frame, 0xFFFFF, 0x92, 0xC)},
                // Not the monitor's: left as they were.
                {0xFF58, kUnwritten},
                {0xFFB8, kUnwritten},
                {0xFFC0, kUnwritten},
                {0xFFD0, kUnwritten},
                {0xFFF8, kUnwritten},
            };
            for (auto row : rows)
                EXPECT_EQ(gdt[row.selector / 8], row.want) << std::hex << "selector " << row.selector;
        }
    }
    // The per-VCPU data segment of VCPU 3 starts at its record's distance
    // from the first.
    EXPECT_EQ(V(3).tables.As<u64>()[0xFF70 / 8], Descr(0x6000, 0xFFFFF, 0x92, 0xC));
}

// The switcher's first entry, on the emulator: the context's GDT, IDT,
// LDT, task register and segments load with the processor's checks and
// give the bases and limits of the VCPU's structures; the stack holds the
// frame that continues at VcpuStartEntry with interrupts off.
TEST_F(FirstStart, SwitcherEntersTheMonitorFromTheContext)
{
    constexpr u32 kVcpu = 3;
    ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
    Vcpu& c = V(kVcpu);
    const HyperswitchMonContext* ctx = MonContext(kVcpu);
    Cpu cpu;
    Scratch s;
    for (const Buffer* b : {&c.idt, &c.tables, &c.tss, &c.stack, &s.code, &s.stack})
        cpu.Map(*b);
    cpu.LoadTables(ctx);
    EnterMonitorSegments(cpu, s, ctx);

    u64 entry = s.Place(0x100, UcSwitcherEntry, UcSwitcherEntryEnd);
    cpu.SetReg(UC_X86_REG_RAX, ctx->uLdtr);
    cpu.SetReg(UC_X86_REG_RBX, ctx->uTr);
    cpu.SetReg(UC_X86_REG_RCX, ctx->uGs);
    cpu.SetReg(UC_X86_REG_RDX, 0xFFC8);
    cpu.SetReg(UC_X86_REG_RSI, ctx->uRsp);
    ASSERT_EQ(cpu.Run(entry, (u64)&VcpuStartEntry), -1);

    EXPECT_EQ(cpu.Reg(UC_X86_REG_RIP), (u64)&VcpuStartEntry);
    EXPECT_EQ(cpu.Reg(UC_X86_REG_EFLAGS), 2u);
    EXPECT_EQ(cpu.Reg(UC_X86_REG_RSP), c.stack.Address() + 0x3EF8) << "the frame ends at the guest trap frame";
    EXPECT_EQ(cpu.TableReg(UC_X86_REG_GDTR).base, (u64)CurrentGdt(kVcpu));
    uc_x86_mmr tr = cpu.TableReg(UC_X86_REG_TR), ldtr = cpu.TableReg(UC_X86_REG_LDTR);
    EXPECT_EQ(tr.base, c.tss.Address());
    EXPECT_EQ(tr.limit, 0x67u);
    EXPECT_EQ(ldtr.base, (u64)c.dts.pCurMonTables->pLdt);
    EXPECT_EQ(ldtr.limit, 0xFFFFu);
    EXPECT_EQ(cpu.Reg(UC_X86_REG_GS_BASE), 0x6000u);
    EXPECT_EQ(cpu.Reg(UC_X86_REG_FS_BASE), kFramesBase + kVcpu * 0x2000);

    // The two 32-bit flat descriptors are there but not present. (One
    // emulator each: after an exception stopped it, the library takes the
    // next one for a double fault.)
    u64 loadDs = s.Place(0x200, UcLoadDs, UcLoadDsEnd);
    for (u16 selector : {0xFFA8, 0xFFB0}) {
        Cpu fresh;
        fresh.Map(c.tables);
        fresh.Map(s.code);
        fresh.LoadTables(ctx);
        fresh.SetReg(UC_X86_REG_RAX, selector);
        EXPECT_EQ(fresh.Run(loadDs, loadDs + (UcLoadDsEnd - UcLoadDs)), 11) << std::hex << selector;
    }
}

TEST_F(FirstStart, ContextFirstEntryFrameAndTss)
{
    MonState.Vcpu[1].uGuestCodeExecMode = 0x15;   // virtual-8086 frame layout
    ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
    for (u32 v = 0; v < kVcpus; v++) {
        SCOPED_TRACE("VCPU " + std::to_string(v));
        const HyperswitchMonContext* ctx = MonContext(v);
        EXPECT_EQ(ctx->Gdtr.uLimit, 0xFFFF);
        EXPECT_EQ(ctx->Gdtr.uBase, (u64)CurrentGdt(v));
        EXPECT_EQ(ctx->uLdtr, 0xFF8B);
        EXPECT_EQ(ctx->uTr, 0xFF78);
        EXPECT_EQ(ctx->uCs, 0xFF60);
        EXPECT_EQ(ctx->uSs, 0xFF68);
        EXPECT_EQ(ctx->uGs, 0xFF70);
        EXPECT_EQ(ctx->uCr0, 0x80010033u);
        EXPECT_EQ(ctx->uSize, HYPERSWITCH_MON_CONTEXT_SIZE);

        const u64 stack = V(v).stack.Address();
        ASSERT_EQ(ctx->uRsp, stack + 0x3E68);
        const u64* frame = V(v).stack.As<u64>(0x3E68);
        for (u32 i = 0; i < 16; i++)
            EXPECT_EQ(frame[i], 0u) << "slot " << i;
        EXPECT_EQ(frame[16], 2u);
        EXPECT_EQ(frame[17], (u64)&VcpuStartEntry);
        EXPECT_EQ(frame[18], kUnwritten) << "the guest trap frame is not the preparation's";

        const u8* tss = V(v).tss.Data();
        u64 rsp0, ist1;
        u16 ioMap;
        std::memcpy(&rsp0, tss + 4, 8);
        std::memcpy(&ist1, tss + 0x24, 8);
        std::memcpy(&ioMap, tss + 0x66, 2);
        EXPECT_EQ(rsp0, stack + (v == 1 ? 0x4000 : 0x3FE0));
        EXPECT_EQ(ist1, m_safeStack.Address() + 0x1000);
        EXPECT_EQ(ioMap, 0x68);

        EXPECT_EQ(g_auGsBaseOffset[v], v * 0x2000u);
        EXPECT_EQ(g_apSegLoadStubPage[v], nullptr);
        EXPECT_EQ(g_apMonIdt[v], V(v).idt.As<MonIdtGate>());
        EXPECT_EQ(g_apIntHandlers[v], V(v).handlers.Data());
    }
}

// --- CR4 and the VME check -------------------------------------------------------

TEST_F(FirstStart, Cr4FollowsTheProcessorAndRingCompression)
{
    constexpr u32 SSE = 1u << 25, XSAVE = 1u << 26, HYPERVISOR = 1u << 31;
    constexpr u32 VNT1 = 0x31746E76, OTHER = 0x4B4D564B;
    struct Case {
        const char* what;
        bool sse, xsave, hypervisor;
        u32 signature;      // leaf 0x40000001 EAX
        u32 ringComp;
        u64 cr4;
    } cases[] = {
        {"everything", true, true, false, 0, 0, 0x40680},
        {"ring compression drops PGE", true, true, false, 0, 1, 0x40600},
        {"neither SSE nor XSAVE", false, false, false, 0, 1, 0x200},
        {"SSE alone", true, false, false, 0, 0, 0x680},
        {"under the vnt1 hypervisor", true, true, true, VNT1, 0, 0x46680},
        {"under another hypervisor", true, true, true, OTHER, 0, 0x40680},
        {"vnt1 signature without the hypervisor bit", true, true, false, VNT1, 0, 0x40680},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
        EditLeaf(1, [&](u32 r[4]) {
            r[2] = (r[2] & ~(XSAVE | HYPERVISOR)) | (k.xsave ? XSAVE : 0) | (k.hypervisor ? HYPERVISOR : 0);
            r[3] = (r[3] & ~SSE) | (k.sse ? SSE : 0);
        });
        EditLeaf(0x40000001, [&](u32 r[4]) { r[0] = k.signature; });
        MonState.Param.uReRingComp = k.ringComp;
        ASSERT_EQ(PrepareMonFirstTimeStart(), 0);
        for (u32 v = 0; v < kVcpus; v++)
            EXPECT_EQ(MonContext(v)->uCr4, k.cr4) << "VCPU " << v;
    }
}

TEST_F(FirstStart, ProcessorWithoutVmeFailsUnlessTheCheckIsOff)
{
    EditLeaf(1, [](u32 r[4]) { r[3] &= ~(1u << 1); });
    for (u32 v = 0; v < kVcpus; v++)
        MonContext(v)->uCr4 = kUnwritten;
    {
        LogCapture log;
        EXPECT_EQ(PrepareMonFirstTimeStart(), -1);
        EXPECT_TRUE(log.Contains("Processor doesn't support VME\n")) << log.Text();
    }
    // VCPU 0 was prepared up to the check; the next one not at all.
    EXPECT_EQ(MonContext(0)->uCr0, 0x80010033u);
    EXPECT_EQ(MonContext(0)->uCr4, kUnwritten);
    EXPECT_EQ(MonContext(1)->uCr0, kUnwritten);

    SetFlags("kernel.vme.check=0");
    LogCapture log;
    EXPECT_EQ(PrepareMonFirstTimeStart(), 0);
    EXPECT_FALSE(log.Contains("VME")) << log.Text();
    for (u32 v = 0; v < kVcpus; v++)
        EXPECT_EQ(MonContext(v)->uCr4, 0x40680u) << "VCPU " << v;
}

} // namespace
