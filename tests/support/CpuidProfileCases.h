// The processor profiles tests open the monitor on, each with the
// features that decide what its guest may use.
#pragma once

#include <ostream>

#include "Platform.h"

struct CpuidProfileCase {
    const char* name;
    const Plat::CpuidProfile* profile;
    bool amd, xsave, rdtscp;
};

inline void PrintTo(const CpuidProfileCase& c, std::ostream* os) { *os << c.name; }

inline const CpuidProfileCase kCpuidProfileCases[] = {
    {"AMD", &Plat::kCpuidProfileAmd, true, true, true},
    {"Intel", &Plat::kCpuidProfileIntel, false, true, true},
    {"OldIntel", &Plat::kCpuidProfileIntelOld, false, false, false},
};
