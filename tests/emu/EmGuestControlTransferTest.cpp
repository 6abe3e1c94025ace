// The control-transfer guest program (tests/guest/ControlTransfer.s), run by
// EmulateInstruction alone from the reset vector as it appears below 1 MB
// (F000:FFF0, segment F000 at 0xF0000). Each checkpoint the guest writes to
// the debug port is recorded with the registers the step is about; the
// whole stream is compared with the one the processor manual's rules give,
// on a host of each processor profile: the vendor decides the fast-call
// paths, the features XSAVE and RDTSCP decide what the guest may enable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostCpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/Sysctl.h"
#include "Emulation/IoPorts.h"
#include "Platform.h"
#include "support/CpuidProfileCases.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestLapic.h"

extern "C" const uint8_t GuestControlTransfer[], GuestControlTransferEnd[];

using namespace Mon;

namespace {

// TF, IF, IOPL, NT and VM: the flags the transfers are about.
constexpr uint32_t kFlagsShown = 0x27300;
constexpr uint32_t SYSENTER_STACK = 0xA000;

struct Checkpoint {
    uint32_t step, ebx;
    uint16_t cs, ss;
    uint32_t esp, flags;
    bool operator==(const Checkpoint&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Checkpoint& c)
{
    return o << std::hex << "{step " << c.step << ", ebx " << c.ebx << ", cs " << c.cs << ", ss " << c.ss << ", esp "
             << c.esp << ", flags " << c.flags << "}";
}

class ControlTransferGuest : public GuestMachine, public ::testing::WithParamInterface<CpuidProfileCase> {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        // The monitor opened on a host of the profile: features, the guest
        // masks of a 64-bit VM, CPUID's answer, the VCPU's MSRs and XCR0.
        Plat::SetCpuidProfile(GetParam().profile);
        // The host passes the default masks of a 64-bit VM as its processor
        // has them, so CR4 refuses what the processor lacks.
        ASSERT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
        CpuFeatureMasks defaults;
        CpuDefaultFeatureMasks(1, &MonState.CpuFeatures, &defaults);
        CpuApplyFeatureMasks(&MonState.CpuFeatures, &defaults, &MonState.CpuFeatures.Masks);
        CpuFeaturesComputeCr4Mask(&MonState.CpuFeatures.Masks);
        MonState.CpuFeatures.Masks.uPhysAddrWidth = kPhysWidth;
        InitGuestPteReservedMasks();
        CpuidInit();
        InitSysctlDescriptors();
        MonState.Vcpu[VCPU].MsrState = {};
        GuestMsrInitVcpu(VCPU);
        TestLapic::StartUp(1);   // CR8 is its task priority
        // RDTSC reads virtual time, from the host's clock, with a timer
        // that keeps the list from running empty.
        DpcInitQueues();
        VirtTimeInit();
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        InitTimer(&keepAlive_, [](u64, u64) { return 0u; }, 0, 0, "KeepAlive");
        StartTimer(&keepAlive_, 1000000, SYSTIMER_PERIODIC);
        StartAtResetVector(GuestControlTransfer, GuestControlTransferEnd, 0);
        IoPortTableReset();
        DebugPort::Claim();
        Cpu().uDebugFlags = 0;
    }

    void TearDown() override
    {
        StopTimer(&keepAlive_);
        IoPortTableReset();
        TestLapic::Clear();
        Plat::SetCpuidProfile(nullptr);
        GuestMachine::TearDown();
    }

    SysTimer keepAlive_{};
    Saved<TscState> tsc_{MonState.Tsc};
    Saved<MonParamData> param_{MonState.Param};

