// Four local APICs as the platform start-up leaves them (without the APIC
// page), the test host answering returns to the host, and the calling
// thread as one of the VCPUs. Registers are reached as the guest reaches
// them: through the page handler and the x2APIC MSRs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Emulation/Cpu-64/Apic.h"
#include "support/Saved.h"

class LapicFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kVcpus = 4;

    void SetUp() override;
    void TearDown() override;

    // The calling thread becomes VCPU v: register accesses reach its APIC.
    void Become(uint32_t v);
    uint32_t Read(uint32_t offset, uint32_t size = 4);
    void Write(uint32_t offset, uint32_t value, uint32_t size = 4);

    Mon::LOCALAPIC_STATE& Apic(uint32_t v) { return Mon::g_Lapic[v]; }
    Mon::APIC_REGISTERS& Regs(uint32_t v) { return Apic(v).Registers; }
    static bool Bit(const volatile uint32_t* bits, uint32_t vector) { return bits[vector / 32] >> (vector % 32) & 1; }
    bool InIrr(uint32_t v, uint32_t vector) { return Bit(Regs(v).IRR, vector); }
    bool InIsr(uint32_t v, uint32_t vector) { return Bit(Regs(v).ISR, vector); }
    bool InTmr(uint32_t v, uint32_t vector) { return Bit(Regs(v).TMR, vector); }
    // Whether the VCPU was asked to look at its interrupts again; cleared.
    bool TakeSignal(uint32_t v);
    // An unmasked Error LVT with this vector on VCPU v.
    void ErrorVector(uint32_t v, uint32_t vector) { Regs(v).Error = vector; }

    // The signals the monitor sent the host, in order.
    struct Signal {
        uint32_t sender, code, mask;
        bool operator==(const Signal&) const = default;
    };
    std::vector<Signal> signals;

    uint32_t current = 0;
    Saved<uint32_t> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<uint32_t> flags_{Mon::MonState.Param.uPlatformFlags};
    Saved<uint32_t> x2apic_{Mon::MonState.Param.bX2ApicEnable};
    Saved<uint32_t> fastIpi_{Mon::MonState.Ipi.bFastGuestIpi};
    Saved<volatile uint32_t> running_{Mon::MonState.SmpData.uRunningMask};
};
