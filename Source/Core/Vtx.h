// VT-x: the conversions and guest-register accesses the register tables
// use. The back end itself comes with its subsystem.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

// VMX access rights of a cached descriptor: (descriptor bytes 5-6) AND
// 0xF0FF, with the unusable bit 16 when the descriptor is not valid.
u32 VtxGetSegAccessRights(const DESCRIPTOR_INFO* d);
// The reverse: bytes 5-6 and the valid flag; the limit nibble of byte 6
// becomes 0.
void VtxSetSegAccessRights(u32 accessRights, DESCRIPTOR_INFO* d);

// The guest-visible CR0, CR3 and CR4 of the VCPU, whose VMCS is current:
// CR0 and CR4 with their guest/host masks applied to the read shadows,
// CR3 from the VMCS under EPT, else the value the guest last loaded.
u64 VtxGetGuestCr0(u32 vcpu);
u64 VtxGetGuestCr3(u32 vcpu);
u64 VtxGetGuestCr4(u32 vcpu);
// Set the guest value and the read shadow.
void VtxSetGuestCr0(u32 vcpu, u64 value);
void VtxSetGuestCr3(u32 vcpu, u64 value);
void VtxSetGuestCr4(u32 vcpu, u64 value);

// "kernel.vtx_switch", read once at init: 2 (the default) makes a switch
// into protected mode validate all six segment caches for VT-x; 1 is taken
// as 2 for guests of OS family 10.
constexpr u32 VTX_SWITCH_DEFAULT = 2;
extern u32 g_VtxSwitch;
void VtxReadSwitchSetting();

// Runs the current VCPU under VT-x from now on; does not return.
MON_NORETURN void VtxStart();
// Non-zero when the current VCPU is to run under VT-x now.
u32 VtxCheckSegmentsForEntry();
// 0 when a mode change left segments VT-x cannot take as they are.
u32 VtxCheckSegmentsOnModeChange();

} // namespace Mon
