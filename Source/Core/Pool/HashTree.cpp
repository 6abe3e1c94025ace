/*
 * Maps 64-bit identifiers to values through page-sized nodes, using 9 identifier bits per layer.
 * HashTreeInit fixes the node geometry and takes no memory; HashTreeSet adds roots and child nodes
 * on demand, while lookups only follow existing ones. Inner slots use 0 for no child, and leaf
 * slots use the tree's empty value. Nodes are not given back when values are cleared.
 */
#include "Core/Pool/HashTree.h"
#include "Diag.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Std\\HashTree"

namespace Mon {

namespace {

// Diagnostic texts shared by every tree: the walk's indentation and the
// identifier suffix (" for Id=0x%p", empty for identifier -1).
constexpr u32 HASH_TREE_MAX_LAYERS = 8;
// Holds 18 blanks and the terminator. All trees share it, so walks must not overlap.
char g_HashTreeIndent[2 * (HASH_TREE_MAX_LAYERS + 1) + 1];
char g_HashTreeIdText[32];

u64* HashTreeNewNode(HashTree* tree, u8 fill)
{
    u64* node = (u64*)DmmAllocPage(DMM_POOL_GENERAL);
    if (node == nullptr)
        return nullptr;
    memset(node, fill, PAGE_SIZE * tree->uPagesPerNode);
    tree->uNodeBytes += PAGE_SIZE * tree->uPagesPerNode;
    return node;
}

// Puts a new root above the tree (the first node is a leaf).
void HashTreeAllocNode(HashTree* tree)
{
    u64 bits = tree->uBits * tree->uLayers;
    // Seven layers cover 63 bits, so an eighth is still allowed and reaches every 64-bit
    // identifier.
    if (bits >= 64) {
        OutputToLog(0, "[HashTreeAllocNode]\tIncreasing hash tree layer upper than hash identifier size (%u bits * %u layers = %u)",
                    (u32)tree->uBits, (u32)tree->uLayers, (u32)bits);
        MON_ABORT("PANIC@107.2(%u, %u, %u)", (u32)tree->uBits, (u32)tree->uLayers, (u32)bits);
    }
    u64* node = HashTreeNewNode(tree, tree->uRoot ? 0 : (u8)tree->uEmptyValue);
    // Identifiers the old root covered have zero in the new top digit, so the old tree belongs in
    // slot 0.
    if (tree->uRoot)
        node[0] = tree->uRoot;
    tree->uLayers++;
    // Grows from 0 to 511, then to 262143.
    tree->uMaxId = (tree->uMaxId << tree->uBits) | tree->uMask;
    tree->uRoot = (u64)node;
}

u64 SlotIndex(const HashTree* tree, u64 id, u64 layer)
{
    // Identifier 0x12345 gives slot 145 at layer 1 and slot 325 at layer 0.
    return (id >> (layer * tree->uBits)) & tree->uMask;
}

} // namespace

u32 HashTreeInit(HashTree* tree, u64 slotsPerNode, u8 fill)
{
    tree->uEmptyValue = 0x0101010101010101ull * fill;
    tree->uSlotsPerNode = slotsPerNode;
    // Takes the position of the highest set bit. 512 gives 9; 500 gives 8, so pow is 256 and the
    // size is refused below, as is 0.
    tree->uBits = slotsPerNode ? 63 - __builtin_clzll(slotsPerNode) : 0;
    u64 pow = 1ull << tree->uBits;
    tree->uMask = pow - 1;
    if (slotsPerNode != pow) {
        OutputToLog(0, "[HashTreeInit]\tHash tree node has to have 2^N element count (0x%x, 0x%x)", (u32)slotsPerNode, (u32)pow);
        return 1;
    }
    u64 bytes = slotsPerNode * 8;
    tree->uPagesPerNode = bytes / PAGE_SIZE;
    if (bytes % PAGE_SIZE != 0 || tree->uPagesPerNode > 1) {
        OutputToLog(0, "[HashTreeInit]\tHash ree supports nodes with page granularity only now (0x%x*0x%x bytes != 0x%x pages)",
                    (u32)slotsPerNode, 8u, (u32)(tree->uPagesPerNode * PAGE_SIZE));
        return 1;
    }
    tree->uRoot = 0;
    tree->uMaxId = 0;
    tree->uLayers = 0;
    tree->uValues = 0;
    tree->uNodeBytes = 0;
    tree->uReserved = 0;
    g_HashTreeIdText[0] = 0;
    return 0;
}

void HashTreeSet(HashTree* tree, u64 id, u64 value)
{
    // The root test matters for identifier 0, which an empty tree's uMaxId of 0 would seem to
    // cover. Storing 600 in a one-layer tree adds a root, then uses its slot 1 and leaf slot 88.
    while (tree->uRoot == 0 || id > tree->uMaxId)
        HashTreeAllocNode(tree);

    u64* node = (u64*)tree->uRoot;
    for (u64 layer = tree->uLayers - 1; layer > 0; layer--) {
        u64* slot = &node[SlotIndex(tree, id, layer)];
        if (*slot == 0) {
            // Children of layer 1 are leaves and start with the empty value; higher ones start
            // with null links.
            u64* child = HashTreeNewNode(tree, layer == 1 ? (u8)tree->uEmptyValue : 0);
            if (child == nullptr)
                MON_ABORT("PANIC@107.3");
            *slot = (u64)child;
        }
        node = (u64*)*slot;
    }

    u64* leaf = &node[id & tree->uMask];
    // The count moves only when a slot changes between empty and filled, not when a value is
    // replaced.
    if (*leaf == tree->uEmptyValue && value != tree->uEmptyValue)
        tree->uValues++;
    else if (*leaf != tree->uEmptyValue && value == tree->uEmptyValue)
        tree->uValues--;
    *leaf = value;
}

// Never allocates. The slot may hold the empty value, and writing through it bypasses uValues.
u64* HashTreeLookupSlot(HashTree* tree, u64 id)
{
    if (tree->uRoot == 0 || id > tree->uMaxId)
        return nullptr;
    u64* node = (u64*)tree->uRoot;
    for (u64 layer = tree->uLayers - 1; layer > 0; layer--) {
        node = (u64*)node[SlotIndex(tree, id, layer)];
        if (node == nullptr)
            return nullptr;
    }
    return &node[id & tree->uMask];
}

u64 HashTreeGet(HashTree* tree, u64 id)
{
    u64* slot = HashTreeLookupSlot(tree, id);
    return slot ? *slot : tree->uEmptyValue;
}

void HashTreeWalk(HashTree* tree, u64* node, u64 level, u64 baseId, HashTreeVisitor visitor)
{
    if (node == nullptr)
        return;
    // The root gets 4 blanks and each level below 2 more, up to 18 for the leaves of eight layers.
    u64 blanks = 2 * (tree->uLayers - level) + 2;
    if (blanks > sizeof g_HashTreeIndent - 1)
        blanks = sizeof g_HashTreeIndent - 1;
    memset(g_HashTreeIndent, ' ', blanks);
    g_HashTreeIndent[blanks] = 0;

    if (level == 0) {
        for (u64 i = 0; i < tree->uSlotsPerNode; i++)
            if (node[i] != tree->uEmptyValue)
                visitor(&node[i], baseId + i, g_HashTreeIndent);
        return;
    }
    // Identifiers covered by one slot: 512 at level 1, 262144 at level 2. Visits therefore come in
    // ascending order.
    u64 span = 1ull << (level * tree->uBits);
    for (u64 i = 0; i < tree->uSlotsPerNode; i++)
        if (node[i] != 0)
            HashTreeWalk(tree, (u64*)node[i], level - 1, baseId + i * span, visitor);
}

} // namespace Mon
