// The types of AppCall.h, by value in monitor state: the prototypes stay
// in AppCall.h, so that a change to them rebuilds only their users.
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

// Commands of the exchange area (AppCmd): name (the enumerator is APP_CMD_ +
// name), code, and whether the statistics print a name for it ("APP_CMD_" +
// name) or count it as an unknown command.
#define APP_CMD_LIST(X) \
    X(EMPTY, 0, NAMED) \
    X(HALT, 1, NAMED) \
    X(RESET, 2, NAMED) \
    X(IRQ_REDIRECT, 7, NAMED) \
    X(CLI_HALT, 8, NAMED) \
    X(HIBERNATE, 9, NAMED) \
    X(FREEZE, 10, UNNAMED) \
    X(LOG_FLUSH, 17, NAMED) \
    X(ABORT, 18, NAMED) \
    X(PAUSE, 32, NAMED) \
    X(STOP, 33, NAMED) \
    X(SEND_MONDATA, 35, NAMED) \
    X(WAIT_LOCK, 38, NAMED) \
    X(DISABLE_TIMER_THREAD, 39, NAMED) \
    X(WAKEUP_TIMER_THREAD, 40, NAMED) \
    X(API_REQUEST, 49, NAMED) \
    X(API_ACTIVATE3, 53, NAMED) \
    X(DBG_REQUEST, 64, NAMED) \
    X(VCPU_SIGNAL, 96, NAMED) \
    X(SERIALIZATION, 112, NAMED) \
    X(VCPU_GUEST_CTX, 113, NAMED)

enum AppCmd : u32 {
#define APP_CMD_ENUM(name, code, printed) APP_CMD_##name = code,
    APP_CMD_LIST(APP_CMD_ENUM)
#undef APP_CMD_ENUM
};

// Length word of APP_CMD_ABORT.
constexpr u32 APP_ABORT_LENGTH = 0x40000001;
// Bytes of one VCPU's record in the shared VCPU-context area.
constexpr u32 VCPU_GUEST_CTX_SIZE = 192;

// APP_CMD_VCPU_SIGNAL sub-codes.
constexpr u8 VCPU_SIGNAL_APIC = 0;
constexpr u8 VCPU_SIGNAL_STARTUP = 3;
constexpr u8 VCPU_SIGNAL_WAKE_HALTED = 5;

// API requests (ApiCode, at APP_DATA_API_CODE of an APP_CMD_API_REQUEST):
// name (the enumerator is API_ + name), code, and whether the host-return
// log and the statistics print a name ("API_" + name) or an unknown request.
#define API_CODE_LIST(X) \
    X(GET_LOCAL_TIME, 101, NAMED) \
    X(GET_SYSTEM_TIME, 102, NAMED) \
    X(GET_TIME_SETTINGS, 103, NAMED) \
    X(READ_BOOT_DESC, 105, NAMED) \
    X(GET_TIMEZONE_SETTINGS, 106, NAMED) \
    X(GET_TIME_SETTINGS_V2, 107, NAMED) \
    X(SET_TIME, 108, NAMED) \
    X(CPU_USAGE_MASK, 109, UNNAMED) /* the VCPUs the CPU-usage sampling measures: a u64 back */ \
    X(KBD_COMMAND, 213, NAMED) \
    X(EFI_VAR_REQUEST, 215, NAMED) \
    X(APEI_EVENT, 216, UNNAMED) /* an ACPI NVS event: 8 bytes each way, non-zero back asks for an NMI */ \
    X(GET_VM_CONFIG, 224, NAMED) \
    X(SOUND_AC97_MIXER_WRITE, 230, NAMED) \
    X(SOUND_AC97_MIXER_RESET, 231, NAMED) \
    X(SOUND_ICH_PO_FORMAT, 237, NAMED) \
    X(WAIT_RESULT_IDE, 307, NAMED) \
    X(USB_INPUT_CONNECT, 405, UNNAMED) /* the guest asks for the virtual USB keyboard and mouse, no data */ \
    X(SCSI_SYNCH_REQUEST, 309, NAMED) \
    X(FDC_DISK_CHECK, 501, NAMED) \
    X(CD_DISK_CHECK, 502, NAMED) \
    X(WAIT_LPT, 512, NAMED) \
    X(PMM_LOCK_PAGE, 600, NAMED) \
    X(PMM_UNLOCK_PAGE, 601, NAMED) \
    X(PMM_LOCK_BLOCK, 602, NAMED) \
    X(BALLOON_SIZE, 604, UNNAMED) /* the balloon's size in bytes (u64), no reply */ \
    X(BALLOON_READY, 605, UNNAMED) /* the balloon's driver is ready (u32 1) or not (0), no reply */ \
    X(PMM_DISCARD_PAGE, 606, NAMED) \
    X(DYN_BUF_ALLOC, 630, NAMED) \
    X(DYN_BUF_FREE, 631, NAMED) \
    X(PROCESS_NETEVENT, 700, NAMED) \
    X(GUI_MESSAGE, 800, NAMED) \
    X(GUEST_SLEEP, 801, NAMED) \
    X(CONTINUE_PAGES_MIGRATION, 804, NAMED) \
    X(READY_TO_BOOT, 900, NAMED) \
    X(PCITG_SUBMIT, 1000, NAMED) \
    X(PCITG_CANCEL, 1001, NAMED) \
    X(VTD_MAP_DEVICE, 1200, NAMED) \
    X(PCIVID_SUBMIT, 1300, NAMED) \
    X(PCIVID_CANCEL, 1301, NAMED) \
    X(VESA_SWITCH_MODE, 1350, NAMED) \
    X(MAC_GUEST_OS, 1396, UNNAMED) /* the guest OS the Mac firmware reported (u32), no reply */ \
    X(READ_SMC_KEY_DATA, 1398, NAMED) \
    X(READ_IOREG_NODE_PROP, 1399, NAMED) \
    X(OTG_DO_DATA_EXCHANGE, 1401, NAMED) \
    X(GET_MON_SYM, 1501, NAMED) \
    X(AHCI_SYNC_REQ, 1601, NAMED) \
    X(HOT_PLUG_CPU, 1800, NAMED)

