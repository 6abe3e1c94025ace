#include "BackEnd.h"

#include <cstring>

#include "Core/Hvt/Hvt.h"
#include "Cpuid.h"
#include "Svm.h"
#include "Vmx.h"

namespace Host {

namespace {

constexpr uint32_t kCpuidVmx = 1u << 5;    // leaf 1 ECX

// Nothing in this process sees the real processor's VT-x unless the host
// shows it; the simulated one stands in either way.
bool HostOffersVtx()
{
    uint32_t r[4];
    Plat::CpuidQuery(1, 0, r);
    return (r[2] & kCpuidVmx) != 0;
}

// An Intel processor with every VMX control the monitor asks for; real
// mode and nested paging run in the guest (unrestricted guest, EPT, with
// VPIDs: the monitor takes EPT only with tagged translations).
void SetUpVtx(VmConfig* config)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    // The guest runs on the simulated processor: what it is offered, it runs.
    Plat::SetCpuidGuestCpuLimit(true);
    Plat::SetVmxProfile(nullptr);
    config->hvtCapabilityWord = Mon::HVT_CAP_ENABLE | 1ull << Mon::HVT_CAP_NESTED_PAGING_BIT |
                                1ull << Mon::HVT_CAP_UNRESTRICTED_BIT | Mon::HVT_CAP_EPT_VPID_MSR;
    config->vpidSlot = 1;
    for (uint32_t v = 0; v < config->vcpuCount; v++)
        Plat::VmxSetExecution(v, true);
    // The machine runs for long: no trace of its VMX instructions and entries.
    Plat::VmxSetRecording(false);
}

// The same VT-x without unrestricted guest: real-mode code, protected-mode
// code without paging, and protected-mode code VT-x does not take
// ("kernel.vtx_switch"), runs on VCPU 0 from the monitor's translation
// cache.
void SetUpVtxTranslated(VmConfig* config)
{
    SetUpVtx(config);
    config->hvtCapabilityWord &= ~(1ull << Mon::HVT_CAP_UNRESTRICTED_BIT);
    config->settings += "kernel.re.translate=1\n";
}

// AMD-V on an AMD processor, which does not show SVM to a process either:
// the simulated SVM stands in.
bool HostOffersSvm() { return Plat::SvmHostOffered(); }

// The host's own processor with SVM shown, nested paging in the guest.
void SetUpSvm(VmConfig* config)
{
    Plat::SetCpuidProfile(nullptr);
    Plat::SetCpuidGuestCpuLimit(true);
    const uint64_t capability = Plat::SvmHostSetUp(config->vcpuCount);
    config->hvtCapabilityWord = capability ? capability | 1ull << Mon::HVT_CAP_NESTED_PAGING_BIT : 0;
    // A tagged-TLB slot: the guest's translations stay across its entries.
    config->vpidSlot = 1;
}

} // namespace

const BackEnd kBackEnds[] = {
    {"vtx", "VT-x", HostOffersVtx, SetUpVtx},
    {"svm", "AMD-V", HostOffersSvm, SetUpSvm},
    {"re", "VT-x with the translator", HostOffersVtx, SetUpVtxTranslated},
};
const uint32_t kBackEndCount = sizeof kBackEnds / sizeof kBackEnds[0];

const BackEnd* FindBackEnd(const char* name)
{
    const bool any = !std::strcmp(name, "auto");
    for (const BackEnd& b : kBackEnds)
        if (any ? b.hostOffers() : !std::strcmp(name, b.name))
            return &b;
    return any ? &kBackEnds[0] : nullptr;
}

} // namespace Host
