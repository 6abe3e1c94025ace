// A synthetic descriptor tree with every record kind: global fields, a
// 32-bit-wide array, a placeholder, an array of records through a getter
// with an absent element, each record with class fields, function ids, a
// pointer to its data, an embedded array, a one-element field, a dynamic
// field and dynamic data; a custom subsystem and a callback.
#pragma once

#include <cstddef>
#include <vector>

#include "sare/SareFixture.h"

namespace SareTest {

using namespace Mon;

struct Inner {
    u32 x;
    u16 y;
};
struct Rec {
    u32 id;
    u64 value;
    void* ptrs[2];
    u32* pp;
    Inner inner[2];
    u32 fifo[4];
    u32 head;
    u8 blob[24];
    u32 blobLen;
};

extern u32 gScalar;
extern u8 gFive[5];
extern u64 gWide[4];
extern u32 gSingle;
extern u32 gDyn[3];
extern u32 gPointee[3][2];
extern u8 gCustom0[8], gCustom1[3];
extern Rec gRecs[3];
extern u32 gMarker;
extern u32 gCallbacks;   // calls of the tree's callback

void TimerA();
void TimerB();
u32 CountCallback();
u32 CustomLoad();
// Gives every described value one derived from seed.
void Fill(u32 seed);

struct Tree {
    Tables t;
    const SareItem* root;
    Tree();
    // The current values as an image of its exact length.
    std::vector<u8> Saved();
};

} // namespace SareTest
