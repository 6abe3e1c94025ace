// A guest with the IDE controller and the PCI IDE function over a disk
// image file that the host's disk worker serves: the activations and the
// waits of the monitor reach the worker, which runs on the test's thread
// so that every request is finished when the monitor returns from the host;
// its completions run as the run loop would run them, between
// instructions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DiskWorker.h"
#include "Emulation/Mainboard/PicState.h"
#include "Core/Diag/PerfCounters.h"
#include "Emulation/Storage/IdeState.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/Pci/PciState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

class IdeMachine : public GuestMachine {
public:
    static constexpr uint16_t kBusMaster = 0xC000;

protected:
    static constexpr uint64_t kGuestRam = 64ull << 20;     // GuestMachine's

    // The function's bus-master BAR and command, as the firmware places
    // them (at start-up and after a machine reset).
    static void PlaceFunction();
    // The master disk of the primary channel over a new image of `sectors`
    // sectors (sparse), each written sector s filled by Pattern.
    void StartDisk(uint64_t sectors, const std::vector<uint64_t>& written, bool readOnly = false);
    // The master of the primary channel is an optical drive with the image
    // at path in it.
    void StartCd(const std::string& path);
    // A new sparse image file of `bytes`, removed at the end of the test.
    std::string NewImage(const std::string& tag, uint64_t bytes);
    void TearDown() override;

    static uint8_t Pattern(uint64_t sector, uint32_t byte) { return uint8_t(sector * 31 + byte * 7 + 1); }
    std::vector<uint8_t> ImageSector(uint64_t sector);
    Mon::IdeRequest& Record(uint32_t n);
    Mon::IDE_CHANNEL& Channel(uint32_t c) { return Mon::g_PciIde.Channel[c]; }
    // Runs the completion step when the worker posted a bit.
    void Complete();
    // A seeded random run of register, command, data and bus-master
    // accesses of both channels through the real dispatch; with `packets`
    // a data-port write is often a 12-byte packet of a known opcode.
    void RandomAccesses(uint32_t seed, uint32_t steps, bool packets);

    uint8_t In8(uint16_t port);
    uint32_t In(uint16_t port, uint32_t size);
    void Out(uint16_t port, uint32_t size, uint32_t value);

    std::string path_;
    std::vector<std::string> images_;
    uint32_t mediaChecks_ = 0;
    std::unique_ptr<Host::DiskWorker> worker_;
    std::vector<uint8_t> dataBuffer_;

private:
    void StartDevice(Host::DiskKind kind, bool readOnly);
    Saved<Mon::PciIdeState> ide_{Mon::g_PciIde};
    Saved<Mon::PciBusState> pci_{Mon::g_PciBus};
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::CMOS_STATE> cmos_{Mon::g_CmosState};
    // The disk's interrupt is raised at the PIC and the I/O APIC: the next
    // test would find it pending.
    Saved<Mon::PicStateRecord> pic_{Mon::g_PicState};
    Saved<Mon::IOAPIC_STATE> ioApic_{Mon::g_IoApicState};
    // The activation counter lives in this test's counter storage.
    Saved<Mon::PerfCounterSet> counters_{Mon::g_PerfCounters};
    // Its pages come from this test's pool.
    Saved<Mon::IoPortTable> ports_{Mon::g_IoPortTable};
};
