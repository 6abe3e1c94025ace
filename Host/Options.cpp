#include "Options.h"

#include <cstdlib>
#include <cstring>

namespace Host {
namespace {

// An option's parser: false with `why` set when the value is bad.
using OptionParser = bool (*)(const char* value, Options* options, std::string* why);

struct OptionRow {
    const char* name;        // "--vcpus"
    const char* value;       // the value's name in the usage text; null: the option takes none
    const char* help;        // one line or more, each ending in '\n'
    OptionParser parse;
};

bool ParseCount(const char* text, uint32_t min, uint32_t max, uint32_t* out)
{
    char* end = nullptr;
    if (!*text || *text == '-' || *text == '+')
        return false;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end || v < min || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseVcpus(const char* value, Options* o, std::string* why)
{
    if (ParseCount(value, 1, 32, &o->vcpus))
        return true;
    *why = "takes a count from 1 to 32";
    return false;
}

bool ParseRunMs(const char* value, Options* o, std::string* why)
{
    if (ParseCount(value, 0, 3600000, &o->runMs))
        return true;
    *why = "takes milliseconds from 0 to 3600000";
    return false;
}

bool ParseSetting(const char* value, Options* o, std::string* why)
{
    const char* eq = std::strchr(value, '=');
    if (!eq || eq == value || std::strchr(value, '\n')) {
        *why = "takes KEY=VALUE";
        return false;
    }
    o->settings += std::string(value) + "\n";
    return true;
}

bool ParseSpeaker(const char* value, Options* o, std::string* why)
{
    if (!*value) {
        *why = "takes 'count' or a file name";
        return false;
    }
    o->speaker = value;
    return true;
}

bool ParseLog(const char* value, Options* o, std::string* why)
{
    if (!*value) {
        *why = "takes a file name";
        return false;
    }
    o->logPath = value;
    return true;
}

bool ParseVerbose(const char*, Options* o, std::string*)
{
    o->verbose = true;
    return true;
}

const OptionRow kOptions[] = {
    {"--vcpus", "N", "the number of VCPUs, 1 to 32 (default 2)\n", ParseVcpus},
    {"--run-ms", "MS", "run the machine for MS milliseconds at most (default 200)\n", ParseRunMs},
    {"--setting", "KEY=VALUE", "a setting of the open request; may be repeated\n", ParseSetting},
    {"--speaker", "count|FILE.wav",
     "sound the guest's PC speaker on the host's: list the tones it played,\n"
     "and with a file name also write them there as a WAV file\n",
     ParseSpeaker},
    {"--log", "FILE", "where the monitor's log and buffer tables go (default monhost.log)\n", ParseLog},
    {"--verbose", nullptr, "show the monitor's log and buffer tables on the terminal too\n", ParseVerbose},
};

void PrintUsage(FILE* out)
{
    std::fprintf(out, "usage: monhost [OPTION]...\n"
                      "Reports the host processor, opens and initialises the monitor with the default\n"
                      "configuration and the given settings, and runs the virtual machine until the\n"
                      "time is up or its VCPUs stop: VCPU 0 starts the others with INIT and STARTUP\n"
                      "IPIs, passes the run loop on the host's timer interrupts and halts; the others\n"
                      "halt as they start. It then stops the VCPUs, closes the monitor and prints what\n"
                      "each VCPU did; the monitor's log goes to the log file, and to the terminal too\n"
                      "when asked or when the monitor aborts. Exits non-zero when any of it fails or\n"
                      "the monitor aborts, and with status 2 on a bad option.\n\n");
    for (const OptionRow& row : kOptions) {
        std::string head = std::string("  ") + row.name + (row.value ? std::string(" ") + row.value : "");
        std::fprintf(out, "%s\n", head.c_str());
        for (const char* line = row.help; *line;) {
            const char* nl = std::strchr(line, '\n');
            int len = nl ? static_cast<int>(nl - line) : static_cast<int>(std::strlen(line));
            std::fprintf(out, "      %.*s\n", len, line);
            line += len + (nl ? 1 : 0);
        }
    }
    std::fprintf(out, "  --help, -h\n      show this text\n");
}

} // namespace

ParseStatus ParseOptions(int argc, char** argv, Options* options, FILE* out, FILE* err)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            PrintUsage(out);
            return ParseStatus::HELP;
        }
        // "--name VALUE" or "--name=VALUE".
        const char* eq = std::strchr(arg, '=');
        const size_t nameLen = eq ? static_cast<size_t>(eq - arg) : std::strlen(arg);
        const OptionRow* row = nullptr;
        for (const OptionRow& r : kOptions)
            if (std::strlen(r.name) == nameLen && !std::strncmp(r.name, arg, nameLen))
                row = &r;
        if (!row) {
            std::fprintf(err, "monhost: unknown option '%s' (try --help)\n", arg);
            return ParseStatus::BAD;
        }
        const char* value = nullptr;
        if (row->value) {
            // The next argument is the value unless it is another option.
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                value = argv[++i];
            else {
                std::fprintf(err, "monhost: %s needs a value (%s)\n", row->name, row->value);
                return ParseStatus::BAD;
            }
        } else if (eq) {
            std::fprintf(err, "monhost: %s takes no value\n", row->name);
            return ParseStatus::BAD;
        }
        std::string why;
        if (!row->parse(value, options, &why)) {
            std::fprintf(err, "monhost: %s %s, not '%s'\n", row->name, why.c_str(), value ? value : "");
            return ParseStatus::BAD;
        }
    }
    return ParseStatus::RUN;
}

} // namespace Host
