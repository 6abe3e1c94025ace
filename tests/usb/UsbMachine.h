// A machine with the USB controllers for tests: guest RAM, the chipset's
// bus and the controllers the mask names, UHCI's ports at kUhc, EHCI's
// window at kEhc and xHCI's at kXhc, the time a test-driven TSC. The test
// plays the host's worker through the shared area; the worker's kicks and
// synchronous requests are counted.
#pragma once

#include <cstdint>
#include <string>

#include "Emulation/Usb/Usb.h"
#include "mainboard/PciMachine.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonParam.h"

class UsbMachine : public PciMachine {
protected:
    static constexpr uint16_t kUhc = 0xC000;
    static constexpr uint64_t kEhc = 0xFEB00000;
    static constexpr uint64_t kXhc = 0xFEB10000;

    void TearDown() override;
    // The start-up of the controllers in mask with these settings, and
    // their ranges placed and decoded.
    void Start(uint32_t mask, const std::string& settings = "", int32_t osType = 0);

    uint32_t Uhc(uint32_t offset, uint32_t size = 2) { return PortIn(uint16_t(kUhc + offset), size); }
    void SetUhc(uint32_t offset, uint32_t value, uint32_t size = 2) { PortOut(uint16_t(kUhc + offset), value, size); }
    uint32_t Ehc(uint32_t offset, uint32_t size = 4) { return PhysRead(kEhc + offset, size); }
    void SetEhc(uint32_t offset, uint32_t value, uint32_t size = 4) { PhysWrite(kEhc + offset, value, size); }
    uint32_t Xhc(uint32_t offset, uint32_t size = 4) { return PhysRead(kXhc + offset, size); }
    void SetXhc(uint32_t offset, uint32_t value, uint32_t size = 4) { PhysWrite(kXhc + offset, value, size); }
    void SetXhc64(uint32_t offset, uint64_t value);

    // The image words as the host's worker sees and changes them.
    Mon::UsbSharedArea& Area() { return *Mon::UsbArea(); }
    uint16_t& UhcWord(uint32_t offset) { return *reinterpret_cast<uint16_t*>(Area().uhc_regs + offset); }
    uint32_t& EhcWord(uint32_t offset) { return *reinterpret_cast<uint32_t*>(Area().ehc_regs + offset); }
    uint32_t& XhcWord(uint32_t offset) { return *reinterpret_cast<uint32_t*>(Area().xhc_regs + offset); }

    uint32_t Kicks() const { return kicks_; }
    uint32_t Syncs() const { return syncs_; }
    // Whether the controller's interrupt source holds its line.
    static bool Raised(const Mon::DevIrqInfo& irq);

private:
    uint32_t kicks_ = 0;
    uint32_t syncs_ = 0;
    Saved<Mon::MonitorDeviceConfig> config_{Mon::MonState.DeviceConfig};
    Saved<Mon::i32> osType_{Mon::MonState.Param.iOsType};
};
