// Names of code addresses of this program, for the monitor's symbol
// requests: in a hosted build the monitor's code is part of the program,
// whose symbol table names it.
#pragma once

#include <cstdint>
#include <string>

namespace Host {

// "name+0x1f" for an address inside a function of this program's symbol
// table, else an empty string.
std::string ProgramSymbol(uint64_t address);

} // namespace Host
