// The LSI MPT registers with side effects: the doorbell and its handshake,
// the interrupt status, the write sequence and diagnostic reset, the
// request post (IOC messages answered here, the rest handed to the host's
// target workers), the reply queue and the free reply frames.
#include "Emulation/Scsi/Lsi.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Scsi\\Lsi\\lsi_mmio"

namespace Mon {

namespace {

constexpr u32 WRITE_SEQUENCE_KEYS[5] = {0x4, 0xB, 0x2, 0x7, 0xD};

u32 Doorbell(LsiIoc* ioc) { return AtomicRead32(LsiShared(ioc, LSI_SH_DOORBELL)); }
u32 IocState(LsiIoc* ioc) { return Doorbell(ioc) >> LSI_STATE_SHIFT; }
bool Operational(LsiIoc* ioc) { return IocState(ioc) == LSI_STATE_OPERATIONAL; }
u32 SharedU32(LsiIoc* ioc, u32 offset) { return AtomicRead32(LsiShared(ioc, offset)); }
u64 Present(LsiIoc* ioc)
{
    u64 mask;
    memcpy(&mask, ioc->pShared + LSI_SH_PRESENT, sizeof mask);
    return mask;
}
u64 FrameAddress(LsiIoc* ioc, u32 low) { return (u64)SharedU32(ioc, LSI_SH_MFA_HIGH) << 32 | low; }

void Put16(u8* p, u32 v) { memcpy(p, &v, 2); }
void Put32(u8* p, u32 v) { memcpy(p, &v, 4); }
u32 Get32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

void SetInterrupt(LsiIoc* ioc, u32 bit)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), bit);
    LsiRaiseInterrupt(ioc);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

// The IOC cannot give the guest a reply it owes (no free reply frame, no
// room for the descriptor): it faults, which the guest's driver sees in
// the doorbell and answers with a reset, instead of waiting for ever.
void Fault(LsiIoc* ioc, u32 code, u32 function)
{
    OutputToLog(0, "[LSI] IOC fault 0x%04X (function 0x%02X)", code, function);
    const u32 word = (Doorbell(ioc) & 0x07000000) | LSI_STATE_FAULT << LSI_STATE_SHIFT | code;
    AtomicWrite32(LsiShared(ioc, LSI_SH_DOORBELL), word);
    SetInterrupt(ioc, LSI_HIS_DOORBELL);
}

// A reply's common header: MsgLength, Function and MsgContext.
void Header(u8* reply, const u8* request, u32 bytes)
{
    reply[2] = (u8)(bytes / 4);
    reply[3] = request[3];
    memcpy(reply + 8, request + 8, 4);
}

// A header with an IOCStatus: the answer to what the IOC does not do.
u32 StatusReply(u8* reply, const u8* request, u16 status)
{
    Header(reply, request, 20);
    Put16(reply + 14, status);
    return 20;
}

void IocInitUpdate(LsiIoc* ioc, const u8* request)
{
    AtomicWrite32(LsiShared(ioc, LSI_SH_MAX_DEVICES), request[5] ? request[5] : 256);
    AtomicWrite32(LsiShared(ioc, LSI_SH_MAX_BUSES), request[6]);
    AtomicWrite32(LsiShared(ioc, LSI_SH_MFA_HIGH), Get32(request + 16));
    AtomicWrite32(LsiShared(ioc, LSI_SH_SENSE_HIGH), Get32(request + 20));
    AtomicWrite32(LsiShared(ioc, LSI_SH_REPLY_FRAME_SIZE), (u32)request[12] | (u32)request[13] << 8);
    const u32 word = Doorbell(ioc);
    const u32 who = (u32)(request[0] & 7) << 24;
    if (word >> LSI_STATE_SHIFT == LSI_STATE_READY)
        AtomicWrite32(LsiShared(ioc, LSI_SH_DOORBELL),
                      (word & 0x08FFFFFF) | who | LSI_STATE_OPERATIONAL << LSI_STATE_SHIFT);
    else
        AtomicWrite32(LsiShared(ioc, LSI_SH_DOORBELL), (word & 0xF8FFFFFF) | who);
}

