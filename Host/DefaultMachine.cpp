/*
 * Scripts the guest of a default machine and lets its steps act on the monitor as emulated
 * instructions would. VCPU 0 starts the other VCPUs with INIT and startup IPIs, requests their
 * halt, goes through a number of host interrupt steps, then requests its own halt.
 */
#include "DefaultMachine.h"

#include "Core/HostLink/CheckAsync.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Platform.h"

namespace Host {

void GuestSendIpi(uint64_t icr)
{
    const uint32_t high = uint32_t(icr >> 32), low = uint32_t(icr);
    // The low half goes last, since writing it is what sends the IPI.
    Mon::PhyMemWrite(Mon::APIC_DEFAULT_BASE + Mon::XAPIC_ICR_HIGH, sizeof high, &high);
    Mon::PhyMemWrite(Mon::APIC_DEFAULT_BASE + Mon::XAPIC_ICR_LOW, sizeof low, &low);
}

namespace {

uint64_t IcrAllButSelf(uint32_t mode, uint8_t vector)
{
    // The shorthand picks the targets, so the destination in the high half stays 0.
    return vector | uint64_t{mode} << Mon::APIC_ICR_MODE_SHIFT | Mon::APIC_ICR_ASSERT |
           uint64_t{Mon::APIC_SHORTHAND_ALL_BUT_SELF} << Mon::APIC_ICR_SHORTHAND_SHIFT;
}

// The guest's HLT, as its emulation will ask for the halt.
void Halt(uint32_t vcpu) { Mon::SetHaltRequest(vcpu, Mon::DEBUG_FLAGS_HALT); }

} // namespace

Plat::GuestRun AsEmulation(Plat::GuestRun work)
{
    return [work = std::move(work)](Plat::GuestState& s) {
        volatile uint32_t* runState = &Mon::MonState.pHypmonData->Vcpu[s.vcpu].uRunState;
        // Whatever the work leaves in uRunState is replaced afterwards by the value found here.
        const uint32_t inGuest = *runState;
        work(s);
        __atomic_store_n(runState, inGuest, __ATOMIC_RELEASE);
    };
}

void ScriptDefaultMachine(uint32_t vcpus)
{
    Plat::GuestScriptReset();
    if (vcpus > 1) {
        Plat::GuestScriptAppend(0, Plat::HostInterruptStep(AsEmulation([vcpus](Plat::GuestState&) {
            // The application processors run a jump to itself until their
            // halt request is seen: a thread that starts before it must not
            // run on through empty memory.
            const uint8_t jumpToSelf[] = {0xEB, 0xFE};
            // The startup vector is a page number, so the processors begin at vector << 12; the
            // code must be there before the startup IPI.
            Mon::PhyMemWrite(uint64_t{kDefaultStartupVector} << 12, sizeof jumpToSelf, jumpToSelf);
            GuestSendIpi(IcrAllButSelf(Mon::APIC_DELIVERY_INIT, 0));
            GuestSendIpi(IcrAllButSelf(Mon::APIC_DELIVERY_STARTUP, kDefaultStartupVector));
            for (uint32_t v = 1; v < vcpus; v++)
                Halt(v);
        })));
    }
    for (uint32_t i = 0; i < kDefaultPassesBeforeHalt; i++)
        Plat::GuestScriptAppend(0, Plat::HostInterruptStep());
    // With one VCPU, the script is just the passes above and this halt.
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep(AsEmulation([](Plat::GuestState& s) { Halt(s.vcpu); })));
}

} // namespace Host
