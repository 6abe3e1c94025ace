// The serialisation message at the start of APP_EXCH_BUFF_MEMORY, written
// and read around each APP_CMD_SERIALIZATION return to the host.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareHostMessage {
    u32 uLength;      // always 24
    u32 uCode;        // SareMessageCode
    u32 uEnd;         // 1 on the final message
    u32 uDataSize;    // the host's answer: the bytes of SARE_DATA_BUF it grants or holds
    u32 uStatus;      // 0, or the failure on the final message
    u32 uHostFlags;   // the host's answer: ORed into every pass
};
MON_CHECK_SIZE(SareHostMessage, 24);

enum SareMessageCode : u32 {
    SARE_MSG_OPEN = 0x101,           // the monitor opens a dialogue
    SARE_MSG_ANSWER = 0x201,         // the host's answer
    SARE_MSG_SAVED = 0x202,          // the image is written
    SARE_MSG_INVALID_STATE = 0x120,  // restore: the image may hold an invalid state
    SARE_MSG_LOADED = 0x220,         // the image is loaded
    SARE_MSG_END = 0x210,            // the dialogue ends
};

// Host flag: the host wants to hear of an image that may hold an invalid
// state.
constexpr u32 SARE_HOST_FLAG_INVALID_STATE = 0x8000000;

} // namespace Mon
