// Keyboard and mouse input from the host: text turned into the scan codes a
// guest reads with the controller's translation on (set 1, a make and a
// break code per key), and mouse moves turned into packet groups, posted
// into the host queues of ASYNC_MEMORY.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulation/Input/KbdMouState.h"

namespace Host {

// The scan codes of typing text; false with the first character that has
// no key here in *bad.
bool ScanCodesOf(const std::string& text, std::vector<uint8_t>* codes, char* bad);

// Appends bytes to the keyboard queue, leaving one byte free; the bytes
// that fit.
uint32_t PostKeyBytes(Mon::KbdReq* queue, const std::vector<uint8_t>& bytes);

// One move of the mouse as a 4-byte group (the standard packet and the
// wheel byte); false when the queue has no room for it.
bool PostMouseMove(Mon::MouReq* queue, int dx, int dy, uint32_t buttons, int wheel = 0);

} // namespace Host
