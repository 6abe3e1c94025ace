// Tests that mark a VCPU as running under VT-x or AMD-V without a back end
// give the monitor this table of hardware-virtualisation operations: every
// slot does nothing (an injected exception restarts the run loop, no event
// is pending, the last error is all ones), and a test replaces the slots it
// watches through Ops() while the table is installed.
#pragma once

#include "Core/Hvt/Hvt.h"

namespace TestHvt {

class OpsInstalled {
public:
    OpsInstalled();
    ~OpsInstalled();
    OpsInstalled(const OpsInstalled&) = delete;
    OpsInstalled& operator=(const OpsInstalled&) = delete;
    Mon::HVT_OPS& Ops() { return ops_; }

private:
    Mon::HVT_OPS ops_;
    const Mon::HVT_OPS* saved_;
};

} // namespace TestHvt
