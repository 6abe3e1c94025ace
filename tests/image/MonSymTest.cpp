// Monitor symbol lookup: the table monitor.img carries (built from its first
// link) names the image's functions at their final addresses, and the
// hosted build answers from the same kind of table.
#include <gtest/gtest.h>

#include "support/RunCommand.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>

#include "Core/MonLinSpace.h"
#include "Core/Diag/MonSym.h"
#include "support/Saved.h"
#include "support/TestHost.h"
#include "TestPaths.h"

using namespace Mon;

namespace {

// Function name -> address of the functions in .text, from nm.
std::map<std::string, uint64_t> Functions(const std::string& image)
{
    // The awk program searches for the field ".text" instead of counting columns, because
    // readelf's bracketed section number splits into one or two fields ("[ 1]" or "[12]"). The
    // address and the size stand two and four fields after the name.
    std::istringstream section(RunCommand("readelf -S -W " + image + " | awk '{ for (i = 1; i < NF; i++) if ($i == \".text\") print $(i + 2), $(i + 4) }'"));
    std::string start, size;
    section >> start >> size;
    // Without a .text section both strings stay empty and stoull throws, so a bad image can't pass
    // as one with no functions. The range is half open: hi is the first address past the section.
    const uint64_t lo = std::stoull(start, nullptr, 16), hi = lo + std::stoull(size, nullptr, 16);
    std::map<std::string, uint64_t> out;
    std::istringstream in(RunCommand("nm --defined-only " + image));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string addr, type, name;
        // nm marks global functions T and local ones t, and both count here. Static functions that
        // share a name share one key, so the last one printed wins.
        if (!(l >> addr >> type >> name) || (type != "T" && type != "t"))
            continue;
        const uint64_t at = std::stoull(addr, nullptr, 16);
        if (at >= lo && at < hi)
            out[name] = at;
    }
    return out;
}

// The file offset of a virtual address of the image.
uint64_t FileOffset(const std::vector<char>& file, uint64_t vaddr)
{
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(file.data() + eh->e_phoff);
    // Bounded by p_filesz, not p_memsz: an address in a segment's zero-filled tail has no bytes in
    // the file and falls through to 0, which the caller takes as not found.
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_LOAD && vaddr >= ph[i].p_vaddr && vaddr < ph[i].p_vaddr + ph[i].p_filesz)
            return vaddr - ph[i].p_vaddr + ph[i].p_offset;
    return 0;
}

