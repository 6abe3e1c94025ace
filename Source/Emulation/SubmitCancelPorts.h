// The port claims of a request register block whose submit and cancel
// ports take a string output whole (IOPORT_BLOCK_TRANSFER) and whose other
// ports take one element at a time, every size both ways; offsets in the
// block, which its BAR places.
#pragma once

#include "Emulation/IoPortsState.h"

namespace Mon {

struct SubmitCancelClaims {
    IoPortClaim Claims[5];
};

constexpr SubmitCancelClaims SubmitCancelPortClaims(u32 submit, u32 cancel, u32 ports, IoPortHandler read,
                                                    IoPortHandler write)
{
    auto block = [&](u32 first, u32 count, u32 flags) {
        return IoPortClaim{.uFirst = (u16)first, .uCount = (u16)count, .uReadSizes = IOPORT_SIZES_ALL,
                           .uWriteSizes = IOPORT_SIZES_ALL, .uFlags = (u16)flags, .pfnRead = read,
                           .pfnWrite = write, .pContext = nullptr};
    };
    return {{block(0, submit, 0), block(submit, 1, IOPORT_BLOCK_TRANSFER),
             block(submit + 1, cancel - submit - 1, 0), block(cancel, 1, IOPORT_BLOCK_TRANSFER),
             block(cancel + 1, ports - cancel - 1, 0)}};
}

} // namespace Mon
