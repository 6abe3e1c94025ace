// The guest's x87, SSE and AVX registers between the thread's XSAVE image
// and the library.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// Whether two images give the library the same registers: the control and
// status words, the tags, MXCSR, the x87 registers' 80 bits, the XMM
// registers and the upper YMM halves.
bool SameRegisters(const u8* a, const u8* b)
{
    if (std::memcmp(a, b, 5) || std::memcmp(a + 24, b + 24, 4))
        return false;
    for (u32 i = 0; i < 8; i++)
        if (std::memcmp(a + 32 + 16 * i, b + 32 + 16 * i, 10))
            return false;
    return !std::memcmp(a + 160, b + 160, 256) && !std::memcmp(a + 576, b + 576, 256);
}

} // namespace

// The image's x87, SSE and AVX registers into the library: its FP0-FP7 are
// the physical x87 registers (the image holds ST0-ST7 from TOP on), its
// tag word the full one (11 empty), its YMM registers whole.
void WriteFpuRegisters(uc_engine* uc, const u8* image)
{
    u16 fcw, fsw;
    u32 mxcsr;
    std::memcpy(&fcw, image + 0, 2);
    std::memcpy(&fsw, image + 2, 2);
    std::memcpy(&mxcsr, image + 24, 4);
    const u32 top = (fsw >> 11) & 7;
    u16 tag = 0;
    for (u32 i = 0; i < 8; i++)
        if (!(image[4] & (1u << i)))
            tag = static_cast<u16>(tag | 3u << (2 * i));
    RegWrite(uc, UC_X86_REG_FPCW, fcw);
    RegWrite(uc, UC_X86_REG_FPSW, fsw);
    RegWrite(uc, UC_X86_REG_FPTAG, tag);
    RegWrite(uc, UC_X86_REG_MXCSR, mxcsr);
    for (u32 i = 0; i < 8; i++) {
        u8 reg[16] = {};
        std::memcpy(reg, image + 32 + 16 * ((i - top) & 7), 10);
        Check(uc_reg_write(uc, UC_X86_REG_FP0 + static_cast<int>(i), reg), "x87 register write");
    }
    for (u32 i = 0; i < 16; i++) {
        u8 ymm[32];
        std::memcpy(ymm, image + 160 + 16 * i, 16);
        std::memcpy(ymm + 16, image + 576 + 16 * i, 16);
        Check(uc_reg_write(uc, UC_X86_REG_YMM0 + static_cast<int>(i), ymm), "vector register write");
    }
}

// The library's registers into those bytes of an image.
void ReadFpuRegisters(uc_engine* uc, u8* image)
{
    const u16 fcw = static_cast<u16>(RegRead(uc, UC_X86_REG_FPCW));
    const u16 fsw = static_cast<u16>(RegRead(uc, UC_X86_REG_FPSW));
    const u16 tag = static_cast<u16>(RegRead(uc, UC_X86_REG_FPTAG));
    // The library takes reserved MXCSR bits, which the processor's own
    // restore would refuse.
    const u32 mxcsr = static_cast<u32>(RegRead(uc, UC_X86_REG_MXCSR)) & 0xFFFF;
    std::memcpy(image + 0, &fcw, 2);
    std::memcpy(image + 2, &fsw, 2);
    std::memcpy(image + 24, &mxcsr, 4);
    u8 ftw = 0;
    for (u32 i = 0; i < 8; i++)
        if (((tag >> (2 * i)) & 3) != 3)
            ftw = static_cast<u8>(ftw | 1u << i);
    image[4] = ftw;
    const u32 top = (fsw >> 11) & 7;
    for (u32 i = 0; i < 8; i++) {
        u8 reg[16] = {};
        Check(uc_reg_read(uc, UC_X86_REG_FP0 + static_cast<int>(i), reg), "x87 register read");
        u8* st = image + 32 + 16 * ((i - top) & 7);
        std::memset(st, 0, 16);
        std::memcpy(st, reg, 10);
    }
    for (u32 i = 0; i < 16; i++) {
        u8 ymm[32];
        Check(uc_reg_read(uc, UC_X86_REG_YMM0 + static_cast<int>(i), ymm), "vector register read");
        std::memcpy(image + 160 + 16 * i, ymm, 16);
        std::memcpy(image + 576 + 16 * i, ymm + 16, 16);
    }
}

} // namespace Plat::Uc

namespace Plat {

using namespace Uc;

namespace {

// The library's registers back into the thread's image: the image the
// stay began with, completed with them (nothing but the guest changed the
// thread's registers meanwhile).
void SettleFpu()
{
    Instance& c = *t_Cpu;
    alignas(64) u8 image[FPU_IMAGE_SIZE];
    std::memcpy(image, c.fpuImage, FPU_IMAGE_SIZE);
    ReadFpuRegisters(c.uc, image);
    FpuWriteImage(image);
    std::memcpy(c.fpuHeld, image, FPU_IMAGE_SIZE);
    c.fpuHeldKnown = true;
}

} // namespace

// The library keeps its registers from one stay to the next: while nothing
// used the thread's registers since the last stay they are the library's
// still, and an image that gives it the registers it holds is not written
// again (a stay that only exits to the host and back leaves them as they
// were).
void GuestCpuLoadFpu()
{
    Instance& c = Cpu();
    c.fpuLoaded = true;
    if (FpuStillHeldBy(SettleFpu))
        return;
    u8* image = c.fpuImage;
    FpuReadImage(image);
    if (c.fpuHeldKnown && SameRegisters(image, c.fpuHeld))
        return;
    WriteFpuRegisters(c.uc, image);
    std::memcpy(c.fpuHeld, image, FPU_IMAGE_SIZE);
    c.fpuHeldKnown = true;
}

// The guest's registers stay in the library, as a processor keeps them
// after a VM exit: the thread's image gets them when it is next used.
void GuestCpuSaveFpu()
{
    Instance& c = Cpu();
    if (!c.fpuLoaded)
        FpuReadImage(c.fpuImage);
    c.fpuLoaded = false;
    FpuHeldElsewhere(SettleFpu);
}

} // namespace Plat
