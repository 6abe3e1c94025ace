// A machine with the AHCI controller for tests: guest RAM, a local APIC,
// the 965 chipset's bus and the function at 00:1F.2 over disk image files
// (or an ISO) that the host's disk worker serves on the test's thread, so
// that a handed slot is performed before the monitor returns from the host;
// the host's completions are dispatched as the run loop would, after each
// access. The guest's side is a scripted driver: register accesses through
// the guest-physical dispatch of the window at BAR 5, and the command list,
// the command tables, the PRDTs and the received-FIS area in guest RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DiskWorker.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/MonitorOpenState.h"

class AhciMachine : public GuestMachine {
public:
    static constexpr uint32_t kBdf = Mon::PciBdf(0, 0x1F, 2);
    static constexpr uint64_t kAbar = 0xFEBF0000;
    static constexpr uint32_t kMsiVector = 0x60;
    // The driver's structures in guest RAM.
    static constexpr uint64_t kCommandList = 0x100000;
    static constexpr uint64_t kFisArea = 0x101000;
    static constexpr uint64_t kTables = 0x102000;      // slot s at + 0x200 s
    static constexpr uint64_t kData = 0x200000;

    // A drive on a port: a hard disk of `sectors` sectors (sparse, sector s
    // written with Pattern when in `written`), or the ISO at `iso`; neither:
    // no drive on that port.
    struct Drive {
        uint64_t sectors = 0;
        std::vector<uint64_t> written;
        std::string iso;
    };

protected:
    void SetUp() override;
    void TearDown() override;
    // The drives, one a port from port 0, and the configuration; then the
    // controller's start-up and its window at kAbar. The test host's guest
    // pages are not the shared pages behind the window, so its reads are
    // served by the controller (the setting), from the same register file.
    void Start(const std::vector<Drive>& drives, bool ncq = true,
               const char* settings = "devices.ahci.emulate_read=1");

    static uint8_t Pattern(uint64_t sector, uint32_t byte) { return uint8_t(sector * 29 + byte * 3 + 7); }
    std::vector<uint8_t> Expected(uint64_t sector);
    std::vector<uint8_t> ImageSector(uint32_t port, uint64_t sector);

    // --- the window ---
    // The controller's window and command, as the firmware places them (at
    // start-up and after a machine reset).
    static void PlaceFunction();
    uint32_t Reg(uint32_t offset) { return PhysRead(kAbar + offset); }
    void SetReg(uint32_t offset, uint32_t value, uint32_t size = 4);
    static uint32_t PortOffset(uint32_t port, uint32_t reg) { return 0x100 + 0x80 * port + reg; }
    uint32_t PortReg(uint32_t port, uint32_t reg) { return Reg(PortOffset(port, reg)); }
    void SetPortReg(uint32_t port, uint32_t reg, uint32_t value) { SetReg(PortOffset(port, reg), value); }
    Mon::AHCI_HBA& Hba() { return Mon::g_Ahci.Hba[0]; }
    Mon::u32 State(uint32_t port) { return Hba().vars[port].curr_state; }

    // --- the driver ---
    // AHCI mode and interrupts on; the port's command list and FIS area,
    // FIS receive and spin-up, its interrupts enabled, then started.
    void BringUp(uint32_t port);
    // Command slot `slot` of the port (its list at kCommandList + 0x400
    // port): an H2D register FIS of `command` with a 48-bit LBA and count,
    // one PRD region per 512 bytes x `perRegion` sectors from `buffer`.
    void Command(uint32_t port, uint32_t slot, uint8_t command, uint64_t lba, uint32_t count, uint64_t buffer,
                 bool write, uint32_t feature = 0);
    uint64_t ListOf(uint32_t port) { return kCommandList + 0x400 * port; }
    uint64_t FisOf(uint32_t port) { return kFisArea + 0x100 * port; }
    // The header's byte count after the command.
    uint32_t TransferredBytes(uint32_t port, uint32_t slot);
    // Runs the host's pending completions as the run loop would.
    void Dispatch();

    bool IntxAsserted() const;
    bool MsiDelivered(uint32_t vector);
    void EnableMsi(uint32_t mme);

    PciBoard board_;
    std::vector<std::string> images_;
    std::unique_ptr<Host::DiskWorker> disks_;
    uint32_t syncRequests_[3] = {};

private:
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<Mon::u32> platformFlags_{Mon::MonState.Param.uPlatformFlags};
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::AhciState> ahci_{Mon::g_Ahci};
    Saved<Mon::SystemFlagsStore> flags_{Mon::g_SystemFlags};
};
