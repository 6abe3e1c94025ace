// Little-endian words in byte buffers (guest structures, shared records),
// read and written without alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace Host {

inline uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Put16(uint8_t* p, uint32_t v)
{
    const uint16_t w = uint16_t(v);
    std::memcpy(p, &w, 2);
}
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

} // namespace Host
