// Descriptor tables built at run time for the engine's tests, and a reader
// of image headers.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Core/Sare/SareEngine.h"

namespace SareTest {

using Mon::SareFileItemHdr;
using Mon::SareItem;

// Owns tables; each is SubSysStart, the records given, LastElem.
class Tables {
public:
    const SareItem* Make(std::vector<SareItem> body, const void* base = nullptr, Mon::u32 startFlags = 0,
                         Mon::SareAfterLoadFn check = nullptr)
    {
        std::vector<SareItem>& t = m_store.emplace_back();
        SareItem start = SARE_START(test, base, startFlags);
        start.pAfterLoad.pfnAfterLoad = check;
        t.push_back(start);
        t.insert(t.end(), body.begin(), body.end());
        t.push_back(SARE_END(test));
        return t.data();
    }
    // The root of one nested table, as the monitor's root holds its main one.
    const SareItem* Root(const SareItem* table) { return Make({Sub("main", table)}); }

    static SareItem Sub(const char* name, const SareItem* table)
    {
        SareItem r{.iType = Mon::SubSystem, .pData = {.pTable = table}, .iOff = -1, .uFlags = Mon::SARE_SELECT_2,
                   .name = name};
        while (table[r.uSize + 1].iType != Mon::LastElem)
            r.uSize++;
        return r;
    }
    // An array's element table over a layout table.
    const SareItem* Elements(const SareItem* layout) { return Make({Sub("layout", layout)}); }

private:
    std::deque<std::vector<SareItem>> m_store;
};

inline SareFileItemHdr HdrAt(const std::vector<Mon::u8>& image, size_t offset)
{
    SareFileItemHdr h;
    std::memcpy(&h, image.data() + offset, sizeof h);
    return h;
}

// The area a TypeSubSys header leads to: its slot k.
inline SareFileItemHdr Slot(const std::vector<Mon::u8>& image, const SareFileItemHdr& sub, Mon::u32 k)
{
    return HdrAt(image, sub.uOffs + 16 * (1 + k));
}

// A saved image of the tree, in a buffer prefilled with garbage.
inline bool Save(const SareItem* root, std::vector<Mon::u8>& image, Mon::u32 size = 0x4000, Mon::u32 flags = 3)
{
    image.assign(size, 0xA5);
    return Mon::SaRePrepareSave(image.data(), size, 0) && Mon::SaReSaveMain(root, image.data(), size, flags);
}

inline bool Load(const SareItem* root, const std::vector<Mon::u8>& image, Mon::u32 flags = 3)
{
    return Mon::SaReLoadMain(root, image.data(), (Mon::u32)image.size(), flags);
}

// A suspend's save with its before-suspend callbacks, and a resume's load
// between its before- and after-resume callbacks.
inline bool Suspend(const SareItem* root, std::vector<Mon::u8>& image, Mon::u32 size)
{
    return Save(root, image, size, Mon::SARE_SELECT | Mon::SARE_PHASE_BEFORE_SUSPEND);
}

inline bool Resume(const SareItem* root, const std::vector<Mon::u8>& image)
{
    return Mon::SaReCallbackOnly(root, Mon::SARE_SELECT | Mon::SARE_PHASE_BEFORE_RESUME) && Load(root, image) &&
           Mon::SaReCallbackOnly(root, Mon::SARE_SELECT | Mon::SARE_PHASE_AFTER_RESUME);
}

} // namespace SareTest
