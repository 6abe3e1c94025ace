#include "HostInfo.h"

#include "Core/HostCpu.h"

namespace Host {

int PrintCapabilities(FILE* out)
{
    Mon::CPU_FEATURES_INFO info{};
    if (!Mon::HostCpuValidate(&info)) {
        std::fprintf(out, "monhost: this processor cannot run the monitor (unsupported vendor or no CPUID)\n");
        return 1;
    }
    char text[1024];
    Mon::CpuDescribe(&info, text, sizeof text);
    std::fprintf(out, "monhost: host processor: %s\n", text);
    Mon::CpuFeaturesToText(&info, text, sizeof text);
    std::fprintf(out, "monhost: features: %s\n", text);
    bool usable = Mon::HostCpuCheckFeatures(&info) != 0;
    std::fprintf(out, "monhost: required features (TSC, FXSAVE, PAT, address widths, fast system calls): %s\n",
                 usable ? "present" : "missing");
    bool vmx = info.uLeaf1Ecx & (1u << 5), svm = info.uExtEcx & (1u << 2);
    std::fprintf(out, "monhost: hardware virtualisation offered by the processor: %s\n",
                 vmx ? "VT-x" : svm ? "AMD-V" : "none (the hosted build simulates it)");
    return usable ? 0 : 1;
}

} // namespace Host
