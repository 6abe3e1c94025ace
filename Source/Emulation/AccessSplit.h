// The size rule the port and MMIO dispatchers share: how an access of a
// size a claim does not take reaches the claim. When the claim takes a
// smaller size the access goes in two halves; when it takes only wider
// ones, a read is answered from the element of the smallest such size
// around it, and a write is dropped (storing the other bytes of the element
// back would repeat reads and writes with side effects).
#pragma once

#include "MonTypes.h"
#include "Std/Runtime.h"

namespace Mon {

enum AccessPlan : u8 {
    ACCESS_TAKEN,  // the claim takes the size (an empty mask takes every size)
    ACCESS_HALVES, // it takes a smaller size
    ACCESS_WIDER,  // it takes only wider sizes
};

struct AccessSplit {
    u8 uPlan;
    u8 uWide; // ACCESS_WIDER: the element's size
};

constexpr u32 ACCESS_WIDEST = 8;

namespace AccessSplitDetail {

constexpr AccessSplit PlanFor(u8 sizes, u32 size)
{
    const u32 smallest = sizes & (u8)-sizes;
    if (!sizes || (sizes & size))
        return {ACCESS_TAKEN, 0};
    if (smallest < size)
        return {ACCESS_HALVES, 0};
    return {ACCESS_WIDER, (u8)smallest};
}

struct Table {
    AccessSplit a[16][4];
};

constexpr Table Build()
{
    Table t{};
    for (u32 sizes = 0; sizes < 16; sizes++)
        for (u32 i = 0; i < 4; i++)
            t.a[sizes][i] = PlanFor((u8)sizes, 1u << i);
    return t;
}

inline constexpr Table PLANS = Build();

} // namespace AccessSplitDetail

// The plan for an access of size bytes (1, 2, 4 or 8) to a claim taking the
// sizes of the mask (bits 1, 2, 4, 8).
inline AccessSplit AccessSplitOf(u8 sizes, u32 size)
{
    return AccessSplitDetail::PLANS.a[sizes & 0xF][__builtin_ctz(size) & 3];
}

// Reads size bytes at address through the target, which supplies:
//   u8 Sizes(u64 address, bool write)       the sizes the claim there takes
//   void Read(u64 address, u32 size, u8*)   the claim's read of a size it takes
//   bool Answers(u64 base, u32 wide)        whether a claim takes the element
// An access that straddles two wider elements goes in halves.
template <typename Target> void AccessSplitRead(const Target& t, u64 address, u32 size, u8* data)
{
    const AccessSplit s = AccessSplitOf(t.Sizes(address, false), size);
    if (MON_LIKELY(s.uPlan == ACCESS_TAKEN)) {
        t.Read(address, size, data);
        return;
    }
    if (s.uPlan == ACCESS_WIDER) {
        const u64 base = address & ~(u64)(s.uWide - 1);
        if (address + size <= base + s.uWide) {
            u8 element[ACCESS_WIDEST];
            if (t.Answers(base, s.uWide))
                t.Read(base, s.uWide, element);
            else
                memset(element, 0xFF, s.uWide);
            memcpy(data, element + (address - base), size);
            return;
        }
    }
    const u32 half = size / 2;
    AccessSplitRead(t, address, half, data);
    AccessSplitRead(t, address + half, half, data + half);
}

// Writes size bytes at address through the target (Sizes as above, and
// void Write(u64 address, u32 size, u8*)).
template <typename Target> void AccessSplitWrite(const Target& t, u64 address, u32 size, u8* data)
{
    const AccessSplit s = AccessSplitOf(t.Sizes(address, true), size);
    if (MON_LIKELY(s.uPlan == ACCESS_TAKEN)) {
        t.Write(address, size, data);
        return;
    }
    if (s.uPlan == ACCESS_WIDER)
        return;
    const u32 half = size / 2;
    AccessSplitWrite(t, address, half, data);
    AccessSplitWrite(t, address + half, half, data + half);
}

} // namespace Mon
