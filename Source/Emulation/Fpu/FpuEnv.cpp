// FSTENV, FLDENV, FSAVE and FRSTOR: the host stores and loads the 32-bit
// protected-mode environment; the guest's image follows its operand size
// and mode.
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Std/Runtime.h"
#include "Core/MonitorMisc.h"

namespace Mon {

namespace {

// Translates the x87 environment between the single layout the host uses and the four a guest can
// ask for: 16 or 32 bits, protected or real mode. A store runs the host instruction into a local
// buffer, patches its pointers, converts it and writes it to guest memory; a load goes the other
// way, reading and converting everything before the FPU is touched. The 80 bytes of register data
// in the save and restore forms have the same layout throughout and are copied unchanged behind
// the environment.
constexpr u32 ENV32_SIZE = 28;
constexpr u32 ENV16_SIZE = 14;
constexpr u32 FPU_REGS_SIZE = 80;
constexpr u32 SAVE32_SIZE = ENV32_SIZE + FPU_REGS_SIZE;

// Offsets of the host's 32-bit protected-mode environment.
constexpr u32 ENV_FIP = 12;
// FCS is in the low word, the 11-bit opcode in the high word.
constexpr u32 ENV_FCS_FOP = 16;
constexpr u32 ENV_FDP = 20;
constexpr u32 ENV_FDS = 24;

u16 Get16(const u8* p) { u16 v; memcpy(&v, p, sizeof v); return v; }
u32 Get32(const u8* p) { u32 v; memcpy(&v, p, sizeof v); return v; }
void Put16(u8* p, u16 v) { memcpy(p, &v, sizeof v); }
void Put32(u8* p, u32 v) { memcpy(p, &v, sizeof v); }

// Selects one of the four guest layouts; GuestEnvForm derives it from the operand size and the
// current CPU mode.
struct EnvForm {
    bool b16;           // the 14-byte image
    bool bProtected;    // protected mode, else real or virtual-8086
};

EnvForm GuestEnvForm(const DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EnvForm f;
    f.b16 = instr->uOpSize == DC_SIZE_16;
    f.bProtected = (g_pRegsVTable->GetCr0(vcpu) & CR0_PE) && !(GetGuestRflags(vcpu) & RFLAGS_VM);
    return f;
}

u32 EnvSize(EnvForm f) { return f.b16 ? ENV16_SIZE : ENV32_SIZE; }

// The host's environment as the guest's image.
void EnvToGuest(EnvForm f, const u8* host, u8* guest)
{
    const u32 fip = Get32(host + ENV_FIP), fdp = Get32(host + ENV_FDP);
    const u16 fcs = Get16(host + ENV_FCS_FOP), fds = Get16(host + ENV_FDS);
    const u16 fop = Get16(host + ENV_FCS_FOP + 2) & 0x7FF;
    // Real-mode images hold linear addresses, selector * 16 + offset: FCS 0x1234 with FIP 0x10
    // gives 0x12350. After EnvFromGuest has loaded a real-mode image the selector is 0 and the
    // offset already is the linear address.
    const u32 linIp = (u32)fcs * 16 + fip, linDp = (u32)fds * 16 + fdp;
    if (!f.b16) {
        memcpy(guest, host, ENV32_SIZE);
        if (!f.bProtected) {
            // The linear address is split, its low 16 bits here and the rest from bit 12 of the
            // next dword, above the opcode: 0x12350 is stored as 0xFFFF2350 and 0x1000 | fop.
            Put32(guest + 12, 0xFFFF0000 | (linIp & 0xFFFF));
            Put32(guest + 16, ((linIp >> 16) & 0xFFFF) << 12 | fop);
            Put32(guest + 20, 0xFFFF0000 | (linDp & 0xFFFF));
            Put32(guest + 24, ((linDp >> 16) & 0xFFFF) << 12);
        }
        return;
    }
    Put16(guest + 0, Get16(host + 0));
    Put16(guest + 2, Get16(host + 4));
    Put16(guest + 4, Get16(host + 8));
    // The protected 16-bit image has no room for the opcode or the upper halves of the offsets, so
    // both are dropped.
    if (f.bProtected) {
        Put16(guest + 6, (u16)fip);
        Put16(guest + 8, fcs);
        Put16(guest + 10, (u16)fdp);
        Put16(guest + 12, fds);
    } else {
        Put16(guest + 6, (u16)linIp);
        // Only four more address bits fit here, so this form carries 20-bit linear addresses.
        Put16(guest + 8, (u16)(((linIp >> 16) & 0xF) << 12 | fop));
        Put16(guest + 10, (u16)linDp);
        Put16(guest + 12, (u16)(((linDp >> 16) & 0xF) << 12));
    }
}

// The guest's image as the host's environment. A real-mode image holds
// linear pointers: they become the offsets with selectors 0, so that a
// later store gives the guest the same linear pointers back.
void EnvFromGuest(EnvForm f, const u8* guest, u8* host)
{
    memset(host, 0, ENV32_SIZE);
    if (!f.b16) {
        memcpy(host, guest, ENV32_SIZE);
        if (!f.bProtected) {
            const u32 d3 = Get32(guest + 12), d4 = Get32(guest + 16);
            const u32 d5 = Get32(guest + 20), d6 = Get32(guest + 24);
            // Joins the halves that EnvToGuest splits: 0xFFFF2350 and 0x1000 give 0x12350 again.
            Put32(host + ENV_FIP, (d3 & 0xFFFF) | ((d4 >> 12) & 0xFFFF) << 16);
            Put32(host + ENV_FCS_FOP, (d4 & 0x7FF) << 16);
            Put32(host + ENV_FDP, (d5 & 0xFFFF) | ((d6 >> 12) & 0xFFFF) << 16);
            Put32(host + ENV_FDS, 0);
        }
        return;
    }
    // Control, status and tag words widen to dwords whose upper halves are ones.
    Put32(host + 0, 0xFFFF0000 | Get16(guest + 0));
    Put32(host + 4, 0xFFFF0000 | Get16(guest + 2));
    Put32(host + 8, 0xFFFF0000 | Get16(guest + 4));
    const u16 w3 = Get16(guest + 6), w4 = Get16(guest + 8), w5 = Get16(guest + 10), w6 = Get16(guest + 12);
    if (f.bProtected) {
        Put32(host + ENV_FIP, w3);
        // This image carries no opcode, so the host's opcode field becomes 0.
        Put32(host + ENV_FCS_FOP, w4);
        Put32(host + ENV_FDP, w5);
        Put32(host + ENV_FDS, w6);
    } else {
        Put32(host + ENV_FIP, w3 | (u32)(w4 >> 12) << 16);
        Put32(host + ENV_FCS_FOP, (u32)(w4 & 0x7FF) << 16);
        Put32(host + ENV_FDP, w5 | (u32)(w6 >> 12) << 16);
        Put32(host + ENV_FDS, 0);
    }
}

// Runs FNSTENV, FLDENV, FNSAVE or FRSTOR of the buffer on the guest state.
void RunEnvCopy(const char* region, u8 opcode, u8 reg, u8* buffer)
{
    // The ModRM byte has mod 0 and r/m 1, which is [RCX]; reg selects the instruction. Reg 6 gives
    // 0x31 and reg 4 gives 0x21. The frame puts the buffer's address in RCX.
    const u8 code[2] = {opcode, (u8)(reg << 3 | 0x01)};
    CallRegFrame frame = {};
    frame.uRcx = (u64)(uptr)buffer;
    FpuRunGuestCopy(region, code, sizeof code, &frame);
}

// FNSTENV (D9 /6) or FNSAVE (DD /6).
void StoreEnvironment(DcInstruction* instr, bool save)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const EnvForm f = GuestEnvForm(instr);
    MON_ALIGNED(16) u8 host[SAVE32_SIZE] = {};
    RunEnvCopy(save ? "Fsave" : "Fstenv", save ? 0xDD : 0xD9, 6, host);
    // The pointers must be patched in the host layout, before EnvToGuest rearranges or truncates
    // them.
    FpuPatchEnvPointers(vcpu, host);
    // FNSAVE also initializes the FPU, which FNSTENV does not, so only the save form changes the
    // pointer state.
    if (save)
        FpuLoadPointers(vcpu, nullptr);
    u8 guest[SAVE32_SIZE];
    EnvToGuest(f, host, guest);
    u32 size = EnvSize(f);
    if (save) {
        // The registers follow the environment directly, at offset 14 or 28, for a total of 94 or
        // 108 bytes.
        memcpy(guest + size, host + ENV32_SIZE, FPU_REGS_SIZE);
        size += FPU_REGS_SIZE;
    }
    const DcOperand* op = &instr->aOperands[0];
    WriteSegMem(op->uSegment, op->uOffset, guest, size);
}

// FLDENV (D9 /4) or FRSTOR (DD /4).
void LoadEnvironment(DcInstruction* instr, bool restore)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const EnvForm f = GuestEnvForm(instr);
    const u32 envSize = EnvSize(f);
    u8 guest[SAVE32_SIZE] = {};
    const DcOperand* op = &instr->aOperands[0];
    // The whole image is read first, so a fault on guest memory leaves the FPU state unchanged.
    ReadSegMem(op->uSegment, op->uOffset, guest, envSize + (restore ? FPU_REGS_SIZE : 0));
    MON_ALIGNED(16) u8 host[SAVE32_SIZE] = {};
    EnvFromGuest(f, guest, host);
    // The source offset depends on the guest's form, while the host's registers always start at
    // 28.
    if (restore)
        memcpy(host + ENV32_SIZE, guest + envSize, FPU_REGS_SIZE);
    // A pending x87 exception must be reported before the load, which replaces the status word
    // that records it.
    FpuCheckException();
    RunEnvCopy(restore ? "Frstor" : "Fldenv", restore ? 0xDD : 0xD9, 4, host);
    // Takes the pointers from the converted image, so it must get the host buffer and not the
    // guest's.
    FpuLoadPointers(vcpu, host);
}

} // namespace

void Fstenv(DcInstruction* instr) { StoreEnvironment(instr, false); }
void Fsave(DcInstruction* instr) { StoreEnvironment(instr, true); }
void Fldenv(DcInstruction* instr) { LoadEnvironment(instr, false); }
void Frstor(DcInstruction* instr) { LoadEnvironment(instr, true); }

} // namespace Mon
