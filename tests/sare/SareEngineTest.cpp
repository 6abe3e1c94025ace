// The save and load engine over synthetic descriptor trees: the image's
// layout, a round trip of every record kind, the tolerance of images of
// older or newer tables, and the refusal of images that would reach past
// the buffer or past the monitor's arrays.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Sare/SareEngine.h"
#include "sare/SareFixture.h"
#include "sare/SareTree.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;
using namespace SareTest;

namespace {

// gtest builds a new fixture object for each test, so the log starts fresh every time. SetUp also
// turns tracing off, because g_SareVerbose is a global that a test which stopped early could leave
// set.
class SareEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        TestHost::BecomeVcpu(0);
        g_SareVerbose = 0;
    }
    LogCapture log;
};

TEST_F(SareEngine, EveryRecordKindRoundTripsByteForByte)
{
    // Values of seed 7 are saved, overwritten with those of seed 40, then loaded back. A second
    // save must give the same bytes, which catches a value lost on either side without listing
    // every field.
    Tree tree;
    Fill(7);
    gCallbacks = 0;
    std::vector<u8> first;
    ASSERT_TRUE(Save(tree.root, first));
    ASSERT_TRUE(SaReCallbackOnly(tree.root, 3 | SARE_PHASE_BEFORE_SUSPEND));
    EXPECT_EQ(gCallbacks, 1u) << "only its phase calls the callback";

    // Seed 40 differs from 7 in parity too, so ptrs[0] of elements 0 and 2 now holds TimerB and
    // must be turned back into TimerA by the load.
    Fill(40);
    ASSERT_TRUE(Load(tree.root, first)) << log.Text();
    std::vector<u8> second;
    ASSERT_TRUE(Save(tree.root, second));
    ASSERT_EQ(SaReImageLength(first.data(), (u32)first.size()), SaReImageLength(second.data(), (u32)second.size()));
    EXPECT_EQ(first, second);

    // What the image names came back, pointers through their ids.
    EXPECT_EQ(gScalar, 7u);
    // Fill derives these from the seed: gSingle is 7 * 3 and gDyn[0] is 7 * 5.
    EXPECT_EQ(gSingle, 21u);
    EXPECT_EQ(gDyn[0], 35u);
    EXPECT_EQ(gRecs[0].ptrs[0], (void*)&TimerA);
    EXPECT_EQ(gRecs[0].ptrs[1], (void*)&gMarker);
    EXPECT_EQ(gRecs[2].ptrs[0], (void*)&TimerA);
    EXPECT_EQ(gRecs[2].ptrs[1], nullptr);
    EXPECT_EQ(gPointee[2][0], 7u ^ 2);
    EXPECT_EQ(gRecs[2].inner[1].y, 28);
    EXPECT_EQ(gRecs[2].blobLen, 7u);
    EXPECT_EQ(gCustom1[2], 8);
    EXPECT_EQ(gRecs[1].id, 41u) << "an element absent at save keeps its value";

    // The absent element is 4 zero bytes under its index; the one-element
    // field is saved with element 0 only.
    SareFileItemHdr main = Slot(first, HdrAt(first, 16), 0);
    // Slots follow the order of the main table: gScalar 0, gFive 1, gWide 2, the placeholder 3,
    // recs 4. A record inserted before recs in Tree shifts this number.
    SareFileItemHdr recs = Slot(first, main, 4);
    EXPECT_EQ(recs.iID, 4);
    SareFileItemHdr absent = Slot(first, recs, 1);
    EXPECT_EQ(absent.FileType, (u32)TypeVar);
    EXPECT_EQ(absent.iID, 1);
    EXPECT_EQ(absent.uLength, 4u);
    SareFileItemHdr rec0 = Slot(first, recs, 0);
    SareFileItemHdr rec2 = Slot(first, recs, 2);
    // A slot's position and its iID can differ. gSingle is record 7 of the layout, but element 2
    // writes no slot for it, so the next record, dyn with iID 8, moves up into position 7.
    EXPECT_EQ(Slot(first, rec0, 7).iID, 7) << "gSingle";
    EXPECT_EQ(Slot(first, rec2, 7).iID, 8) << "element 2 passes gSingle over";
}

