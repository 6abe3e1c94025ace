#include "InputEnd.h"

#include <cstring>

namespace Host {

namespace {

// Set-1 make codes of the keys that type these characters without shift.
struct KeyRow {
    const char* chars;
    uint8_t first;
};
const KeyRow kKeyRows[] = {
    {"1234567890-=", 0x02}, {"qwertyuiop[]", 0x10}, {"asdfghjkl;'`", 0x1E}, {"\\zxcvbnm,./", 0x2B},
};
constexpr uint8_t kEnter = 0x1C;
constexpr uint8_t kSpace = 0x39;
constexpr uint8_t kLeftShift = 0x2A;
constexpr uint8_t kBreak = 0x80;
const char kShifted[] = "!@#$%^&*()_+QWERTYUIOP{}ASDFGHJKL:\"~|ZXCVBNM<>?";
const char kUnshifted[] = "1234567890-=qwertyuiop[]asdfghjkl;'`\\zxcvbnm,./";

bool MakeCode(char c, uint8_t* code)
{
    if (c == '\n' || c == '\r') {
        *code = kEnter;
        return true;
    }
    if (c == ' ') {
        *code = kSpace;
        return true;
    }
    for (const KeyRow& row : kKeyRows)
        if (const char* p = std::strchr(row.chars, c); p && c)
            return *code = (uint8_t)(row.first + (p - row.chars)), true;
    return false;
}

uint32_t Queued(uint32_t head, uint32_t tail) { return (tail - head) % Mon::HOST_QUEUE_BYTES; }

} // namespace

bool ScanCodesOf(const std::string& text, std::vector<uint8_t>* codes, char* bad)
{
    for (char c : text) {
        bool shift = false;
        char key = c;
        if (const char* p = std::strchr(kShifted, c); p && c) {
            shift = true;
            key = kUnshifted[p - kShifted];
        }
        uint8_t make;
        if (!MakeCode(key, &make)) {
            *bad = c;
            return false;
        }
        if (shift)
            codes->push_back(kLeftShift);
        codes->push_back(make);
        codes->push_back(make | kBreak);
        if (shift)
            codes->push_back(kLeftShift | kBreak);
    }
    return true;
}

uint32_t PostKeyBytes(Mon::KbdReq* queue, const std::vector<uint8_t>& bytes)
{
    uint32_t tail = __atomic_load_n(&queue->uTail, __ATOMIC_SEQ_CST) % Mon::HOST_QUEUE_BYTES;
    uint32_t n = 0;
    for (uint8_t b : bytes) {
        const uint32_t head = __atomic_load_n(&queue->uHead, __ATOMIC_SEQ_CST);
        if (Queued(head, tail) >= Mon::HOST_QUEUE_BYTES - 2)
            break;
        queue->aBytes[tail] = b;
        tail = (tail + 1) % Mon::HOST_QUEUE_BYTES;
        __atomic_store_n(&queue->uTail, tail, __ATOMIC_SEQ_CST);
        n++;
    }
    return n;
}

bool PostMouseMove(Mon::MouReq* queue, int dx, int dy, uint32_t buttons, int wheel)
{
    auto clamp = [](int v) { return v < -255 ? -255 : v > 255 ? 255 : v; };
    dx = clamp(dx);
    dy = clamp(dy);
    const uint8_t group[4] = {
        (uint8_t)(0x08 | (buttons & 7) | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0)),
        (uint8_t)dx,
        (uint8_t)dy,
        (uint8_t)(wheel & 0x0F),
    };
    uint32_t tail = __atomic_load_n(&queue->uTail, __ATOMIC_SEQ_CST) % Mon::HOST_QUEUE_BYTES;
    const uint32_t head = __atomic_load_n(&queue->uHead, __ATOMIC_SEQ_CST);
    if (Queued(head, tail) + sizeof group >= Mon::HOST_QUEUE_BYTES - 4)
        return false;
    __atomic_store_n(&queue->uButtons, buttons & 7, __ATOMIC_SEQ_CST);
    for (uint8_t b : group) {
        queue->aBytes[tail] = b;
        tail = (tail + 1) % Mon::HOST_QUEUE_BYTES;
    }
    __atomic_store_n(&queue->uTail, tail, __ATOMIC_SEQ_CST);
    return true;
}

} // namespace Host
