// The PC board under a guest program: virtual time that follows the host's
// clock (with a timer that always runs, so a halt has a deadline), the
// port table and interrupt lines, the PIC, the I/O APIC and the PIT, and
// on request the local APIC and the CMOS; the checkpoint port claimed.
// Stop takes it all down again; the globals it changes come back when the
// board goes.
#pragma once

#include <cstdint>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonStateShare.h"
#include "Core/Time/VirtTimeState.h"
#include "support/DebugPort.h"
#include "support/Saved.h"

struct GuestBoard {
    struct Options {
        bool lapic = false;    // with a 100 MHz bus and x2APIC offered
        bool cmos = false;
        uint16_t checkPort = DebugPort::kPort;
    };

    void Start(const Options& options);
    void Stop();

private:
    Options options_;
    Mon::SysTimer keepAlive_{};
    Saved<Mon::u32> platformFlags_{Mon::MonState.Param.uPlatformFlags};
    Saved<Mon::u32> busSpeed_{Mon::MonState.Param.uBusSpeed};
    Saved<Mon::u32> mpState0_{MonStateShare[0].uVcpuMpState};
};
