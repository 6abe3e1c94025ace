// The host-call channel: the image's one entry from the host driver, the
// call-outs back into the host while a call is in progress, and the IDT the
// host loads for the time of a call.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u64 HPC_CONTEXT_MAGIC = 0xC2;
constexpr u64 HpcFatalMarker = 0xDEADBABA;
constexpr u32 HPC_STATUS_BAD_COMMAND = 0x80000003;

enum HpcCommand : u64 {
    HPC_CMD_OPEN = 1,
    HPC_CMD_INIT = 3,
    HPC_CMD_CLOSE = 4,
};

enum HpcCallOut : u32 {
    HPC_CALLOUT_LOCK_MEM = 5,
    HPC_CALLOUT_GET_PHY_IDX = 6,
    HPC_CALLOUT_MAP_TO_HPC = 7,
    HPC_CALLOUT_UNLOCK_MEM = 8,
    HPC_CALLOUT_ALLOC_CONT_MEM = 9,
    HPC_CALLOUT_FREE_CONT_MEM = 10,
    HPC_CALLOUT_ALLOC_MEM = 12,
    HPC_CALLOUT_FREE_MEM = 13,
    HPC_CALLOUT_LOG_FLUSH = 14,
};

// The host-owned call context. Only these fields are the monitor's; the
// rest belongs to the host.
struct MON_PACKED HpcContext {
    u8 _rsv000[0x0C];
    u64 uIdtAreaOffset;        // 0x0C from the context to its HpcIdtArea
    u8 _rsv014[0x8A - 0x14];
    u64 uFatalWord;            // 0x8A HpcFatalMarker after a fatal error
    u8 _rsv092[0x9A - 0x92];
    u64 uParams;               // 0x9A address of the HpcParams of the call
    u8 _rsv0A2[0xBA - 0xA2];
    u64 uMagic;                // 0xBA HPC_CONTEXT_MAGIC
};
MON_CHECK_OFFSET(HpcContext, uIdtAreaOffset, 0x0C);
MON_CHECK_OFFSET(HpcContext, uFatalWord, 0x8A);
MON_CHECK_OFFSET(HpcContext, uParams, 0x9A);
MON_CHECK_OFFSET(HpcContext, uMagic, 0xBA);
MON_CHECK_SIZE(HpcContext, 0xC2);

// A 64-bit interrupt gate.
struct MON_PACKED HpcIdtGate {
    u16 uOffsetLow;
    u16 uSelector;
    u8 uIst;
    u8 uTypeAttr;
    u16 uOffsetMid;
    u32 uOffsetHigh;
    u32 uReserved;
};
MON_CHECK_SIZE(HpcIdtGate, 16);

constexpr u32 HPC_IDT_GATES_OFFSET = 0x2C;
constexpr u16 HPC_IDT_CODE_SELECTOR = 8;
constexpr u8 HPC_IDT_GATE_TYPE = 0x8E;   // present, DPL 0, 64-bit interrupt gate
constexpr u32 HPC_IDT_VECTORS = 20;      // the exception vectors the monitor installs

// The IDT part of the context: gate v lies at HPC_IDT_GATES_OFFSET + 16 v.
// The area's header and the gates past the exception vectors are the host's.
struct MON_PACKED HpcIdtArea {
    u8 _rsvHeader[HPC_IDT_GATES_OFFSET];
    HpcIdtGate Gates[HPC_IDT_VECTORS];
};
MON_CHECK_OFFSET(HpcIdtArea, Gates, 0x2C);

// The request block: command, result, busy flag, then the command's data.
// During a call-out, word 0 holds the call-out code and the data area holds
// the call-out's u64 parameters and replies.
struct MON_PACKED HpcParams {
    u64 uCommand;              // 0x00
    u64 uResult;               // 0x08 32-bit result, zero-extended
    volatile u32 uBusy;        // 0x10 the data area holds a request or reply
    u64 uArg[4];               // 0x14 call-out parameters and replies
};
MON_CHECK_OFFSET(HpcParams, uBusy, 0x10);
MON_CHECK_OFFSET(HpcParams, uArg, 0x14);

// The page numbers of a HPC_CALLOUT_GET_PHY_IDX reply follow the four words.
constexpr u32 HPC_PARAMS_PAGES_OFFSET = 0x34;
constexpr u32 HPC_PARAMS_MAX_PAGES = 32760;
constexpr u32 HPC_PARAMS_SIZE = HPC_PARAMS_PAGES_OFFSET + 8 * HPC_PARAMS_MAX_PAGES;

bool HpcIsActive();
// The request block of the current (or last) call; call-outs carry their
// data in it.
HpcParams* HpcGetParams();
u8* HpcParamsBlock();
HpcContext* HpcGetContext();
void HpcSetCallback(u64 callback);

u32 HpcCallHost(u32 code);
void HpcReportFatal();

void HpcSetupIdt(HpcIdtArea* area);
void HpcSetIdtGate(HpcIdtArea* area, u32 vector, u64 handler);

// Logs the stack from the current position to the end of its page, naming
// the values that point into the monitor area.
void HpcDumpStack();

extern "C" {

// Calls fn with value in RBX and nothing else; returns when fn returns.
void CallHostWithContext(u64 fn, u64 value);

// The report of an exception taken inside a host call; called by the
// HpcExceptionVectors entries.
void HpcExceptionReport(u32 vector, u64 errorCode, u64 faultAddress);

// The exception entries, one every HPC_EXCEPTION_VECTOR_STRIDE bytes by
// vector number.
extern const u8 HpcExceptionVectors[];

} // extern "C"

constexpr u32 HPC_EXCEPTION_VECTOR_STRIDE = 32;

} // namespace Mon

MON_EXPORT void ProcessRemoteHPCCall(void* context);