    // Runs until the next instruction is HLT or the stream has `last`.
    std::vector<Checkpoint> Run(uint32_t last, uint32_t limit = 40000)
    {
        std::vector<Checkpoint> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                break;
            const uint32_t before = port.count;
            // The guest's own faults are part of the program, and so are
            // the debug traps its breakpoints request.
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (Cpu().uDebugFlags & DEBUG_FLAGS_DB_MASK)
                Catch([] { DeliverPendingDebugTrap(VCPU); });
            if (port.count == before)
                continue;
            const MON_STATE_SHARE& s = MonStateShare[VCPU];
            stream.push_back({port.value, (uint32_t)env.Gpr(3), s.aSegRegSels[SEG_CS], s.aSegRegSels[SEG_SS],
                              (uint32_t)R().rsp, (uint32_t)R().rflags & kFlagsShown});
            if (port.value == last)
                break;
        }
        return stream;
    }
};

// Real mode: the stack is SS 0 from reset, SP 0x7000 once set.
const std::vector<Checkpoint> kRealMode = {
    {1, 0, 0xF000, 0, 0, 0},             // the far jump from the reset vector
    {2, 0, 0xF000, 0, 0x6FFA, 0},        // INT 20h: FLAGS, CS, IP pushed
    {3, 0, 0xF000, 0, 0x7000, 0},        // IRET
    {4, 0, 0xF000, 0, 0x6FFC, 0},        // far call: CS, IP
    {5, 0, 0xF000, 0, 0x7000, 0},        // far return to the instruction after the call
    {6, 0, 0xF000, 0, 0x6FFA, 0},        // far call through memory, a word pushed before
    {7, 0, 0xF000, 0, 0x7000, 0},        // RETF 2 pops it
    {8, 0, 0xF000, 0, 0x6FF8, 0},        // 32-bit far call: two 4-byte slots
    {9, 0, 0xF000, 0, 0x7000, 0},
    {10, 0, 0xF000, 0, 0x6FFA, 0},       // divide error: the DIV's own IP
    {11, 0, 0xF000, 0, 0x7000, 0},
};

