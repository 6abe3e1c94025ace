// Offsets in a VCPU's MON_STATE_SHARE record that stub bodies address
// through GS; plain numbers, so that the stub templates use them too.
#pragma once

#define RE_GS_IBCACHE_OFF 0x2C
#define RE_GS_STAT_OFF 0x11C0
#define RE_GS_EXIT_REF 0x11C8
#define RE_GS_FMC_CS 0x11D0
#define RE_GS_FMC_SS 0x11D2
#define RE_GS_FMC_ESP 0x11D4
#define RE_GS_FMC_COMMAND 0x11D8
// The guest address of the instruction an iret or cr.pg.b2m stub stands
// for, stored before it exits.
#define RE_GS_STUB_GUEST_IP 0x11A8
// The local APIC's TPR and TPR threshold (a priority class shifted left by
// 4) while the APIC model keeps them in the share record.
#define RE_GS_TPR 0x11E0
#define RE_GS_TPR_THRESHOLD 0x11E4