// Whether port P is one the IOC answers for.
bool PortAnswered(LsiIoc* ioc, u32 port) { return port <= 63 || (Present(ioc) >> (port % 64) & 1); }

// The IOC's own messages: the reply's bytes, 0 when there is none. IOC_INIT
// updates the IOC first.
u32 BuildReply(LsiIoc* ioc, const u8* request, u8* reply)
{
    memset(reply, 0, LSI_HANDSHAKE_REPLY_BYTES);
    const u8 function = request[3];
    const bool operational = Operational(ioc);
    switch (function) {
    case MPI_FUNCTION_IOC_INIT:
        IocInitUpdate(ioc, request);
        Header(reply, request, 20);
        reply[0] = request[0];
        reply[5] = request[5];
        reply[6] = request[6];
        return 20;
    case MPI_FUNCTION_IOC_FACTS: {
        Header(reply, request, 80);
        Put16(reply + 0, 0x0105);
        reply[20] = 0x80;
        reply[21] = (u8)(Doorbell(ioc) >> 24 & 7);
        reply[22] = 0x20;
        Put16(reply + 24, 0x3FF);
        Put16(reply + 26, 0x20);
        Put32(reply + 32, SharedU32(ioc, LSI_SH_MFA_HIGH));
        Put16(reply + 36, 0x3FF);
        reply[38] = (u8)SharedU32(ioc, LSI_SH_PORT);
        Put32(reply + 40, SharedU32(ioc, LSI_SH_SENSE_HIGH));
        const u32 frame = SharedU32(ioc, LSI_SH_REPLY_FRAME_SIZE);
        Put16(reply + 44, frame < 0x80 ? frame : 0x80);
        reply[46] = (u8)SharedU32(ioc, LSI_SH_MAX_DEVICES);
        reply[47] = (u8)SharedU32(ioc, LSI_SH_MAX_BUSES);
        return 80;
    }
    case MPI_FUNCTION_PORT_FACTS: {
        Header(reply, request, 40);
        const u32 port = request[6];
        if (!PortAnswered(ioc, port))
            return 40;
        const u32 model = SharedU32(ioc, LSI_SH_MODEL);
        if (model == LSI_MODEL_SAS) {
            reply[21] = 0x30;
            Put16(reply + 22, 16);
            Put16(reply + 24, SharedU32(ioc, LSI_SH_PORT));
            Put16(reply + 26, 9);
        } else if (model == LSI_MODEL_PARALLEL) {
            reply[6] = (u8)port;
            reply[21] = 1;
            Put16(reply + 22, 16);
            Put16(reply + 24, 7);
            Put16(reply + 26, 9);
        }
        return 40;
    }
    case MPI_FUNCTION_PORT_ENABLE:
        if (!operational)
            return StatusReply(reply, request, MPI_IOCSTATUS_INVALID_STATE);
        Header(reply, request, 20);
        if (PortAnswered(ioc, request[6]))
            reply[6] = request[6];
        return 20;
    case MPI_FUNCTION_EVENT_NOTIFICATION:
        if (!operational)
            return StatusReply(reply, request, MPI_IOCSTATUS_INVALID_STATE);
        Header(reply, request, 32);
        Put16(reply + 0, 1);
        reply[7] = 0x80;
        Put32(reply + 20, 0x0A);
        Put32(reply + 28, request[0]);
        return 32;
    case MPI_FUNCTION_FW_DOWNLOAD:
    case MPI_FUNCTION_FW_UPLOAD: {
        if (!operational)
            return StatusReply(reply, request, MPI_IOCSTATUS_INVALID_STATE);
        const u32 bytes = function == MPI_FUNCTION_FW_DOWNLOAD ? 20 : 24;
        Header(reply, request, bytes);
        return bytes;
    }
    default:
        // Through the handshake or without a handler: refused, so that the
        // guest does not wait for a reply that never comes.
        return StatusReply(reply, request, MPI_IOCSTATUS_INVALID_FUNCTION);
    }
}

