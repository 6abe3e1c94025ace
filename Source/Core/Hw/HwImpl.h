// The processor layer of monitor.img: the real instructions.
#pragma once

namespace Mon {

// Gives C++ callers x86-64 instructions as inline functions, many of them privileged, so the
// callers must run at CPL 0. Where an instruction changes what memory means or who may touch it, a
// memory clobber stops the compiler from moving loads and stores across it. Some helpers build on
// others: the TLB flush rewrites CR3, and the code patcher nests a CR0 change inside an interrupt
// save and restore. The VMX wrappers hand back a status word in which 0 means success, and the
// caller has to test it.
static inline void HwCpuid(u32 leaf, u32 subleaf, u32 regs[4])
{
    asm volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(leaf), "c"(subleaf));
}

static inline u64 HwReadTsc()
{
    u32 lo, hi;
    // RDTSC does not serialise, so earlier instructions may still be executing when the counter is
    // read.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}

static inline u64 HwReadFlags()
{
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}

static inline void HwIrqDisable() { asm volatile("cli" ::: "memory"); }
static inline void HwIrqEnable() { asm volatile("sti" ::: "memory"); }

// The flags are read before CLI, so the result holds the caller's interrupt state. Pairs therefore
// nest: an inner save sees IF clear, and its restore leaves interrupts off.
static inline u64 HwIrqSave()
{
    u64 f;
    asm volatile("pushfq; popq %0; cli" : "=r"(f)::"memory");
    return f;
}

static inline void HwIrqRestore(u64 flags)
{
    // Only IF counts; the other saved flags are not put back. For example, 0x202 has bit 9 set and
    // runs STI, while 0x002 runs CLI.
    if (flags & RFLAGS_IF)
        asm volatile("sti" ::: "memory");
    else
        asm volatile("cli" ::: "memory");
}

static inline bool HwIrqEnabled() { return (HwReadFlags() & RFLAGS_IF) != 0; }
static inline void HwPause() { asm volatile("pause" ::: "memory"); }
static inline void HwHalt() { asm volatile("hlt" ::: "memory"); }

// The Nd constraint lets a constant port below 256 be encoded in the instruction; other ports go
// through DX.
static inline u8 HwIn8(u16 port) { u8 v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u16 HwIn16(u16 port) { u16 v; asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u32 HwIn32(u16 port) { u32 v; asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline void HwOut8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline void HwOut16(u16 port, u16 v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline void HwOut32(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

static inline u64 HwReadMsr(u32 msr)
{
    // RDMSR returns the halves in EDX:EAX. An MSR the processor does not implement raises #GP
    // instead of returning a value.
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((u64)hi << 32) | lo;
}

static inline void HwWriteMsr(u32 msr, u64 v)
{
    asm volatile("wrmsr" ::"c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}

static inline u64 HwReadCr(u32 n)
{
    u64 v = 0;
    // The register number is part of the instruction's encoding, hence one case for each. Any
    // other number runs no instruction and reads as 0.
    switch (n) {
    case 0: asm volatile("mov %%cr0, %0" : "=r"(v)); break;
    case 2: asm volatile("mov %%cr2, %0" : "=r"(v)); break;
    case 3: asm volatile("mov %%cr3, %0" : "=r"(v)); break;
    case 4: asm volatile("mov %%cr4, %0" : "=r"(v)); break;
    case 8: asm volatile("mov %%cr8, %0" : "=r"(v)); break;
    }
    return v;
}

static inline void HwWriteCr(u32 n, u64 v)
{
    // A number without a case is ignored. The clobbers matter because CR0, CR3 and CR4 can change
    // paging, and accesses must stay on their own side of the write.
    switch (n) {
    case 0: asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); break;
    case 2: asm volatile("mov %0, %%cr2" ::"r"(v) : "memory"); break;
    case 3: asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); break;
    case 4: asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); break;
    case 8: asm volatile("mov %0, %%cr8" ::"r"(v) : "memory"); break;
    }
}

static inline u64 HwReadDr(u32 n)
{
    u64 v = 0;
    // DR4 and DR5 are only aliases of DR6 and DR7, or raise #UD when CR4.DE is set, so they have
    // no case and read as 0.
    switch (n) {
    case 0: asm volatile("mov %%dr0, %0" : "=r"(v)); break;
    case 1: asm volatile("mov %%dr1, %0" : "=r"(v)); break;
    case 2: asm volatile("mov %%dr2, %0" : "=r"(v)); break;
    case 3: asm volatile("mov %%dr3, %0" : "=r"(v)); break;
    case 6: asm volatile("mov %%dr6, %0" : "=r"(v)); break;
    case 7: asm volatile("mov %%dr7, %0" : "=r"(v)); break;
    }
    return v;
}

static inline void HwWriteDr(u32 n, u64 v)
{
    switch (n) {
    case 0: asm volatile("mov %0, %%dr0" ::"r"(v)); break;
    case 1: asm volatile("mov %0, %%dr1" ::"r"(v)); break;
    case 2: asm volatile("mov %0, %%dr2" ::"r"(v)); break;
    case 3: asm volatile("mov %0, %%dr3" ::"r"(v)); break;
    case 6: asm volatile("mov %0, %%dr6" ::"r"(v)); break;
    case 7: asm volatile("mov %0, %%dr7" ::"r"(v)); break;
    }
}

// LGDT leaves the descriptors cached in the segment registers alone; they change only when
// selectors are loaded again, as LoadGdtAndSegments does next.
static inline void HwLoadGdt(const DescTableReg* r) { asm volatile("lgdt %0" ::"m"(*r) : "memory"); }
static inline void HwStoreGdt(DescTableReg* r) { asm volatile("sgdt %0" : "=m"(*r)); }
static inline void HwLoadIdt(const DescTableReg* r) { asm volatile("lidt %0" ::"m"(*r) : "memory"); }
static inline void HwStoreIdt(DescTableReg* r) { asm volatile("sidt %0" : "=m"(*r)); }
static inline void HwLoadLdt(u16 sel) { asm volatile("lldt %0" ::"r"(sel) : "memory"); }
static inline u16 HwStoreLdt() { u16 s; asm volatile("sldt %0" : "=r"(s)); return s; }
// LTR needs an available TSS descriptor and marks it busy, so loading the same one again without
// clearing that bit raises #GP.
static inline void HwLoadTr(u16 sel) { asm volatile("ltr %0" ::"r"(sel) : "memory"); }
static inline u16 HwStoreTr() { u16 s; asm volatile("str %0" : "=r"(s)); return s; }

// The processor caches the descriptor during the move. That is why LoadGuestSeg can raise the DPL
// just before this call and put it back straight after.
static inline void HwLoadSeg(HwSegReg reg, u16 sel)
{
    switch (reg) {
    case HW_ES: asm volatile("mov %0, %%es" ::"r"(sel) : "memory"); break;
    case HW_SS: asm volatile("mov %0, %%ss" ::"r"(sel) : "memory"); break;
    case HW_DS: asm volatile("mov %0, %%ds" ::"r"(sel) : "memory"); break;
    case HW_FS: asm volatile("mov %0, %%fs" ::"r"(sel) : "memory"); break;
    case HW_GS: asm volatile("mov %0, %%gs" ::"r"(sel) : "memory"); break;
    case HW_CS: break; // CS changes only by a far transfer
    }
}

static inline u16 HwReadSeg(HwSegReg reg)
{
    u16 s = 0;
    switch (reg) {
    case HW_ES: asm volatile("mov %%es, %0" : "=r"(s)); break;
    case HW_CS: asm volatile("mov %%cs, %0" : "=r"(s)); break;
    case HW_SS: asm volatile("mov %%ss, %0" : "=r"(s)); break;
    case HW_DS: asm volatile("mov %%ds, %0" : "=r"(s)); break;
    case HW_FS: asm volatile("mov %%fs, %0" : "=r"(s)); break;
    case HW_GS: asm volatile("mov %%gs, %0" : "=r"(s)); break;
    }
    return s;
}

// The address is an offset from the GS base, so GS must already hold the per-VCPU selector. With a
// base of 0x2000, address 0x5000 reads 0x7000.
static inline u32 HwGsRead32(uptr a) { u32 v; asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(a)); return v; }
static inline u64 HwGsRead64(uptr a) { u64 v; asm volatile("movq %%gs:(%1), %0" : "=r"(v) : "r"(a)); return v; }

static inline void HwInvlpg(u64 la) { asm volatile("invlpg (%0)" ::"r"(la) : "memory"); }
// Writing CR3 back to itself drops the non-global translations; global pages survive it.
static inline void HwFlushTlb() { HwWriteCr(3, HwReadCr(3)); }
// Guest linear memory shares the address space under shadow paging; what
// is not mapped faults into the guarded routines' recovery.
static inline bool HwGuestLinearReachable(u64, u64) { return true; }

static inline u32 HwMmioRead32(volatile u32* reg) { return *reg; }
static inline void HwMmioWrite32(volatile u32* reg, u32 v) { *reg = v; }

// XGETBV and XSETBV raise #UD unless CR4.OSXSAVE is set.
static inline u64 HwReadXcr(u32 n)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(n));
    return (u64)hi << 32 | lo;
}

static inline void HwWriteXcr(u32 n, u64 v)
{
    asm volatile("xsetbv" ::"a"((u32)v), "d"((u32)(v >> 32)), "c"(n) : "memory");
}

static inline u64 HwRdpmc(u32 index)
{
    u32 lo, hi;
    asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(index));
    return (u64)hi << 32 | lo;
}

static inline u32 HwRdpmcBackdoor(u64 a, u64 b, u64 c, u64 d)
{
    u32 eax = 0x7B6AF8E;
    // The arguments travel in RBX, RDX, RSI and RDI with ECX 0. They are tied as read-write
    // because those registers may come back changed; only EAX is passed on.
    asm volatile("rdpmc" : "+a"(eax), "+b"(a), "+d"(b), "+S"(c), "+D"(d) : "c"(0) : "memory");
    return eax;
}

static inline void HwBreakpoint() { asm volatile("int3"); }

// Monitor code pages are mapped read-only: the write goes through with
// CR0.WP clear, interrupts off so nothing else runs without it.
static inline void HwCodeWrite(void* code, const void* bytes, u32 size)
{
    const u64 flags = HwIrqSave();
    // The whole register is kept, so the end restores WP as it was found rather than forcing it
    // on.
    const u64 cr0 = HwReadCr(0);
    HwWriteCr(0, cr0 & ~(1ull << 16));
    // Volatile byte stores stay between the two CR0 writes and cannot be merged into a memcpy
    // call.
    volatile u8* to = static_cast<volatile u8*>(code);
    const u8* from = static_cast<const u8*>(bytes);
    for (u32 i = 0; i < size; i++)
        to[i] = from[i];
    // WP returns before interrupts do; otherwise a handler could run with write protection off.
    HwWriteCr(0, cr0);
    HwIrqRestore(flags);
}

// Returns 1 when CF reports a random number and 0 when none was ready, so the caller must check
// before using the value. Sizes 2 and 4 are zero-extended; any other size draws 64 bits.
static inline u32 HwRdrand(u32 size, u64* value)
{
    u8 ok;
    if (size == 2) {
        u16 v;
        asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
        *value = v;
    } else if (size == 4) {
        u32 v;
        asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
        *value = v;
    } else {
        u64 v;
        asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
        *value = v;
    }
    return ok;
}

// The VMX instructions leave their outcome in CF and ZF; setc/setz put the
// two flags into bits 0 and 8 of the status word.
static inline u32 HwVmread(u64 encoding, u64* value)
{
    // The Q constraint picks RAX, RBX, RCX or RDX, the registers whose second byte SETZ can
    // address. A status of 1 means there is no current VMCS; 0x100 means the current VMCS holds an
    // error number.
    u16 st;
    u64 v;
    asm volatile("vmread %[enc], %[val]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [val] "=r"(v), [st] "=Q"(st) : [enc] "r"(encoding) : "cc");
    *value = v;
    // The value is meaningful only when this status is 0, since a failed VMREAD does not write its
    // destination.
    return st;
}

static inline u32 HwVmwrite(u64 encoding, u64 value)
{
    u16 st;
    asm volatile("vmwrite %[val], %[enc]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [st] "=Q"(st) : [enc] "r"(encoding), [val] "r"(value) : "cc");
    return st;
}

// Makes the VMCS current on this processor; HwVmread and HwVmwrite then act on it.
static inline u32 HwVmptrld(u64 vmcsPa)
{
    u16 st;
    asm volatile("vmptrld %[pa]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [st] "=Q"(st) : [pa] "m"(vmcsPa) : "cc", "memory");
    return st;
}

// Flushes the VMCS to memory and marks it clear, so its next entry must be VMLAUNCH. This is also
// needed before another processor loads it.
static inline u32 HwVmclear(u64 vmcsPa)
{
    u16 st;
    asm volatile("vmclear %[pa]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [st] "=Q"(st) : [pa] "m"(vmcsPa) : "cc", "memory");
    return st;
}

static inline u32 HwVmptrst(u64* vmcsPa)
{
    u16 st;
    asm volatile("vmptrst %[pa]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [pa] "=m"(*vmcsPa), [st] "=Q"(st) :: "cc");
    return st;
}

static inline u32 HwVmxon(u64 regionPa)
{
    u16 st;
    asm volatile("vmxon %[pa]\n\tsetc %b[st]\n\tsetz %h[st]" : [st] "=Q"(st) : [pa] "m"(regionPa) : "cc", "memory");
    return st;
}

static inline void HwVmxoff() { asm volatile("vmxoff" ::: "cc", "memory"); }

// INVEPT takes the EPT pointer, INVVPID the VPID and a linear address, as
// a 16-byte memory operand.
static inline u32 HwInvept(u32 type, u64 eptPointer)
{
    // The upper quadword is reserved and must be 0.
    const u64 desc[2] = {eptPointer, 0};
    u16 st;
    asm volatile("invept %[d], %[t]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [st] "=Q"(st) : [d] "m"(desc), [t] "r"((u64)type) : "cc", "memory");
    return st;
}

static inline u32 HwInvvpid(u32 type, u16 vpid, u64 linear)
{
    // Widening the VPID zeroes bits 16 to 63, which INVVPID requires: VPID 0x21 with linear 0x7000
    // gives {0x21, 0x7000}.
    const u64 desc[2] = {vpid, linear};
    u16 st;
    asm volatile("invvpid %[d], %[t]\n\tsetc %b[st]\n\tsetz %h[st]"
                 : [st] "=Q"(st) : [d] "m"(desc), [t] "r"((u64)type) : "cc", "memory");
    return st;
}

static inline void HwInvlpga(u64 linear, u32 asid) { asm volatile("invlpga %0, %1" ::"a"(linear), "c"(asid) : "memory"); }
// CLGI holds off even NMIs until STGI, which CLI cannot do.
static inline void HwClgi() { asm volatile("clgi" ::: "memory"); }
static inline void HwStgi() { asm volatile("stgi" ::: "memory"); }

// The area must be 512 bytes, aligned to 16.
static inline void HwFxSave(void* area) { asm volatile("fxsave64 (%0)" ::"r"(area) : "memory"); }
static inline void HwFxRstor(const void* area) { asm volatile("fxrstor64 (%0)" ::"r"(area) : "memory"); }

// The area must be 64-byte aligned. The processor saves only components set in both the mask and
// XCR0.
static inline void HwXSave(void* area, u64 mask)
{
    asm volatile("xsave64 (%0)" ::"r"(area), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

static inline void HwXRstor(const void* area, u64 mask)
{
    asm volatile("xrstor64 (%0)" ::"r"(area), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

extern "C" u8 g_FpuCodeBuffers[];   // FpuCode.S
// The buffers lie back to back, so VCPU 2 starts two buffer sizes in; vcpu must be a valid VCPU
// number.
static inline u8* HwFpuCodeBuffer(u32 vcpu) { return g_FpuCodeBuffers + vcpu * HW_FPU_CODE_BUFFER_SIZE; }

static inline u32 HwFpuCall(FpuCodeFn fn, CallRegFrame* frame, FpuCopyRecovery* rec)
{
    return FpuCallCopy(fn, frame, rec);
}

} // namespace Mon
