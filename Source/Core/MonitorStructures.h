// The processor structures each VCPU runs on inside the monitor: its IDT
// with one generated entry stub per vector, its monitor descriptor tables,
// its TSS, and the register state with which the host driver's space
// switcher first enters the monitor.
#pragma once

#include "MonTypes.h"
#include "Hw.h"

namespace Mon {

// --- the space switcher (host-shared) ----------------------------------------

// Start of each VCPU's SPACE_SWITCHER_MEMORY buffer. Offsets are from the
// buffer start.
struct MON_PACKED HyperswitchHeader {
    u32 _rsv00;
    u64 uHostContextOffset;     // 0x04 HyperswitchHostContext
    u64 uMonContextOffset;      // 0x0C HyperswitchMonContext
    u8 _rsv14[0x24 - 0x14];
    u64 uCodeBase;              // 0x24 base address of the switcher code
    u8 _rsv2C[0x9A - 0x2C];
    u64 uEntryOffset;           // 0x9A switcher entry, from uCodeBase
    u64 uSize;                  // 0xA2 HYPERSWITCH_HEADER_SIZE
    // The interrupts-off region the VCPU is in (its line), or the one it
    // left last (the negated line), and its function name; the host reads
    // them.
    i32 iIrqOffLine;            // 0xAA
    char szIrqOffName[64];      // 0xAE
};
MON_CHECK_OFFSET(HyperswitchHeader, uHostContextOffset, 0x04);
MON_CHECK_OFFSET(HyperswitchHeader, uMonContextOffset, 0x0C);
MON_CHECK_OFFSET(HyperswitchHeader, uCodeBase, 0x24);
MON_CHECK_OFFSET(HyperswitchHeader, uEntryOffset, 0x9A);
MON_CHECK_OFFSET(HyperswitchHeader, uSize, 0xA2);
MON_CHECK_OFFSET(HyperswitchHeader, iIrqOffLine, 0xAA);
MON_CHECK_OFFSET(HyperswitchHeader, szIrqOffName, 0xAE);
MON_CHECK_SIZE(HyperswitchHeader, 238);

// The host's side of the switch; the monitor only checks its size.
struct MON_PACKED HyperswitchHostContext {
    u8 _rsv00[0x7D];
    u64 uSize;                  // 0x7D HYPERSWITCH_HOST_CONTEXT_SIZE
};
MON_CHECK_OFFSET(HyperswitchHostContext, uSize, 0x7D);
MON_CHECK_SIZE(HyperswitchHostContext, 133);

// The register state the switcher loads when it enters the monitor.
struct MON_PACKED HyperswitchMonContext {
    DescTableReg Gdtr;          // 0x00
    DescTableReg Idtr;          // 0x0A
    u16 uLdtr;                  // 0x14
    u16 uTr;                    // 0x16
    u64 uFlags;                 // 0x18 bit 5: uCr3 set (SWITCHER_FLAG_CR3_SET)
    u16 uCs;                    // 0x20
    u64 uRsp;                   // 0x22
    u16 uSs;                    // 0x2A
    u64 uCr0;                   // 0x2C
    u64 uCr3;                   // 0x34 the monitor's page tables
    u64 uCr4;                   // 0x3C
    u16 uGs;                    // 0x44
    u64 uSize;                  // 0x46 HYPERSWITCH_MON_CONTEXT_SIZE
    u8 _rsv4E[0x56 - 0x4E];
};
MON_CHECK_OFFSET(HyperswitchMonContext, Gdtr, 0x00);
MON_CHECK_OFFSET(HyperswitchMonContext, Idtr, 0x0A);
MON_CHECK_OFFSET(HyperswitchMonContext, uLdtr, 0x14);
MON_CHECK_OFFSET(HyperswitchMonContext, uTr, 0x16);
MON_CHECK_OFFSET(HyperswitchMonContext, uCs, 0x20);
MON_CHECK_OFFSET(HyperswitchMonContext, uRsp, 0x22);
MON_CHECK_OFFSET(HyperswitchMonContext, uSs, 0x2A);
MON_CHECK_OFFSET(HyperswitchMonContext, uFlags, 0x18);
MON_CHECK_OFFSET(HyperswitchMonContext, uCr0, 0x2C);
MON_CHECK_OFFSET(HyperswitchMonContext, uCr3, 0x34);
MON_CHECK_OFFSET(HyperswitchMonContext, uCr4, 0x3C);
MON_CHECK_OFFSET(HyperswitchMonContext, uGs, 0x44);
MON_CHECK_OFFSET(HyperswitchMonContext, uSize, 0x46);
MON_CHECK_SIZE(HyperswitchMonContext, 86);

constexpr u64 HYPERSWITCH_HEADER_SIZE = 238;
constexpr u64 HYPERSWITCH_HOST_CONTEXT_SIZE = 133;
constexpr u64 HYPERSWITCH_MON_CONTEXT_SIZE = 86;

// --- the monitor's selectors ---------------------------------------------------
// The top of every monitor descriptor table. 0xFF60 (MON_CODE_SELECTOR) and
// 0xFF70 (MON_PER_VCPU_SELECTOR) are declared with their users.

constexpr u16 MON_DATA_SELECTOR = 0xFF68;
constexpr u16 MON_TSS_SELECTOR = 0xFF78;
constexpr u16 MON_LDT_SELECTOR = 0xFF88;      // the table's LDT, 64 KB
constexpr u16 MON_LDT_DPL3_SELECTOR = 0xFF98; // the same LDT, limit 0, DPL 3
constexpr u16 MON_CODE32_SELECTOR = 0xFFA8;   // not present
constexpr u16 MON_DATA32_SELECTOR = 0xFFB0;   // not present
constexpr u16 MON_FRAME_SELECTOR = 0xFFC8;    // the VCPU's MON_STATE_SHARE in the frames area
// Translated code runs with these code and data selectors, OR its ring.
constexpr u16 RE_CODE_SELECTOR = 0xFFB8;
constexpr u16 RE_DATA_SELECTOR = 0xFFC8;
// The shadow slots of the segment registers ES..GS, descriptor indexes
// 0x1FFA to 0x1FFF: selector 0xFFD0 + 8 x register.
constexpr u32 SHADOW_SLOT_FIRST = 0x1FFA;
constexpr u16 SHADOW_SELECTOR_FIRST = 0xFFD0;
// A selector's table indicator: set for the LDT.
constexpr u32 SEL_TI = 4;

// --- the monitor IDT -------------------------------------------------------------

constexpr u32 MON_IDT_VECTORS = 256;
constexpr u32 MON_IDT_STUB_SLOT_SIZE = 64;

// 64-bit interrupt gate.
struct MonIdtGate {
    u16 uOffsetLow;
    u16 uSelector;
    u8 uIst;
    u8 uTypeAttr;               // P, DPL, type
    u16 uOffsetMid;
    u32 uOffsetHigh;
    u32 _rsv;
};
MON_CHECK_SIZE(MonIdtGate, 16);

// Flags word each entry stub pushes for the common entry (uHndType of the
// trap frame).
enum MonitorIdtStubFlags : u32 {
    MON_IDT_ERROR_CODE = 0x1,   // the processor pushes an error code: the stub pushes no zero
    // Carried to the exception handling: 0x2 for the vectors that trap after
    // their instruction (#DB, #BP, #OF, the two software-interrupt vectors),
    // 0x4 for #DF and #MC.
    MON_IDT_TRAP = 0x2,
    MON_IDT_ABORT = 0x4,
    MON_IDT_USER_GATE = 0x8,    // the gate has privilege 3
    MON_IDT_ALT_ENTRY = 0x1000, // continue at CommonInterruptEntryAlt
};

// --- what init keeps per VCPU -----------------------------------------------------
// The return to the host calls g_auSwitcherEntry[n] with g_apSpaceSwitcher[n]
// in RBX; the guest trap frame's address is MonState.Vcpu[n].pGuestFrame.

extern u8* g_apSpaceSwitcher[MAX_VCPUS];                  // SPACE_SWITCHER_MEMORY
extern u64 g_auSwitcherEntry[MAX_VCPUS];                  // code base + entry offset
extern HyperswitchHostContext* g_apHostContext[MAX_VCPUS];
extern HyperswitchMonContext* g_apMonContext[MAX_VCPUS];
extern u64 g_auGsBaseOffset[MAX_VCPUS];                   // VCPU number x 0x2000
extern MonIdtGate* g_apMonIdt[MAX_VCPUS];                 // IDT_MEMORY
extern u8* g_apIntHandlers[MAX_VCPUS];                    // INT_HANDLERS_MEMORY
extern void* g_apSegLoadStubPage[MAX_VCPUS];

// Builds every VCPU's IDT and stubs and every VCPU's first-start context.
// 0, or -1 after logging why.
i32 PrepareMonFirstTimeStart();
// Every VCPU's IDT and entry stubs, then the exception handler tables.
// 0, or -2 when the handler tables fail.
i32 InitMonitorIdt();
// The flags word the entry stub of a vector pushes.
u32 MonitorIdtStubFlags(u32 vector);
// Writes the entry stub and the gate of one vector of a VCPU's IDT.
void SetMonitorIdtEntry(u32 vector, u32 flags, u32 vcpu);
// The monitor's descriptors at the top of the VCPU's five descriptor tables.
void InitVcpuFirstStartState(u32 vcpu);
// The ring-0 stack pointer of the VCPU's TSS: where the processor pushes
// the guest trap frame.
void MonTssSetRsp0(u32 vcpu, u64 rsp0);

} // namespace Mon
