// SYSENTER, SYSEXIT, SYSCALL and SYSRET through the emulator: round trips
// between user and kernel code, the checks each makes on AMD and Intel
// VCPUs, and the VMX instructions and VMCALL, which the VM does not offer.
#include <gtest/gtest.h>

#include <cstring>

#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/Sysctl.h"
#include "MsrDefs.h"
#include "dc/DcTestEnv.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// The encoding numbers of the registers, used as the index for Env::Gpr.
constexpr u32 RCX = 1, RDX = 2, R11 = 11;
constexpr u32 V = DcTest::VCPU;

// Sets up one case: an Env in the given mode, a VCPU of the given vendor that has both instruction
// pairs, and empty system-call state. The order of the members matters. The Saved copies stand
// before env, so they are constructed before Env and the constructor body change the globals, and
// destroyed after env is gone.
class SysctlEnv {
public:
    SysctlEnv(Mode mode, CpuVendor vendor) : env(mode)
    {
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uVendorCode = vendor;
        f.uLeaf1Edx = CPUID1_EDX_SEP;
        f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_LM;
        // The mask equals the feature word, so combining the two leaves both SYSCALL and long mode
        // present.
        f.Masks.uExtEdxMask = f.uExtEdx;
        // This zeroes STAR, LSTAR and FMASK, so a test has to write its MSR values after it
        // constructs the SysctlEnv.
        MonState.Vcpu[V].MsrState = {};
        // Without this, an instruction registered by an earlier case would still hold its
        // privilege level.
        g_FastSysctl = {};
        InitSysctlDescriptors();
    }

    u16 Sel(u32 seg) { return MonStateShare[V].aSegRegSels[seg]; }
    bool Code64() { return GuestIn64BitCode(V); }
    u32 Cpl() { return GetGuestCpl(V); }

    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<FastSysctlState> registered{g_FastSysctl};
    // A FastSysctlInit fills the table for the host the case chose.
    Saved<FastSysctlEntry[FAST_SYSCTL_ENTRIES]> table{g_FastSysctlTable};
    Env env;
};

// SYSENTER from 32-bit user code into the kernel and SYSEXIT back.
TEST(EmSysctl, SysenterSysexitRoundTrip)
{
    for (CpuVendor vendor : {CPU_VENDOR_AMD, CPU_VENDOR_INTEL}) {
        SCOPED_TRACE(vendor);
        SysctlEnv s(Mode::Prot32, vendor);
        Env& e = s.env;
        e.SetCpl(3);
        // SYSENTER derives both selectors from this one: CS is 0x10 and SS is 0x10 + 8 = 0x18.
        e.R().sysenterCs = 0x10;
        // The upper half is filler that 32-bit code must drop; the upper half of RSP below is a
        // marker that must survive.
        e.R().sysenterEip = 0xAAAAAAAAC0001000;
        e.R().sysenterEsp = 0xC0008000;
        e.R().rsp = 0x1111111100007000;
        // RF is set beforehand because the vendors differ: the Intel VCPU clears it on SYSENTER
        // and the AMD one keeps it.
        e.R().rflags = 0x2 | RFLAGS_IF | RFLAGS_RF;
        ASSERT_FALSE(e.Execute(Bytes("0F 34")).raised);
        EXPECT_EQ(s.Sel(SEG_CS), 0x10);
        EXPECT_EQ(s.Sel(SEG_SS), 0x18);
        EXPECT_EQ(s.Cpl(), 0u);
        EXPECT_EQ(e.R().rip, 0xC0001000u) << "the low half of SYSENTER_EIP";
        EXPECT_EQ(e.R().rsp, 0x11111111C0008000u) << "the upper half of RSP kept";
        EXPECT_EQ(e.R().rflags & RFLAGS_IF, 0u);
        EXPECT_EQ(e.R().rflags & RFLAGS_RF, vendor == CPU_VENDOR_AMD ? RFLAGS_RF : 0u);

        // SYSEXIT takes the new EIP from EDX and the new ESP from ECX. It needs CPL 0, which the
        // SYSENTER above has just provided.
        e.Gpr(RDX) = 0x08048000;
        e.Gpr(RCX) = 0xBFFF0000;
        ASSERT_FALSE(e.Execute(Bytes("0F 35")).raised);
        // A 32-bit return adds 16 and 24 to SYSENTER_CS and sets RPL 3: 0x10 + 16 = 0x20 gives
        // 0x23, and 0x10 + 24 = 0x28 gives 0x2B.
        EXPECT_EQ(s.Sel(SEG_CS), 0x23);
        EXPECT_EQ(s.Sel(SEG_SS), 0x2B);
        EXPECT_EQ(s.Cpl(), 3u);
        EXPECT_EQ(e.R().rip, 0x08048000u);
        EXPECT_EQ(e.R().rsp, 0x11111111BFFF0000u);
    }
}

