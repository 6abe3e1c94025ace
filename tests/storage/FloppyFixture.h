// A guest with the floppy controller on the port table, ISA DMA and the
// PIC, and a host double of the floppy worker: two in-memory 1.44 MB
// images, served on the activation of the floppy's async device as the
// host's worker serves them (the request block names the drive, the byte
// offset and count, the operation and the guest-physical address), with
// completion bit 7 posted in the event word.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DiskWorker.h"

#include "Emulation/Mainboard/PicState.h"
#include "Core/MonitorOpen.h"
#include "Core/Diag/PerfCounters.h"
#include "Emulation/Storage/Fdc.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestHost.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Emulation/MboxState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

class FloppyFixture : public GuestMachine {
protected:
    static constexpr uint32_t kImageBytes = 2880 * 512;

    struct Drives {
        uint32_t typeA = Mon::FDC_TYPE_144M;
        bool imageA = true;
        uint32_t typeB = Mon::FDC_TYPE_NONE;
        bool imageB = false;
    };

    void SetUp() override;
    void TearDown() override;
    // The machine's start-up with this configuration (SetUp starts drive A).
    void StartFloppy(const Drives& drives);

    // Guest port accesses through the dispatch.
    static uint8_t In8(uint16_t port);
    static void Out8(uint16_t port, uint8_t value);
    // Command bytes to the data port.
    static void Command(const std::vector<uint8_t>& bytes);
    // Every pending result byte.
    static std::vector<uint8_t> Results();
    // DMA channel 2 for a block of count bytes at address: mode 0x46 into
    // memory, 0x4A from memory, 0x42 verify; then unmasked.
    static void ProgramDma(uint32_t address, uint32_t count, uint8_t mode);
    // Serves the event word as the run loop does, when bit 7 is set.
    void ServeEvents();
    // From now on the host's own disk worker serves drive A over a new image
    // file holding image_[0] (on the test's thread), instead of the double.
    void UseHostWorker(bool readOnly);
    std::vector<uint8_t> ImageFile() const;
    // While holding, activations wait at the host double (as requests do on
    // the host's worker thread) until released.
    void HoldRequests(bool on) { holdRequests_ = on; }
    void ReleaseHeld();

    static Mon::FDC_STATE& Fdc() { return Mon::g_FdcState; }
    static bool Irq6() { return Mon::g_PicState.PicMaster.cIRQ[6] != 0; }

    // The host's write protection of the media, as the monitor sees it.
    void SetWriteProtected(bool on)
    {
        writeProtected_ = on;
        Mon::FdcRequest()->bWriteProtected = on;
    }

    // The host double.
    std::vector<uint8_t> image_[2];
    uint32_t mediaState_[2] = {0, 0};      // answered to the media check and set on completion
    bool writeProtected_ = false;
    bool failTransfers_ = false;
    uint32_t activations_ = 0;
    uint32_t mediaChecks_ = 0;

    std::unique_ptr<Host::DiskWorker> worker_;
    std::string imagePath_;

private:
    void OnActivate();
    void Serve();
    bool holdRequests_ = false;
    uint32_t held_ = 0;
    TestHost::RequestHandler previous_;
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::CMOS_STATE> cmos_{Mon::g_CmosState};
    Saved<Mon::MboxState> mbox_{Mon::g_MboxState};
    // The activation counter the device's start-up registers lives in this
    // test's buffers.
    Saved<Mon::PerfCounterSet> perf_{Mon::g_PerfCounters};
};
