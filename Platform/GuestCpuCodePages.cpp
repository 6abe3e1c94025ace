// Translated blocks by the code pages they were made from: bytes changed
// behind the library's back take the blocks made from them along.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// What is known of the blocks on a page (the library's own go separately).
void ForgetBlocks(u64 page)
{
    Instance& c = *t_Cpu;
    auto it = c.pageBlocks.find(page);
    if (it == c.pageBlocks.end())
        return;
    for (u64 block : it->second)
        EraseBlock(c, block);
    c.pageBlocks.erase(it);
}

} // namespace

// The map's elements stay where they are until erased, so a slot holds
// one until its block is erased.
BlockInfo* FindBlockInMap(Instance& c, u64 address)
{
    BlockSlot& slot = SlotOf(c, address);
    const auto it = c.blocks.find(address);
    if (it == c.blocks.end())
        return nullptr;
    slot = {address, &it->second};
    return slot.info;
}

void EraseBlock(Instance& c, u64 address)
{
    BlockSlot& slot = SlotOf(c, address);
    if (slot.address == address)
        slot = {};
    c.blocks.erase(address);
}

// A block was made from the bytes of the pages it lies on: they keep a
// copy, against which a later run finds writes the library did not see.
void NoteBlockPages(u64 address, u32 size)
{
    Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        const auto known = c.pageBlocks.try_emplace(page);
        known.first->second.insert(address);
        // A page that held no block may have a TLB entry whose stores skip
        // the library's check of written code: it goes before the block runs.
        if (known.second && c.libraryCpu)
            c.libraryFlushPage(c.libraryCpu, page);
        auto m = c.mapped.find(page);
        if (m != c.mapped.end() && !c.codeCopies.count(page))
            c.codeCopies[page].assign(m->second.host, m->second.host + PAGE);
    }
}

bool StoresUnchecked(void* libraryCpu, void (*flushPage)(void* cpu, u64 page), u64 page)
{
    Instance* c = t_Cpu;
    // Only the guest's own run (not a test's reference engine on this
    // thread); the loader's own pages and the shadow window run code that
    // no block records.
    if (!c || !c->counted || c->loading || InScratch(page) || page - SHADOW_BASE < SHADOW_REGION || c->pageBlocks.count(page))
        return false;
    c->libraryCpu = libraryCpu;
    c->libraryFlushPage = flushPage;
    return true;
}

void ForgetVerifiedPages(Instance& c)
{
    c.verified.clear();
    c.checkedPage = NEVER;
}

// Whether the pages of a block hold the bytes its page's blocks were made
// from (each page compared once a run); else *changed is the first that
// does not.
bool CodeUnchanged(u64 address, u32 size, u64* changed)
{
    Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        if (std::find(c.verified.begin(), c.verified.end(), page) != c.verified.end())
            continue;
        const auto copy = c.codeCopies.find(page);
        const auto m = c.mapped.find(page);
        if (copy != c.codeCopies.end() && m != c.mapped.end() && std::memcmp(copy->second.data(), m->second.host, PAGE)) {
            *changed = page;
            return false;
        }
        c.verified.push_back(page);
    }
    return true;
}

// A page whose bytes changed loses the blocks that the changed bytes
// touch: the library's (found through the page's translation, which the
// run that entered it has) and what is known of them here. The others were
// made from bytes that are still there (a page may hold data beside code).
void DropPageBlocks(u64 page)
{
    Instance& c = *t_Cpu;
    const auto copy = c.codeCopies.find(page);
    const auto m = c.mapped.find(page);
    if (copy == c.codeCopies.end() || m == c.mapped.end()) {
        Check(uc_ctl_remove_cache(c.uc, page, page + PAGE), "drop a changed page's blocks");
        ForgetBlocks(page);
        c.codeCopies.erase(page);
        return;
    }
    u8* was = copy->second.data();
    const u8* now = m->second.host;
    std::unordered_set<u64>& onPage = c.pageBlocks[page];
    for (u64 at = 0; at < PAGE;) {
        if (was[at] == now[at]) {
            at++;
            continue;
        }
        u64 end = at;
        while (end < PAGE && was[end] != now[end])
            end++;
        const u64 first = page + at, last = page + end;
        Check(uc_ctl_remove_cache(c.uc, first, last), "drop the blocks of changed bytes");
        for (auto it = onPage.begin(); it != onPage.end();) {
            const u64 block = *it;
            const auto b = c.blocks.find(block);
            if (b != c.blocks.end() && (block >= last || block + b->second.size <= first)) {
                ++it;
                continue;
            }
            EraseBlock(c, block);
            it = onPage.erase(it);
        }
        at = end;
    }
    std::memcpy(was, now, PAGE);
}

} // namespace Plat::Uc
