#include "GuestStack.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "AsanBuild.h"
#if PLAT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" void PlatCallOnStack(void (*fn)(void*), void* arg, void* top);

namespace Plat {

namespace {

constexpr size_t GUARD_BYTES = 0x1000;
constexpr size_t STACK_BYTES = 1u << 20;

// Reserved on first use; the page below it faults instead of letting an
// overflow reach other memory.
struct GuestStack {
    unsigned char* area = nullptr;

    unsigned char* Bottom() const { return area + GUARD_BYTES; }
    ~GuestStack()
    {
        if (area)
            munmap(area, GUARD_BYTES + STACK_BYTES);
    }
};
thread_local GuestStack t_Stack;

unsigned char* Bottom()
{
    GuestStack& s = t_Stack;
    if (!s.area) {
        void* p = mmap(nullptr, GUARD_BYTES + STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED || mprotect(p, GUARD_BYTES, PROT_NONE) != 0) {
            std::fprintf(stderr, "guest processor: no stack for the guest\n");
            std::abort();
        }
        s.area = static_cast<unsigned char*>(p);
    }
    return s.Bottom();
}

// The call as it runs on the guest stack; the sanitizer learns of each
// switch of stacks before it and after it.
struct Call {
    void (*fn)(void*);
    void* arg;
    void* callerFakeStack = nullptr;
    const void* callerBottom = nullptr;
    size_t callerSize = 0;
};

void OnStack(void* p)
{
    Call& c = *static_cast<Call*>(p);
#if PLAT_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &c.callerBottom, &c.callerSize);
#endif
    c.fn(c.arg);
#if PLAT_ASAN
    // Nothing of this call stays on the guest stack once it returns.
    __sanitizer_start_switch_fiber(nullptr, c.callerBottom, c.callerSize);
#endif
}

} // namespace

bool OnGuestStack(const void* address)
{
    const unsigned char* a = static_cast<const unsigned char*>(address);
    return t_Stack.area && a >= t_Stack.Bottom() && a < t_Stack.Bottom() + STACK_BYTES;
}

void RunOnGuestStack(void (*fn)(void*), void* arg)
{
    if (OnGuestStack(__builtin_frame_address(0))) {
        fn(arg);
        return;
    }
    unsigned char* bottom = Bottom();
    Call c{fn, arg};
#if PLAT_ASAN
    __sanitizer_start_switch_fiber(&c.callerFakeStack, bottom, STACK_BYTES);
#endif
    PlatCallOnStack(OnStack, &c, bottom + STACK_BYTES);
#if PLAT_ASAN
    __sanitizer_finish_switch_fiber(c.callerFakeStack, nullptr, nullptr);
#endif
}

} // namespace Plat
