// Asynchronous event processing: the event word the host's device workers
// post completions into.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The u64 event word lies at this offset of ASYNC_MEMORY.
constexpr u32 ASYNC_EVENT_WORD_OFFSET = 0x11000;

// The event word, or null while ASYNC_MEMORY has no address.
volatile u64* AsyncEventWord();

// The once-a-second service, run by the real-time timer "ServiceRTimer".
void ServiceRTimerTick(u64 argument);

} // namespace Mon