// A table of a 5-byte field, a placeholder and a closing callback, saved
// into a buffer full of garbage.
TEST_F(SareEngine, GoldenLayout)
{
    Tables t;
    const u8 five[5] = {1, 2, 3, 4, 5};
    const SareItem* root = t.Root(t.Make({
        SareField("five", five, 5),
        SarePlaceholder(),
        SareCallbackItem("cb", CountCallback, SARE_PHASE_AFTER_RESUME),
    }));
    // Save prefills the buffer with 0xA5, so a zero found in the image was put there by the save.
    std::vector<u8> image;
    ASSERT_TRUE(Save(root, image, 0x200));
    const u32 OPEN = TypeOpenTagSubSys, CLOSE = TypeCloseTagSubSys, SUB = TypeSubSys, VAR = TypeVar;
    // Each row is one 16-byte header: iID, FileType, uLength, uOffs. A TypeSubSys length covers
    // its whole area, so the root's 48 + 160 and the main table's 96 + 112 both end at 208, the
    // image's length. An open tag's last word is the size of its slot table: 48 for three slots,
    // though the callback leaves the third one zero.
    const u32 golden[] = {
        0, TypeFile, 0, 0,          // 0: the file
        0, SUB, 160, 48,            // 16: the root area
        0, 0, 0, 0,                 // 32: unwritten
        0, OPEN, 0, 16,             // 48: root: one slot
        0, SUB, 112, 96,            // 64:   the main table
        0, CLOSE, 0, 0,             // 80
        0, OPEN, 0, 48,             // 96: main: three slots
        0, VAR, 5, 176,             // 112:  five
        1, VAR, 4, 192,             // 128:  the placeholder
        0, 0, 0, 0,                 // 144:  the callback takes no slot
        0, CLOSE, 0, 0,             // 160
        0x04030201, 5, 0, 0,        // 176: five's data, padded to 16
        0, 0, 0, 0,                 // 192: the placeholder's zeros
    };
    ASSERT_EQ(SaReImageLength(image.data(), (u32)image.size()), sizeof golden);
    std::vector<u8> want(sizeof golden);
    std::memcpy(want.data(), golden, sizeof golden);
    EXPECT_EQ(std::vector<u8>(image.begin(), image.begin() + sizeof golden), want);
    for (size_t i = sizeof golden; i < image.size(); i++)
        ASSERT_EQ(image[i], 0) << "the buffer is cleared before the save, at " << i;
}

TEST_F(SareEngine, VerboseTracesDumpHeadersAndData)
{
    Tables t;
    // 0x41 and 0x42 are the printable bytes here, so the dump's text column reads "..AB." with
    // dots for the rest.
    const u8 five[5] = {1, 2, 0x41, 0x42, 5};
    const SareItem* root = t.Root(t.Make({SareField("five", five, 5)}));
    g_SareVerbose = 2;
    std::vector<u8> image;
    ASSERT_TRUE(Save(root, image, 0x200));
    ASSERT_TRUE(Load(root, image));
    // Tracing goes off before the checks, so the expected lines can come only from the save and
    // load above.
    g_SareVerbose = 0;
    for (const char* line : {"Saving ========================\n", "Loading ========================\n",
                             "Data loading ========================\n", "FileType:       0x8a9ffffc, TypeVar\n",
                             "iType:          0x00000002, Field\n", "name:           five\n",
                             "data [0000-0004]: 01 02 41 42 05 ..AB.\n"})
        EXPECT_TRUE(log.Contains(line)) << line << log.Text();
}

// Globals, so that the saved and the loaded table of a case can describe the same variables.
u64 gA, gB, gC;

