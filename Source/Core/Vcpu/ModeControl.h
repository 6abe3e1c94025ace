// Guest CPU mode control: requests of a possible mode change accumulate in
// the VCPU's mode-check word; CheckMode turns them into the VCPU's CpuMode,
// its segment model, its monitor GDT and the choice of the translator.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

// The low 4 bits of uGuestCodeExecMode: protected mode at CPL 0 to 3, real
// mode, virtual-8086 mode, compatibility mode (CPL OR 8) and 64-bit mode
// (CPL OR 0xC). 6 and 7 do not occur. The name is the printed one and the
// enumerator's (CPU_MODE_ + name).
#define CPU_MODE_LIST(X) \
    X(PM0, 0) \
    X(PM1, 1) \
    X(PM2, 2) \
    X(PM3, 3) \
    X(RM, 4) \
    X(V86, 5) \
    X(CM0, 8) \
    X(CM1, 9) \
    X(CM2, 10) \
    X(CM3, 11) \
    X(LM0, 12) \
    X(LM1, 13) \
    X(LM2, 14) \
    X(LM3, 15)

enum CpuMode : u32 {
#define CPU_MODE_ENUM(name, value) CPU_MODE_##name = value,
    CPU_MODE_LIST(CPU_MODE_ENUM)
#undef CPU_MODE_ENUM
};
constexpr u32 CPU_MODE_MASK = 0xF;
constexpr u32 CPU_MODE_COUNT = 16;

// Printed name of a CpuMode value; "?" for 6, 7 and beyond 15.
const char* CpuModeName(u32 mode);

// Segment-model class bits of uGuestCodeExecMode.
constexpr u32 EXEC_MODE_CLASS_MASK = 0x30;
constexpr u32 EXEC_MODE_CLASS_V86_FRAME = 0x10;   // the processor pushes ES, DS, FS, GS above SS
constexpr u32 EXEC_MODE_CLASS_EMULATE = 0x20;     // every instruction is emulated
// Virtual-8086 mode as stored: emulated.
constexpr u32 EXEC_MODE_V86 = CPU_MODE_V86 | EXEC_MODE_CLASS_EMULATE;

// Bits of uModeCheckReq, ORed in by whatever may change the mode.
enum ModeCheckRequest : u32 {
    MODE_CHECK_RECOMPUTE = 0x1,      // recompute mode, segment model, GDT and engine
    MODE_CHECK_RESYNC_ROOT = 0x2,    // resync the current shadow root
    MODE_CHECK_COMPARE = 0x4,        // recompute only when the mode differs
    MODE_CHECK_CR3_LOADED = 0x8,     // the guest loaded CR3
    MODE_CHECK_FLUSH_ROOT = 0x10,    // flush the current shadow root
};

// Segment models, by number.
enum SegModelNumber : u32 {
    SEG_MODEL_EMULATED = 0,     // real mode; protected mode when nothing runs natively
    SEG_MODEL_V86 = 1,
    SEG_MODEL_NATIVE_CPL3 = 2,  // CPL-3 code run natively without the translator
    SEG_MODEL_DATA_NATIVE = 3,  // not chosen by CheckMode
    SEG_MODEL_PROTECTED = 4,    // protected-mode code, translated or direct
    SEG_MODEL_HW_ASSIST = 5,
    SEG_MODEL_COUNT = 6,
};
// Native and emulated masks completed at start-up (InitDescriptorsInfo).
extern SEG_MODEL SegModelTable[SEG_MODEL_COUNT];
// Where the frame keeps ES, DS, FS and GS in a segment-model class.
void SetFrameSlots(VCPU_MONITOR_STATE* vs, u32 classValue);

// Applies the current VCPU's mode-check requests.
void CheckMode();
// Switches the current VCPU to a segment model and monitor GDT; force
// refreshes the translated-data descriptor even when the GDT stays.
void ApplySegModel(u32 gdtIndex, u32 model, u32 force);
// A VCPU's mode at first start and after INIT: real mode, to be checked.
void ModeInitRealMode(u32 vcpu);

// Top of the VCPU's monitor stack for a segment-model class value: the
// ring-0 stack pointer of its TSS. The virtual-8086 frame is four slots
// longer.
u64 GetVcpuMonStackTop(u32 vcpu, u32 classValue);
// The frame layout of a segment-model class: the TSS stack top and where
// the frame keeps ES, DS, FS and GS.
void SetFrameLayout(u32 vcpu, u32 classValue);
// The model, or 0 when a native GDT selector of it reaches the monitor's
// own descriptors.
u32 SegModelCheckSelectors(u32 model);
// 1 when the current VCPU's CPL-3 code may run natively (model 2).
u32 SmartAppAdmit();

// The mode a VCPU's registers describe now.
u32 ComputeCpuMode(u32 vcpu);

// Event-trace formatter: model | translator flag << 4 | GDT << 5, before
// and after.
void ModeChangeTraceFormat(u64 before, u64 after);

// SmartApp budget after a check in real mode.
constexpr u32 SMART_APP_BUDGET = 15000;

} // namespace Mon
