// The host program's command line: one table of options (Options.cpp) is
// the source of the parser and of the usage text, so an option is added
// as a row and a field of `Options`, nowhere else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Host {

struct Options {
    uint32_t vcpus = 2;
    uint32_t runMs = 200;
    std::string settings;    // the open request's settings text, a KEY=VALUE line each
    std::string speaker;     // "count", a WAV file's path, or empty: no speaker
    std::string logPath = "monhost.log";   // the monitor's log and buffer tables
    bool verbose = false;    // also show them on the terminal
};

enum class ParseStatus {
    RUN,      // the options are good: run the machine
    HELP,     // the usage text was printed: exit 0
    BAD,      // an error was printed: exit 2
};

// Parses argv into `options`. Errors go to `err` as one line each
// ("monhost: ..."), the usage text on --help to `out`.
ParseStatus ParseOptions(int argc, char** argv, Options* options, FILE* out, FILE* err);

} // namespace Host