TEST(MonSymImage, TheImageNamesItsFunctionsAtTheirFinalAddresses)
{
    const std::string image = MON_IMAGE_PATH;
    // The first link's image lies in the same directory as the final one.
    const std::string first = image.substr(0, image.rfind('/') + 1) + "monitor-first.img";
    auto finalFns = Functions(image), firstFns = Functions(first);
    // Two empty maps would compare equal, so the size is checked before the comparison.
    ASSERT_GT(finalFns.size(), 100u);
    // No function moved between the two links.
    EXPECT_EQ(finalFns, firstFns);

    std::ifstream in(image, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading space and the $ make grep match the whole symbol name, not a longer one that
    // contains it.
    std::istringstream nm(RunCommand("nm " + image + " | grep ' g_MonSymTable$'"));
    std::string addr;
    ASSERT_TRUE(nm >> addr);
    const uint64_t at = FileOffset(file, std::stoull(addr, nullptr, 16));
    ASSERT_NE(at, 0u);
    // The table is read straight from the file's bytes, with the image never loaded.
    const auto* table = reinterpret_cast<const MonSymTable*>(file.data() + at);
    ASSERT_GT(table->uSymCount, 100u);
    EXPECT_EQ(table->uAnchorOffset, finalFns.at("MonSymAnchor"));

    const uint64_t entry = finalFns.at("ProcessRemoteHPCCall");
    char buf[128];
    EXPECT_STREQ(MonSymFormat(table, 0, entry + 5, buf, sizeof buf, false), "ProcessRemoteHPCCall+0x5");
    EXPECT_STREQ(MonSymFormat(table, 0, entry + 5, buf, sizeof buf, true), "ProcessRemoteHPCCall");
    // Below the first function: the image's own name and the whole offset.
    EXPECT_STREQ(MonSymFormat(table, 0, 0x10, buf, sizeof buf, false), "monitor.img+0x10");
}

// A table laid out as the build lays it out, placed in the hosted build's
// descriptor.
class MonSymHosted : public ::testing::Test {
protected:
    struct Sym {
        const char* name;
        uint32_t address;
    };
    // Each symbol's address is an offset from base, the pretended start of the image.
    void Install(const std::vector<Sym>& syms, uint64_t base)
    {
        // The image's own name sits at string offset 0, so the first symbol's name starts at 12
        // ("monitor.img" and its NUL); after "First" the next starts at 18.
        strings_ = std::string("monitor.img") + '\0';
        entries_.clear();
        for (const Sym& s : syms) {
            entries_.push_back({(u32)strings_.size(), s.address});
            strings_ += s.name;
            strings_ += '\0';
        }
        // Taken only after the loop, since growing the vector or the string may move its storage.
        // The offsets count from the table itself; if the storage lies below it, the unsigned
        // difference wraps and adding it back still gives the right address.
        const u8* self = reinterpret_cast<const u8*>(&g_MonSymTable);
        g_MonSymTable.uSymTableOffset = (u64)(reinterpret_cast<const u8*>(entries_.data()) - self);
        g_MonSymTable.uStrTableOffset = (u64)(reinterpret_cast<const u8*>(strings_.data()) - self);
        g_MonSymTable.uSymCount = (u32)entries_.size();
        // Ties the made-up base to a real address: the anchor's address less this offset is base
        // again.
        g_MonSymTable.uAnchorOffset = (u32)((uint64_t)(uintptr_t)&MonSymAnchor - base);
    }

    Saved<MonSymTable> table_{g_MonSymTable};
    Saved<MonLayoutRecord> layout_{MonLayout};
    // g_MonSymTable holds only offsets into these two, so they must stay unchanged while lookups
    // use it.
    std::vector<MonSymEntry> entries_;
    std::string strings_;
};

TEST_F(MonSymHosted, AddressesResolveToTheNearestSymbolBelow)
{
    // The anchor lands at offset 0x5000, whatever its real address in the test program.
    const uint64_t base = (uint64_t)(uintptr_t)&MonSymAnchor - 0x5000;
    Install({{"First", 0x1000}, {"Second", 0x1800}, {"Third", 0x2000}, {"Last", 0x4000}}, base);
    struct Case {
        uint64_t offset;
        const char* full;
        const char* name;
    };
    // Covers both sides of a symbol's start: 0x17FF still belongs to First, 0x1800 to Second. The
    // last symbol has no upper end, so 0x9000 gives Last+0x5000.
    for (Case c : {Case{0x10, "monitor.img+0x10", "monitor.img"}, Case{0x1000, "First+0x0", "First"},
                   Case{0x17FF, "First+0x7ff", "First"}, Case{0x1800, "Second+0x0", "Second"},
                   Case{0x1FFF, "Second+0x7ff", "Second"}, Case{0x3000, "Third+0x1000", "Third"},
                   Case{0x4000, "Last+0x0", "Last"}, Case{0x9000, "Last+0x5000", "Last"}}) {
        SCOPED_TRACE(c.full);
        char buf[64];
        EXPECT_STREQ(GetMonSymByAddr(base + c.offset, buf, sizeof buf), c.full);
        EXPECT_STREQ(GetOnlyMonSymByAddr(base + c.offset, buf, sizeof buf), c.name);
    }
    // A short buffer cuts the text.
    char small[8];
    // Eight bytes hold seven characters and the NUL, so "Third+0x1000" loses its last five.
    EXPECT_STREQ(GetMonSymByAddr(base + 0x3000, small, sizeof small), "Third+0");
}

TEST_F(MonSymHosted, WithoutATableAddressesOutsideTheImageAreNotAskedFor)
{
    g_MonSymTable = {0, 0, 0, 0};
    MonLayout.Zone[0].uBase = 0x40000000;
    MonLayout.uImagePages = 4;
    char buf[32];
    // Four pages from 0x40000000 end at 0x40004000, the first address outside the image.
    const uint64_t past = 0x40000000 + 4 * 4096;
    EXPECT_STREQ(GetMonSymByAddr(past, buf, sizeof buf), "0x0000000040004000");
    EXPECT_STREQ(GetOnlyMonSymByAddr(past, buf, sizeof buf), "");

    struct Case {
        bool nameOnly;
        uint32_t size;
        const char* message;
    };
    // The third case asks inside the image with 8 bytes: that passes the outer check, and
    // GetMonSym then refuses a size reported as 7, one less than was passed.
    for (Case c : {Case{false, 7, "GetMonSymByAddr(0x40004000, 7): Too small buffer for request"},
                   Case{true, 7, "GetOnlyMonSymByAddr(0x40004000, 7): Too small buffer for request"},
                   Case{true, 8, "GetMonSym(0x40000010, 7): Too small buffer for request"}}) {
        SCOPED_TRACE(c.message);
        // Size 8 also marks the one case that uses the address inside the image.
        const uint64_t address = c.size == 8 ? 0x40000010 : past;
        auto abort = TestHost::RunCatchingAbort([&] {
            c.nameOnly ? GetOnlyMonSymByAddr(address, buf, c.size) : GetMonSymByAddr(address, buf, c.size);
        });
        EXPECT_TRUE(abort.aborted);
        EXPECT_EQ(abort.message, c.message);
    }
}

} // namespace
