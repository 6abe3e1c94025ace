// The host exchange area and the requests to the host application.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Host-shared: monitor buffer APP_MESSAGE_MEMORY, one per VCPU.
struct AppMessage {
    u32 uLength;      // bytes in use in Data (API request: request or reply size + 4)
    u32 uCommand;     // AppCmd; APP_CMD_EMPTY when no request is outstanding
    u32 uArgument;    // the sending VCPU, for the commands that set it
    u8 Data[512];
};
MON_CHECK_OFFSET(AppMessage, uCommand, 4);
MON_CHECK_OFFSET(AppMessage, uArgument, 8);
MON_CHECK_OFFSET(AppMessage, Data, 12);
MON_CHECK_SIZE(AppMessage, 524);

// Offsets within Data.
constexpr u32 APP_DATA_API_CODE = 0;
constexpr u32 APP_DATA_API_BYTES = 4;
constexpr u32 APP_DATA_HALT_TIMEOUT = 0;
constexpr u32 APP_DATA_SIGNAL_CODE = 0;
constexpr u32 APP_DATA_SIGNAL_MASK = 1;     // unaligned u32
constexpr u32 APP_DATA_ACTIVATE_INDEX = 4;

// Largest request or reply of an API request.
constexpr u32 API_REQUEST_MAX_SIZE = 508;

enum AppCmd : u32 {
    APP_CMD_EMPTY = 0,
    APP_CMD_HALT = 1,
    APP_CMD_RESET = 2,
    APP_CMD_IRQ_REDIRECT = 7,
    APP_CMD_CLI_HALT = 8,
    APP_CMD_HIBERNATE = 9,
    APP_CMD_FREEZE = 10,               // has no printed name
    APP_CMD_LOG_FLUSH = 17,
    APP_CMD_ABORT = 18,
    APP_CMD_PAUSE = 32,
    APP_CMD_STOP = 33,
    APP_CMD_SEND_MONDATA = 35,
    APP_CMD_WAIT_LOCK = 38,
    APP_CMD_DISABLE_TIMER_THREAD = 39,
    APP_CMD_WAKEUP_TIMER_THREAD = 40,
    APP_CMD_API_REQUEST = 49,
    APP_CMD_API_ACTIVATE3 = 53,
    APP_CMD_DBG_REQUEST = 64,
    APP_CMD_VCPU_SIGNAL = 96,
    APP_CMD_SERIALIZATION = 112,
    APP_CMD_VCPU_GUEST_CTX = 113,
};

// Length word of APP_CMD_ABORT.
constexpr u32 APP_ABORT_LENGTH = 0x40000001;
// Bytes of one VCPU's record in the shared VCPU-context area.
constexpr u32 VCPU_GUEST_CTX_SIZE = 192;

// APP_CMD_VCPU_SIGNAL sub-codes.
constexpr u8 VCPU_SIGNAL_APIC = 0;
constexpr u8 VCPU_SIGNAL_STARTUP = 3;
constexpr u8 VCPU_SIGNAL_WAKE_HALTED = 5;

enum ApiCode : u32 {
    API_GET_LOCAL_TIME = 101,
    API_GET_SYSTEM_TIME = 102,
    API_GET_TIME_SETTINGS = 103,
    API_READ_BOOT_DESC = 105,
    API_GET_TIMEZONE_SETTINGS = 106,
    API_GET_TIME_SETTINGS_V2 = 107,
    API_SET_TIME = 108,
    API_KBD_COMMAND = 213,
    API_EFI_VAR_REQUEST = 215,
    API_GET_VM_CONFIG = 224,
    API_SOUND_AC97_MIXER_WRITE = 230,
    API_SOUND_AC97_MIXER_RESET = 231,
    API_SOUND_ICH_PO_FORMAT = 237,
    API_WAIT_RESULT_IDE = 307,
    API_SCSI_SYNCH_REQUEST = 309,
    API_FDC_DISK_CHECK = 501,
    API_CD_DISK_CHECK = 502,
    API_WAIT_LPT = 512,
    API_PMM_LOCK_PAGE = 600,
    API_PMM_UNLOCK_PAGE = 601,
    API_PMM_LOCK_BLOCK = 602,
    API_PMM_DISCARD_PAGE = 606,
    API_DYN_BUF_ALLOC = 630,
    API_DYN_BUF_FREE = 631,
    API_PROCESS_NETEVENT = 700,
    API_GUI_MESSAGE = 800,
    API_GUEST_SLEEP = 801,
    API_CONTINUE_PAGES_MIGRATION = 804,
    API_READY_TO_BOOT = 900,
    API_PCITG_SUBMIT = 1000,
    API_PCITG_CANCEL = 1001,
    API_VTD_MAP_DEVICE = 1200,
    API_PCIVID_SUBMIT = 1300,
    API_PCIVID_CANCEL = 1301,
    API_VESA_SWITCH_MODE = 1350,
    API_READ_SMC_KEY_DATA = 1398,
    API_READ_IOREG_NODE_PROP = 1399,
    API_OTG_DO_DATA_EXCHANGE = 1401,
    API_GET_MON_SYM = 1501,
    API_AHCI_SYNC_REQ = 1601,
    API_HOT_PLUG_CPU = 1800,
};