// Takes a free reply frame; 0 when the FIFO holds none.
u32 TakeFreeFrame(LsiIoc* ioc)
{
    u32 frame = 0;
    if (ByteRingRead(&ioc->ioc_data->ReplyFree, &frame, 4) != 4)
        return 0;
    return frame;
}

// Writes a reply into the frame and posts its address reply.
void PostAddressReply(LsiIoc* ioc, u32 frame, const u8* reply, u32 bytes, u32 function)
{
    const u64 address = FrameAddress(ioc, frame);
    if (PhyMemIsGuestRam(address, bytes))
        PhyMemWrite(address, bytes, reply);
    else
        OutputToLog(0, "[LSI] reply frame 0x%llx is not guest memory", address);
    const u32 descriptor = frame >> 1 | MPI_ADDRESS_REPLY;
    if (ByteRingWrite(&ioc->ioc_data->ReplyPost, &descriptor, 4) != 4) {
        Fault(ioc, LSI_FAULT_NO_RESOURCES, function);
        return;
    }
    SetInterrupt(ioc, LSI_HIS_REPLY);
}

// Task management through the handshake: reported done once the host has
// finished every request it was handed, so that no transfer of the
// affected commands reaches guest memory after the guest has the reply.
void TaskManagement(LsiIoc* ioc, const u8* request)
{
    SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
    SpinLockAcquire(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
    const u32 frame = TakeFreeFrame(ioc);
    SpinLockRelease(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
    if (!frame) {
        Fault(ioc, LSI_FAULT_NO_RESOURCES, MPI_FUNCTION_SCSI_TASK_MGMT);
        return;
    }
    u8 reply[24];
    memcpy(reply, request, sizeof reply);
    reply[2] = 6;
    reply[4] = 0;
    memset(reply + 14, 0, 6);
    PostAddressReply(ioc, frame, reply, sizeof reply, MPI_FUNCTION_SCSI_TASK_MGMT);
}

// The request in the handshake buffer; under `lock`, which it may drop for
// the host.
void HandshakeMessage(LsiIoc* ioc)
{
    u8 request[LSI_HANDSHAKE_DWORDS * 4];
    memcpy(request, ioc->pShared + LSI_SH_REQUEST, sizeof request);
    if (request[3] == MPI_FUNCTION_SCSI_TASK_MGMT) {
        SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
        TaskManagement(ioc, request);
        SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
        return;
    }
    u8* reply = ioc->pShared + LSI_SH_REPLY;
    const u32 bytes = BuildReply(ioc, request, reply);
    ioc->reply_read_word = 0;
    ioc->reply_sz_word = bytes / 2;
    AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), LSI_HIS_DOORBELL);
    LsiRaiseInterrupt(ioc);
}

void StartHandshake(LsiIoc* ioc, u32 value)
{
    const u32 dwords = value >> 16 & 0xFF;
    // The request buffer holds 32 dwords.
    if (dwords > LSI_HANDSHAKE_DWORDS) {
        OutputToLog(0, "[LSI] handshake of %u dwords refused", dwords);
        return;
    }
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    ioc->req_written_dword = 0;
    ioc->req_sz_dword = dwords;
    ioc->reply_read_word = 0;
    ioc->reply_sz_word = 0;
    ioc->doorbell_activated = 1;
    AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), LSI_HIS_DOORBELL);
    LsiRaiseInterrupt(ioc);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

// Hands a request to a target's worker: the reply frame and the request
// under lock_rf, so that two posters cannot pair one's frame with the
// other's request. False when the rings are full.
bool HandToTarget(LsiIoc* ioc, LsiTargetRings* rings, u32 request, u32 frame)
{
    if (ByteRingWrite(&rings->ReplyFrames, &frame, 4) != 4)
        return false;
    if (ByteRingWrite(&rings->Requests, &request, 4) != 4) {
        // Cannot happen while frames and requests go in pairs; the frame
        // ring then has one more than the request ring.
        OutputToLog(0, "[LSI] request ring out of step");
        return false;
    }
    return true;
}

} // namespace

