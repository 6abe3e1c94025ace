// Translated blocks by the code pages they were made from: a page whose
// bytes changed behind the library's back loses its blocks.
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
        c.blocks.erase(block);
    c.pageBlocks.erase(it);
}

} // namespace

// A block was made from the bytes of the pages it lies on: they keep a
// copy, against which a later run finds writes the library did not see.
void NoteBlockPages(u64 address, u32 size)
{
    Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        c.pageBlocks[page].push_back(address);
        auto m = c.mapped.find(page);
        if (m != c.mapped.end() && !c.codeCopies.count(page))
            c.codeCopies[page].assign(m->second.host, m->second.host + PAGE);
    }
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

// A page whose bytes changed loses its blocks: the library's (found
// through the page's translation, which the run that entered it has) and
// what is known of them here.
void DropPageBlocks(u64 page)
{
    Instance& c = *t_Cpu;
    Check(uc_ctl_remove_cache(c.uc, page, page + PAGE), "drop a changed page's blocks");
    ForgetBlocks(page);
    c.codeCopies.erase(page);
}

} // namespace Plat::Uc
