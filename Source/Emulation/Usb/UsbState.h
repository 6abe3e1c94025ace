// The USB controllers' records: the area of ASYNC_MEMORY they share with
// the host's USB worker (register images, request and worker words) and
// each controller's own state in monitor memory.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

// Sets the layout and bit values that the monitor and the host's USB worker share, then the
// private record of each controller. Guest-visible register images, interrupt words and request
// words sit in one area of ASYNC_MEMORY, at offsets both sides rely on. The monitor ORs bits into
// words such as `activity` and then kicks the worker. The private records hold the port or window
// base, interrupt source, clock and pointers into that area. UsbInit clears them before any
// controller starts, and the state tables save only some of their fields.
struct PCIDevice_t;

// The open request's controller mask (request offset 0x433): bit 0 UHCI,
// bit 1 EHCI, bit 2 xHCI.
constexpr u32 DEVCFG_USB_CONTROLLERS = 0x3D3;
// UsbInit keeps just the low three bits of the configured mask, so a further controller bit needs
// that 7 widened too. A mask of 0x5 starts UHCI, then xHCI.
constexpr u32 USB_UHC = 0x1;
constexpr u32 USB_EHC = 0x2;
constexpr u32 USB_XHC = 0x4;

constexpr u32 USB_AREA_OFFSET = 0x4000;          // in ASYNC_MEMORY
// The synchronous request after a UHCI change (no payload either way).
constexpr u32 API_USB_SYNC = 260;
// One request word per port: 145 * 4 = 0x244 bytes, from 0x2034 up to hlt_count at 0x2278. The
// state dump labels words 0 and 1 UHC, 2 to 14 EHC and the rest XHC.
constexpr u32 USB_PORT_WORDS = 145;
constexpr u32 USB_UHC_PORTS = 2;
constexpr u32 USB_EHC_PORTS = 15;
// An xHCI port has 16 bytes of registers, so 14 ports from 0x480 end exactly at XHC_MFINDEX,
// 0x560; one more would run into it.
constexpr u32 USB_XHC_PORTS = 14;
// Eight register sets of 32 bytes run from XHC_IR0 at 0x580 to the doorbells at 0x680.
constexpr u32 USB_XHC_INTERRUPTERS = 8;
// Doorbell 0 is the command ring's, 1 to 32 belong to device slots.
constexpr u32 USB_XHC_DOORBELLS = 33;

// The worker flags.
constexpr u32 USB_WORKER_WIP = 0x01;
// UsbTakeReady sets this with an atomic OR and tests the old value, so of two racing callers only
// one is told it made the change.
constexpr u32 USB_WORKER_READY = 0x02;
constexpr u32 USB_WORKER_SCHEDULED = 0x04;
constexpr u32 USB_WORKER_SLEEPING = 0x08;
constexpr u32 USB_WORKER_UHC_RESET = 0x10;
constexpr u32 USB_WORKER_EHC_RESET = 0x20;
constexpr u32 USB_WORKER_EHC_SUSPEND_RESUME = 0x40;
constexpr u32 USB_WORKER_CONNECTED_ON_BOOT = 0x80;
// The activity bits.
constexpr u32 USB_ACTIVITY_UHC = 0x1;
constexpr u32 USB_ACTIVITY_EHC = 0x2;
constexpr u32 USB_ACTIVITY_XHC = 0x4;
constexpr u32 USB_ACTIVITY_FRAME = 0x8;
// The port request words.
constexpr u32 USB_PORT_RESET = 0x1;
constexpr u32 USB_PORT_RENUM = 0x2;
constexpr u32 USB_PORT_CONNECT = 0x4;

// ASYNC_MEMORY + 0x4000 to + 0x630F.
struct UsbSharedArea {
    u8 xhc_regs[4096];
    u8 ehc_regs[1024];
    // Pads 0x1400 to 0x1FFF so that uhc_regs starts at 0x2000.
    u8 _unused[3072];
    u8 uhc_regs[32];
    volatile u32 xhc_irq;          // the host's: one bit per interrupter
    volatile u32 ehc_irq;
    volatile u32 uhc_irq;
    volatile u32 worker;
    // Bits are ORed in before the kick, so a woken worker finds them, and bits still pending from
    // an earlier call survive.
    volatile u32 activity;
    volatile u32 port[USB_PORT_WORDS];
    volatile u32 hlt_count;
    u32 hlt_count_max;
    volatile u32 xhc_event;
    volatile u32 xhc_status;
    volatile u32 DBTargets[USB_XHC_DOORBELLS];
    i32 log_level;                 // the host's
};
// A field added or resized shifts all that follow; these checks then stop the build. For example,
// DBTargets at 0x2288 plus 33 * 4 bytes gives log_level at 0x230C.
MON_CHECK_OFFSET(UsbSharedArea, ehc_regs, 0x1000);
MON_CHECK_OFFSET(UsbSharedArea, uhc_regs, 0x2000);
MON_CHECK_OFFSET(UsbSharedArea, xhc_irq, 0x2020);
MON_CHECK_OFFSET(UsbSharedArea, worker, 0x202C);
MON_CHECK_OFFSET(UsbSharedArea, port, 0x2034);
MON_CHECK_OFFSET(UsbSharedArea, hlt_count, 0x2278);
MON_CHECK_OFFSET(UsbSharedArea, xhc_event, 0x2280);
MON_CHECK_OFFSET(UsbSharedArea, DBTargets, 0x2288);
MON_CHECK_OFFSET(UsbSharedArea, log_level, 0x230C);
MON_CHECK_SIZE(UsbSharedArea, 0x2310);