// Protected mode, from the far jump to 32-bit code.
const std::vector<Checkpoint> kProtectedMode = {
    {12, 0, 0x08, 0x10, 0x9000, 0},
    {13, 0, 0x08, 0x10, 0x9000 - 12, 0},         // same level: EFLAGS, CS, EIP
    {14, 0, 0x08, 0x10, 0x9000, 0},
    {15, 0, 0x08, 0x10, 0x9000 - 16, 0},         // #GP(78h) through a trap gate
    {16, 0, 0x08, 0x10, 0x9000, 0},
    {17, 0, 0x1B, 0x23, 0x8000, 0x3000},         // IRET to ring 3 with IOPL 3
    {18, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // INT 30h: SS, ESP, EFLAGS, CS, EIP on the TSS stack
    {19, 0, 0x1B, 0x23, 0x8000, 0x3000},
    {20, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // call gate: SS, ESP, the parameter, CS, EIP
    {21, 0, 0x1B, 0x23, 0x8000, 0x3000},         // RETF 4 pops the parameter on the outer stack
    {22, 0, 0x08, 0x10, 0xA000, 0x4000},         // the other task, nested
    {23, 0, 0x1B, 0x23, 0x8000, 0x3000},         // IRET back to the first task
};

constexpr uint32_t GP0 = 0xD0000;   // (vector << 16) | error code, as the guest's handler keeps it
constexpr uint32_t UD = 0x60000;

// System state at ring 0 (entered through INT 50h, IOPL 3 kept), then
// ring 3 with IOPL 0 under the TSS I/O bitmap. Without XSAVE, CR4.OSXSAVE
// is refused and XSETBV is undefined.
std::vector<Checkpoint> SystemState(const CpuidProfileCase& p)
{
    return {
        {24, p.xsave ? 0 : GP0, 0x08, 0x10, 0x9000 - 20, 0x3000},   // MOV CR4 reads back
        {25, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},                   // CLTS, SMSW, LMSW
        {26, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},                   // PAE paging on
        {27, p.xsave ? 0 : UD, 0x08, 0x10, 0x9000 - 20, 0x3000},    // XSETBV, XGETBV
        {28, 0, 0x08, 0x10, 0x9000 - 32, 0x3000},    // the data breakpoint's #DB, after the store
        {29, 0, 0x1B, 0x23, 0x8000, 0},              // OUT granted by the bitmap
        {30, 0, 0x08, 0x10, 0x9000 - 24, 0},         // IN refused: #GP(0)
        {31, 0, 0x1B, 0x23, 0x8000, 0},              // REP INSB from a port nobody claims
    };
}

// From ring 3 by INT 51h into 32-bit ring 0, then long mode.
std::vector<Checkpoint> LongMode(const CpuidProfileCase& p)
{
    std::vector<Checkpoint> s = {
        {32, GP0, 0x08, 0x10, 0x9000, 0},            // MOV CR4 with a reserved bit
        {33, GP0, 0x08, 0x10, 0x9000, 0},            // EFER.LME while paging is on
        {34, GP0, 0x08, 0x10, 0x9000, 0},            // CR0.PG with LME but not PAE; paging stays off
        {35, 0, 0x18, 0x10, 0x9000, 0},              // 64-bit code: EFER reads SCE, LME, LMA
        {36, GP0, 0x18, 0x10, 0x9000, 0},            // PAE cleared in long mode
        {37, GP0, 0x18, 0x10, 0x9000, 0},            // CR0 above 32 bits
        {38, GP0, 0x18, 0x10, 0x9000, 0},            // CR8 of 16
        {39, 0, 0x18, 0x10, 0x9000, 0},              // CR8 of 5 reads back
        {40, UD, 0x18, 0x10, 0x9000, 0},             // DR4 with CR4.DE
        // CPUID: the vendor's name; hypervisor present, OSXSAVE as CR4 has
        // it, XSAVE as the host has it, EIST and TM2 hidden; SEP and HTT
        // with PBE, TM and DS hidden; SYSCALL, NX, LM and RDTSCP as the
        // host has it, FFXSR and 1-GB pages hidden.
        {41, p.amd ? 0x68747541u : 0x756E6547u, 0x18, 0x10, 0x9000, 0},
        {42, p.xsave ? 0x8C000000u : 0x80000000u, 0x18, 0x10, 0x9000, 0},
        {43, 0x10000800, 0x18, 0x10, 0x9000, 0},
        {44, p.rdtscp ? 0x28100800u : 0x20100800u, 0x18, 0x10, 0x9000, 0},
        {45, p.xsave ? GP0 : UD, 0x18, 0x10, 0x9000, 0},            // XCR0 without x87
        {46, p.xsave ? 0x340 : UD, 0x18, 0x10, 0x9000, 0},          // XCR0 7: leaf 0Dh's size
        {47, 0, 0x18, 0x10, 0x9000, 0},              // SYSENTER MSRs read back
        {48, 0, 0x18, 0x10, 0x9000, 0},              // STAR, LSTAR, CSTAR, FMASK read back
        {49, GP0, 0x18, 0x10, 0x9000, 0},            // LSTAR not canonical
        {50, 0, 0x18, 0x10, 0x9000, 0},              // MTRR default, variable and fixed ranges
        {51, GP0, 0x18, 0x10, 0x9000, 0},            // fixed range of type 2
        {52, GP0, 0x18, 0x10, 0x9000, 0},            // variable range of type 7
        {53, 0, 0x18, 0x10, 0x9000, 0},              // PAT with entry 0 UC reads back
        {54, GP0, 0x18, 0x10, 0x9000, 0},            // PAT of type 3
        {55, 0, 0x18, 0x10, 0x9000, 0},              // RDTSC moves on
        {56, p.rdtscp ? 0 : GP0, 0x18, 0x10, 0x9000, 0},            // TSC_AUX
        {57, p.rdtscp ? 0 : UD, 0x18, 0x10, 0x9000, 0},             // RDTSCP gives it in ECX
        {58, 0, 0x18, 0x10, 0x9000, 0},              // INVD, WBINVD
        {59, 0, 0x18, 0x10, 0x9000, 0},              // LMSW, SMSW, CLTS
        {60, 0, 0x18, 0x10, 0x9000 - 40, 0},         // read breakpoint: #DB after the load
        {61, 0, 0x3B, 0x33, 0x8000, 0},              // ring 3: OUT granted by the bitmap
        {62, GP0, 0x3B, 0x33, 0x8000, 0},            // IN refused by it
        {63, 0, 0x3B, 0x33, 0x8000, 0},              // OUTSD: the step from memory
        {64, GP0, 0x3B, 0x33, 0x8000, 0},            // INSB refused
        {65, GP0, 0x3B, 0x33, 0x8000, 0},            // MOV from CR0
        {66, GP0, 0x3B, 0x33, 0x8000, 0},            // MOV from DR7
        {67, GP0, 0x3B, 0x33, 0x8000, 0},            // WBINVD
        {68, GP0, 0x3B, 0x33, 0x8000, 0},            // RDMSR
        {69, GP0, 0x3B, 0x33, 0x8000, 0},            // RDTSC with CR4.TSD
        {70, 0, 0x3B, 0x33, 0x8000, 0},              // SMSW is allowed
        {71, 0, 0x18, 0x20, 0x8000, 0},              // SYSCALL: RCX, R11, no stack switch
        {72, 0, 0x3B, 0x33, 0x8000, 0},              // SYSRET to 64-bit code
    };
    if (p.amd) {
        s.push_back({74, UD, 0x3B, 0x33, 0x8000, 0});              // no SYSENTER in long mode
        s.push_back({75, 0, 0x2B, 0x33, 0x8000, 0});               // compatibility mode
        s.push_back({76, 0, 0x18, 0x20, 0x8000, 0});               // SYSCALL to CSTAR
        s.push_back({77, 0, 0x2B, 0x33, 0x8000, 0});               // SYSRET back
    } else {
        s.push_back({73, 0, 0x18, 0x20, SYSENTER_STACK, 0});       // SYSENTER
        s.push_back({74, 0, 0x3B, 0x43, 0x8000, 0});               // SYSEXIT to 64-bit code
        s.push_back({75, 0, 0x2B, 0x43, 0x8000, 0});               // RETF kept SYSEXIT's SS
        s.push_back({77, UD, 0x2B, 0x43, 0x8000, 0});              // no SYSCALL outside 64-bit code
    }
    s.push_back({78, 0, 0x18, 0, 0x9000 - 40, 0});                 // a gate from ring 3: SS null
    return s;
}

TEST_P(ControlTransferGuest, RealModeStretchProducesTheExpectedStream)
{
    EXPECT_EQ(Run(11), kRealMode);
}

TEST_P(ControlTransferGuest, WholeProgramProducesTheExpectedStream)
{
    std::vector<Checkpoint> expected = kRealMode;
    expected.insert(expected.end(), kProtectedMode.begin(), kProtectedMode.end());
    for (const auto& part : {SystemState(GetParam()), LongMode(GetParam())})
        expected.insert(expected.end(), part.begin(), part.end());
    const std::vector<Checkpoint> stream = Run(78);
    for (size_t i = 0; i < std::max(stream.size(), expected.size()); i++) {
        if (i >= stream.size())
            ADD_FAILURE() << "missing " << expected[i];
        else if (i >= expected.size())
            ADD_FAILURE() << "more: " << stream[i];
        else
            EXPECT_EQ(stream[i], expected[i]);
    }
    EXPECT_TRUE(AtHlt());
}

INSTANTIATE_TEST_SUITE_P(Em, ControlTransferGuest, ::testing::ValuesIn(kCpuidProfileCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