// Runs one refused instruction per row and checks the fault and that CS and RSP are left alone.
// The AMD long-mode rows that also have SYSENTER_CS 0 or CPL 3 fix the order of the checks: #UD
// for the mode must win over the #GP the other condition would raise.
TEST(EmSysctl, SysenterAndSysexitChecks)
{
    struct {
        const char* name;
        Mode mode;
        CpuVendor vendor;
        const char* bytes;
        u64 sysenterCs;
        u32 cpl;
        u32 vector;
        // Null means that the row checks no message. The text also steers the setup: one that
        // contains "rdx" makes the loop load a non-canonical RDX.
        const char* log;
    } const cases[] = {
        {"SYSENTER in virtual-8086 mode", Mode::V86, CPU_VENDOR_INTEL, "0F 34", 0x10, 3, VEC_GP,
         "SYSENTER emulation raises #GP (cr0.pe=0)"},
        {"SYSENTER in real mode", Mode::Real, CPU_VENDOR_INTEL, "0F 34", 0x10, 0, VEC_GP,
         "SYSENTER emulation raises #GP (cr0.pe=0)"},
        {"SYSENTER with SYSENTER_CS 0", Mode::Prot32, CPU_VENDOR_INTEL, "0F 34", 0, 3, VEC_GP,
         "SYSENTER emulation raises #GP (msr_ia32_sysenter_cs=0)"},
        {"SYSENTER on AMD in long mode", Mode::Compat32, CPU_VENDOR_AMD, "0F 34", 0x10, 3, VEC_UD, nullptr},
        {"SYSEXIT at CPL 3", Mode::Prot32, CPU_VENDOR_INTEL, "0F 35", 0x10, 3, VEC_GP, nullptr},
        {"SYSEXIT with SYSENTER_CS 0", Mode::Prot32, CPU_VENDOR_INTEL, "0F 35", 0, 0, VEC_GP,
         "[Em_SYSEXIT_func]\t\tmsr_ia32_sysenter_cs == 0"},
        {"64-bit SYSEXIT on AMD", Mode::Long64, CPU_VENDOR_AMD, "48 0F 35", 0x10, 0, VEC_UD, nullptr},
        {"32-bit SYSEXIT on AMD in 64-bit code", Mode::Long64, CPU_VENDOR_AMD, "0F 35", 0x10, 0, VEC_UD, nullptr},
        {"SYSEXIT on AMD in compatibility mode", Mode::Compat32, CPU_VENDOR_AMD, "0F 35", 0x10, 0, VEC_UD, nullptr},
        {"SYSEXIT on AMD in long mode, even with SYSENTER_CS 0", Mode::Long64, CPU_VENDOR_AMD, "0F 35", 0, 0, VEC_UD,
         nullptr},
        {"SYSENTER on AMD in long mode, even with SYSENTER_CS 0", Mode::Long64, CPU_VENDOR_AMD, "0F 34", 0, 3, VEC_UD, nullptr},
        {"64-bit SYSEXIT on AMD at CPL 3", Mode::Long64, CPU_VENDOR_AMD, "48 0F 35", 0x10, 3, VEC_UD, nullptr},
        {"SYSEXIT on AMD at CPL 3 in compatibility mode", Mode::Compat32, CPU_VENDOR_AMD, "0F 35", 0x10, 3, VEC_UD,
         nullptr},
        {"SYSEXIT at CPL 3 on Intel in long mode", Mode::Long64, CPU_VENDOR_INTEL, "48 0F 35", 0x10, 3, VEC_GP,
         nullptr},
        {"SYSEXIT to a non-canonical RDX", Mode::Long64, CPU_VENDOR_INTEL, "48 0F 35", 0x10, 0, VEC_GP,
         "[Em_SYSEXIT_func]\t\trdx contains a non-canonical address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per row keeps a message from an earlier row from satisfying this one.
        LogCapture log;
        SysctlEnv s(c.mode, c.vendor);
        Env& e = s.env;
        e.SetCpl(c.cpl);
        e.R().sysenterCs = c.sysenterCs;
        // 0x0000800000000000 is the first address past the lower canonical half: bit 47 is set but
        // bits 48 to 63 are clear. The null test must come first, since strstr may not be given a
        // null pointer. RCX stays canonical, so RDX is the sole bad address.
        e.Gpr(RDX) = c.log && strstr(c.log, "rdx") ? 0x0000800000000000 : 0x1000;
        e.Gpr(RCX) = 0x1000;
        // Taken after SetCpl and the register setup, so that a difference later can come only from
        // the instruction.
        const u16 cs = s.Sel(SEG_CS);
        const u64 rsp = e.R().rsp;
        const Env::Outcome out = e.Execute(Bytes(c.bytes));
        ASSERT_TRUE(out.raised);
        EXPECT_EQ(out.vector, c.vector);
        // #UD has no error code and these #GPs push 0, so one check serves both vectors.
        EXPECT_EQ(out.errorCode, 0u);
        EXPECT_EQ(s.Sel(SEG_CS), cs);
        EXPECT_EQ(e.R().rsp, rsp);
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
    }
}

// In long mode on an Intel VCPU, SYSENTER from compatibility mode enters
// 64-bit code at the full SYSENTER_EIP; SYSEXIT with REX.W returns to
// 64-bit user code.
TEST(EmSysctl, IntelLongModeSysenterAndSysexit)
{
    SysctlEnv s(Mode::Compat32, CPU_VENDOR_INTEL);
    Env& e = s.env;
    e.SetCpl(3);
    e.R().sysenterCs = 0x10;
    e.R().sysenterEip = 0xFFFFFFFF81000080;
    e.R().sysenterEsp = 0xFFFF880000010000;
    ASSERT_FALSE(e.Execute(Bytes("0F 34")).raised);
    // The case began in compatibility mode, so SYSENTER itself has to switch the code segment to
    // 64-bit.
    EXPECT_TRUE(s.Code64());
    EXPECT_EQ(e.R().rip, 0xFFFFFFFF81000080u);
    EXPECT_EQ(e.R().rsp, 0xFFFF880000010000u);
    EXPECT_EQ(s.Cpl(), 0u);

    e.Gpr(RDX) = 0x00007FFF00001000;
    e.Gpr(RCX) = 0x00007FFFFFFF0000;
    ASSERT_FALSE(e.Execute(Bytes("48 0F 35")).raised);
    // With REX.W the offsets are 32 and 40 instead of 16 and 24: 0x10 + 32 = 0x30 gives 0x33, and
    // 0x10 + 40 = 0x38 gives 0x3B, both with RPL 3.
    EXPECT_EQ(s.Sel(SEG_CS), 0x33);
    EXPECT_EQ(s.Sel(SEG_SS), 0x3B);
    EXPECT_TRUE(s.Code64());
    EXPECT_EQ(e.R().rip, 0x00007FFF00001000u);
    EXPECT_EQ(e.R().rsp, 0x00007FFFFFFF0000u);
}

// SYSCALL from 64-bit user code and SYSRET back: the processor's transfer,
// with nothing left to a fast path that is not there.
TEST(EmSysctl, SyscallSysretRoundTrip)
{
    for (CpuVendor vendor : {CPU_VENDOR_AMD, CPU_VENDOR_INTEL}) {
        SCOPED_TRACE(vendor);
        LogCapture log;
        SysctlEnv s(Mode::Long64, vendor);
        Env& e = s.env;
        GUEST_MSR_STORE& msrs = MonState.Vcpu[V].MsrState.Guest;
        // With SCE clear, both SYSCALL and SYSRET would raise #UD.
        MonState.Emulate.Cpu[V].Efer |= EFER_SCE;
        // Bits 32 to 47 hold 0x10 for SYSCALL: CS 0x10 and SS 0x18. Bits 48 to 63 hold 0x23 for
        // SYSRET: a 64-bit return takes CS 0x23 + 16 = 0x33 and SS 0x23 + 8 = 0x2B.
        msrs.SYSCALL_SYSRET_STAR = 0x0023001000000000;
        msrs.SYSCALL_SYSRET_LSTAR = 0xFFFFFFFF81000000;
        msrs.SYSCALL_SYSRET_FMASK = RFLAGS_IF | RFLAGS_TF;
        e.SetCpl(3);
        e.R().rip = 0x00007FFF00001000;
        // CF is outside FMASK and must survive the entry, IF is inside it and must be cleared, and
        // RF must be missing even from the copy saved in R11.
        const u64 userFlags = 0x2 | RFLAGS_IF | RFLAGS_CF | RFLAGS_RF;
        e.R().rflags = userFlags;
        ASSERT_FALSE(e.Execute(Bytes("0F 05")).raised);
        // The return address is that of the next instruction, two bytes past 0x00007FFF00001000.
        EXPECT_EQ(e.Gpr(RCX), 0x00007FFF00001002u);
        EXPECT_EQ(e.Gpr(R11), userFlags & ~RFLAGS_RF);
        EXPECT_EQ(e.R().rip, 0xFFFFFFFF81000000u);
        EXPECT_EQ(s.Sel(SEG_CS), 0x10);
        EXPECT_EQ(s.Sel(SEG_SS), 0x18);
        EXPECT_EQ(s.Cpl(), 0u);
        EXPECT_TRUE(s.Code64());
        EXPECT_EQ(e.R().rflags, 0x2 | RFLAGS_CF) << "FMASK and RF cleared";

        e.Gpr(R11) |= RFLAGS_VM;   // never restored by SYSRET
        // REX.W selects the return to 64-bit code; without it SYSRET would load the
        // compatibility-mode selector 0x23. RCX and R11 still hold what SYSCALL saved, apart from
        // the VM bit added above.
        ASSERT_FALSE(e.Execute(Bytes("48 0F 07")).raised);
        EXPECT_EQ(e.R().rip, 0x00007FFF00001002u);
        EXPECT_EQ(s.Sel(SEG_CS), 0x33);
        EXPECT_EQ(s.Sel(SEG_SS), 0x2B);
        EXPECT_EQ(s.Cpl(), 3u);
        EXPECT_TRUE(s.Code64());
        EXPECT_EQ(e.R().rflags, userFlags & ~RFLAGS_RF);
        EXPECT_FALSE(log.Contains("PANIC@51"));
    }
}

// The first system-call instruction a privilege level executes becomes
// its registered one; another at that level is emulated all the same, with
// a warning.
TEST(EmSysctl, EachCplRegistersItsFirstInstruction)
{
    LogCapture log;
    SysctlEnv s(Mode::Prot32, CPU_VENDOR_AMD);
    Env& e = s.env;
    // SCE and STAR serve the SYSCALL and SYSENTER_CS serves the SYSENTER, so both instructions can
    // complete and the registration is what differs between them.
    MonState.Emulate.Cpu[V].Efer |= EFER_SCE;
    MonState.Vcpu[V].MsrState.Guest.SYSCALL_SYSRET_STAR = 0x0023001000000000;
    e.R().sysenterCs = 0x10;
    e.SetCpl(3);
    ASSERT_FALSE(e.Execute(Bytes("0F 34")).raised);
    EXPECT_TRUE(log.Contains("SYSENTER is used as sysctl instruction for cpl 3")) << log.Text();
    // The record is the second opcode byte, 0x34 for 0F 34, indexed by the CPL that executed the
    // instruction.
    EXPECT_EQ(g_FastSysctl.auRegistered[3], 0x34);

    // The SYSENTER left the VCPU at CPL 0, where a SYSCALL would be counted against another slot.
    e.SetCpl(3);
    ASSERT_FALSE(e.Execute(Bytes("0F 05")).raised);
    EXPECT_TRUE(log.Contains("Warning: SYSCALL (0x05!=0x34) registration failed for cpl=3, it will be emulated"))
        << log.Text();
    EXPECT_EQ(s.Cpl(), 0u) << "emulated";
    EXPECT_EQ(g_FastSysctl.auRegistered[3], 0x34);
    EXPECT_EQ(g_FastSysctl.auRegistered[0], 0) << "CPL 0 has executed none";

    // The first call claims the empty CPL 0 slot, the second finds its own opcode there, and the
    // third is turned down because 0x07 is not 0x35.
    EXPECT_EQ(FastSysctlCheckRegistered(0, 0x35), 1u);
    EXPECT_EQ(FastSysctlCheckRegistered(0, 0x35), 1u);
    EXPECT_EQ(FastSysctlCheckRegistered(0, 0x07), 0u);

    // CPL 3 held 0x34 until here, so accepting 0x05 afterwards shows that the slots were emptied.
    FastSysctlInit();   // a new machine
    EXPECT_EQ(FastSysctlCheckRegistered(3, 0x05), 1u);
}

TEST(EmSysctl, SyscallAndSysretChecks)
{
    struct {
        const char* name;
        Mode mode;
        CpuVendor vendor;
        const char* bytes;
        // Whether the loop sets EFER.SCE. The loop does not clear the bit, so the false rows rely
        // on Env starting without it.
        bool sce;
        u32 cpl;
        u32 vector;
        const char* log;
    } const cases[] = {
        {"SYSCALL on Intel in 32-bit protected mode", Mode::Prot32, CPU_VENDOR_INTEL, "0F 05", true, 3, VEC_UD,
         "syscall on Intel in 32-bit mode -> #UD"},
        {"SYSRET on Intel in 32-bit protected mode", Mode::Prot32, CPU_VENDOR_INTEL, "0F 07", true, 0, VEC_UD,
         "sysret on Intel in 32-bit mode -> #UD"},
        {"SYSCALL with SCE clear", Mode::Long64, CPU_VENDOR_AMD, "0F 05", false, 3, VEC_UD,
         "syscall is disabled in EFER"},
        {"SYSRET with SCE clear", Mode::Long64, CPU_VENDOR_AMD, "48 0F 07", false, 0, VEC_UD,
         "sysret is disabled in EFER"},
        {"SYSRET at CPL 3", Mode::Long64, CPU_VENDOR_AMD, "48 0F 07", true, 3, VEC_GP, nullptr},
        {"SYSRET to a non-canonical RCX", Mode::Long64, CPU_VENDOR_INTEL, "48 0F 07", true, 0, VEC_GP, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Saved<i32> level{g_LogLevel};
        // Pins the level for the row, so the messages it expects do not depend on what ran before.
        g_LogLevel = 1;
        SysctlEnv s(c.mode, c.vendor);
        Env& e = s.env;
        if (c.sce)
            MonState.Emulate.Cpu[V].Efer |= EFER_SCE;
        e.SetCpl(c.cpl);
        // A non-canonical return address in all rows, though just the last one is about it. The
        // SYSRET rows that expect #UD thereby also show that their check comes before a fault on
        // RCX.
        e.Gpr(RCX) = 0x0000800000000000;
        const Env::Outcome out = e.Execute(Bytes(c.bytes));
        ASSERT_TRUE(out.raised);
        EXPECT_EQ(out.vector, c.vector);
        // Env starts the code at 0x1000, so RIP must still point at the refused instruction and
        // not past it.
        EXPECT_EQ(e.R().rip, 0x1000u);
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
    }
}

// Outside long mode an AMD VCPU's SYSCALL enters at STAR's low half and
// SYSRET returns with interrupts on.
TEST(EmSysctl, LegacySyscallOnAmd)
{
    SysctlEnv s(Mode::Prot32, CPU_VENDOR_AMD);
    Env& e = s.env;
    MonState.Emulate.Cpu[V].Efer |= EFER_SCE;
    // The low half is the entry point 0xC0002000. Above it, 0x0008 is the SYSCALL CS and 0x001B
    // the SYSRET base, which a 32-bit return uses as CS unchanged, with SS at 0x1B + 8 = 0x23.
    MonState.Vcpu[V].MsrState.Guest.SYSCALL_SYSRET_STAR = 0x001B0008C0002000;
    e.SetCpl(3);
    e.R().rflags = 0x2 | RFLAGS_IF;
    ASSERT_FALSE(e.Execute(Bytes("0F 05")).raised);
    // Outside long mode the return address is 32 bits wide, so just ECX is compared.
    EXPECT_EQ(e.Gpr(RCX) & 0xFFFFFFFF, 0x1002u);
    EXPECT_EQ(e.R().rip, 0xC0002000u);
    EXPECT_EQ(s.Sel(SEG_CS), 0x08);
    EXPECT_EQ(s.Cpl(), 0u);
    // FMASK is zero here, cleared by the SysctlEnv constructor, so the clearing of IF is the work
    // of SYSCALL itself.
    EXPECT_EQ(e.R().rflags & RFLAGS_IF, 0u);
    // ECX has not been touched since the SYSCALL, so this returns to 0x1002.
    ASSERT_FALSE(e.Execute(Bytes("0F 07")).raised);
    EXPECT_EQ(e.R().rip, 0x1002u);
    EXPECT_EQ(s.Sel(SEG_CS), 0x1B);
    EXPECT_EQ(s.Sel(SEG_SS), 0x23);
    EXPECT_EQ(s.Cpl(), 3u);
    // The test puts no flags in R11, so IF is turned on by the legacy SYSRET and not restored from
    // a saved copy.
    EXPECT_NE(e.R().rflags & RFLAGS_IF, 0u);
}

// Expects #UD in every row, with the log telling the reasons apart: real and compatibility mode
// are reported as the wrong mode, while 32-bit protected and 64-bit code get as far as the name of
// the instruction.
TEST(EmSysctl, VmxInstructionsAndVmcallAreUndefined)
{
    struct {
        Mode mode;
        const char* bytes;
        const char* log;
    } const cases[] = {
        {Mode::Real, "F3 0F C7 30", "[Vmx] operation in incorrect mode"},
        {Mode::Compat32, "0F 01 C4", "[Vmx] operation in incorrect mode"},
        {Mode::Long64, "F3 0F C7 30", "[Vmx] unsupported instruction vmxon"},
        {Mode::Prot32, "0F 01 C2", "[Vmx] unsupported instruction vmlaunch"},
        {Mode::Long64, "0F 01 C3", "[Vmx] unsupported instruction vmresume"},
        {Mode::Long64, "0F 78 C8", "[Vmx] unsupported instruction vmread"},
        {Mode::Long64, "66 0F C7 30", "[Vmx] unsupported instruction vmclear"},
        {Mode::Long64, "0F C7 38", "[Vmx] unsupported instruction vmptrst"},
        {Mode::Long64, "0F 01 C1", nullptr},   // VMCALL with the KVM interface off
    };
    Saved<KvmState> kvm{g_Kvm};
    // With the interface on, VMCALL could be taken as a hypercall; the Saved copy above is made
    // before this write.
    g_Kvm.bEnabled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        LogCapture log;
        Saved<i32> level{g_LogLevel};
        g_LogLevel = 1;
        SysctlEnv s(c.mode, CPU_VENDOR_INTEL);
        // RAX is the address of the memory operand in the 64-bit rows whose last byte is 30 or 38.
        // The real-mode row addresses through BX and SI instead, and the register forms ignore it.
        s.env.Gpr(0) = 0x3000;
        const Env::Outcome out = s.env.Execute(Bytes(c.bytes));
        ASSERT_TRUE(out.raised);
        EXPECT_EQ(out.vector, (u32)VEC_UD);
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
        EXPECT_FALSE(log.Contains("PANIC@68.23"));
    }
}

} // namespace
