// Interrupt sources and the shared IRQ lines. Each interrupt output of a
// device is one DevIrqInfo source; up to 32 sources share one of the 24 IRQ
// numbers, each owning one bit of that IRQ's IrqLine word. A line is
// asserted while any of its sources is.
#pragma once

#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

// Allocation of the source bits, per IRQ number.
extern u32 IrqLine[IRQ_LINES];

// Sets a source to its initial values, not registered: PicInt = ApicInt =
// irq, masks 0.
void DevIrqInitSource(DevIrqInfo* source, u32 irq, const char* name);

// Frees every line and forgets every source (platform start-up, first).
void DevIrqLinesReset();
// Gives a source its bits and sets the PIC trigger mode of its IRQ.
void DevIrqRegister(DevIrqInfo* source, u16 levelFlag);
// Lowers the source when it holds a bit and frees its bits.
void DevIrqUnregister(DevIrqInfo* source);

// Asserts a source, from any VCPU; the VCPUs the IOAPIC or the PIC
// delivered to because of it. joined, when given, tells whether this edge
// merged into a request still waiting: the source's PIC input unmasked and
// still requested, or its IOAPIC entry's vector still requested at every
// local APIC the entry reached.
u32 PicRaiseIrq(DevIrqInfo* source, bool* joined = nullptr);
// De-asserts a source.
void PicLowerIrq(DevIrqInfo* source);

// The resume steps around the reading of a state image: the sources wait
// for their masks, then the allocation is rebuilt from what the image held
// (false, with the source named in the log, when a source's line does not
// exist or its bit is another's: the resume fails).
void DevIrqBeforeResume();
bool DevIrqAfterResume();
// A source whose line the guest chooses, around the load of a state image
// that holds its lines and bits: it gives up what it holds before the
// load, and takes back what the image holds after it. False when the image
// holds a line that does not exist or a bit another source holds.
void DevIrqReleaseForLoad(DevIrqInfo* source);
bool DevIrqRejoinLoaded(DevIrqInfo* source);
i32 DevIrqListSources(char* buffer, i32 length, DevIrqPredicate predicate, u64 key);

// The route dump: two sources a line.
void AllDevicesDumpIrqRoutes();

} // namespace Mon
