// monhost: the host program. It loads nothing from disk: the hosted monitor
// is linked in, and the program plays the host driver and host application.
#include <cstdio>
#include <cstring>

#include "HostInfo.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: monhost [--help]\n");
            return 0;
        }
        std::fprintf(stderr, "monhost: unknown argument '%s' (try --help)\n", argv[i]);
        return 2;
    }
    return Host::PrintCapabilities(stdout);
}
