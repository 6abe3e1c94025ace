// The firmware mailbox. Setting a value takes no lock: one store into the
// copy and one guest-memory write.
#include "Emulation/Mbox.h"
#include "Diag.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"
#include "Emulation/MboxState.h"

namespace Mon {

constinit MboxState g_MboxState{};

namespace {

struct MboxName {
    char szName[8];
    u32 uId;
};

// Only the start-up checks it against the ids.
constexpr MboxName MBOX_NAMES[MBOX_VALUES] = {
    {"MVER", 0},  {"HFLG", 1},  {"SRL1", 2},  {"SRL2", 3},  {"SRL3", 4},  {"SRL4", 5},  {"VNT1", 6},
    {"VNT2", 7},  {"VNT3", 8},  {"GOST", 9},  {"GOSN", 10}, {"BATC", 11}, {"BFLG", 12}, {"FDCP", 13},
    {"LFRE", 14}, {"S4SP", 15}, {"GID0", 16}, {"GID1", 17}, {"GID2", 18}, {"GID3", 19}, {"INVF", 20},
};

MboxState& Mbox() { return g_MboxState; }

// Where the legacy firmware area is an outside firmware's RAM, the block
// would overwrite that firmware's code and data: the copy alone is kept.
bool InGuestMemory() { return !(MonState.Param.uPlatformFlags & PLATFORM_FLAG_WRITABLE_SHADOW); }

// A failed write leaves guest memory as it was; the copy keeps the value.
void WriteValue(u32 id)
{
    if (InGuestMemory())
        PhyMemWrite(MBOX_ADDRESS + 4 * id, sizeof(u32), &Mbox().auValues[id]);
}

} // namespace

void MboxInit()
{
    for (u32 i = 0; i < MBOX_VALUES; i++) {
        if (MBOX_NAMES[i].uId != i) {
            OutputToLog(0, "Error in MBOX! Value %u has type %u", i, MBOX_NAMES[i].uId);
            break;
        }
    }
    memset(&Mbox(), 0, sizeof(MboxState));
    if (InGuestMemory())
        PhyMemWrite(MBOX_ADDRESS, sizeof(MboxState), Mbox().auValues);
    Mbox().auValues[MBOX_VERSION] = MBOX_VERSION_VALUE;
    WriteValue(MBOX_VERSION);
    Mbox().auValues[MBOX_PLATFORM_FLAGS] = MonState.Param.uPlatformFlags;
    WriteValue(MBOX_PLATFORM_FLAGS);
}

void MboxSetValue(u32 id, u32 value)
{
    if (id >= MBOX_END) {
        OutputToLog(0, "Trying to set unrecognized value %u [data 0x%x]", id, value);
        return;
    }
    Mbox().auValues[id] = value;
    WriteValue(id);
}

void MboxSetReportHibernate(u32 value) { MboxSetValue(MBOX_REPORT_HIBERNATE, value); }

} // namespace Mon
