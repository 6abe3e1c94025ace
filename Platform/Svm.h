// Part of the platform stand-in; see Platform.h. The simulated SVM. So far
// the VMCB: a page of simulated physical memory (VMRUN names it by its
// physical address) and the architectural offsets of its fields, taken
// from the AMD manual's VMCB layout, through which the stand-in and the
// tests reach it independently of the monitor's own declaration.
#pragma once

#include <vector>

#include "Cpu.h"

namespace Plat {

namespace VmcbOffset {
// Control area.
constexpr u32 EVENT_INJ = 0x0A8;
constexpr u32 BYTES_FETCHED = 0x0D0;       // u8, then 15 instruction bytes
// State save area: a segment is {u16 selector, u16 attrib, u32 limit, u64 base}.
constexpr u32 ES = 0x400;
constexpr u32 CS = 0x410;
constexpr u32 SS = 0x420;
constexpr u32 DS = 0x430;
constexpr u32 FS = 0x440;
constexpr u32 GS = 0x450;
constexpr u32 GDTR = 0x460;
constexpr u32 LDTR = 0x470;
constexpr u32 IDTR = 0x480;
constexpr u32 TR = 0x490;
constexpr u32 SEG_SELECTOR = 0x0;
constexpr u32 SEG_ATTRIB = 0x2;
constexpr u32 SEG_LIMIT = 0x4;
constexpr u32 SEG_BASE = 0x8;
constexpr u32 CPL = 0x4CB;
constexpr u32 EFER = 0x4D0;
constexpr u32 CR4 = 0x548;
constexpr u32 CR3 = 0x550;
constexpr u32 CR0 = 0x558;
constexpr u32 DR7 = 0x560;
constexpr u32 DR6 = 0x568;
constexpr u32 RFLAGS = 0x570;
constexpr u32 RIP = 0x578;
constexpr u32 RSP = 0x5D8;
constexpr u32 RAX = 0x5F8;
constexpr u32 STAR = 0x600;
constexpr u32 LSTAR = 0x608;
constexpr u32 CSTAR = 0x610;
constexpr u32 SFMASK = 0x618;
constexpr u32 KERNEL_GS_BASE = 0x620;
constexpr u32 SYSENTER_CS = 0x628;
constexpr u32 SYSENTER_ESP = 0x630;
constexpr u32 SYSENTER_EIP = 0x638;
constexpr u32 CR2 = 0x640;
constexpr u32 G_PAT = 0x668;
} // namespace VmcbOffset

constexpr u32 VMCB_SIZE = 0x1000;

struct VmcbPage {
    u64 pa;
    u8* ptr;
};

// A zeroed page of simulated physical memory for a VMCB (the memory file
// must exist, PhysMemInit); VmcbFree gives it back.
VmcbPage VmcbAlloc();
void VmcbFree(const VmcbPage& vmcb);

// A field of `bytes` (1, 2, 4 or 8) bytes at a VMCB offset.
u64 VmcbRead(const void* vmcb, u32 offset, u32 bytes);
void VmcbWrite(void* vmcb, u32 offset, u32 bytes, u64 value);

// INVLPGA: the calling thread's processor records each {linear, ASID}.
struct InvlpgaCall {
    u64 linear;
    u32 asid;
};
const std::vector<InvlpgaCall>& InvlpgaTrace();
void InvlpgaClearTrace();

} // namespace Plat
