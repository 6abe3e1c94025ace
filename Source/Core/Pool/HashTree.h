// Hash tree: a radix tree from 64-bit identifiers to 64-bit values, with
// page-sized nodes from the page pool and a height that grows with the
// largest identifier stored. Callers serialise access.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct HashTree {
    u64 uRoot;            // root node address, 0 while empty
    u64 uEmptyValue;      // value of an absent identifier
    u64 uMaxId;           // largest identifier the current height covers
    u64 uLayers;
    u64 uSlotsPerNode;
    u64 uBits;            // identifier bits per layer
    u64 uMask;
    u64 uPagesPerNode;
    u64 uValues;          // identifiers whose value is not the empty value
    u64 uNodeBytes;       // node memory taken from the page pool
    u64 uReserved;
};

// Called for every leaf slot that holds a value, with the slot, its
// identifier and an indentation of two blanks per level.
using HashTreeVisitor = void (*)(u64* slot, u64 id, const char* indent);

// 0 when the tree is ready, 1 for a node size other than one page of
// 2^N slots (that is, 512).
u32 HashTreeInit(HashTree* tree, u64 slotsPerNode, u8 fill);
void HashTreeSet(HashTree* tree, u64 id, u64 value);
u64 HashTreeGet(HashTree* tree, u64 id);
// The leaf slot of id, or null when no node holds it.
u64* HashTreeLookupSlot(HashTree* tree, u64 id);
// Visits the subtree of node, which sits at level (0 = leaves) and covers
// the identifiers from baseId.
void HashTreeWalk(HashTree* tree, u64* node, u64 level, u64 baseId, HashTreeVisitor visitor);

} // namespace Mon
