// A VGA for the nested-paging hooks to mark written video pages in: guest
// pages from `lfbPage` on show `pages` pages of video memory as a linear
// frame buffer, with the given write batch. Everything it changes comes
// back when it goes.
#pragma once

#include <memory>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Video/VgaState.h"
#include "Emulation/Video/VideoState.h"
#include "support/Saved.h"

class VideoDirtyMap {
public:
    VideoDirtyMap(Mon::u32 lfbPage, Mon::u32 pages, Mon::u32 eptBatch)
    {
        Mon::MonVideoState& v = Mon::g_VideoState;
        v.pVga = vga_.get();
        v.uiLFBMemory = lfbPage << 12;
        v.uEptBatch = eptBatch;
        Mon::MonState.Param.uGuestMem2Pages = pages;
    }

    bool Marked(Mon::u32 bit) const { return vga_->aDirtyPages[bit / 32] >> (bit % 32) & 1; }
    void Clear(Mon::u32 bit) { vga_->aDirtyPages[bit / 32] = vga_->aDirtyPages[bit / 32] & ~(1u << (bit % 32)); }
    void SetBatch(Mon::u32 eptBatch) { Mon::g_VideoState.uEptBatch = eptBatch; }

private:
    Saved<Mon::MonVideoState> video_{Mon::g_VideoState};
    Saved<Mon::u32> videoPages_{Mon::MonState.Param.uGuestMem2Pages};
    std::unique_ptr<Mon::VgaState> vga_ = std::make_unique<Mon::VgaState>();
};
