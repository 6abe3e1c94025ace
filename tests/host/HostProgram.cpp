#include "host/HostProgram.h"

#include "Cpuid.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include "TestPaths.h"

std::string LogPath()
{
    // Tests may start several host programs at once.
    static std::atomic<int> n{0};
    return "/tmp/monhost-test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".log";
}

std::string WriteResetFirmware(const std::vector<unsigned char>& code, const std::string& name)
{
    std::vector<unsigned char> image(0x10000, 0xF4);
    std::copy(code.begin(), code.end(), image.begin());
    const unsigned char vector[] = {0xEA, 0x00, 0x00, 0x00, 0xF0};   // jmp F000:0000
    std::copy(std::begin(vector), std::end(vector), image.begin() + 0xFFF0);
    const std::string path = "/tmp/monhost-firmware-" + name + "-" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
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

