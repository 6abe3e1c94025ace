// The monitor IDT of each VCPU: one interrupt gate and one generated entry
// stub per vector. Every stub hands its common entry the same frame
// (error code, vector, flags word) whatever the processor pushed.
#include "Diag.h"
#include "Core/MonitorStructures.h"

#include "Core/Hvt/EntryExit.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Std/Runtime.h"

namespace Mon {

u8* g_apSpaceSwitcher[MAX_VCPUS];
u64 g_auSwitcherEntry[MAX_VCPUS];
HyperswitchHostContext* g_apHostContext[MAX_VCPUS];
HyperswitchMonContext* g_apMonContext[MAX_VCPUS];
u64 g_auGsBaseOffset[MAX_VCPUS];
MonIdtGate* g_apMonIdt[MAX_VCPUS];
u8* g_apIntHandlers[MAX_VCPUS];
void* g_apSegLoadStubPage[MAX_VCPUS];

namespace {

constexpr u8 GATE_PRESENT = 0x80;
constexpr u8 GATE_DPL3 = 0x60;
constexpr u8 GATE_TYPE_INTERRUPT64 = 0x0E;
constexpr u32 EXC_DF = 8;
constexpr u8 DF_IST = 1;

// Flags of the exception vectors; every vector from 32 on is 0x1000. Vectors
// 1, 3, 24 and 25 have user gates instead.
constexpr u16 kExceptionStubFlags[32] = {
    0,                                  // 0 #DE
    0,                                  // 1 #DB
    MON_IDT_ALT_ENTRY,                  // 2 NMI
    0,                                  // 3 #BP
    MON_IDT_TRAP,                       // 4 #OF
    0, 0, 0,                            // 5 #BR, 6 #UD, 7 #NM
    MON_IDT_ERROR_CODE | MON_IDT_ABORT, // 8 #DF
    0,                                  // 9
    MON_IDT_ERROR_CODE,                 // 10 #TS
    MON_IDT_ERROR_CODE,                 // 11 #NP
    MON_IDT_ERROR_CODE,                 // 12 #SS
    MON_IDT_ERROR_CODE,                 // 13 #GP
    MON_IDT_ERROR_CODE,                 // 14 #PF
    0, 0,                               // 15, 16 #MF
    MON_IDT_ERROR_CODE,                 // 17 #AC
    MON_IDT_ABORT,                      // 18 #MC
    0,                                  // 19 #XM
    MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY,   // 20-23
    MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY,                                         // 24, 25
    MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY,   // 26-29
    MON_IDT_ALT_ENTRY, MON_IDT_ALT_ENTRY,                                         // 30, 31
};

// Vectors that code at privilege 3 may raise with INT n.
constexpr u8 kUserGateVectors[] = {1, 3, 24, 25};

class StubWriter {
public:
    explicit StubWriter(u8* at) : m_p(at) {}
    StubWriter& Bytes(const u8* b, u32 n)
    {
        memcpy(m_p, b, n);
        m_p += n;
        return *this;
    }
    template <u32 N>
    StubWriter& Bytes(const u8 (&b)[N])
    {
        return Bytes(b, N);
    }
    StubWriter& U32(u32 v) { return Bytes((const u8*)&v, sizeof v); }
    StubWriter& U64(u64 v) { return Bytes((const u8*)&v, sizeof v); }

private:
    u8* m_p;
};

// The stub changes no register and no flag, and at every instruction
// boundary keeps what it still needs at or above RSP: an NMI or machine
// check may land between any two of its instructions and push its frame
// right below.
void WriteEntryStub(u8* slot, u32 vector, u32 flags, u64 entry)
{
    static constexpr u8 kPushZero[] = {0x6A, 0x00};               // push 0
    static constexpr u8 kPushImm32[] = {0x68};                    // push imm32
    static constexpr u8 kReserveSlot[] = {0x48, 0x8D, 0x64, 0x24, 0xF8};   // lea rsp, [rsp-8]
    static constexpr u8 kPushRaxMovRax[] = {0x50, 0x48, 0xB8};    // push rax; mov rax, imm64
    static constexpr u8 kStoreEntryReturn[] = {
        0x48, 0x89, 0x44, 0x24, 0x08,                             // mov [rsp+8], rax
        0x58,                                                     // pop rax
        0xC3,                                                     // ret
    };

    memset(slot, 0x90, MON_IDT_STUB_SLOT_SIZE);
    StubWriter w(slot);
    if (!(flags & MON_IDT_ERROR_CODE))
        w.Bytes(kPushZero);
    w.Bytes(kPushImm32).U32(vector);
    w.Bytes(kPushImm32).U32(flags);
    w.Bytes(kReserveSlot).Bytes(kPushRaxMovRax).U64(entry).Bytes(kStoreEntryReturn);
}

} // namespace

u32 MonitorIdtStubFlags(u32 vector)
{
    for (u8 user : kUserGateVectors)
        if (vector == user)
            return MON_IDT_USER_GATE | MON_IDT_TRAP;
    return vector < MON_ARRAY_SIZE(kExceptionStubFlags) ? kExceptionStubFlags[vector] : (u32)MON_IDT_ALT_ENTRY;
}

void SetMonitorIdtEntry(u32 vector, u32 flags, u32 vcpu)
{
    u8* slot = g_apIntHandlers[vcpu] + vector * MON_IDT_STUB_SLOT_SIZE;
    u64 entry = (flags & MON_IDT_ALT_ENTRY) ? (u64)(uptr)&CommonInterruptEntryAlt
                                             : (u64)(uptr)&CommonInterruptEntry;
    WriteEntryStub(slot, vector, flags, entry);

    u64 offset = (u64)(uptr)slot;
    MonIdtGate* gate = &g_apMonIdt[vcpu][vector];
    gate->uOffsetLow = (u16)offset;
    gate->uSelector = MON_CODE_SELECTOR;
    gate->uIst = vector == EXC_DF ? DF_IST : 0;
    gate->uTypeAttr = GATE_PRESENT | GATE_TYPE_INTERRUPT64 | ((flags & MON_IDT_USER_GATE) ? GATE_DPL3 : 0);
    gate->uOffsetMid = (u16)(offset >> 16);
    gate->uOffsetHigh = (u32)(offset >> 32);
    gate->_rsv = 0;
}

i32 InitMonitorIdt()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        g_apMonIdt[v] = (MonIdtGate*)MonBufGetAddr(IDT_MEMORY, v);
        g_apIntHandlers[v] = (u8*)MonBufGetAddr(INT_HANDLERS_MEMORY, v);
        for (u32 vector = 0; vector < MON_IDT_VECTORS; vector++)
            SetMonitorIdtEntry(vector, MonitorIdtStubFlags(vector), v);
    }
    if (!HandleException_Init()) {
        OutputToLog(0, "[InitMonitorStructures]\tERROR(!) HandleException_Init() failed.");
        return -2;
    }
    return 0;
}

} // namespace Mon
