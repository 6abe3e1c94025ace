#include "host/HostProgram.h"

#include "Cpuid.h"

#include <cstdint>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

std::string LogPath()
{
    static int n = 0;
    return "/tmp/monhost-test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".log";
}

HostRun RunHost(const std::string& args)
{
    HostRun r;
    const std::string extra = args.find("--log") == std::string::npos ? " --verbose --log " + LogPath() : "";
    FILE* p = popen((std::string(MON_HOST_PATH) + " " + args + extra + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const HostBackEnd kHostBackEnds[2] = {{"vtx", "VT-x", false}, {"svm", "AMD-V", true}};

const char* HostBackEndMissing(const HostBackEnd& b)
{
    uint32_t r[4];
    Plat::CpuidQuery(0, 0, r);
    return b.amdOnly && r[1] != 0x68747541 ? "the back end is offered on an AMD processor" : nullptr;
}

std::string HostBackEndName(const HostBackEnd& b) { return b.option; }

