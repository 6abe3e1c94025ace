/*
 * Supplies known data for save and load tests: globals, the getters and callbacks that reach them,
 * and the descriptor tables over them. Fill derives the values from a seed, the Tree constructor
 * builds the tables from the innermost layout outwards, and Saved turns the current values into an
 * image. Every Tree describes the same globals, so a load through one changes what another saves.
 * Fill comes first, as it also sets the records' pp pointers, which are null until then.
 */
#include "sare/SareTree.h"

#include <cstring>

namespace SareTest {

u32 gScalar;
u8 gFive[5];
u64 gWide[4];
u32 gSingle;
u32 gDyn[3];
u32 gPointee[3][2];
u8 gCustom0[8], gCustom1[3];
Rec gRecs[3];
u32 gMarker;
u32 gCallbacks;

void TimerA() {}
void TimerB() {}

// Element 1 is absent by design, so gRecs[1] is neither saved nor loaded.
void* GetRec(u32 i) { return i == 1 || i >= 3 ? nullptr : &gRecs[i]; }
void* GetDyn(u32 i) { return i == 0 ? &gDyn[0] : nullptr; }
void BlobSave(u8* base, const void** data, u32* size)
{
    Rec* r = (Rec*)base;
    *data = r->blob;
    *size = r->blobLen;
}
// Hands out the destination and its capacity of 24 bytes. blobLen has no field record of its own;
// it comes back from the data's length, capped at the capacity.
void BlobResume(u8* base, void** dest, u32 length, u32* capacity)
{
    Rec* r = (Rec*)base;
    *dest = r->blob;
    *capacity = sizeof r->blob;
    r->blobLen = length < sizeof r->blob ? length : sizeof r->blob;
}
u32 CustomSave()
{
    return SareCustomSaveBegin(2) && SareCustomSaveItem(gCustom0, 8) && SareCustomSaveItem(gCustom1, 3) &&
                   SareCustomSaveEnd()
               ? 0
               : 1;
}
// Reads the items in the order and with the sizes CustomSave wrote them, and treats an item that
// was not loaded as a failure.
u32 CustomLoad()
{
    u32 loaded, size;
    bool ok = SareCustomLoadBegin() && SareCustomLoadItem(gCustom0, 8, &loaded, &size) && loaded &&
              SareCustomLoadItem(gCustom1, 3, &loaded, &size) && loaded && SareCustomLoadEnd();
    return ok ? 0 : 1;
}
u32 CountCallback()
{
    gCallbacks++;
    return 0;
}

void Fill(u32 seed)
{
    gScalar = seed;
    for (u32 i = 0; i < 5; i++)
        gFive[i] = (u8)(seed + i);
    for (u32 i = 0; i < 4; i++)
        gWide[i] = (u64)seed << 32 | i;
    gSingle = seed * 3;
    gDyn[0] = seed * 5;
    std::memset(gCustom0, (int)seed, sizeof gCustom0);
    std::memset(gCustom1, (int)seed + 1, sizeof gCustom1);
    for (u32 e = 0; e < 3; e++) {
        Rec& r = gRecs[e];
        r.id = seed + e;
        r.value = (u64)seed * 0x100000001ull + e;
        // Seed 7 gives element 2 the sum 9: odd, so TimerA, and divisible by 3, so a null second
        // pointer.
        r.ptrs[0] = (seed + e) % 2 ? (void*)&TimerA : (void*)&TimerB;
        r.ptrs[1] = (seed + e) % 3 ? (void*)&gMarker : nullptr;
        gPointee[e][0] = seed ^ e;
        gPointee[e][1] = ~seed;
        r.pp = gPointee[e];
        r.inner[0] = {seed + 10, (u16)(seed + 11)};
        r.inner[1] = {seed + 20, (u16)(seed + 21)};
        for (u32 i = 0; i < 4; i++)
            r.fifo[i] = seed + 100 * i;
        // Keeps head a valid index into the four fifo entries.
        r.head = seed % 4;
        r.blobLen = 5 + e;
        for (u32 i = 0; i < sizeof r.blob; i++)
            r.blob[i] = i < r.blobLen ? (u8)(seed * 7 + i) : 0;
    }
}

Tree::Tree()
{
    const SareItem* innerLayout = t.Make({
        SareClassField("x", offsetof(Inner, x), 4),
        SareClassField("y", offsetof(Inner, y), 2),
    });
    // Tests find slots by position, so the order of these records matters.
    const SareItem* recLayout = t.Make({
        SareClassField("id", offsetof(Rec, id), 4),
        SareClassField("value", offsetof(Rec, value), 8),
        SareFuncPtrs("ptrs", offsetof(Rec, ptrs), 2),
        SareClassField("pp", offsetof(Rec, pp), 8, ClassFieldPtrPtr),
        SareArray("inner", t.Elements(innerLayout), 2, sizeof(Inner), fArrEmbedded, offsetof(Rec, inner)),
        SareClassField("fifo", offsetof(Rec, fifo), 16, ClassField_Arr),
        SareClassField("head", offsetof(Rec, head), 4),
        SareSingleField("gSingle", &gSingle, 4),
        SareDynField("dyn", GetDyn, 4),
        SareDynDataItem("blob", BlobSave, BlobResume),
        SARE_REGISTER_FUNC("NULL", nullptr, SARE_FUNC_ID_BASE),
        SARE_REGISTER_FUNC("TimerA", &TimerA, SARE_FUNC_ID_BASE + 1),
        SARE_REGISTER_FUNC("TimerB", &TimerB, SARE_FUNC_ID_BASE + 2),
        SARE_REGISTER_FUNC("&gMarker", &gMarker, SARE_FUNC_ID_BASE + 3),
    });
    const SareItem* main = t.Make({
        SareField("gScalar", &gScalar, 4),
        SareField("gFive", gFive, 5),
        SareField("gWide", gWide, 32, Field_Arr),
        SarePlaceholder("removed", 6),
        SareArray("recs", t.Elements(recLayout), 3, sizeof(Rec), fArrSysPtrOpt, 0, GetRec),
        SareCustom("custom", CustomSave, CustomLoad),
        SareCallbackItem("count", CountCallback, SARE_PHASE_BEFORE_SUSPEND),
    });
    root = t.Root(main);
}

std::vector<u8> Tree::Saved()
{
    std::vector<u8> image;
    // An empty vector means the save failed.
    if (!Save(root, image))
        return {};
    image.resize(SaReImageLength(image.data(), (u32)image.size()));
    return image;
}

} // namespace SareTest
