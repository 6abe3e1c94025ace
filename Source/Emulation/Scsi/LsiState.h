// The LSI MPT controller's records: the IOC in monitor memory, and the
// host-shared layouts through which requests go to the host's per-target
// SCSI workers and their replies come back: the shared area in
// ASYNC_MEMORY (registers, doorbell, handshake buffers, the IOC's
// parameters), the IOC FIFO buffer (free reply frames and reply
// descriptors) and a buffer per target (its request and reply-frame rings).
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/ByteRingState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 LSI_BDF = 0x7800;                // 00:0F.0
constexpr u32 LSI_TARGETS = 16;
// Requests for an absent target and configuration requests go to this
// target's worker: the initiator's own id, never a disk.
constexpr u32 LSI_HOST_TARGET = 7;
constexpr u32 LSI_IO_PORTS = 256;
constexpr u32 LSI_MEM_WINDOW = 1024;
constexpr u32 LSI_REG_END = 0x4C;

// The configuration block's SCSI controller type (offset in
// MonitorDeviceConfig): 0 the BusLogic adapter, 1 or 2 this controller.
constexpr u32 DEVCFG_SCSI_TYPE = 0x3D7;

// The window's guest-physical range type and its page handler's owner key.
constexpr u32 PHY_MEM_TYPE_LSI = 33;
constexpr u32 IOMEM_TYPE_LSI = 0x2D;

// Registers (window offsets).
constexpr u32 LSI_DOORBELL = 0x00;
constexpr u32 LSI_WRITE_SEQUENCE = 0x04;
constexpr u32 LSI_HOST_DIAGNOSTIC = 0x08;
constexpr u32 LSI_HOST_INT_STATUS = 0x30;
constexpr u32 LSI_HOST_INT_MASK = 0x34;
constexpr u32 LSI_REQUEST_QUEUE = 0x40;
constexpr u32 LSI_REPLY_QUEUE = 0x44;

constexpr u32 LSI_HIS_DOORBELL = 0x1;
constexpr u32 LSI_HIS_REPLY = 0x8;
constexpr u32 LSI_HIM_VALID = 0x9;
constexpr u32 LSI_DIAG_RESET_ADAPTER = 0x04;
constexpr u32 LSI_DIAG_WRITE_ENABLE = 0x80;

// Doorbell word: IOC state in bits 28-31, WhoInit in bits 24-26, a fault
// code in bits 0-15 while the state is FAULT.
constexpr u32 LSI_STATE_SHIFT = 28;
constexpr u32 LSI_STATE_READY = 1;
constexpr u32 LSI_STATE_OPERATIONAL = 2;
constexpr u32 LSI_STATE_FAULT = 4;
constexpr u32 LSI_DOORBELL_ACTIVE = 0x08000000;
constexpr u32 LSI_DOORBELL_RESET = 0x10000000;
// The fault the IOC reports when it has no free reply frame or no room in a
// FIFO for a reply it owes the guest.
constexpr u32 LSI_FAULT_NO_RESOURCES = 0x0006;

// Doorbell functions and MPI message functions.
constexpr u32 MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET = 0x40;
constexpr u32 MPI_FUNCTION_IO_UNIT_RESET = 0x41;
constexpr u32 MPI_FUNCTION_HANDSHAKE = 0x42;
constexpr u8 MPI_FUNCTION_SCSI_IO_REQUEST = 0x00;
constexpr u8 MPI_FUNCTION_SCSI_TASK_MGMT = 0x01;
constexpr u8 MPI_FUNCTION_IOC_INIT = 0x02;
constexpr u8 MPI_FUNCTION_IOC_FACTS = 0x03;
constexpr u8 MPI_FUNCTION_CONFIG = 0x04;
constexpr u8 MPI_FUNCTION_PORT_FACTS = 0x05;
constexpr u8 MPI_FUNCTION_PORT_ENABLE = 0x06;
constexpr u8 MPI_FUNCTION_EVENT_NOTIFICATION = 0x07;
constexpr u8 MPI_FUNCTION_FW_DOWNLOAD = 0x09;
constexpr u8 MPI_FUNCTION_FW_UPLOAD = 0x12;

// IOCStatus values of the replies.
constexpr u16 MPI_IOCSTATUS_SUCCESS = 0x0000;
constexpr u16 MPI_IOCSTATUS_INVALID_FUNCTION = 0x0001;
constexpr u16 MPI_IOCSTATUS_INVALID_SGL = 0x0003;
constexpr u16 MPI_IOCSTATUS_INSUFFICIENT_RESOURCES = 0x0006;
constexpr u16 MPI_IOCSTATUS_INVALID_STATE = 0x0008;
constexpr u16 MPI_IOCSTATUS_CONFIG_INVALID_ACTION = 0x0020;
constexpr u16 MPI_IOCSTATUS_CONFIG_INVALID_TYPE = 0x0021;
constexpr u16 MPI_IOCSTATUS_CONFIG_INVALID_PAGE = 0x0022;
constexpr u16 MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE = 0x0043;
constexpr u16 MPI_IOCSTATUS_SCSI_DATA_UNDERRUN = 0x0045;
constexpr u16 MPI_IOCSTATUS_SCSI_IOC_TERMINATED = 0x004B;
constexpr u16 MPI_IOCSTATUS_SCSI_TASK_TERMINATED = 0x0048;