void LsiDoorbellWrite(LsiIoc* ioc, u32 value)
{
    if (!ioc->doorbell_activated) {
        const u32 function = value >> 24;
        switch (function) {
        case MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET:
        case MPI_FUNCTION_IO_UNIT_RESET:
            LsiUnitReset(ioc);
            return;
        case MPI_FUNCTION_HANDSHAKE:
            StartHandshake(ioc, value);
            return;
        default:
            OutputToLog(0, "[LSI] doorbell function 0x%02X ignored", function);
            return;
        }
    }
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    if (ioc->req_sz_dword) {
        if (ioc->req_written_dword < LSI_HANDSHAKE_DWORDS)
            AtomicWrite32(LsiShared(ioc, LSI_SH_REQUEST + 4 * ioc->req_written_dword), value);
        ioc->req_written_dword++;
        ioc->req_sz_dword--;
    }
    if (!ioc->req_sz_dword)
        HandshakeMessage(ioc);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

u32 LsiDoorbellRead(LsiIoc* ioc)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    const u32 word = Doorbell(ioc);
    u32 value = word & 0xF7000000;
    if (word >> LSI_STATE_SHIFT == LSI_STATE_FAULT)
        value |= word & 0xFFFF;
    if (ioc->doorbell_activated && !ioc->reset_in_progress) {
        value |= LSI_DOORBELL_ACTIVE;
        // The reply's words, and nothing past them.
        if (!ioc->req_sz_dword && ioc->reply_sz_word) {
            const u8* reply = ioc->pShared + LSI_SH_REPLY + 2 * ioc->reply_read_word;
            value |= (u32)reply[0] | (u32)reply[1] << 8;
            ioc->reply_read_word++;
            ioc->reply_sz_word--;
        }
        AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), LSI_HIS_DOORBELL);
        LsiRaiseInterrupt(ioc);
    }
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    return value;
}

void LsiInterruptStatusWrite(LsiIoc* ioc)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    if (ioc->doorbell_activated) {
        if (!ioc->req_sz_dword && !ioc->reply_sz_word)
            ioc->doorbell_activated = 0;
        AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), LSI_HIS_DOORBELL);
    } else {
        AtomicAnd32(LsiReg(ioc, LSI_HOST_INT_STATUS), ~LSI_HIS_DOORBELL);
    }
    LsiRaiseInterrupt(ioc);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

void LsiWriteSequence(LsiIoc* ioc, u32 value)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    AtomicAnd32(LsiReg(ioc, LSI_HOST_DIAGNOSTIC), ~LSI_DIAG_WRITE_ENABLE);
    const u32 key = value & 0xF;
    if (key == 0xF) {
        ioc->uWriteSequence = 0;
    } else if (ioc->uWriteSequence < MON_ARRAY_SIZE(WRITE_SEQUENCE_KEYS)) {
        if (key != WRITE_SEQUENCE_KEYS[ioc->uWriteSequence])
            ioc->uWriteSequence = 0;
        else if (++ioc->uWriteSequence == MON_ARRAY_SIZE(WRITE_SEQUENCE_KEYS))
            AtomicOr32(LsiReg(ioc, LSI_HOST_DIAGNOSTIC), LSI_DIAG_WRITE_ENABLE);
    }
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

void LsiHostDiagnosticWrite(LsiIoc* ioc, u32 value)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    AtomicWrite32(LsiReg(ioc, LSI_HOST_DIAGNOSTIC), value & 0xFF);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    if (value & (LSI_DIAG_RESET_ADAPTER | LSI_DIAG_WRITE_ENABLE))
        LsiControllerReset(ioc);
}

void LsiUnitReset(LsiIoc* ioc)
{
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    ioc->reset_in_progress = 1;
    AtomicWrite32(LsiShared(ioc, LSI_SH_DOORBELL),
                  (Doorbell(ioc) & 0x0FFFFFFF) | LSI_STATE_READY << LSI_STATE_SHIFT);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
    ByteRingInit(&ioc->ioc_data->ReplyFree, LSI_RING_BYTES);
    ByteRingInit(&ioc->ioc_data->ReplyPost, LSI_RING_BYTES);
    LsiControllerReset(ioc);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    AtomicWrite32(&ioc->reset_in_progress, 0);
}

