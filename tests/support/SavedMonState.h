// MonState member by member: put back as it was when the test ends, or
// cleared as in a monitor that was never opened.
#pragma once

#include <cstring>

#include "Core/MonitorState.h"
#include "support/Saved.h"

struct SavedMonState {
#define SAVED_MON_STATE_MEMBER(type, name, bound) \
    Saved<decltype(Mon::MonStateRecord::name)> name{Mon::MonStateRecord::name};
    MON_STATE_MEMBER_LIST(SAVED_MON_STATE_MEMBER)
#undef SAVED_MON_STATE_MEMBER
};

inline void ClearMonState()
{
#define CLEAR_MON_STATE_MEMBER(type, name, bound) \
    std::memset((void*)&Mon::MonStateRecord::name, 0, sizeof Mon::MonStateRecord::name);
    MON_STATE_MEMBER_LIST(CLEAR_MON_STATE_MEMBER)
#undef CLEAR_MON_STATE_MEMBER
}
