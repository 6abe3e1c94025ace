// The PCI tools-gate devices' state: "tg", whose requests the host serves,
// and "tg3", which the monitor answers alone.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;

// Status and mask bits of "tg".
constexpr u32 TG_STATUS_COMPLETE = 0x1;
constexpr u32 TG_STATUS_ERROR = 0x2;
constexpr u32 TG_STATUS_SFILTER = 0x4;

struct ToolsGatePciState {
    DevIrqInfo Int;
    PCIDevice_t* pDevice;
    u32 uiIOAddress;        // 0 while decoding is off
    u32 uiStatus;
    u32 uiMask;
    u32 uiSubmitHi;
    u32 uiCancelHi;
    SpinLock uiSpinlock;
};

// uCount reaches 2 at most: two requests complete before the driver
// reads their answers.
constexpr u32 TG3_TABLE_ENTRIES = 3;

struct Toolgate3State {
    DevIrqInfo Int;
    u32 uIoBase;
    u32 uCmd;
    u32 uState;
    u32 uMode;
    u32 uCount;
    u32 aTable[TG3_TABLE_ENTRIES];
};

struct ToolsGateDevState {
    ToolsGatePciState Tg;
    Toolgate3State Tg3;
    u32 bTg3;               // which of the two sits at 00:03.0
};

extern ToolsGateDevState g_ToolsGate;

} // namespace Mon