void LsiRequestPost(LsiIoc* ioc, u32 value)
{
    const u32 low = value & LSI_REQUEST_ADDRESS_MASK;
    if (!Operational(ioc) || !low) {
        OutputToLog(0, "[LSI] request 0x%08X posted in state %u ignored", value, IocState(ioc));
        return;
    }
    u8 request[LSI_REQUEST_BYTES];
    const u64 address = FrameAddress(ioc, low);
    if (!PhyMemIsGuestRam(address, sizeof request)) {
        OutputToLog(0, "[LSI] request frame 0x%llx is not guest memory", address);
        return;
    }
    PhyMemRead(address, sizeof request, request);
    const u8 function = request[3];
    SpinLockAcquire(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
    const u32 frame = TakeFreeFrame(ioc);
    if (!frame) {
        SpinLockRelease(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
        Fault(ioc, LSI_FAULT_NO_RESOURCES, function);
        return;
    }
    u8 reply[LSI_HANDSHAKE_REPLY_BYTES];
    if (function == MPI_FUNCTION_SCSI_IO_REQUEST || function == MPI_FUNCTION_SCSI_TASK_MGMT ||
        function == MPI_FUNCTION_CONFIG) {
        u32 target = LSI_HOST_TARGET;
        if (function != MPI_FUNCTION_CONFIG && request[0] <= 63 && (Present(ioc) >> request[0] & 1))
            target = request[0];
        LsiTargetRings* rings = target < LSI_TARGETS ? ioc->Targets[target] : nullptr;
        if (rings && HandToTarget(ioc, rings, low, frame)) {
            SpinLockRelease(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
            SendAsyncProcessActivate3(rings->iAsyncIndex);
            return;
        }
        SpinLockRelease(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
        // No worker for the target, or its rings are full.
        const u32 bytes = StatusReply(reply, request, rings ? MPI_IOCSTATUS_INSUFFICIENT_RESOURCES
                                                            : MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE);
        if (function == MPI_FUNCTION_SCSI_IO_REQUEST)
            memcpy(reply, request, 2);
        PostAddressReply(ioc, frame, reply, bytes, function);
        return;
    }
    SpinLockRelease(&ioc->ioc_data->lock_rf, MON_LOCK_SITE("&ioc->ioc_data->lock_rf"));
    const u32 bytes = BuildReply(ioc, request, reply);
    PostAddressReply(ioc, frame, reply, bytes, function);
}

u32 LsiReplyQueueRead(LsiIoc* ioc)
{
    SpinLockAcquire(&ioc->ioc_data->lock_r, MON_LOCK_SITE("&ioc->ioc_data->lock_r"));
    u32 descriptor = 0xFFFFFFFF;
    const bool taken = ByteRingRead(&ioc->ioc_data->ReplyPost, &descriptor, 4) == 4;
    u8* next;
    const bool empty = ByteRingPeek(&ioc->ioc_data->ReplyPost, &next) == 0;
    SpinLockRelease(&ioc->ioc_data->lock_r, MON_LOCK_SITE("&ioc->ioc_data->lock_r"));
    if (!taken)
        descriptor = 0xFFFFFFFF;
    // The reply interrupt tells that the FIFO holds replies.
    if (empty) {
        SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
        AtomicAnd32(LsiReg(ioc, LSI_HOST_INT_STATUS), ~LSI_HIS_REPLY);
        LsiRaiseInterrupt(ioc);
        SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    }
    return descriptor;
}

void LsiReplyFreePost(LsiIoc* ioc, u32 value)
{
    if (AtomicRead32(&ioc->reset_in_progress))
        return;
    if (ByteRingWrite(&ioc->ioc_data->ReplyFree, &value, 4) != 4)
        OutputToLog(0, "[LSI] free reply frame 0x%08X dropped: the FIFO is full", value);
}

} // namespace Mon
