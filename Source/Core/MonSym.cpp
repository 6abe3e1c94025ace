// Least forms: the monitor has no symbol table yet, so an address names
// itself.
#include "Core/MonSym.h"
#include "Std/Runtime.h"

namespace Mon {

const char* GetMonSymByAddr(u64 address, char* buf, u32 size)
{
    if (size && snprintf(buf, size, "0x%p", (void*)(uptr)address) < 0)
        buf[0] = 0;
    return buf;
}

const char* GetOnlyMonSymByAddr(u64, char* buf, u32 size)
{
    if (size)
        buf[0] = 0;
    return buf;
}

} // namespace Mon
