// Each VCPU's monitor descriptors and TSS, and the register state with
// which the space switcher enters the monitor for the VCPU's first time.
#include "Diag.h"
#include "Core/MonitorStructures.h"

#include "Core/Paging/ShadowTree.h"
#include "Core/Hvt/EntryExit.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostCpuState.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/DescrTab/DescrTab.h"

namespace Mon {

namespace {

// 64-bit TSS (TSS_MEMORY).
struct MON_PACKED MonTss {
    u32 _rsv00;
    u64 uRsp0;                  // 0x04
    u64 uRsp1;
    u64 uRsp2;
    u64 _rsv1C;
    // auIst[0] is IST 1, the stack that the double-fault gate in the monitor IDT selects; WriteTss
    // fills this slot alone.
    u64 auIst[7];               // 0x24 IST 1..7
    u64 _rsv5C;
    u16 _rsv64;
    u16 uIoMapBase;             // 0x66
};
MON_CHECK_OFFSET(MonTss, uRsp0, 0x04);
MON_CHECK_OFFSET(MonTss, auIst, 0x24);
MON_CHECK_OFFSET(MonTss, uIoMapBase, 0x66);
MON_CHECK_SIZE(MonTss, 0x68);

constexpr u16 MON_GDT_LIMIT = 0xFFFF;
constexpr u16 MON_IDT_LIMIT = MON_IDT_VECTORS * sizeof(MonIdtGate) - 1;
constexpr u16 RPL3 = 3;

// Access bytes.
constexpr u8 ACC_CODE64 = 0x9A;
constexpr u8 ACC_DATA = 0x92;
// An available 64-bit TSS. Loading TR marks the descriptor busy, and a busy one cannot be loaded
// again, so this type has to be in place before the first load.
constexpr u8 ACC_TSS64 = 0x89;
constexpr u8 ACC_LDT = 0x82;
constexpr u8 ACC_LDT_DPL3 = 0xE2;
// ACC_CODE64 without the present bit: 0x9A & ~0x80 = 0x1A. Loading a selector of such a descriptor
// faults.
constexpr u8 ACC_CODE_NOT_PRESENT = 0x1A;
constexpr u8 ACC_DATA_NOT_PRESENT = 0x12;
// Byte 6: G, D/B, L, AVL and bits 16-19 of the limit. Flat segments have the
// limit 0xFFFFF in 4 KB units.
constexpr u8 FLAT_CODE64 = 0xAF;
constexpr u8 FLAT_32 = 0xCF;
constexpr u16 FLAT_LIMIT_LOW = 0xFFFF;

// The first entry into the monitor: the switcher's stack pointer addresses
// zeroed register slots, then the flags image it pops (interrupts off) and
// the address it returns to. The frame ends where the guest trap frame
// begins.
constexpr u32 FIRST_ENTRY_FRAME_OFFSET = 0x3E68;
// 16 slots of 8 bytes, the flags and the return address take 0x90 bytes: 0x3E68 + 0x90 = 0x3EF8,
// which is GUEST_TRAP_FRAME_OFFSET in MonitorInit.cpp. Changing the slot count means moving the
// frame offset too.
constexpr u32 FIRST_ENTRY_REG_SLOTS = 16;
constexpr u64 FIRST_ENTRY_RFLAGS = 2;

constexpr u32 SAFE_STACK_TOP = 0x1000;

constexpr u64 MON_CR0 = 0x80010033;     // PG, WP, NE, ET, MP, PE
constexpr u64 CR4_VMXE_SMXE = 0x6000;

constexpr u32 CPUID_EDX1_VME = 1u << 1;
constexpr u32 CPUID_EDX1_SSE = 1u << 25;
constexpr u32 CPUID_ECX1_XSAVE = 1u << 26;
constexpr u32 CPUID_ECX1_HYPERVISOR = 1u << 31;
constexpr u32 CPUID_HV_INTERFACE = 0x40000001;
// The characters are packed with the first in the lowest byte, the way CPUID returns text in a
// register: 0x31746E76.
constexpr u32 HV_SIGNATURE_VNT1 = 'v' | 'n' << 8 | 't' << 16 | '1' << 24;

// A code or data descriptor; flagsByte is byte 6 whole.
u64 SegDescriptor(u32 base, u16 limitLow, u8 access, u8 flagsByte)
{
    // The base is split around the access and flags bytes. For 0x12345678, the low part 0x345678
    // goes to bits 16-39 and 0x12 to bits 56-63.
    return (u64)limitLow | (u64)(base & 0xFFFFFF) << 16 | (u64)access << 40 | (u64)flagsByte << 48 |
           (u64)(base >> 24) << 56;
}

// A 16-byte system descriptor (TSS, LDT).
void SetSystemDescriptor(u64* table, u16 selector, u64 base, u16 limit, u8 access)
{
    // Dividing by 8 drops the RPL and table bits and leaves the slot index. The descriptor fills
    // this slot and the next, so the selector after it in the table must stay unused.
    table[selector / 8] = SegDescriptor((u32)base, limit, access, 0);
    table[selector / 8 + 1] = base >> 32;
}

// Fills only the slots of the monitor's own selectors and leaves the rest of the table alone.
// MonStateShare[vcpu].uMonLinearSelf must already be set, because it becomes the base of the frame
// segment.
void WriteMonitorDescriptors(u64* table, u32 vcpu, u64 ldtBase, u64 tss)
{
    u32 gsBase = (u32)(vcpu * MON_STATE_SHARE_SIZE);
    u32 frame = MonStateShare[vcpu].uMonLinearSelf;

    table[MON_CODE_SELECTOR / 8] = SegDescriptor(0, FLAT_LIMIT_LOW, ACC_CODE64, FLAT_CODE64);
    table[MON_DATA_SELECTOR / 8] = SegDescriptor(0, FLAT_LIMIT_LOW, ACC_DATA, FLAT_32);
    table[MON_PER_VCPU_SELECTOR / 8] = SegDescriptor(gsBase, FLAT_LIMIT_LOW, ACC_DATA, FLAT_32);
    // The limit is the last valid byte, 0x67, so the I/O map base of 0x68 that WriteTss stores
    // lies just outside the segment.
    SetSystemDescriptor(table, MON_TSS_SELECTOR, tss, sizeof(MonTss) - 1, ACC_TSS64);
    SetSystemDescriptor(table, MON_LDT_SELECTOR, ldtBase, 0xFFFF, ACC_LDT);
    // Same LDT base as the descriptor before it, but with DPL 3 and limit 0: only one byte is in
    // range, so no 8-byte descriptor can be fetched through it.
    SetSystemDescriptor(table, MON_LDT_DPL3_SELECTOR, ldtBase, 0, ACC_LDT_DPL3);
    table[MON_CODE32_SELECTOR / 8] = SegDescriptor(0, FLAT_LIMIT_LOW, ACC_CODE_NOT_PRESENT, FLAT_32);
    table[MON_DATA32_SELECTOR / 8] = SegDescriptor(0, FLAT_LIMIT_LOW, ACC_DATA_NOT_PRESENT, FLAT_32);
    table[MON_FRAME_SELECTOR / 8] = SegDescriptor(frame, FLAT_LIMIT_LOW, ACC_DATA, FLAT_32);
}

// Builds the stack image that the switcher unwinds on its first entry and returns its lowest
// address, which the caller stores as the context's RSP.
u64* WriteFirstEntryFrame(u32 vcpu)
{
    u8* stack = (u8*)MonBufGetAddr(MONITOR_STACK_MEMORY, vcpu);
    u64* frame = (u64*)(stack + FIRST_ENTRY_FRAME_OFFSET);
    for (u32 i = 0; i < FIRST_ENTRY_REG_SLOTS; i++)
        frame[i] = 0;
    frame[FIRST_ENTRY_REG_SLOTS] = FIRST_ENTRY_RFLAGS;
    frame[FIRST_ENTRY_REG_SLOTS + 1] = (u64)(uptr)&VcpuStartEntry;
    return frame;
}

void WriteTss(u32 vcpu)
{
    MonTss* tss = (MonTss*)MonBufGetAddr(TSS_MEMORY, vcpu);
    u8* safeStack = (u8*)MonBufGetAddr(MONITOR_SAFE_STACK_MEMORY, 0);
    // The ring 0 stack top depends on the class of the VCPU's execution mode, so the mode must be
    // set before this runs. MonTssSetRsp0 can replace the value later.
    tss->uRsp0 = GetVcpuMonStackTop(vcpu, MonState.Vcpu[vcpu].uGuestCodeExecMode & EXEC_MODE_CLASS_MASK);
    tss->auIst[0] = (u64)(uptr)(safeStack + SAFE_STACK_TOP);
    // A base at or past the end of the segment means there is no I/O permission bitmap, so port
    // access at a privilege below IOPL faults.
    tss->uIoMapBase = sizeof(MonTss);
}

bool RunsUnderVnt1Hypervisor()
{
    // The hypervisor leaves mean something only when this bit is set, so it is tested before the
    // signature leaf is read.
    if (!(MonState.CpuFeatures.uLeaf1Ecx & CPUID_ECX1_HYPERVISOR))
        return false;
    u32 r[4];
    HwCpuid(CPUID_HV_INTERFACE, 0, r);
    return r[0] == HV_SIGNATURE_VNT1;
}

// Adds each optional bit only under its own condition, since setting a CR4 bit that the processor
// does not support raises #GP.
u64 MonFirstStartCr4()
{
    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    u64 cr4 = CR4_OSFXSR;
    if (cpu.uLeaf1Edx & CPUID_EDX1_SSE)
        cr4 |= CR4_OSXMMEXCPT;
    if (cpu.uLeaf1Ecx & CPUID_ECX1_XSAVE)
        cr4 |= CR4_OSXSAVE;
    // Ring compression runs guest kernel code outside ring 0 on the same
    // page tables: no global monitor pages then.
    if (MonState.Param.uReRingComp == 0)
        cr4 |= CR4_PGE;
    if (RunsUnderVnt1Hypervisor())
        cr4 |= CR4_VMXE_SMXE;
    return cr4;
}

} // namespace

void InitVcpuFirstStartState(u32 vcpu)
{
    u8* tables = (u8*)MonBufGetAddr(DESCR_TAB_MEMORY, vcpu);
    u64 tss = (u64)(uptr)MonBufGetAddr(TSS_MEMORY, vcpu);
    const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    // Every table pair gets the same segments and TSS but its own LDT, so the monitor's selectors
    // hold whichever pair is current.
    for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++)
        WriteMonitorDescriptors((u64*)(tables + i * MON_DESCR_TABLE_STRIDE), vcpu,
                                (u64)(uptr)dts->aMonTables[i].pLdt, tss);
}

