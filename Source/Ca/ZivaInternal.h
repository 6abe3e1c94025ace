// What the Ziva sources share among themselves.
#pragma once

#include "Ca/Ziva.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

namespace Mon {

inline ZivaShareHeader* ZivaShare() { return (ZivaShareHeader*)g_ZivaState.pSharedArea; }
inline u32 ZivaVcpuCount() { return MonState.SmpData.uVcpuCount; }
inline u32 ZivaVersion(u32 major, u32 minor) { return major << 16 | minor; }
inline u32 ZivaDriverVersion() { return ZivaVersion(g_ZivaState.Pv.uParavirtVerMajor, g_ZivaState.Pv.uParavirtVerMinor); }
// The guest linear address of the share area's nesting count.
inline u64 ZivaNestAddress() { return g_ZivaState.Pv.uGuestReservedBufLinAddr + 0x44; }

// Guest memory by linear address through the guest's page tables, written
// through the guest-physical page (guest code is often read-only to the
// guest itself). Both return the bytes left undone, 0 on success.
u32 ZivaReadGuest(u64 linear, void* dst, u32 size);
u32 ZivaWriteGuest(u64 linear, const void* src, u32 size);
// The same with the failure logged ("read" or "write").
u32 ZivaReadGuestLogged(u64 linear, void* dst, u32 size);
u32 ZivaWriteGuestLogged(u64 linear, const void* src, u32 size);

bool ZivaInExecArea(u64 linear);
// Past the hypercall code of the hypercall page, while hypercall patches
// exist.
bool ZivaInHypercallWindow(u64 linear);
bool ZivaInStubPage(u64 linear);
// Some VCPU's linear RIP is in [start, start + length).
bool ZivaAnyVcpuIn(u64 start, u64 length);
// The done entry whose site holds the address, or null.
ZivaParavirtEntry* ZivaDoneEntryAt(u64 linear);
// The 100 entries free again, the pending and done lists empty.
void ZivaResetEntries();
// Puts a site's old bytes back and fills its thunk with 0xCC.
void ZivaUndoEntry(ZivaParavirtEntry* e);
// Reads the version and sizes of Pv against the monitor's: 1 when they fit.
bool ZivaBlockAcceptable(const ZivaPvBlock* pv);
void ZivaLogOutdated(const ZivaPvBlock* pv);
bool ZivaIsWindowsType(u32 osType);
// The Windows types the 64-bit PM-timer search leaves alone.
bool ZivaWin64Excluded(i32 osType);

} // namespace Mon

namespace Mon {

// Undo labels: where an event may find a processor inside a thunk, and
// how it is moved out (ZivaFixupBeforeInjection).
enum ZivaLabelKind : u16 {
    ZIVA_LABEL_PUSHED = 1,          // flags or eax pushed: drop it, back to the site
    ZIVA_LABEL_ENTRY = 2,           // back to the site
    ZIVA_LABEL_DONE_FLAGS = 3,      // pop the flags, on past the site
    ZIVA_LABEL_BEFORE_JUMP = 4,     // on past the site
    ZIVA_LABEL_ICR_EAX = 5,         // pop eax, on past the site
    ZIVA_LABEL_RET32 = 6,           // take the 32-bit return
    ZIVA_LABEL_PUSHFQ = 7,          // drop the flags, back to the site
    ZIVA_LABEL_CALLED_PUSHFQ = 8,   // drop flags and return address, back to the site
    ZIVA_LABEL_CALLED_ENTRY = 9,    // drop the return address, back to the site
    ZIVA_LABEL_RET64 = 10,          // take the 64-bit return
    ZIVA_LABEL_NONE = 11,
};

// Jump forms written over a site.
enum ZivaJumpForm : u32 {
    ZIVA_JUMP_REL32 = 1,
    ZIVA_JUMP_REL8 = 2,
    ZIVA_JUMP_CALL_RAX = 4,
};

// A thunk being assembled.
struct ZivaThunkBuild {
    u8 abThunk[ZIVA_THUNK_SIZE];
    u32 uPos;
    ZivaParavirtEntry* pEntry;
    const struct ZivaTemplate* pTemplate;
    u64 uNest;           // guest linear address of the nesting count
    u64 uReturn;         // site end
    u64 uThunk;          // guest linear address of the thunk
    bool bLock;          // several VCPUs: counted with LOCK
};

using ZivaApplyFn = void (*)(ZivaThunkBuild* b);

struct ZivaTemplate {
    const char* pName;
    const u8* pPattern;
    const u8* pMask;
    u32 uLength;
    u32 uTrapOffset;     // of the trapping instruction in the pattern
    u32 uSiteLength;
    u32 uRoutine;        // offset of the driver routine in ZivaPvBlock
    ZivaApplyFn pfnApply;
};

constexpr u32 ZIVA_TEMPLATE_ROWS = 8;
constexpr u32 ZIVA_CR3_ROWS_FIRST = 0;
constexpr u32 ZIVA_PMT_ROWS_FIRST = 4;
extern const ZivaTemplate g_ZivaTemplates[ZIVA_TEMPLATE_ROWS];
extern const ZivaTemplate g_ZivaWin64StubTemplate;

u64 ZivaRoutine(const ZivaTemplate* t);

// The thunks that are not template rows: 0 length when the instruction has
// no thunk. reg is the MOV's register (or ZIVA_NO_REG with an immediate).
constexpr u32 ZIVA_NO_REG = 0xFF;
void ZivaBuildTprRead(ZivaThunkBuild* b, u32 reg);
void ZivaBuildTprWrite(ZivaThunkBuild* b, u32 reg, u32 immediate);
void ZivaBuildIcrPoll(ZivaThunkBuild* b);
void ZivaBuildHypercall(ZivaThunkBuild* b, bool wide);
void ZivaApplyWin64PmTimerStub(ZivaThunkBuild* b);

} // namespace Mon
