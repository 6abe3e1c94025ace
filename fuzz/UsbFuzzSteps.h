// The USB controllers' fuzz targets: a machine with one controller, each
// input a run of guest accesses of every size, words the host's worker
// writes into the shared area, host interrupt requests and clock steps.
#pragma once

#include <cstdint>
#include <cstring>

#include "FuzzSteps.h"
#include "usb/UsbMachine.h"

struct UsbStep {
    uint8_t kind;       // guest write, guest read, host word, host interrupt, time, poll
    uint8_t size;
    uint16_t offset;
    uint32_t value;
    uint32_t high;
} __attribute__((packed));

template <uint32_t MASK>
class UsbFuzzer : public UsbMachine {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        Start(MASK, MASK == Mon::USB_EHC ? "devices.usb.ehc_emulate_read=1\n" : "", 0x700);
    }

    void Run(const UsbStep* steps, size_t count)
    {
        Mon::UsbMachineReset();
        for (size_t i = 0; i < count; i++) {
            const UsbStep& s = steps[i];
            const uint32_t size = 1u << (s.size % 4);
            switch (s.kind % 6) {
            case 0: Write(s.offset & ~(size - 1), size, uint64_t(s.high) << 32 | s.value); break;
            case 1: Read(s.offset & ~(size - 1), size); break;
            case 2: HostWord(s.offset, s.value); break;
            case 3: Interrupt(s.value); break;
            case 4: Advance(s.value % 20000); break;
            default: Mon::EhcPollSchedule(); break;
            }
        }
    }

private:
    uint64_t Base() const { return MASK == Mon::USB_EHC ? kEhc : kXhc; }
    void Write(uint32_t offset, uint32_t size, uint64_t value)
    {
        if (MASK == Mon::USB_UHC) {
            if (size < 8)
                SetUhc(offset % 32, uint32_t(value), size);
            return;
        }
        Mon::PhyMemWrite(Base() + offset % 0x1000, size, &value);
    }
    void Read(uint32_t offset, uint32_t size)
    {
        uint64_t v = 0;
        if (MASK == Mon::USB_UHC) {
            if (size < 8)
                Uhc(offset % 32, size);
            return;
        }
        Mon::PhyMemRead(Base() + offset % 0x1000, size, &v);
    }
    // The worker writes anything into its words and the register images.
    void HostWord(uint16_t offset, uint32_t value)
    {
        uint8_t* area = reinterpret_cast<uint8_t*>(&Area());
        const uint32_t at = uint32_t(offset) * 4 % sizeof(Mon::UsbSharedArea);
        std::memcpy(area + (at & ~3u), &value, 4);
    }
    void Interrupt(uint32_t value)
    {
        if (MASK == Mon::USB_UHC) {
            Area().uhc_irq = value;
            Mon::UhcOnHostInterrupt();
        } else if (MASK == Mon::USB_EHC) {
            Area().ehc_irq = value;
            Mon::EhcOnHostInterrupt();
        } else {
            Area().xhc_irq = value;
            Mon::XhcOnHostInterrupt();
        }
    }
};
