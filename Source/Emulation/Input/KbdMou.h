// The PS/2 keyboard controller at ports 0x60 and 0x64 with its keyboard
// (IRQ 1) and auxiliary mouse (IRQ 12), and the host-shared queues in
// ASYNC_MEMORY through which the host posts scan-code and packet bytes.
#pragma once

#include "Emulation/Input/KbdMouState.h"

namespace Mon {

extern DevIrqInfo kbdInt;
extern DevIrqInfo mouInt;

void KbdMouInit();
// The controller and both devices as the reset line leaves them.
void KbdMouPowerOn();
void KbdMouClose();
void KbdMouUninit();
IoPortStatus KbdMouPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus KbdMouPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

// Keyboard or mouse input from the host (event bits 4 and 5), with the
// event word taken.
void KbdMouProcessHostEvent(u64 events);
void KbdMouTimerCallback(u64 argument);
void KbdMouPrintState();
// After the resume of an image of that version: an old image's standard
// 3-byte mouse queue is cut to whole groups.
void KbdMouTrimMouseQueue(u32 imageVersion);

// Caller holds lckData.
void KbdMouQueueByte(u8 byte, u8 type);
void KbdMouUpdateOutputBuffer();
// The devices behind the controller; caller holds lckData.
void KbdMouKeyboardWrite(u8 byte);
void KbdMouMouseWrite(u8 byte);
// Step 4 of the update: the next host mouse byte, when reporting is on.
void KbdMouDeliverMouseByte();
// Host queues emptied (read index := write index).
void KbdMouEmptyKeyboardQueue();
void KbdMouEmptyMouseQueue();
// The keyboard's reset: both host queues, their event bits and the FIFO.
void KbdMouEmptyHostQueues();

KbdReq* KbdMouKeyboardQueue();
MouReq* KbdMouMouseQueue();

} // namespace Mon
