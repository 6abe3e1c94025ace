#include "Core/CheckAsync.h"
#include "Core/MonitorBuffers.h"

namespace Mon {

namespace {
volatile u64* g_AsyncEventWord;
} // namespace

// Least form: finds the word; its dispatch comes with the asynchronous
// event processing.
volatile u64* AsyncEventWord()
{
    if (!g_AsyncEventWord) {
        auto* area = static_cast<u8*>(MonBufGetAddr(ASYNC_MEMORY, 0));
        if (area)
            g_AsyncEventWord = reinterpret_cast<volatile u64*>(area + ASYNC_EVENT_WORD_OFFSET);
    }
    return g_AsyncEventWord;
}

// Least form: the service's work comes with the asynchronous event
// processing.
void ServiceRTimerTick(u64) {}

} // namespace Mon
