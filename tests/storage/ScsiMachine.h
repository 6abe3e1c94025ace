// A machine with one SCSI controller at 00:0F.0 for tests: guest RAM, a
// local APIC, the 965 chipset's bus and the LSI MPT controller or the
// BusLogic adapter over disk image files that the host's disk worker
// serves on the test's thread, so that a request handed to the host is
// performed before the monitor returns from the host; the host's
// completions are dispatched as the run loop would, after each access. The
// guest's side is a scripted driver: port accesses to the adapter's I/O
// BAR, and its frames, mailboxes, CCBs and buffers in guest RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DiskWorker.h"
#include "Emulation/Scsi/BusLogic.h"
#include "Emulation/Scsi/Lsi.h"
#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/MonitorOpenState.h"

class ScsiMachine : public GuestMachine {
public:
    static constexpr uint32_t kBdf = Mon::PciBdf(0, 0x0F, 0);
    static constexpr uint16_t kIoBase = 0xC000;
    static constexpr uint64_t kMemBase = 0xFEBF0000;
    static constexpr uint64_t kData = 0x200000;

    // A target: a hard disk of `sectors` sectors (sector s written with
    // Pattern), or the ISO at `iso`; neither: no device on that target.
    struct Drive {
        uint64_t sectors = 0;
        std::string iso;
        bool readOnly = false;
    };

protected:
    void SetUp() override;
    void TearDown() override;
    // The drives from target 0 on, the controller's start-up and its
    // windows at kIoBase (and kMemBase for the LSI controller).
    void Start(bool lsi, const std::vector<Drive>& drives);

    static uint8_t Pattern(uint64_t sector, uint32_t byte) { return uint8_t(sector * 13 + byte * 7 + 1); }
    static std::vector<uint8_t> Expected(uint64_t sector);
    std::vector<uint8_t> ImageSector(uint32_t target, uint64_t sector);

    uint32_t In(uint32_t offset, uint32_t size = 4) { return PortIn(uint16_t(kIoBase + offset), size); }
    void Out(uint32_t offset, uint32_t value, uint32_t size = 4);
    // Runs the host's pending completions as the run loop would.
    void Dispatch();
    bool IntxAsserted() const;

    PciBoard board_;
    std::vector<std::string> images_;
    std::unique_ptr<Host::DiskWorker> disks_;
    uint32_t syncRequests_ = 0;

private:
    std::vector<uint8_t> fifos_;
    std::vector<std::vector<uint8_t>> rings_;
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<Mon::u32> platformFlags_{Mon::MonState.Param.uPlatformFlags};
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::LsiIoc> lsi_{Mon::g_LsiIoc};
    Saved<Mon::BusLogicState> busLogic_{Mon::g_BusLogic};
};
