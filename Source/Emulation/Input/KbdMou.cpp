// The PS/2 controller: status, command byte, controller commands, the
// output FIFO shared by the keyboard and the mouse, the interrupt lines and
// the pacing of the host's keyboard bytes.
#include "Emulation/Input/KbdMou.h"
#include "Emulation/Input/KbdMouRow.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/Devices.h"
#include "Std/Runtime.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/Time/RealTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/CmosState.h"

// Emulates the keyboard controller behind the data and command ports. Bytes reach the guest
// through a single output stage with three sources in fixed order: the FIFO, the host's keyboard
// queue and the mouse. KbdMouUpdateOutputBuffer moves the next byte in while OBF is clear, and a
// guest read takes it out and refills. The port handlers, the timer callback and the host event
// handler take the controller lock, and the helpers they call rely on it being held. KbdMouInit
// registers the interrupt lines and then runs KbdMouPowerOn, which connects the host queues.
#define MON_SOURCE_FILE "Emulation\\Input\\KbdMou"
#define KBD_LOCK_SITE MON_LOCK_SITE("&MonState.Emulate.KbdMouState.Controller.lckData")

namespace Mon {

KbdMouStateRecord g_KbdMouState;

// The two lines are kept outside g_KbdMouState, so the memset in KbdMouPowerOn does not wipe their
// registration.
DevIrqInfo kbdInt;
DevIrqInfo mouInt;

namespace {

constexpr u32 KBD_IRQ = 1;
constexpr u32 MOU_IRQ = 12;
// Used when "devices.kbd.delay" is not set; counted in the units of GetSystemTime, with which it
// is compared.
constexpr u32 KBD_DELAY_DEFAULT = 1000;
constexpr u8 CMOS_EQUIPMENT_PS2_MOUSE = 0x04;

// Command-byte bits.
constexpr u8 CB_KBD_IRQ = 0x01;
constexpr u8 CB_MOU_IRQ = 0x02;
// Same bit position as the system flag in the status register, so it is copied between the two
// without shifting.
constexpr u8 CB_SYSTEM = 0x04;
// The two disable bits have the opposite sense of the bEnable fields, so both conversions invert
// them.
constexpr u8 CB_KBD_DISABLED = 0x10;
constexpr u8 CB_AUX_DISABLED = 0x20;
constexpr u8 CB_TRANSLATE = 0x40;

// Output-port bits of command 0xD0 and the data of 0xD1.
constexpr u8 OUTPORT_NO_RESET = 0x01;
constexpr u8 OUTPORT_A20 = 0x02;
constexpr u8 OUTPORT_OBF = 0x10;
constexpr u8 OUTPORT_AUX = 0x20;

constexpr u8 SELF_TEST_PASSED = 0x55;
constexpr u8 INPUT_PORT_VALUE = 0xA0;

KbdMouStateRecord& State() { return g_KbdMouState; }
KbdControllerState& Ctl() { return State().Controller; }

void Lock() { SpinLockAcquire(&Ctl().lckData, KBD_LOCK_SITE); }
void Unlock() { SpinLockRelease(&Ctl().lckData, KBD_LOCK_SITE); }

bool OutputFull() { return (Ctl().Status & KBD_STATUS_OBF) != 0; }

// Positions restored from a state image are not trusted to be below the
// FIFO size.
u32 FifoIndex(u8 position) { return position % KBD_FIFO_ENTRIES; }
u8 FifoNext(u8 position) { return (u8)((FifoIndex(position) + 1) % KBD_FIFO_ENTRIES); }
// Equal positions mean empty. One slot therefore stays unused, and the FIFO holds KBD_FIFO_ENTRIES
// - 1 bytes.
bool FifoEmpty() { return FifoIndex(Ctl().cHead) == FifoIndex(Ctl().cTail); }
bool FifoFull() { return FifoNext(Ctl().cTail) == FifoIndex(Ctl().cHead); }

u8 CommandByte()
{
    // The command byte is not stored; it is rebuilt from the fields that SetCommandByte splits it
    // into. With both interrupts on, the keyboard enabled, the mouse disabled and translation on,
    // it is 0x01 + 0x02 + 0x20 + 0x40 = 0x63, plus the system bit.
    const KbdControllerState& c = Ctl();
    u8 value = (u8)(c.Status & CB_SYSTEM);
    if (c.bKbdIrqEnable)
        value |= CB_KBD_IRQ;
    if (c.bMouIrqEnable)
        value |= CB_MOU_IRQ;
    if (!c.bEnableKeyboard)
        value |= CB_KBD_DISABLED;
    if (!c.bEnableAux_IbmMode)
        value |= CB_AUX_DISABLED;
    if (c.bConvertIbmScanCode)
        value |= CB_TRANSLATE;
    return value;
}

void SetCommandByte(u8 value)
{
    KbdControllerState& c = Ctl();
    // For example 0x47 turns on both interrupts, the system flag and translation, and leaves both
    // devices enabled because bits 4 and 5 are clear.
    c.bKbdIrqEnable = (value & CB_KBD_IRQ) != 0;
    c.bMouIrqEnable = (value & CB_MOU_IRQ) != 0;
    c.bEnableKeyboard = (value & CB_KBD_DISABLED) == 0;
    c.bEnableAux_IbmMode = (value & CB_AUX_DISABLED) == 0;
    c.bConvertIbmScanCode = (value & CB_TRANSLATE) != 0;
    c.Status = (u8)((c.Status & ~(KBD_STATUS_SYSTEM | KBD_STATUS_COMMAND)) | (value & CB_SYSTEM));
    // A byte may already be waiting when its interrupt is turned on. The line is raised for it
    // below, since PutKeyboardByte raised none while the interrupt was off.
    const bool kbdByte = OutputFull() && !(c.Status & KBD_STATUS_AUX);
    const bool mouByte = OutputFull() && (c.Status & KBD_STATUS_AUX);
    if (!c.bKbdIrqEnable)
        PicLowerIrq(&kbdInt);
    else if (kbdByte)
        PicRaiseIrq(&kbdInt);
    if (!c.bMouIrqEnable)
        PicLowerIrq(&mouInt);
    else if (mouByte)
        PicRaiseIrq(&mouInt);
    // Disabling a device drops the input the host has queued for it, so old keys or movements do
    // not appear when it is enabled again.
    if (!c.bEnableKeyboard)
        KbdMouEmptyKeyboardQueue();
    if (!c.bEnableAux_IbmMode)
        KbdMouEmptyMouseQueue();
}

void QueueIfOutputEmpty(u8 byte)
{
    // A reply is given up, not queued, while the guest has an unread byte.
    if (!OutputFull())
        KbdMouQueueByte(byte, KBD_ENTRY_KEYBOARD);
}

void PutKeyboardByte(u8 byte)
{
    KbdControllerState& c = Ctl();
    c.cKbdOutBuf = byte;
    // OBF set with AUX clear marks the byte as the keyboard's; DataRead chooses the buffer and the
    // line to lower from these two bits.
    c.Status = (u8)((c.Status | KBD_STATUS_OBF) & ~KBD_STATUS_AUX);
    if (c.bKbdIrqEnable)
        PicRaiseIrq(&kbdInt);
}

// Accepts a null queue, which is what KbdMouKeyboardQueue gives after KbdMouClose.
bool KeyboardQueueReady(const KbdReq* q) { return q && Ctl().bEnableKeyboard && q->uHead != q->uTail; }

void TakeKeyboardByte(KbdReq* q)
{
    // The index is in memory the host shares, so it is reduced to the ring size before it is used
    // on aBytes.
    const u32 head = AtomicRead32(&q->uHead) % HOST_QUEUE_BYTES;
    PutKeyboardByte(q->aBytes[head]);
    // Moved on only after the byte has been read, as this hands the slot back to the producer.
    AtomicWrite32(&q->uHead, (head + 1) % HOST_QUEUE_BYTES);
}

void ControllerCommand(u8 command)
{
    KbdControllerState& c = Ctl();
    c.bEnableKeyboard = 1;
    c.Status &= (u8)~KBD_STATUS_COMMAND;
    // A new command cancels an earlier one that was still waiting for its data byte.
    c.bFollowByteTo60h = 0;
    c.cCommandValue = command;
    switch (command) {
    case 0x20:
        QueueIfOutputEmpty(CommandByte());
        break;
    // These take a parameter: the next write to the data port goes to DataWrite, which finds the
    // command in cCommandValue.
    case 0x60:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xD4:
        c.bFollowByteTo60h = 1;
        break;
    case 0xA7:
        c.bEnableAux_IbmMode = 0;
        break;
    case 0xA8:
        c.bEnableAux_IbmMode = 1;
        break;
    // The mouse and keyboard interface tests; 0x00 reports no error.
    case 0xA9:
    case 0xAB:
        QueueIfOutputEmpty(0x00);
        break;
    case 0xAA:
        if (!OutputFull()) {
            // The system flag tells firmware that the self test has passed, so it is set together
            // with the reply.
            c.Status |= KBD_STATUS_SYSTEM;
            KbdMouQueueByte(SELF_TEST_PASSED, KBD_ENTRY_KEYBOARD);
        }
        break;
    case 0xAD:
        c.bEnableKeyboard = 0;
        break;
    case 0xAE:
        c.bEnableKeyboard = 1;
        break;
    case 0xC0:
        QueueIfOutputEmpty(INPUT_PORT_VALUE);
        break;
    case 0xD0: {
        u8 port = OUTPORT_NO_RESET;
        if (c.Status & KBD_STATUS_AUX)
            port |= OUTPORT_AUX;
        if (c.Status & KBD_STATUS_OBF)
            port |= OUTPORT_OBF;
        // With A20 on and nothing waiting the reply is 0x01 + 0x02 = 0x03.
        if (AtomicReadRelaxed(&MonState.System.bLineA20))
            port |= OUTPORT_A20;
        QueueIfOutputEmpty(port);
        break;
    }
    case 0xDD:
        SetLineA20(0);
        break;
    case 0xDF:
        SetLineA20(1);
        break;
    case 0xFE:
        SendResetRequest("keyboard controller");
        break;
    // Accepted without any effect, as are 0xF0 to 0xFD below; other unknown commands are logged.
    case 0xA0:
    case 0xA1:
    case 0xC1:
    case 0xC2:
    case 0xE0:
    case 0xFF:
        break;
    default:
        if (command >= 0xF0 && command <= 0xFD)
            break;
        OutputToLog(0, "PANIC@86.6(0x%x,0x%x)", KBD_PORT_COMMAND, command);
        break;
    }
}

void DataWrite(u8 value)
{
    KbdControllerState& c = Ctl();
    c.Status &= (u8)~KBD_STATUS_COMMAND;
    // With no command waiting for data, the byte is meant for the keyboard itself.
    if (!c.bFollowByteTo60h) {
        KbdMouKeyboardWrite(value);
        return;
    }
    if (c.Status & KBD_STATUS_IBF)
        MON_ABORT("PANIC@86.3");
    // Cleared before the command is carried out, so each command takes exactly one data byte.
    c.bFollowByteTo60h = 0;
    switch (c.cCommandValue) {
    case 0x60:
        SetCommandByte(value);
        break;
    case 0xD1:
        // Bit 1 sets the A20 line and a clear bit 0 asks for a reset: 0x03 turns A20 on, 0x01
        // turns it off, and 0x02 turns it on and resets the machine.
        SetLineA20((value & OUTPORT_A20) ? 1 : 0);
        if (!(value & OUTPORT_NO_RESET)) {
            OutputToLog(0, "PANIC@86.14");
            SendResetRequest("keyboard controller");
        }
        break;
    // The byte comes back to the guest as if the keyboard had sent it; 0xD3 does the same for the
    // mouse.
    case 0xD2:
        KbdMouQueueByte(value, KBD_ENTRY_KEYBOARD);
        break;
    case 0xD3:
        KbdMouQueueByte(value, KBD_ENTRY_MOUSE);
        break;
    case 0xD4:
        KbdMouMouseWrite(value);
        break;
    default:
        OutputToLog(0, "PANIC@86.5(0x%02x,0x%02x)", c.cCommandValue, value);
        break;
    }
}

u8 DataRead()
{
    KbdControllerState& c = Ctl();
    if (!OutputFull()) {
        if (c.Status & KBD_STATUS_AUX)
            OutputToLog(0, "PANIC@86.1");
        // Gives a byte held back by pacing or still in a queue a chance to arrive before this read
        // is answered.
        KbdMouUpdateOutputBuffer();
    }
    u8 value;
    if (c.Status & KBD_STATUS_AUX) {
        value = c.cMouOutBuf;
        // AUX has to go together with OBF: KbdMouQueueByte aborts if it finds AUX set with an
        // empty output buffer.
        c.Status &= (u8)~(KBD_STATUS_OBF | KBD_STATUS_AUX);
        PicLowerIrq(&mouInt);
    } else if (c.Status & KBD_STATUS_OBF) {
        value = c.cKbdOutBuf;
        c.Status &= (u8)~KBD_STATUS_OBF;
        PicLowerIrq(&kbdInt);
    } else {
        // With nothing to deliver, the read repeats the last keyboard byte and changes no state.
        value = c.cKbdOutBuf;
    }
    // The value is already saved, so the next byte can move in now. Its line was lowered first, so
    // raising it again gives the edge the interrupt controller needs.
    KbdMouUpdateOutputBuffer();
    return value;
}

volatile u64* EventWord() { return AsyncEventWord(); }

void ClearHostEventBits()
{
    // An atomic AND clears only the keyboard and mouse bits and keeps events that others set in
    // the same word at that moment.
    if (volatile u64* events = EventWord())
        AtomicAnd64(events, ~ASYNC_EVENT_KBD_MOUSE);
}

} // namespace

KbdReq* KbdMouKeyboardQueue()
{
    // Both queues lie at fixed offsets in one buffer. The pointer is null before KbdMouPowerOn and
    // after KbdMouClose, so callers check the result.
    u8* area = State().pAsyncReq;
    return area ? reinterpret_cast<KbdReq*>(area + KBD_REQ_OFFSET) : nullptr;
}

MouReq* KbdMouMouseQueue()
{
    u8* area = State().pAsyncReq;
    return area ? reinterpret_cast<MouReq*>(area + MOU_REQ_OFFSET) : nullptr;
}

void KbdMouEmptyKeyboardQueue()
{
    // The consumer empties the ring by moving its own index up to the tail; the tail belongs to
    // the producer and is not written.
    if (KbdReq* q = KbdMouKeyboardQueue())
        AtomicWrite32(&q->uHead, AtomicRead32(&q->uTail));
}

void KbdMouEmptyMouseQueue()
{
    if (MouReq* q = KbdMouMouseQueue())
        AtomicWrite32(&q->uHead, AtomicRead32(&q->uTail));
}

void KbdMouEmptyHostQueues()
{
    KbdMouEmptyKeyboardQueue();
    KbdMouEmptyMouseQueue();
    ClearHostEventBits();
    Ctl().bConvertIbmScanCode = 1;
    // Empties the FIFO but not the output buffer: a byte already shown to the guest stays
    // readable.
    Ctl().cHead = Ctl().cTail = 0;
}

void KbdMouQueueByte(u8 byte, u8 type)
{
    KbdControllerState& c = Ctl();
    KbdMouStateRecord& s = State();
    // The byte is dropped when the FIFO is full. The flag limits the log to one message until
    // space is found again.
    if (FifoFull()) {
        if (!s.bFifoFullWarned) {
            OutputToLog(0, "PANIC@86.9");
            s.bFifoFullWarned = 1;
        }
        return;
    }
    if (s.bFifoFullWarned) {
        s.bFifoFullWarned = 0;
        OutputToLog(0, "PS/2 controller buffer space available");
    }
    const u32 tail = FifoIndex(c.cTail);
    c.aBuffer[tail] = {type, byte};
    c.cTail = FifoNext(c.cTail);
    // With the output buffer empty the FIFO's oldest byte goes out at once; otherwise the next
    // data read fetches it.
    if (!OutputFull()) {
        if (c.Status & KBD_STATUS_AUX)
            MON_ABORT("PANIC@86.8");
        KbdMouUpdateOutputBuffer();
    }
}

void KbdMouUpdateOutputBuffer()
{
    KbdControllerState& c = Ctl();
    KbdMouStateRecord& s = State();
    // A byte the guest has not read yet is never overwritten.
    if (OutputFull())
        return;
    // Controller and device replies go before the host's keys and are not paced.
    if (!FifoEmpty()) {
        const KbdFifoEntry e = c.aBuffer[FifoIndex(c.cHead)];
        c.cHead = FifoNext(c.cHead);
        if (e.uType == KBD_ENTRY_MOUSE) {
            c.cMouOutBuf = e.uByte;
            c.Status |= KBD_STATUS_OBF | KBD_STATUS_AUX;
            if (c.bMouIrqEnable)
                PicRaiseIrq(&mouInt);
        } else {
            PutKeyboardByte(e.uByte);
        }
        return;
    }
    KbdReq* q = KbdMouKeyboardQueue();
    if (KeyboardQueueReady(q)) {
        const u64 now = GetSystemTime(nullptr);
        // Host keys are spaced out so the guest can keep up. With a delay of 1000 and the last key
        // at 5000, a call at 6000 still waits and one at 6001 delivers.
        if (now > s.uLastKbdTime + s.uKbdDelay) {
            TakeKeyboardByte(q);
            s.uLastKbdTime = now;
            return;
        }
        // One timer at a time is enough, as its callback delivers the waiting key. With a delay of
        // zero none is started, and the next call tries again.
        if (!s.bKbdTimerPending && s.uKbdDelay) {
            s.bKbdTimerPending = 1;
            RTimerStart(&s.kbd_timer, s.uKbdDelay);
        }
    }
    // Reached only when no keyboard byte was delivered, including while a key is still waiting for
    // its delay.
    if (c.bEnableAux_IbmMode)
        KbdMouDeliverMouseByte();
}

void KbdMouTimerCallback(u64)
{
    KbdMouStateRecord& s = State();
    Lock();
    KbdReq* q = KbdMouKeyboardQueue();
    // Both conditions are tested again under the lock: since the timer was started the guest may
    // have received another byte or disabled the keyboard.
    if (!OutputFull() && KeyboardQueueReady(q))
        TakeKeyboardByte(q);
    // Cleared even when no key was taken, otherwise no later key could start the timer.
    s.bKbdTimerPending = 0;
    Unlock();
}

IoPortStatus KbdMouPortRead(u16 port, u32, u64, void* data, void*)
{
    u8 value;
    Lock();
    // A data read consumes the byte and may lower a line; a status read changes nothing, so the
    // guest can poll it.
    if (port == KBD_PORT_DATA)
        value = DataRead();
    else if (port == KBD_PORT_COMMAND)
        value = Ctl().Status;
    else
        MON_ABORT("PANIC@86.2(0x%x)", port);
    Unlock();
    *static_cast<u8*>(data) = value;
    return IOPORT_DONE;
}

IoPortStatus KbdMouPortWrite(u16 port, u32, u64, void* data, void*)
{
    const u8 value = *static_cast<const u8*>(data);
    Lock();
    if (port == KBD_PORT_DATA)
        DataWrite(value);
    else if (port == KBD_PORT_COMMAND)
        ControllerCommand(value);
    else
        MON_ABORT("PANIC@86.7");
    // The write may have enabled a device or queued a reply, so waiting input is offered again
    // before the lock is released.
    KbdMouUpdateOutputBuffer();
    Unlock();
    return IOPORT_DONE;
}

void KbdMouProcessHostEvent(u64)
{
    // Keys that arrive before the device is ready are thrown away.
    if (!State().bIsInitialized) {
        KbdMouEmptyKeyboardQueue();
        return;
    }
    // A quick test without the lock. Nothing is lost by leaving, since DataRead refills the output
    // buffer, and the update tests OBF again under the lock.
    if (OutputFull())
        return;
    Lock();
    KbdMouUpdateOutputBuffer();
    Unlock();
}

void KbdMouPrintState()
{
    const KbdReq* k = KbdMouKeyboardQueue();
    const MouReq* m = KbdMouMouseQueue();
    // The unsigned difference may wrap below zero; the remainder still gives the fill level when
    // the ring size is a power of two. With 256 bytes, tail 2 and head 250 give 8.
    const u32 keys = k ? (k->uTail - k->uHead) % HOST_QUEUE_BYTES : 0;
    const u32 moves = m ? (m->uTail - m->uHead) % HOST_QUEUE_BYTES : 0;
    OutputToLog(0, "keyboard: queue=%d irq_en=%d", keys, Ctl().bKbdIrqEnable);
    OutputToLog(0, "mouse: queue=%d irq_en=%d flags=%08x", moves, Ctl().bMouIrqEnable, m ? m->uFlags : 0);
}

// The controller, the keyboard and the mouse as the reset line leaves
// them: nothing buffered, both outputs low, the host's queued input gone.
// The lines stay registered and the CMOS keeps its equipment byte.
void KbdMouPowerOn()
{
    KbdMouStateRecord& s = State();
    KbdControllerState& c = s.Controller;
    // A device that never started has no timer to stop.
    if (s.kbd_timer.pfnCallback)
        RTimerStop(&s.kbd_timer);
    // A line without a PicMask has not been set up yet and is left alone.
    if (kbdInt.PicMask)
        PicLowerIrq(&kbdInt);
    if (mouInt.PicMask)
        PicLowerIrq(&mouInt);
    // Also clears the timer, the lock and the queue pointer. That is why the timer is stopped
    // before this and all three are set up again after it.
    memset(&s, 0, sizeof s);
    s.pAsyncReq = static_cast<u8*>(g_MonBufPtrs.pAsync);
    SpinLockInit(&c.lckData, KBD_LOCK_SITE);
    c.Status = KBD_STATUS_AT_INIT;
    c.bMouIrqEnable = 1;
    c.bEnableKeyboard = 1;
    c.bKbdIrqEnable = 1;
    c.bConvertIbmScanCode = 1;
    // The host's side is reset in place. The marker goes in last, after the indices are
    // consistent.
    if (KbdReq* k = KbdMouKeyboardQueue()) {
        k->uHead = 0;
        k->uTail = 0;
        k->uLeds = 0;
        k->uMarker = KBD_REQ_MARKER;
    }
    // The PS/2 mouse defaults: 100 samples per second and a resolution of 4 counts per millimetre.
    s.MouseState.cScale = 1;
    s.MouseState.cSRate = 100;
    s.MouseState.cResolution = 4;
    if (MouReq* m = KbdMouMouseQueue()) {
        m->uHead = 0;
        m->uTail = 0;
        m->uFlags = 0;
        // The lock lies in the shared buffer, outside the record cleared above, so it is put into
        // the free state field by field.
        m->ev_lock.iValue = SPINLOCK_FREE;
        m->ev_lock.uOwner = SPINLOCK_NO_OWNER;
        m->ev_lock.pStat = nullptr;
        ElementRingInit(&m->EvRing, MOU_EVENT_SLOTS, MOU_EVENT_BYTES);
        m->uMarker = MOU_REQ_MARKER;
    }
    // The queues are empty now, so an event still flagged for them would announce input that is
    // gone.
    ClearHostEventBits();
    RTimerInit(&s.kbd_timer, KbdMouTimerCallback, 0, 0, "kbd_timer");
    s.uKbdDelay = SystemFlagGetU32("devices.kbd.delay", KBD_DELAY_DEFAULT);
}

void KbdMouInit()
{
    // Must come first: KbdMouPowerOn sees from the null callback that there is no timer to stop
    // yet.
    memset(&State(), 0, sizeof(KbdMouStateRecord));
    DevIrqInitSource(&kbdInt, KBD_IRQ, "kbd");
    DevIrqInitSource(&mouInt, MOU_IRQ, "mou");
    DevIrqRegister(&kbdInt, DEVIRQ_EDGE);
    DevIrqRegister(&mouInt, DEVIRQ_EDGE);
    KbdMouPowerOn();
    // Tells the firmware that a PS/2 mouse is present. The equipment byte is covered by the CMOS
    // checksum, which is therefore recomputed right after.
    g_CmosState.aRegisters[CMOS_EQUIPMENT] |= CMOS_EQUIPMENT_PS2_MOUSE;
    CmosUpdateChecksum();
}

// The host's queues lived in the closed monitor's buffer: a dump after the
// close (an abort report of a later machine) must not read them.
void KbdMouClose() { State().pAsyncReq = nullptr; }

void KbdMouUninit()
{
    KbdMouStateRecord& s = State();
    // The interrupt and keyboard enables go off first, so nothing raises a line while the timer,
    // the ports and finally the lines are given up.
    s.Controller.bKbdIrqEnable = 0;
    s.Controller.bMouIrqEnable = 0;
    s.Controller.bEnableKeyboard = 0;
    RTimerStop(&s.kbd_timer);
    IoPortReleaseOwner(KBDMOU_OWNER);
    DevIrqUnregister(&kbdInt);
    DevIrqUnregister(&mouInt);
}

} // namespace Mon