// A RequestQueue value: the frame's address with the frame-size hint in
// bits 0-1; frames are 4-byte aligned (a firmware's driver builds them on
// its stack).
constexpr u32 LSI_REQUEST_ADDRESS_MASK = ~3u;

// An address reply descriptor: the reply frame's address >> 1 with bit 31.
constexpr u32 MPI_ADDRESS_REPLY = 0x80000000;

// The bytes of a request frame the IOC reads, and the largest reply.
constexpr u32 LSI_REQUEST_BYTES = 52;
constexpr u32 LSI_HANDSHAKE_DWORDS = 32;
constexpr u32 LSI_HANDSHAKE_REPLY_BYTES = 80;

// The shared area, offsets from ASYNC_MEMORY + LSI_SHARED_OFFSET.
constexpr u32 LSI_SHARED_OFFSET = 0xF000;
constexpr u32 LSI_SH_TARGET_REFS = 0x1000;
constexpr u32 LSI_SH_REPLY_PENDING = 0x1080;
constexpr u32 LSI_SH_DOORBELL = 0x1084;
constexpr u32 LSI_SH_REPLY_FRAME_SIZE = 0x1088;
constexpr u32 LSI_SH_PORT = 0x108C;
constexpr u32 LSI_SH_MAX_DEVICES = 0x1090;
constexpr u32 LSI_SH_MAX_BUSES = 0x1094;
constexpr u32 LSI_SH_MODEL = 0x1098;
constexpr u32 LSI_SH_SENSE_HIGH = 0x109C;
constexpr u32 LSI_SH_MFA_HIGH = 0x10A0;
constexpr u32 LSI_SH_PRESENT = 0x10A4;
constexpr u32 LSI_SH_REQUEST = 0x10AC;
constexpr u32 LSI_SH_REPLY = 0x112C;
constexpr u32 LSI_SH_END = LSI_SH_REPLY + LSI_HANDSHAKE_REPLY_BYTES;

constexpr u32 LSI_MODEL_PARALLEL = 1;
constexpr u32 LSI_MODEL_SAS = 2;
// The PCI device ids of the two models.
constexpr u16 LSI_DEVICE_PARALLEL = 0x0030;
constexpr u16 LSI_DEVICE_SAS = 0x0054;

// The rings' data bytes: 1024 addresses or descriptors each.
constexpr u32 LSI_RING_BYTES = 4096;

// The IOC FIFO buffer (LSI_SCSI_IOC_MEMORY, index 0).
struct LsiIocFifos {
    SpinLock lock_rf;
    ByteRing ReplyFree;
    u8 ReplyFreeData[LSI_RING_BYTES];
    SpinLock lock_r;
    ByteRing ReplyPost;
    u8 ReplyPostData[LSI_RING_BYTES];
};
MON_CHECK_OFFSET(LsiIocFifos, ReplyFree, 0x10);
MON_CHECK_OFFSET(LsiIocFifos, lock_r, 0x1030);
MON_CHECK_OFFSET(LsiIocFifos, ReplyPost, 0x1040);

// A target's buffer (LSI_SCSI_DEV_MEMORY, index = target).
struct LsiTargetRings {
    i32 iAsyncIndex;
    u32 _rsv04;
    ByteRing Requests;
    u8 RequestData[LSI_RING_BYTES];
    ByteRing ReplyFrames;
    u8 ReplyFrameData[LSI_RING_BYTES];
};
MON_CHECK_OFFSET(LsiTargetRings, Requests, 0x8);
MON_CHECK_OFFSET(LsiTargetRings, ReplyFrames, 0x1028);

struct LsiIoc {
    SpinLock lock;
    u8* pShared;                  // the shared area
    LsiIocFifos* ioc_data;
    u32 uBdf;
    u32 IOBAR;                    // where the I/O window is claimed, 0 none
    u64 Mem0;                     // the memory window's address, 0 none
    u8* pRegs;                    // the register block (start of the shared area)
    u8 doorbell_activated;
    u32 reset_in_progress;
    u32 req_written_dword;
    u32 req_sz_dword;
    u32 reply_read_word;
    u32 reply_sz_word;
    DevIrqInfo irq;
    PCIDevice_t* pPci;
    // The created target buffers; null for targets without one.
    LsiTargetRings* Targets[LSI_TARGETS];
    u32 uWriteSequence;           // position in the write-sequence key
    u64 uMappedPage;              // the memory window's page, 0 none
    PhyPageInfo PageInfo[1];
};

extern LsiIoc g_LsiIoc;

} // namespace Mon
