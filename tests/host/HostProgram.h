// Runs the host program (monhost) with arguments, as a user would, and
// takes what it printed (standard output and error together) and its exit
// status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct HostRun {
    std::string out;
    int status = -1;     // -1 when it did not exit normally
};

// The monitor's log goes to the terminal too (--verbose) unless the
// arguments name a log file.
HostRun RunHost(const std::string& args);
// A log file of this process's own.
std::string LogPath();
// A 64 KB firmware image in a file of this process's own, named after
// name: code at F000:0000, HLT in every other byte, and a reset vector
// that jumps to the code. Returns its path.
std::string WriteResetFirmware(const std::vector<unsigned char>& code, const std::string& name);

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