// --- UHCI: port offsets of the register file and their bits ---
constexpr u32 UHC_USBCMD = 0x00;
constexpr u32 UHC_USBSTS = 0x02;
constexpr u32 UHC_USBINTR = 0x04;
constexpr u32 UHC_FRNUM = 0x06;
constexpr u32 UHC_FLBASEADD = 0x08;
constexpr u32 UHC_SOFMOD = 0x0C;
constexpr u32 UHC_PORTSC0 = 0x10;
constexpr u32 UHC_PORTSC1 = 0x12;
constexpr u32 UHC_LOOPDATA = 0x18;
constexpr u32 UHC_PORTS = 32;

constexpr u16 UHC_CMD_RS = 0x1;
constexpr u16 UHC_CMD_HCRESET = 0x2;
constexpr u16 UHC_CMD_GRESET = 0x4;
constexpr u16 UHC_CMD_EGSM = 0x8;
constexpr u16 UHC_CMD_FGR = 0x10;
constexpr u16 UHC_STS_INT = 0x1;
constexpr u16 UHC_STS_INTERR = 0x2;
constexpr u16 UHC_STS_RSM_DET = 0x4;
constexpr u16 UHC_STS_HSERR = 0x8;
constexpr u16 UHC_STS_HCPERR = 0x10;
constexpr u16 UHC_STS_HCH = 0x20;
constexpr u16 UHC_INTR_TO_CRC = 0x1;
constexpr u16 UHC_INTR_RSM = 0x2;
constexpr u16 UHC_INTR_IOC = 0x4;
constexpr u16 UHC_INTR_SP = 0x8;
constexpr u16 UHC_PORT_CSTA = 0x1;
constexpr u16 UHC_PORT_CSTA_CH = 0x2;
constexpr u16 UHC_PORT_EN = 0x4;
constexpr u16 UHC_PORT_EN_CH = 0x8;
constexpr u16 UHC_PORT_RESUME = 0x40;
constexpr u16 UHC_PORT_RESET = 0x200;

// MonState.Emulate.Usb.
struct UhcState {
    // Saved by offset with a fixed length of 4, so a change of type must be matched in
    // g_Emulate_Usb.
    u32 BasePort;
    PCIDevice_t* pDev;
    DevIrqInfo Int;
    // Not in the state table: after a load it has to be pointed at the shared area again.
    UsbSharedArea* pIoRegs;
    // -1 means not registered, and UsbKick then does nothing. Zero counts as a real index, so this
    // record is reset by assignment and not by memset.
    i32 iAsyncDevIndex;
    u64 uTime64;
    // Copied from the shared area's log_level in UsbInit.
    i32 iLogLevel;
    u16 uLastFrnum;
    u64 uFrnumStallStart;
    u64 uFrnumStallTimeout;
    SpinLock lock;
};

// --- EHCI: image offsets and bits ---
constexpr u32 EHC_USBCMD = 0x20;
constexpr u32 EHC_USBSTS = 0x24;
constexpr u32 EHC_USBINTR = 0x28;
constexpr u32 EHC_FRINDEX = 0x2C;
constexpr u32 EHC_CTRLDSSEGMENT = 0x30;
constexpr u32 EHC_PERIODICLISTBASE = 0x34;
constexpr u32 EHC_ASYNCLISTADDR = 0x38;
constexpr u32 EHC_CONFIGFLAG = 0x60;
constexpr u32 EHC_PORTSC = 0x64;
constexpr u32 EHC_WINDOW = 1024;

constexpr u32 EHC_CMD_RUN = 0x1;
constexpr u32 EHC_CMD_RESET = 0x2;
constexpr u32 EHC_CMD_PSE = 0x10;
constexpr u32 EHC_CMD_ASE = 0x20;
constexpr u32 EHC_CMD_IAA = 0x40;
constexpr u32 EHC_STS_FLR = 0x8;
constexpr u32 EHC_STS_PCD = 0x4;
constexpr u32 EHC_STS_AA = 0x20;
constexpr u32 EHC_STS_HALT = 0x1000;
// PSS and ASS report whether the schedules enabled by PSE and ASE are really running; each is its
// command bit shifted left by 10.
constexpr u32 EHC_STS_PSS = 0x4000;
constexpr u32 EHC_STS_ASS = 0x8000;
constexpr u32 EHC_PORT_CONNECT = 0x1;
constexpr u32 EHC_PORT_CSC = 0x2;
constexpr u32 EHC_PORT_PE = 0x4;
constexpr u32 EHC_PORT_PEC = 0x8;
constexpr u32 EHC_PORT_RESUME = 0x40;
constexpr u32 EHC_PORT_SUSPEND = 0x80;
constexpr u32 EHC_PORT_RESET = 0x100;
constexpr u32 EHC_PORT_POWER = 0x1000;
constexpr u32 EHC_PORT_OWNER = 0x2000;

