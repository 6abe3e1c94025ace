// The local APICs for tests that do not run the first start: as the
// platform start-up leaves them (without the APIC page), and cleared again.
#pragma once

#include <cstdint>

namespace TestLapic {

// The local APICs of VCPUs 0 .. count-1 as APICInit leaves them. The VCPU
// count, the platform flags and VCPU 0's MP state are kept as they were.
void StartUp(uint32_t count);
// Stops every local APIC timer that runs and clears every record.
void Clear();

} // namespace TestLapic
