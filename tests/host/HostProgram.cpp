#include "host/HostProgram.h"

#include <cstdio>
#include <sys/wait.h>

HostRun RunHost(const std::string& args)
{
    HostRun r;
    FILE* p = popen((std::string(MON_HOST_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
