// A guest program run by emulation alone programs its local APIC timer
// through the APIC page (LVT Timer one-shot with its vector, divide by 1,
// an initial count), enables interrupts and halts; the timer's expiry on
// virtual time must reach the handler its IDT names for the vector, which
// acknowledges it with an EOI store.
#include <gtest/gtest.h>

namespace {

TEST(LapicGuestProgram, TheTimerInterruptReachesTheHandlerInTheGuestsIdt)
{
    GTEST_SKIP() << "the delivery of an external interrupt through the IDT of a guest that runs by emulation "
                    "belongs to the control-transfer work, which has not landed on main yet";
}

} // namespace
