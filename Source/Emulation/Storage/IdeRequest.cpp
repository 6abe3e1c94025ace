// IDE requests to the host's disk worker: the hand-off of a filled-in
// record, the wait for a request still at the host, and the completion step
// that the asynchronous event word's bits 0 to 3 start.
#include "Emulation/Storage/Ide.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Storage/Atapi.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Storage\\Ide"

namespace Mon {

namespace {

constexpr u32 WAIT_REQUEST_SIZE = 28;
constexpr u32 WAIT_REQUEST_CODE_OFFSET = 12;

// Clears one device's bit; true when it was set.
bool TakeEventBit(u32 n)
{
    volatile u64* events = AsyncEventWord();
    if (!events)
        return false;
    const u64 bit = 1ull << n;
    u64 old = AtomicRead64(events);
    for (;;) {
        const u64 found = AtomicCmpXchg64(events, old, old & ~bit);
        if (found == old)
            return old & bit;
        old = found;
    }
}

void Complete(IdeRequest* r)
{
    if (!r->uBusy) {
        OutputToLog(0, "Process IDE%u request while IDE request isn't busy!", r->uStackIndex);
        OutputToLog(0, "PANIC@102.17.2(%u,0x%X,0x%X)", r->uStackIndex, (u32)r->uCommand, r->uOperation);
    }
    r->uBusy = 0;
    if (r->uOperation == IDE_OP_READ && r->uPrdTable)
        IdeAnnounceDmaRead(r);
    IDE_CHANNEL* channel = IdeChannelOf(r);
    switch (r->uDeviceType) {
    case IDE_TYPE_NONE:
        MON_ABORT("PANIC@102.18(%u)", r->uStackIndex);
    case IDE_TYPE_ATAPI:
        if (r->uOperation != IDE_OP_COMMAND) {
            AtapiCompleteTransfer(channel, r);
            break;
        }
        IdeCommandCompletion(channel, r);
        break;
    case IDE_TYPE_DISK:
        IdeCommandCompletion(channel, r);
        break;
    default:
        break;
    }
}

// Returns once the host finished the record's request.
void WaitForHost(const IdeRequest* r)
{
    u8 request[WAIT_REQUEST_SIZE] = {};
    const u32 index = r->uStackIndex;
    const u32 code = API_WAIT_RESULT_IDE;
    memcpy(request, &index, sizeof index);
    memcpy(request + WAIT_REQUEST_CODE_OFFSET, &code, sizeof code);
    SendApiRequest(API_WAIT_RESULT_IDE, request, WAIT_REQUEST_SIZE, WAIT_REQUEST_SIZE);
}

IdeRequest* RecordOf(u32 n)
{
    const IDE_CHANNEL& c = g_PciIde.Channel[n / 2];
    return (n & 1) ? c.pSlave : c.pMaster;
}

} // namespace

void IdeHandOver(IdeRequest* r)
{
    StoreFence();
    r->uBusy = 1;
    SendAsyncProcessActivate3(r->iAsyncIndex);
}

void IdeSubmitRequest(u32 operation, IDE_CHANNEL*, IdeRequest* r)
{
    CheckIdeRequestBusy(r);
    r->uOperation = operation;
    r->uByteCount = r->uSectorCount * IDE_SECTOR;
    r->uPrdTable = 0;
    IdeHandOver(r);
}

void CheckIdeRequestBusy(IdeRequest* r)
{
    if (!r->uBusy)
        return;
    WaitForHost(r);
    TakeEventBit(r->uStackIndex);
    r->uBusy = 0;
    // The host keeps BSY in its outcome for the completion to end; a request
    // taken back without its completion leaves that outcome, not busy.
    r->uStatus &= (u8)~IDE_STATUS_BSY;
}

void IdeProcessCompletion()
{
    volatile u64* events = AsyncEventWord();
    if (!events || !(AtomicRead64(events) & ASYNC_EVENT_IDE))
        return;
    const bool locking = SpinLocksActive();
    for (u32 n = 0; AtomicRead64(events) & ASYNC_EVENT_IDE; n = (n + 1) % IDE_DEVICES) {
        if (!(AtomicRead64(events) & AsyncEventIde(n)))
            continue;
        IdeRequest* r = RecordOf(n);
        if (!r) {
            TakeEventBit(n);
            continue;
        }
        if (locking && !SpinLockTryTake(&r->Lock)) {
            HwPause();
            continue;
        }
        if (TakeEventBit(n))
            Complete(r);
        if (locking)
            SpinLockReleaseAlways(&r->Lock, "lock @ Emulation\\Storage\\Ide:2705");
    }
}

void IdeFinishHostRequests()
{
    for (u32 n = 0; n < IDE_DEVICES; n++)
        if (const IdeRequest* r = RecordOf(n); r && r->uBusy)
            WaitForHost(r);
    IdeProcessCompletion();
}

} // namespace Mon
