// A machine with the PCI bus for device tests: guest RAM, one VCPU, the
// deferred calls and virtual time, the time a test-driven TSC, and the
// chipset's bus started (PciBoard). Device fixtures add their function.
#pragma once

#include <cstdint>

#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

class PciMachine : public GuestMachine {
protected:
    void SetUp() override;
    // The bus stopped and the real TSC back; a device fixture first undoes
    // its own start-up.
    void TearDown() override;
    // Guest time in microseconds: the clock moves only here.
    void Advance(uint64_t usec);

    PciBoard board_;

private:
    uint64_t tsc_ = 0;
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
};
