// The root of the descriptor tree and the save and restore bookkeeping it
// carries (the versions of the image).
#pragma once

#include "MonTypes.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

// The versions this monitor writes. An image of another hard version has
// another layout and is refused.
constexpr u32 SARE_VERSION_SOFT = 0x3007a;
constexpr u32 SARE_VERSION_HARD = 0x40001;

struct SareSnapshot {
    u32 bInitialized;
    u32 uHostFlags;                  // of the current dialogue, ORed into every pass
    u32 m_bInvalidStatePossible;
    u32 uConvertFlags;               // read by the after-resume conversion; never set
    u32 bImage32[2];                 // image-bitness marks; never set
    u32 m_iSavFileVersionSoft;       // the versions the image carries
    u32 m_iSavFileVersionHard;
    u32 uVersionSoft;                // this monitor's
    u32 uVersionHard;
};
extern SareSnapshot g_Snapshot;

// The whole tree; every engine walk starts here.
extern const SareItem g_SuspendMonSys[];

// The LSI controller's table (its row names it), a subsystem of the main
// table.
constexpr u32 SARE_LSI_RECORDS = 18;
extern const SareItem g_Emulate_LsiIoc[SARE_LSI_RECORDS + 2];

// True when the image's hard version is one this monitor reads.
bool SareImageVersionKnown(u32 hardVersion);

} // namespace Mon