constexpr u32 EHC_EMULATE_READ = 0x1;
constexpr u32 EHC_EMULATE_FRINDEX = 0x2;

// MonState.Emulate.UsbEhc.
struct EhcState {
    u64 IoRegsBaseAddress;
    PCIDevice_t* pDev;
    DevIrqInfo Int;
    u32 uFlags;
    UsbSharedArea* pUsbArea;
    u64 uTime64;
    SpinLock lock;
    PhyPageInfo PageInfo;
};

// --- xHCI: image offsets and bits ---
constexpr u32 XHC_USBCMD = 0x80;
constexpr u32 XHC_USBSTS = 0x84;
constexpr u32 XHC_PAGESIZE = 0x88;
constexpr u32 XHC_DNCTRL = 0x94;
constexpr u32 XHC_CRCR = 0x98;
constexpr u32 XHC_DCBAAP = 0xB0;
constexpr u32 XHC_CONFIG = 0xB8;
constexpr u32 XHC_PORTSC = 0x480;
constexpr u32 XHC_MFINDEX = 0x560;
constexpr u32 XHC_IR0 = 0x580;
constexpr u32 XHC_DOORBELL = 0x680;
constexpr u32 XHC_WINDOW = 4096;
// One slot per 32-bit register: 4096 / 4 = 1024, with USBSTS at 0x84 in slot 33.
constexpr u32 XHC_SLOTS = XHC_WINDOW / 4;

constexpr u32 XHC_CMD_RUN = 0x1;
constexpr u32 XHC_CMD_RST = 0x2;
constexpr u32 XHC_CMD_INTE = 0x4;
constexpr u32 XHC_CMD_EWE = 0x400;
constexpr u32 XHC_STS_HCH = 0x1;
constexpr u32 XHC_CRCR_CS = 0x2;
constexpr u32 XHC_CRCR_CA = 0x4;
constexpr u32 XHC_CRCR_CRR = 0x8;
constexpr u32 XHC_PORT_PR = 0x10;
// A write to the port's link state field counts only when this strobe is set with it.
constexpr u32 XHC_PORT_LWS = 0x10000;
constexpr u32 XHC_PORT_PRC = 0x200000;
constexpr u32 XHC_IMAN_IE = 0x2;
constexpr u32 XHC_ERDP_EHB = 0x8;

// xhc_event bits.
constexpr u32 XHC_EV_RESET = 0x1;
constexpr u32 XHC_EV_RUN = 0x2;
constexpr u32 XHC_EV_STOP = 0x4;
constexpr u32 XHC_EV_CR_DP_UPD = 0x8;
constexpr u32 XHC_EV_CR_STOP = 0x10;
constexpr u32 XHC_EV_CR_ABORT = 0x20;
constexpr u32 XHC_EV_ER_ST_UPD = 0x40;
constexpr u32 XHC_EV_DOORBELL = 0x80;
constexpr u32 XHC_EV_EWE = 0x100;
// xhc_status bits.
constexpr u32 XHC_ST_ACTIVE = 0x1;
constexpr u32 XHC_ST_RUNING = 0x2;
constexpr u32 XHC_ST_IRQ = 0x4;

constexpr u32 XHC_EMULATE_READ = 0x1;
constexpr u32 XHC_EMULATE_FRINDEX = 0x2;

// A slot's handlers: a read fills size bytes; a write returns event bits.
using XhcReadFn = void (*)(u32 offset, void* data, u32 size);
using XhcWriteFn = u32 (*)(u32 offset, const void* data, u32 size);

// MonState.Emulate.UsbXhc.
struct XhcState {
    u32 flags;
    u64 mmio_base;
    // Must hold the machine's own count before an image loads, since NumIntsLoader compares
    // against it and refuses a different one.
    u32 num_ints;
    PCIDevice_t* pDev;
    DevIrqInfo irq_info;
    u64 time64;
    // With 8-byte pointers the two tables take 16 KB, which is why UsbInit clears this record in
    // place instead of through a stack temporary.
    XhcReadFn XhcMmioReadTable[XHC_SLOTS];
    XhcWriteFn XhcMmioWriteTable[XHC_SLOTS];
    PhyPageInfo PageInfo;
};

extern UhcState g_Uhc;
extern EhcState g_Ehc;
extern XhcState g_Xhc;

} // namespace Mon