// Payload of API_GUI_MESSAGE.
struct GuiMessage {
    u32 uCode;
    u32 uParameter;
    u32 uCount;        // values in use, 0 to 4
    u32 Values[4];
};
MON_CHECK_SIZE(GuiMessage, 28);

// Host-shared async-device table (ASYNCDEV_SHAREDINFO_BUFFER, filled by the
// host): the devices the host serves asynchronously.
enum AsyncDevType : u16 {
    ASYNC_DEV_TYPE_SCSI = 0,
    ASYNC_DEV_TYPE_USB = 1,
    ASYNC_DEV_TYPE_IDE = 2,
    ASYNC_DEV_TYPE_SOUND = 3,
    ASYNC_DEV_TYPE_NET_NIC = 4,
    ASYNC_DEV_TYPE_COM = 5,
    ASYNC_DEV_TYPE_LPT = 6,
    ASYNC_DEV_TYPE_FLOPPY = 7,
    ASYNC_DEV_TYPE_SATA = 8,
    ASYNC_DEV_TYPE_VTD = 9,
    ASYNC_DEV_TYPE_LOG = 10,
    ASYNC_DEV_TYPE_SCSI_DEV = 11,
};

// AsyncDevEntry flags
constexpr u32 ASYNC_DEV_ACTIVATION_PENDING = 0x1;   // set by the monitor, cleared by the host

struct AsyncDevEntry {
    u64 _rsv00;
    u16 uType;                 // AsyncDevType
    u16 uInstance;
    volatile u32 uFlags;
    u64 _rsv10;
};
MON_CHECK_OFFSET(AsyncDevEntry, uType, 8);
MON_CHECK_OFFSET(AsyncDevEntry, uInstance, 10);
MON_CHECK_OFFSET(AsyncDevEntry, uFlags, 12);
MON_CHECK_SIZE(AsyncDevEntry, 24);

// Entries the table holds; a larger count from the host is not valid.
constexpr u32 ASYNC_DEV_MAX_ENTRIES = 169;

struct AsyncDevTable {
    u32 uCount;
    u32 _rsv04;
    AsyncDevEntry Entries[ASYNC_DEV_MAX_ENTRIES];
};
MON_CHECK_OFFSET(AsyncDevTable, Entries, 8);
MON_CHECK_SIZE(AsyncDevTable, 8 + 24 * 169);

struct AppCallState {
    AppMessage* pMessage[MAX_VCPUS];
    // Halt throttle: the interval the CPU-usage sampler sets (0 = none) and
    // the TSC before which a halt request stays in the monitor.
    u32 uHaltThrottleUsec[MAX_VCPUS];
    u64 uHaltThrottleDeadline[MAX_VCPUS];
    AsyncDevTable* pAsyncDevTable;       // null until the buffer set-up finds it
    void* pMonEventSharedInfo;
};

// Points every configured VCPU at its exchange area and marks it idle.
void AppMessageInit();
// Looks up the host's async-device table.
void AsyncDevTableInit();
AppMessage* AppMessageOf(u32 vcpu);

// Names as the statistics print them.
const char* AppCmdName(u32 command);
const char* ApiCodeName(u32 apiCode);
// The kind name of an async-device type; null for an unknown type.
const char* AsyncDevKindName(u32 type);

// Sends the request bytes of buffer to the host application and copies the
// reply back into it; sizes are at most API_REQUEST_MAX_SIZE bytes.
void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize);
void SendGuiMessage(u32 code, u32 parameter, u32 count, const u32* values);

void SendResetRequest(const char* reason);
void SendPauseRequest();
enum StopGuestReason : u32 {
    STOP_GUEST_EXEC_STOP = 1,
    STOP_GUEST_EXEC_HIBERNATE = 2,
};
void SendStopGuestExec(u32 reason);     // StopGuestReason
void SendSerializeRequest();
void SendGuestCtx();
void SendLogFlush();
void SendFreezeRequest(u32 vcpu);
void SendWakeupTimerThreadRequest(u32 vcpu);
void SendDisableTimerThreadRequest();
void SendWaitLock();
void SendMonData(u32 command);
void SendVcpuSignal(u8 code, u32 vcpuMask);
// Wakes the VCPUs of vcpuMask that are halted at the host.
void WakeFromHlt(u32 vcpuMask);
void SendDebuggerRequest(u8 a, u8 b, u8 c);
// The VCPU stops until the host restarts it; after an INIT it re-enters
// the run loop instead of returning.
void SendCliHaltRequest();
void SendCliHaltFromIpi();
void SendHaltRequest(u32 timeoutUsec);
void SendHaltMessage(u32 vcpu, u32 timeoutUsec);
void DelayVcpuExecution(u32 timeoutUsec);
void SendIrqRedirect(u32 vector);
void SendAbortMsg();

// Index of the async device of that type and instance, or -1.
i32 AsyncDevGetIndex(u16 type, u16 instance);
// The entry's activation-pending bit; 1 for an index outside the table.
u32 AsyncDevIsActivationPending(i32 index);
// Asks the host to serve the device; at most one activation is outstanding.
void SendAsyncProcessActivate3(i32 index);

// The monitor address of MONEVENT_SHAREDINFO_BUFFER, or null.
void* GetMonEventSharedInfo();

} // namespace Mon
