// Guest code as Intel text, one instruction a line, read by an independent
// disassembler (Zydis); "?" ends the text where it decodes no further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string Disassemble(const uint8_t* code, size_t length, uint64_t guestAddress, bool wide = false);
