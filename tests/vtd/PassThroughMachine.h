// A machine with host functions passed through: guest RAM, a local APIC,
// the 965 chipset's bus, and the host program's own pass-through devices on
// the host's configuration ports, described to the monitor through the
// shared records as a host driver fills them; the pass-through start-up
// runs after the chipset's, as in the device table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/MonLinSpace.h"
#include "Emulation/VTd/VTd.h"
#include "HostPciBus.h"
#include "PassThroughDevice.h"
#include "mainboard/PciBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"

class PassThroughMachine : public GuestMachine {
public:
    static constexpr uint16_t kHostIoBase = Host::PassThroughHost::kIoBase;
    // Guest function of device i (a lone host function): 01:(i+1).0.
    static constexpr uint32_t GuestBdf(uint32_t i, uint32_t function = 0) { return Mon::PciBdf(1, i + 1, function); }

protected:
    void SetUp() override;
    void TearDown() override;

    // Before Start: the devices (host places) and the settings text.
    std::vector<Host::PassThroughPlace> places_ = {Host::PassThroughPlace{}};
    std::string settings_;
    // Starts the host devices, fills the shared records and runs the
    // chipset's and the pass-through start-ups. count overrides the
    // record's device count.
    void Start(int32_t count = -1);

    Host::PassThroughDevice& Device(uint32_t i) { return host_->Device(i); }
    Mon::API_VTD_DEVICE& Entry(uint32_t i) { return api_->Devices[i]; }
    // The guest RAM index buffer as a host keeps it resident; the
    // bus-master request is sent only with it. The monitor's own mapping
    // is left out of the test (no monitor address space while it lives).
    void ProvideRamIndex();
    // Runs the memory-window DPC as the VCPU serving the blocking queue.
    void RunMapDpc();
    // Real configuration space of device i, as the host bus answers.
    uint32_t HostConfig(uint32_t i, uint32_t offset, uint32_t size = 4) { return Device(i).ConfigRead(offset, size); }
    // The device's I/O BAR, programmed and decoded by the guest at `port`.
    void PlaceIoBar(uint32_t bdf, uint32_t port);

    // Other host functions the test places on the host's buses (before
    // Start) outlive the bus.
    std::vector<std::unique_ptr<Host::HostPciFunction>> others_;
    std::unique_ptr<Host::PassThroughHost> host_ = std::make_unique<Host::PassThroughHost>();
    Host::HostPciBus& hostBus_ = host_->Bus();
    Mon::API_VTD* api_ = nullptr;

private:
    std::vector<uint64_t> apiStore_;
    std::vector<uint64_t> ramIndex_;
    Mon::MAD* mad_ = nullptr;        // the monitor's mapping while ProvideRamIndex holds it back
    std::vector<uint64_t> pmi_;
    std::vector<uint64_t> pciConfig_;
    Saved<Mon::u32> vcpuCount_{Mon::MonState.SmpData.uVcpuCount};
    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
};