// The processor reads RSP0 from the TSS in memory at each switch to ring 0, so the new value
// applies without reloading TR.
void MonTssSetRsp0(u32 vcpu, u64 rsp0) { ((MonTss*)MonBufGetAddr(TSS_MEMORY, vcpu))->uRsp0 = rsp0; }

// Needs g_apMonContext and g_apDescrTabState filled, so it runs after InitMonitorStructures.
// Returns 0, or -1 at the first failure, which may leave later VCPUs unprepared.
i32 PrepareMonFirstTimeStart()
{
    if (InitMonitorIdt() != 0) {
        OutputToLog(0, "Failed to init monitor IDT");
        return -1;
    }

    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        HyperswitchMonContext* ctx = g_apMonContext[v];

        GuestMsrInitVcpu(v);

        // Must come before InitVcpuFirstStartState, which copies this address into the frame
        // descriptor. VCPU 2, for example, gets uFramesBase plus two share sizes.
        MonStateShare[v].uMonLinearSelf = (u32)(MonLayout.uFramesBase + v * MON_STATE_SHARE_SIZE);
        g_auGsBaseOffset[v] = v * MON_STATE_SHARE_SIZE;
        g_apSegLoadStubPage[v] = nullptr;

        ctx->uRsp = (u64)(uptr)WriteFirstEntryFrame(v);

        InitVcpuFirstStartState(v);

        ctx->Gdtr.uLimit = MON_GDT_LIMIT;
        ctx->Gdtr.uBase = (u64)(uptr)g_apDescrTabState[v]->pCurMonTables->pGdt;
        ctx->Idtr.uLimit = MON_IDT_LIMIT;
        // Valid because InitMonitorIdt, called before the loop, has recorded the IDT of every
        // VCPU.
        ctx->Idtr.uBase = (u64)(uptr)g_apMonIdt[v];
        ctx->uLdtr = MON_LDT_SELECTOR | RPL3;
        ctx->uTr = MON_TSS_SELECTOR;
        ctx->uGs = MON_PER_VCPU_SELECTOR;

        WriteTss(v);

        ctx->uCs = MON_CODE_SELECTOR;
        ctx->uSs = MON_DATA_SELECTOR;
        ctx->uCr0 = MON_CR0;

        // VME is required unless the flag is set to 0; when the flag is absent, the default of 1
        // keeps the check on.
        if (SystemFlagGetU32("kernel.vme.check", 1) != 0 && !(MonState.CpuFeatures.uLeaf1Edx & CPUID_EDX1_VME)) {
            OutputToLog(0, "Processor doesn't support VME");
            return -1;
        }
        ctx->uCr4 = MonFirstStartCr4();

        MonitorContextSetupVcpu(MonitorContextOfVcpu(v), v);
    }
    return 0;
}

} // namespace Mon