// Images of another version of a table.
TEST_F(SareEngine, ImagesOfOtherTableVersionsLoad)
{
    // Each case saves through one table and loads through the other. When logged is set, that text
    // must appear during the load.
    struct Case {
        const char* name;
        std::vector<SareItem> saved, loaded;
        bool loads;
        const char* logged;
    } cases[] = {
        {"a table grown at the end keeps the new records' values",
         {SareField("a", &gA, 8)},
         {SareField("a", &gA, 8), SareField("b", &gB, 8)},
         true,
         nullptr},
        {"an extra slot at LastElem is skipped",
         {SareField("a", &gA, 8), SareField("b", &gB, 8), SareField("c", &gC, 8)},
         {SareField("a", &gA, 8), SareField("b", &gB, 8)},
         true,
         "Ordinary data detected and skipped"},
        {"a shorter item has its tail zeroed",
         {SareField("a", &gA, 2)},
         {SareField("a", &gA, 8)},
         true,
         nullptr},
        {"a longer item is refused",
         {SareField("a", &gA, 8)},
         {SareField("a", &gA, 4)},
         false,
         "Data overhead"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables t;
        gA = 0x1111111111111111;
        gB = 0x2222222222222222;
        gC = 0x3333333333333333;
        std::vector<u8> image;
        ASSERT_TRUE(Save(t.Root(t.Make(c.saved)), image));
        // 0xEE bytes mark a variable the load did not touch; they differ from all three saved
        // patterns.
        gA = gB = gC = 0xEEEEEEEEEEEEEEEE;
        // The log keeps growing across the cases, so the search starts at its present end and
        // cannot match a line from an earlier case.
        const size_t logged = log.Text().size();
        EXPECT_EQ(Load(t.Root(t.Make(c.loaded)), image), c.loads);
        if (c.logged) {
            EXPECT_NE(log.Text().find(c.logged, logged), std::string::npos) << log.Text();
        }
        if (!c.loads)
            continue;
        // With two bytes saved and eight loaded, the upper six must become zero: 0x1111, not
        // 0xEEEEEEEEEEEE1111.
        EXPECT_EQ(gA, c.saved[0].uSize == 2 ? 0x1111u : 0x1111111111111111u);
        EXPECT_EQ(gB, c.saved.size() > 1 ? 0x2222222222222222u : 0xEEEEEEEEEEEEEEEEu);
        EXPECT_EQ(gC, 0xEEEEEEEEEEEEEEEEu) << "no record takes the extra slot";
    }
}

TEST_F(SareEngine, ArraysOf32BitValuesWidenTo64)
{
    Tables t;
    // 0xFFFFFFFF and 0x80000000 have their top bit set, so they would show a sign extension; the
    // widening must fill the upper halves with zeros.
    u32 old32[4] = {1, 0xFFFFFFFF, 3, 0x80000000};
    u64 now64[4];
    std::vector<u8> image;
    ASSERT_TRUE(Save(t.Root(t.Make({SareField("arr", old32, 16, Field_Arr)})), image));
    // Nonzero upper halves beforehand prove that the load writes all 64 bits of an element.
    std::memset(now64, 0xEE, sizeof now64);
    ASSERT_TRUE(Load(t.Root(t.Make({SareField("arr", now64, 32, Field_Arr)})), image));
    EXPECT_EQ(now64[0], 1u);
    EXPECT_EQ(now64[1], 0xFFFFFFFFu);
    EXPECT_EQ(now64[3], 0x80000000u);

    // Three saved values into four 64-bit ones: no even widening, refused.
    u8 odd[32];
    // Widening needs a saved length of exactly half the field's: 16 bytes fit 32, but 12 do not.
    ASSERT_TRUE(Save(t.Root(t.Make({SareField("arr", old32, 12, Field_Arr)})), image));
    EXPECT_FALSE(Load(t.Root(t.Make({SareField("arr", odd, 32, Field_Arr)})), image));
    EXPECT_TRUE(log.Contains("restoring from x32 monitor failed"));
}

// ---- Refusals ----

struct Fifo {
    u8 data[16];
    u32 head, count;
};
Fifo gFifo;
// Runs on the values already loaded, and returning 0 fails the load. head is an index and must
// stay below 16, while count may equal 16, a full buffer.
u32 FifoLoaded(u32, void* base, u32)
{
    const Fifo* f = (const Fifo*)base;
    return f->head < sizeof f->data && f->count <= sizeof f->data;
}

TEST_F(SareEngine, ATableCheckRefusesLoadedPositionsOutOfRange)
{
    Tables t;
    // The fields are offsets from the base &gFifo, and Make stores the check in the table's start
    // record.
    const SareItem* root = t.Root(t.Make(
        {
            SareClassField("data", offsetof(Fifo, data), 16),
            SareClassField("head", offsetof(Fifo, head), 4),
            SareClassField("count", offsetof(Fifo, count), 4),
        },
        &gFifo, fSubSysBase, FifoLoaded));
    // 15 is the last valid index and 16 the first invalid one. The save accepts all four values,
    // since the check belongs to the load.
    for (u32 head : {0u, 15u, 16u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(head);
        gFifo = {{}, head, 3};
        std::vector<u8> image;
        ASSERT_TRUE(Save(root, image));
        // Zeroes pass the check, so a refusal must come from the loaded head and not from what was
        // left in gFifo.
        gFifo = {};
        EXPECT_EQ(Load(root, image), head < 16);
    }
    EXPECT_TRUE(log.Contains("Loaded values out of range"));
}

// Offsets and lengths of a host's image: each corrupted field fails the
// load, none reads outside the image.
TEST_F(SareEngine, CorruptImagesFailInsideTheBuffer)
{
    Tree tree;
    Fill(3);
    std::vector<u8> good;
    ASSERT_TRUE(Save(tree.root, good));
    // Cut to the exact length, so that an offset of good.size() is the first one past the end.
    good.resize(SaReImageLength(good.data(), (u32)good.size()));
    const SareFileItemHdr main = Slot(good, HdrAt(good, 16), 0);
    // An area starts with its 16-byte open tag, so slot k lies at uOffs + 16 * (1 + k): gScalar is
    // slot 0 and recs is slot 4.
    const size_t scalarSlot = main.uOffs + 16;
    const size_t recsSlot = main.uOffs + 16 * 5;
    const SareFileItemHdr recs = HdrAt(good, recsSlot);
    // Within a header, +0 is the index, +4 the tag, +8 the length and +12 the offset. In an open
    // tag +12 holds the size of the slot table instead.
    struct Case {
        const char* name;
        size_t offset;     // of the 32-bit word changed
        u32 value;
    } cases[] = {
        {"data offset wraps with its length", scalarSlot + 12, 0xFFFFFFF0},
        {"data length past the end", scalarSlot + 8, 0xFFFFFFFF},
        {"area offset past the end", recsSlot + 12, (u32)good.size()},
        {"slot table longer than the image", recs.uOffs + 12, 0xFFFFFFF0},
        {"element index beyond the array", recs.uOffs + 16 * 3, 3},
        {"element index repeated", recs.uOffs + 16 * 3, 0},
        {"unknown tag", scalarSlot + 4, 0x12345678},
        {"open tag in a data slot", scalarSlot + 4, TypeOpenTagSubSys},
        {"root header points at itself", 16 + 12, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time, so just one word is wrong and the refusal can be put down to it.
        std::vector<u8> bad = good;
        std::memcpy(bad.data() + c.offset, &c.value, 4);
        Fill(9);
        EXPECT_FALSE(Load(tree.root, bad));
    }
    // The last 16 bytes hold the end of the last item's data.
    for (u32 size : {0u, 63u, 64u, (u32)good.size() - 16}) {
        SCOPED_TRACE(size);
        std::vector<u8> cut(good.begin(), good.begin() + size);
        EXPECT_FALSE(Load(tree.root, cut));
    }
}

// Announces one item and then offers two. It still returns 0, so the engine itself has to remember
// the failed second item.
u32 TooManyItems()
{
    if (!SareCustomSaveBegin(1) || !SareCustomSaveItem(&gScalar, 4))
        return 1;
    SareCustomSaveItem(&gScalar, 4);   // its failure alone fails the save
    SareCustomSaveEnd();
    return 0;
}

Rec gUnregistered;

TEST_F(SareEngine, SavesOfUndescribedDataFail)
{
    Tables t;
    std::vector<u8> image;
    EXPECT_FALSE(Save(t.Root(t.Make({SareCustom("custom", TooManyItems, CustomLoad)})), image));
    EXPECT_TRUE(log.Contains("Custom data index out of range custom[1], 0x1"));

    // The table registers TimerA alone, so TimerB has no id to be saved under, and a raw address
    // must not go into the image instead.
    gUnregistered.ptrs[0] = (void*)&TimerB;
    const SareItem* funcs = t.Make(
        {SareFuncPtrs("ptrs", offsetof(Rec, ptrs), 1), SARE_REGISTER_FUNC("TimerA", &TimerA, SARE_FUNC_ID_BASE)},
        &gUnregistered, fSubSysBase);
    EXPECT_FALSE(Save(t.Root(funcs), image));
    EXPECT_TRUE(log.Contains("Function ID assigning failed. Name=ptrs[0]"));

    // The file header, the root header, the unwritten row and the root's three rows fill 96 bytes,
    // which leaves no room for the main table's area.
    EXPECT_FALSE(Save(t.Root(t.Make({SareField("big", gWide, 32)})), image, 96)) << "data past the buffer";
}

} // namespace