enum ApiCode : u32 {
#define API_CODE_ENUM(name, code, printed) API_##name = code,
    API_CODE_LIST(API_CODE_ENUM)
#undef API_CODE_ENUM
};

// Payload of API_GUI_MESSAGE.
struct GuiMessage {
    u32 uCode;
    u32 uParameter;
    u32 uCount;        // values in use, 0 to 4
    u32 Values[4];
};
MON_CHECK_SIZE(GuiMessage, 28);

// Payload of API_GET_LOCAL_TIME and API_GET_SYSTEM_TIME, both ways: the
// calendar time of the guest's clock, which the host reads or sets.
struct RtcHostTime {
    u32 uTimeStamp;        // reply: host time in seconds
    u32 uSet;              // RTC_HOST_TIME_READ or RTC_HOST_TIME_SET
    i32 iSecond;           // 0-59
    i32 iMinute;           // 0-59
    i32 iHour;             // 0-23
    i32 iDayOfMonth;       // 1-31
    i32 iMonth;            // 0-11
    i32 iYear;             // years since 1900
    i32 iDayOfWeek;        // 0-6, Sunday 0
    i32 _rsv24;
    u16 _rsv28;
    u8 _rsv2A[0x80 - 0x2A];
};
MON_CHECK_OFFSET(RtcHostTime, iSecond, 0x08);
MON_CHECK_OFFSET(RtcHostTime, iDayOfWeek, 0x20);
MON_CHECK_OFFSET(RtcHostTime, _rsv28, 0x28);
MON_CHECK_SIZE(RtcHostTime, 128);

constexpr u32 RTC_HOST_TIME_READ = 0;
constexpr u32 RTC_HOST_TIME_SET = 1;

// Host-shared async-device table (ASYNCDEV_SHAREDINFO_BUFFER, filled by the
// host): the devices the host serves asynchronously.
// Name (the enumerator is ASYNC_DEV_TYPE_ + name), type and the kind name
// the performance counters use, in type order from 0.
#define ASYNC_DEV_TYPE_LIST(X) \
    X(SCSI, 0, "devices.scsi") \
    X(USB, 1, "devices.usb") \
    X(IDE, 2, "devices.ide") \
    X(SOUND, 3, "devices.sound") \
    X(NET_NIC, 4, "devices.net.nic") \
    X(COM, 5, "devices.com") \
    X(LPT, 6, "devices.lpt") \
    X(FLOPPY, 7, "devices.floppy") \
    X(SATA, 8, "devices.sata") \
    X(VTD, 9, "devices.vtd") \
    X(LOG, 10, "log") \
    X(SCSI_DEV, 11, "devices.scsi.dev")

enum AsyncDevType : u16 {
#define ASYNC_DEV_TYPE_ENUM(name, type, kind) ASYNC_DEV_TYPE_##name = type,
    ASYNC_DEV_TYPE_LIST(ASYNC_DEV_TYPE_ENUM)
#undef ASYNC_DEV_TYPE_ENUM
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
enum StopGuestReason : u32 {
    STOP_GUEST_EXEC_STOP = 1,
    STOP_GUEST_EXEC_HIBERNATE = 2,
};

} // namespace Mon
