// The hardware-assisted back ends the host program runs its guests on: one
// table, a row a technology, chosen by name or by what the host offers.
#pragma once

#include <cstdint>

#include "Driver.h"

namespace Host {

struct BackEnd {
    const char* name;           // "vtx": the value of --backend
    const char* title;          // "VT-x": what the program prints
    // Whether the host processor offers the technology: shows it to this
    // process, or is of the vendor whose technology it is.
    bool (*hostOffers)();
    // Makes the machine of `config` run on it: the processor the monitor
    // sees, the capability word of the open request, and guest code run by
    // the simulated processor on each VCPU.
    void (*setUp)(VmConfig* config);
};

extern const BackEnd kBackEnds[];
extern const uint32_t kBackEndCount;

// The row of a name; "auto" is the first row the host offers, else the
// first row (VT-x). Null for an unknown name.
const BackEnd* FindBackEnd(const char* name);

} // namespace Host
