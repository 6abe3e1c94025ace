// The interrupt fabric for tests: VCPU threads with their local APICs, an
// empty port table over a fresh page pool, the IRQ lines, the PIC and the
// IOAPIC as the platform start-up leaves them. What the tests read and set
// of a local APIC goes through the helpers here.
#pragma once

#include <cstdint>

#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "support/GuestRegs.h"
#include "support/SmpFixture.h"

class FabricFixture : public SmpFixture {
protected:
    // VCPUs 0 .. vcpus-1 started, their local APICs software-enabled with
    // LINT0 as the start-up leaves it; then the devices' start-ups.
    void StartFabric(uint32_t vcpus);
    void TearDown() override;

    // --- the local APICs ---
    // Nothing requested or in service.
    static void ClearApic(uint32_t vcpu);
    static void SetApicEnabled(uint32_t vcpu, bool enabled);
    static void SetLint0(uint32_t vcpu, uint32_t entry);
    static bool IrrHas(uint32_t vcpu, uint32_t vector);
    // The interrupt fetch of the run loop: the local APIC first, then the
    // PIC where it is wired to the VCPU; the vector, or -1.
    static int32_t Acknowledge(uint32_t vcpu);
    // The guest's EOI write to its local APIC.
    static void EndOfInterrupt(uint32_t vcpu);

    // --- the VCPUs' pending events ---
    static uint32_t InterruptRequest(uint32_t vcpu);
    static bool NmiPending(uint32_t vcpu);
    static void ClearPending(uint32_t vcpu);

    // Port accesses through the dispatch.
    static uint8_t In8(uint16_t port);
    static void Out8(uint16_t port, uint8_t value);

    // The IOAPIC's page: a register index selected, a word read or written.
    static uint32_t IoApicRead(uint32_t index);
    static void IoApicWrite(uint32_t index, uint32_t value);
    static void SetRedirection(uint32_t pin, uint64_t entry);
    static uint64_t Redirection(uint32_t pin);

    static Mon::PicChip& Master() { return Mon::g_PicState.PicMaster; }
    static Mon::PicChip& Slave() { return Mon::g_PicState.PicSlave; }

    // The instruction a failed port access logs is read through these.
    TestRegs::Scope regs_;
};

// A source on an IRQ, registered while it lives.
struct TestSource {
    TestSource(uint32_t irq, const char* name, uint16_t level = Mon::DEVIRQ_EDGE, uint32_t apicIrq = ~0u);
    Mon::DevIrqInfo info{};
    uint32_t Raise() { return Mon::PicRaiseIrq(&info); }
    void Lower() { Mon::PicLowerIrq(&info); }
};
