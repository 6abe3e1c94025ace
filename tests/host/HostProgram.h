// Runs the host program (monhost) with arguments, as a user would, and
// takes what it printed (standard output and error together) and its exit
// status.
#pragma once

#include <ostream>
#include <string>

struct HostRun {
    std::string out;
    int status = -1;     // -1 when it did not exit normally
};

// The monitor's log goes to the terminal too (--verbose) unless the
// arguments name a log file.
HostRun RunHost(const std::string& args);
// A log file of this process's own.
std::string LogPath();

// The hardware-assisted back ends the host program offers on this machine:
// VT-x always (the simulated one), AMD-V on an AMD processor.
struct HostBackEnd {
    const char* option;   // --backend
    const char* title;    // as monhost names it
    bool amdOnly;
};
extern const HostBackEnd kHostBackEnds[2];
// Why the back end cannot run here, or nullptr.
const char* HostBackEndMissing(const HostBackEnd& b);
// The parameter name of a back-end row, and how a test prints it.
std::string HostBackEndName(const HostBackEnd& b);
inline void PrintTo(const HostBackEnd& b, std::ostream* os) { *os << b.option; }

