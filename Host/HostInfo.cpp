#include "HostInfo.h"

#include "Core/MonitorState.h"
#include "Core/HostCpu.h"

namespace Host {

int PrintCapabilities(FILE* out)
{
    Mon::CPU_FEATURES_INFO info{};
    std::fprintf(out, "monhost: hosted monitor build\n");
    (void)info;
    return 0;
}

} // namespace Host
