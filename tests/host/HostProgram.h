// Runs the host program (monhost) with arguments, as a user would, and
// takes what it printed (standard output and error together) and its exit
// status.
#pragma once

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
