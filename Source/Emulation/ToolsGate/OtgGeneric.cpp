// The RDPMC sub-command gate's generic commands, its monitor time and the
// EFI variable request. The commands that stop or reshape the machine, or
// switch the gate's own admission check, are a kernel's: from CPL above 0
// they do nothing and answer EAX -1.
#include "Emulation/ToolsGate/OtgHandlers.h"
#include "Diag.h"
#include "Core/Diag/TestStat.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Storage/int13_mon.h"
#include "Emulation/ToolsGate/OtgRequest.h"
#include "Hw.h"
#include "Std/Runtime.h"

// Carries out the commands a guest puts in EDX for the generic sub-command, along with the monitor
// time and EFI variable requests. OtgGenericHandler counts the command, checks its privilege and
// calls a helper, which takes its arguments from ESI and EDI as values or guest addresses. EAX
// carries the result where a command has one; several leave it as the guest set it. EFI requests
// go through an area in the memory shared with the host, which is filled before the call and read
// after it.
#define MON_SOURCE_FILE "Emulation\\ToolsGate\\OtgGeneric"

namespace Mon {

namespace {

// The values are what the guest puts in EDX. The digits in the GUI names match the message code
// sent, not the command: GENERIC_GUI_18 is command 16 and sends 0x80010018.
enum OtgGenericCommand : u32 {
    GENERIC_STOP = 1,
    GENERIC_HALT = 2,
    GENERIC_GUI_15 = 3,
    GENERIC_GUI_359 = 4,
    GENERIC_IOREG = 6,
    GENERIC_TIME = 8,
    GENERIC_EFI_VAR = 9,
    GENERIC_PRINT = 10,
    GENERIC_STORAGE_11 = 11,
    GENERIC_INT13 = 12,
    GENERIC_STORAGE_13 = 13,
    GENERIC_DRIVE_QUERY = 14,
    GENERIC_STORAGE_15 = 15,
    GENERIC_GUI_18 = 16,
    GENERIC_LEGACY_OFF = 17,
    GENERIC_USB_INPUT = 18,
    GENERIC_IDE_START = 19,
    GENERIC_IDE_TIMEOUT = 20,
    GENERIC_INT13_MAC = 21,
    GENERIC_MAC_OS = 22,
    GENERIC_TSC_RATE = 23,
    GENERIC_GATE_CHECK = 24,
    GENERIC_DISK_KICK = 27,
};

constexpr u32 INT13_CALL_BYTES = 6;
constexpr u32 STORAGE_REQUEST_BYTES = 6;
constexpr u32 STORAGE_ANSWER_BYTES = 4;
constexpr u32 IOREG_BYTES = 420;
constexpr u32 PRINT_BYTES = 255;
constexpr u32 EFI_PENDING = 0x80000007;
constexpr u32 GATE_CHECK_REFUSED = (u32)-25;

// One start time for the whole machine: GENERIC_IDE_START sets it and GENERIC_IDE_TIMEOUT
// subtracts it, whichever VCPU each runs on.
u64 g_uIdeWaitStart;

u32 Reg(u32 vcpu, u32 gpr) { return (u32)GetGuestGprOf(vcpu, gpr, 4); }
void SetEax(u32 vcpu, u32 value) { SetGuestGprOf(vcpu, GPR_RAX, 8, value); }

u64 SegmentAddress(u32 vcpu, u32 seg, u32 offset)
{
    // In 64-bit code the bases of segments other than FS and GS count as 0. Otherwise a DS base of
    // 0xF0000 and an offset of 0x1234 give 0xF1234.
    return (GuestIn64BitCode(vcpu) && seg != SEG_FS && seg != SEG_GS ? 0 : SegCacheGet(vcpu, seg)->uBase) + offset;
}

bool Privileged(u32 command)
{
    // A command not listed here is open to every CPL, so a new one meant for the kernel has to be
    // added.
    switch (command) {
    case GENERIC_STOP:
    case GENERIC_HALT:
    case GENERIC_LEGACY_OFF:
    case GENERIC_GATE_CHECK:
    case GENERIC_DISK_KICK: return true;
    default: return false;
    }
}

void Int13Call(u32 vcpu)
{
    int13_request request;
    // These first 6 bytes locate the caller's register frame; regs is filled by the second read.
    if (ReadGuestLinear(SegmentAddress(vcpu, SEG_DS, Reg(vcpu, GPR_RSI)), &request, INT13_CALL_BYTES) != 0) {
        OutputToLog(0, "OTG INT13. Can't get request data form guest OS");
        return;
    }
    // Real-mode arithmetic, used as a linear address: 0x9000:0x0100 gives 0x90100.
    const u64 frame = (u64)request.frame_segment * 16 + request.frame_offset;
    if (ReadGuestLinear(frame, &request.regs, sizeof request.regs) != 0) {
        OutputToLog(0, "OTG INT13. Can't get request data form guest OS");
        return;
    }
    int13_dispatch(&request);
    if (WriteGuestLinear(frame, &request.regs, sizeof request.regs) != 0)
        OutputToLog(0, "OTG HDD. Error copying data to guest");
}

void Int13Generic(u32 vcpu)
{
    int13_generic_request request;
    if (ReadGuestLinear(SegmentAddress(vcpu, SEG_DS, Reg(vcpu, GPR_RSI)), &request, sizeof request) != 0) {
        OutputToLog(0, "Generic INT13 - can't copy request from mac bios");
        return;
    }
    SetEax(vcpu, int13_generic_transfer(&request));
}

// The disk service here serves the INT 13h calls alone: the other storage
// requests are answered as failed (0).
void StorageRequest(u32 vcpu)
{
    const u64 at = SegmentAddress(vcpu, SEG_DS, Reg(vcpu, GPR_RSI));
    u8 request[STORAGE_REQUEST_BYTES];
    // The contents are not used, but if the 6 bytes cannot be read nothing is written. The answer
    // overwrites the first 4 of them.
    if (ReadGuestLinear(at, request, sizeof request) != 0) {
        OutputToLog(0, "OTG storage. Can't get request data form guest OS");
        return;
    }
    const u32 answer = 0;
    if (WriteGuestLinear(at, &answer, STORAGE_ANSWER_BYTES) != 0)
        OutputToLog(0, "OTG storage. Error copying data to guest");
}

void IoregRequest(u32 vcpu)
{
    u8 request[IOREG_BYTES];
    // ESI is taken as a linear address here, with no segment base added. EAX becomes 0 once the
    // answer has reached the guest; on a failed copy it keeps the guest's value.
    const u64 at = Reg(vcpu, GPR_RSI);
    if (ReadGuestLinear(at, request, sizeof request) != 0)
        return;
    SendApiRequest(API_READ_IOREG_NODE_PROP, request, sizeof request, sizeof request);
    if (WriteGuestLinear(at, request, sizeof request) == 0)
        SetEax(vcpu, 0);
}

void Print(u32 vcpu)
{
    char text[PRINT_BYTES + 1];
    const u64 at = SegmentAddress(vcpu, SEG_DS, Reg(vcpu, GPR_RSI));
    u32 n = 0;
    // Reading byte by byte lets a string end right before an unreadable page. Stopping at 255
    // characters leaves room for the terminator.
    while (n < PRINT_BYTES && ReadGuestLinear(at + n, &text[n], 1) == 0 && text[n])
        n++;
    text[n] = 0;
    OutputToLog(0, "OTG print: %s", text);
}

void DiskKick(u32 vcpu)
{
    const u32 kind = Reg(vcpu, GPR_RSI) & 0xFFFF;
    const u16 instance = (u16)Reg(vcpu, GPR_RDI);
    // Set before the checks, so an unknown kind or an unserved disk also answers 0.
    SetEax(vcpu, 0);
    if (kind != 0 && kind != 2)
        return;
    const i32 index = AsyncDevGetIndex(kind == 0 ? ASYNC_DEV_TYPE_IDE : ASYNC_DEV_TYPE_SATA, instance);
    // A disk the host does not serve is the guest's mistake: nothing moves.
    if (index >= 0)
        SendAsyncProcessActivate3(index);
}

void GateCheck(u32 vcpu)
{
    // Request 0 answers -25, which is 0xFFFFFFE7 in EAX. Requests 1 and 2 set and clear the check
    // for this VCPU alone; the atomic operations keep the word's other bits when they change at
    // the same time.
    switch (Reg(vcpu, GPR_RSI)) {
    case 0: SetEax(vcpu, GATE_CHECK_REFUSED); return;
    case 1: __sync_fetch_and_or(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_TOOLS_GATE_CHECK); return;
    case 2: __sync_fetch_and_and(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_TOOLS_GATE_CHECK); return;
    default: return;
    }
}

EfiVarExchange* EfiArea()
{
    return g_MonBufPtrs.pAsync
               ? reinterpret_cast<EfiVarExchange*>(static_cast<u8*>(g_MonBufPtrs.pAsync) + EFI_EXCHANGE_OFFSET)
               : nullptr;
}

} // namespace

// The name area holds 255 units and the terminator; the data area a page.
void OtgEfiVarRequest(u32 vcpu)
{
    // The early returns below leave this value as the answer; the host's status replaces it at the
    // very end.
    SetEax(vcpu, EFI_PENDING);
    EfiVarExchange* x = EfiArea();
    const u64 at = Reg(vcpu, GPR_RSI);
    EfiVarGuestRequest request;
    if (!x || ReadGuestLinear(at, &request, sizeof request) != 0) {
        OutputToLog(0, "EFIVar - can't copy request from guest OS");
        return;
    }
    // Longer names are cut, not refused: 300 units become 255, or 510 bytes, and the zeroed area
    // supplies the terminator.
    const u32 units = request.uNameUnits < EFI_NAME_UNITS - 1 ? request.uNameUnits : EFI_NAME_UNITS - 1;
    memset(x->aName, 0, sizeof x->aName);
    if (ReadGuestLinear(request.uNameAddress, x->aName, units * 2) != 0) {
        OutputToLog(0, "EFIVar - can't copy name from guest OS [0x%x, %u]", (u32)request.uNameAddress,
                    request.uNameUnits);
        return;
    }
    x->uOperation = request.uOperation;
    memcpy(x->aGuid, request.aGuid, sizeof x->aGuid);
    x->uAttributes = request.uAttributes;
    x->uStatus = 0;
    x->uDataSize = request.uDataSize;
    if (request.uOperation == EFI_OP_WRITE) {
        // Unlike the name, oversized data is refused, ahead of the copy into aData.
        if (request.uDataSize > EFI_DATA_BYTES) {
            OutputToLog(0, "Data size is more than page. [%u]", request.uDataSize);
            return;
        }
        if (ReadGuestLinear(request.uDataAddress, x->aData, request.uDataSize) != 0) {
            OutputToLog(0, "EFIVar - can't copy data from guest OS [0x%llx, %u]", request.uDataAddress,
                        request.uDataSize);
            return;
        }
    }
    SendApiRequest(API_EFI_VAR_REQUEST, nullptr, 0, 0);
    const u32 status = x->uStatus;
    if (request.uOperation != EFI_OP_WRITE) {
        // The host's size is read once, and the copy takes the smallest of it, the guest's room
        // and the page. With room for 0x100 and a host size of 0x180, at most 0x100 bytes are
        // copied while the guest is told 0x180.
        const u32 hostSize = x->uDataSize;
        u32 size = hostSize < request.uDataSize ? hostSize : request.uDataSize;
        size = size < EFI_DATA_BYTES ? size : EFI_DATA_BYTES;
        memcpy(request.aGuid, x->aGuid, sizeof request.aGuid);
        request.uDataSize = hostSize;
        request.uAttributes = x->uAttributes;
        if (WriteGuestLinear(at, &request, sizeof request) != 0) {
            OutputToLog(0, "EFIVar - can't copy request to guest OS");
            return;
        }
        // The guest's request is updated whatever the status; the data follows on success alone.
        if (status == EFI_STATUS_SUCCESS && WriteGuestLinear(request.uDataAddress, x->aData, size) != 0) {
            OutputToLog(0, "Error copying data to guest [op:%u]", request.uOperation);
            return;
        }
    }
    SetEax(vcpu, status);
}

void OtgMonitorTimeNs(u32 vcpu)
{
    if (Reg(vcpu, GPR_RDX) != 2)
        return;
    const u64 perUsec = GetTscFrequency() / 1000000;
    // Multiplying by 100 before the division and by 10 after it gives steps of 10 ns and more
    // headroom in 64 bits than multiplying by 1000 first. At 3000 ticks per microsecond, 9,000,000
    // ticks give 300,000 and then 3,000,000 ns. A frequency below 1 MHz yields 0 instead of a
    // division by zero.
    const u64 ns = perUsec ? HwReadTsc() * 100 / perUsec * 10 : 0;
    SetGuestGprOf(vcpu, GPR_RAX, 8, ns & 0xFFFFFFFF);
    SetGuestGprOf(vcpu, GPR_RDX, 8, ns >> 32);
}

void OtgGenericHandler(u32 vcpu)
{
    const u32 command = Reg(vcpu, GPR_RDX);
    // Counted ahead of the privilege check, so refused commands show in the statistics too.
    TestStatOtgGenericCommand(vcpu, command);
    if (Privileged(command) && GetGuestCpl(vcpu) != 0) {
        SetEax(vcpu, 0xFFFFFFFF);
        return;
    }
    switch (command) {
    case GENERIC_STOP: SendStopGuestExec(1); return;
    case GENERIC_HALT: SetHaltRequest(vcpu, 0x80000000); return;
    case GENERIC_GUI_15: SendGuiMessage(0x80010015, 0, 0, nullptr); return;
    case GENERIC_GUI_359: {
        const u32 value = 1;
        SendGuiMessage(0x80000359, 0, 1, &value);
        return;
    }
    case GENERIC_IOREG: IoregRequest(vcpu); return;
    // Called for the forced time update; the returned time is dropped.
    case GENERIC_TIME: GetTimeUsec(TIME_UPDATE_FORCED); return;
    case GENERIC_EFI_VAR: OtgEfiVarRequest(vcpu); return;
    case GENERIC_PRINT: Print(vcpu); return;
    case GENERIC_STORAGE_11:
    case GENERIC_STORAGE_13:
    case GENERIC_DRIVE_QUERY:
    case GENERIC_STORAGE_15: StorageRequest(vcpu); return;
    case GENERIC_INT13: Int13Call(vcpu); return;
    case GENERIC_GUI_18: SendGuiMessage(0x80010018, 0, 0, nullptr); return;
    case GENERIC_LEGACY_OFF:
        OutputToLog(0, "Start disabling legacy devices...");
        AllDevicesDisableLegacy();
        OutputToLog(0, "Ok, you now in legacy free environment. Enjoy!");
        return;
    case GENERIC_USB_INPUT:
        OutputToLog(0, "Guest asks to connect virtual USB keyboard and mouse...");
        SendApiRequest(API_USB_INPUT_CONNECT, nullptr, 0, 0);
        return;
    case GENERIC_IDE_START: g_uIdeWaitStart = GetSystemTime(nullptr); return;
    case GENERIC_IDE_TIMEOUT:
        OutputToLog(0, "BIOS reported IDE command timeout! Waited in real world %llu mcs",
                    GetSystemTime(nullptr) - g_uIdeWaitStart);
        return;
    case GENERIC_INT13_MAC: Int13Generic(vcpu); return;
    case GENERIC_MAC_OS: {
        u32 os = Reg(vcpu, GPR_RSI);
        OutputToLog(3, "Mac BIOS reported guest OS: 0x%x", os);
        SendApiRequest(API_MAC_GUEST_OS, &os, sizeof os, 0);
        return;
    }
    case GENERIC_TSC_RATE: {
        const u64 hz = GetTscFrequency();
        if (WriteGuestLinear(SegmentAddress(vcpu, SEG_ES, Reg(vcpu, GPR_RDI)), &hz, sizeof hz) != 0) {
            OutputToLog(0, "TG: can't copy CPU-Frequency to guest OS");
            return;
        }
        SetEax(vcpu, 0);
        return;
    }
    case GENERIC_GATE_CHECK: GateCheck(vcpu); return;
    case GENERIC_DISK_KICK: DiskKick(vcpu); return;
    // An unknown command changes nothing, yet SubCommand still reports the instruction as
    // complete.
    default: return;
    }
}

} // namespace Mon
