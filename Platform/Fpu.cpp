// Part of the platform stand-in: the simulated FPU registers and the FPU
// code buffers (Fpu.h).
#include "Fpu.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Hw.h"

extern "C" {
// The state components the images hold: x87, SSE and AVX where the
// processor has them.
__attribute__((visibility("hidden"))) Plat::u32 PlatFpuMask = 3;

__attribute__((visibility("hidden"))) void PlatFpuSwapFxSave(Plat::u8* image, void* area);
__attribute__((visibility("hidden"))) void PlatFpuSwapFxRstor(Plat::u8* image, const void* area);
__attribute__((visibility("hidden"))) void PlatFpuSwapXSave(Plat::u8* image, void* area, Plat::u64 mask);
__attribute__((visibility("hidden"))) void PlatFpuSwapXRstor(Plat::u8* image, const void* area, Plat::u64 mask);
__attribute__((visibility("hidden"))) Plat::u32 PlatFpuSwapCall(Plat::u8* image, Mon::FpuCodeFn fn,
                                                                Mon::CallRegFrame* frame, Mon::FpuCopyRecovery* rec);
}

namespace Plat {
namespace {

// XSAVE and XRSTOR fault on an area that is not 64-byte aligned, and bytes sits at offset 0 so
// that it inherits the alignment.
struct alignas(64) FpuImage {
    u8 bytes[FPU_IMAGE_SIZE];
    bool ready;
    void (*settle)();   // FpuHeldElsewhere
};

thread_local FpuImage t_Fpu;

std::once_flag g_SetupOnce;
u8* g_CodeBuffers;

void Setup()
{
    std::call_once(g_SetupOnce, [] {
        u32 regs[4];
        __asm__ volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(1), "c"(0));
        // Bit 27 of ECX is OSXSAVE; without it the XGETBV below would raise an invalid-opcode
        // exception.
        if (!(regs[2] & (1u << 27))) {
            std::fprintf(stderr, "stand-in: the processor has no XSAVE enabled by the OS\n");
            std::abort();
        }
        u32 lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // Keeps x87, SSE and AVX only: an XCR0 of 0xE7 (with AVX-512) gives 7, one without AVX
        // gives 3.
        PlatFpuMask = lo & 7;
        const size_t size = Mon::MAX_VCPUS * Mon::HW_FPU_CODE_BUFFER_SIZE;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "stand-in: no executable memory for the FPU code buffers\n");
            std::abort();
        }
        // 0xCC is INT3, so a jump into a part of a buffer not yet filled traps at once.
        std::memset(p, 0xCC, size);
        g_CodeBuffers = static_cast<u8*>(p);
    });
}

void PutU16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Every access to the registers goes through here, so an image is initialised and taken back from
// its holder before it is touched.
u8* Image()
{
    Setup();
    if (!t_Fpu.ready)
        FpuResetThread();
    FpuSettle();
    return t_Fpu.bytes;
}

} // namespace

void FpuHeldElsewhere(void (*settle)()) { t_Fpu.settle = settle; }
bool FpuStillHeldBy(void (*settle)()) { return t_Fpu.settle == settle; }

void FpuSettle()
{
    if (void (*settle)() = t_Fpu.settle) {
        // Cleared before the call: a settle that writes the image through FpuWriteImage comes back
        // here through Image, and would recurse without end.
        t_Fpu.settle = nullptr;
        settle();
    }
}

void FpuResetThread()
{
    Setup();
    // A holder settles before the reset; later, it would overwrite the fresh values.
    FpuSettle();
    std::memset(t_Fpu.bytes, 0, sizeof t_Fpu.bytes);
    PutU16(t_Fpu.bytes + 0, 0x37F);
    PutU32(t_Fpu.bytes + 24, 0x1F80);
    t_Fpu.ready = true;
}

void FpuHostUse(u64 seed)
{
    u8* image = Image();
    // Xorshift never leaves zero, so the seed is made nonzero; seeds 2 and 3 give the same
    // contents.
    u64 x = seed | 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // FCW, FSW and MXCSR stay valid; the tag word marks every register used.
    PutU16(image + 0, static_cast<u16>(0x37F & ~(next() & 0x3)));
    // Only TOP (bits 11 to 13) varies, for example 0x1800 for TOP 3; no exception flag is set.
    PutU16(image + 2, static_cast<u16>(next() & 0x3800));
    image[4] = 0xFF;
    PutU32(image + 24, static_cast<u32>(0x1F80 | (next() & 0x6000)));
    // Eight 16-byte slots, each with a 64-bit significand and 16 bits of sign and exponent.
    for (u32 off = 32; off < 160; off += 16) {
        u64 a = next(), b = next() & 0xFFFF;
        std::memcpy(image + off, &a, 8);
        std::memcpy(image + off + 8, &b, 8);
    }
    for (u32 off = 160; off < 416; off += 8) {
        u64 a = next();
        std::memcpy(image + off, &a, 8);
    }
    // The upper halves of the sixteen YMM registers, past the 64-byte header at 512.
    for (u32 off = 576; off < 832; off += 8) {
        u64 a = next();
        std::memcpy(image + off, &a, 8);
    }
    // XRSTOR gives a component whose header bit is clear its initial state and ignores its bytes.
    u64 bv = PlatFpuMask;
    std::memcpy(image + 512, &bv, 8);
}

void FpuReadImage(u8 out[FPU_IMAGE_SIZE])
{
    u8* image = Image();
    // The caller's buffer may be unaligned, and components outside the mask read as zero.
    alignas(64) u8 area[FPU_IMAGE_SIZE] = {};
    PlatFpuSwapXSave(image, area, PlatFpuMask);
    std::memcpy(out, area, FPU_IMAGE_SIZE);
}

void FpuWriteImage(const u8 image[FPU_IMAGE_SIZE])
{
    u8* own = Image();
    std::memcpy(own, image, FPU_IMAGE_SIZE);
    // XRSTOR faults on nonzero reserved header bytes, so none of the caller's header is kept.
    std::memset(own + 512, 0, 64);
    u64 bv = PlatFpuMask;
    std::memcpy(own + 512, &bv, 8);
}

} // namespace Plat

namespace Mon {

void HwFxSave(void* area) { PlatFpuSwapFxSave(Plat::Image(), area); }
void HwFxRstor(const void* area) { PlatFpuSwapFxRstor(Plat::Image(), area); }
void HwXSave(void* area, u64 mask) { PlatFpuSwapXSave(Plat::Image(), area, mask); }
void HwXRstor(const void* area, u64 mask) { PlatFpuSwapXRstor(Plat::Image(), area, mask); }

u8* HwFpuCodeBuffer(u32 vcpu)
{
    Plat::Setup();
    // Numbers wrap: vcpu MAX_VCPUS shares the buffer of vcpu 0.
    return Plat::g_CodeBuffers + (vcpu % MAX_VCPUS) * HW_FPU_CODE_BUFFER_SIZE;
}

u32 HwFpuCall(FpuCodeFn fn, CallRegFrame* frame, FpuCopyRecovery* rec)
{
    return PlatFpuSwapCall(Plat::Image(), fn, frame, rec);
}

} // namespace Mon
