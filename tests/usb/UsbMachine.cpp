/*
 * Starts the USB controllers a test names and takes them down again. Start puts the settings, the
 * OS type and the controller mask in place, then calls UsbInit, and only after that places each
 * range and turns on its decoding through PCI configuration writes. Its request handler and API
 * hook stand in for the host and feed the counters behind Kicks and Syncs.
 */
#include "usb/UsbMachine.h"

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/PicState.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonParam.h"

using namespace Mon;

void UsbMachine::TearDown()
{
    // The mask may have left a controller out, so each is looked up first. Command 0 ends its
    // decoding and bus mastering.
    for (uint32_t bdf : {UHC_BDF, EHC_BDF, XHC_BDF})
        if (PciFindDevice(bdf))
            PciConfigWrite(bdf, PCI_COMMAND, 0, 2);
    // No controller is left started for a later machine's reset hooks.
    const u32 none = 0;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_USB_CONTROLLERS, &none, sizeof none);
    UsbInit();
    PciMachine::TearDown();
}

void UsbMachine::Start(uint32_t mask, const std::string& settings, int32_t osType)
{
    SystemFlagsSet(settings.c_str(), uint32_t(settings.size()));
    MonState.Param.iOsType = osType;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_USB_CONTROLLERS, &mask, sizeof mask);
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    std::memset(async + USB_AREA_OFFSET, 0, sizeof(UsbSharedArea));
    AsyncDevTable& table = TestHost::AsyncDevs();
    table.uCount = 1;
    table.Entries[0] = {};
    table.Entries[0].uType = ASYNC_DEV_TYPE_USB;
    // Setting nullptr first fetches the handler in place for the chain. When a test calls Start
    // again, the newer handler wraps the older, yet a kick counts once because only other commands
    // are passed on.
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand != APP_CMD_API_ACTIVATE3) {
            if (previous)
                previous(vcpu, reason);
            return;
        }
        kicks_++;
        __atomic_fetch_and(&TestHost::AsyncDevs().Entries[0].uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
    });
    SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
        if (api != API_USB_SYNC)
            return false;
        syncs_++;
        return true;
    });
    UsbInit();
    if (mask & USB_UHC) {
        // Bit 0 marks an I/O range, so the register gets 0xC001.
        PciConfigWrite(UHC_BDF, PCI_BAR0 + 16, kUhc | 1);
        PciConfigWrite(UHC_BDF, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    }
    if (mask & USB_EHC) {
        PciConfigWrite(EHC_BDF, PCI_BAR0, uint32_t(kEhc));
        PciConfigWrite(EHC_BDF, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    }
    if (mask & USB_XHC) {
        PciConfigWrite(XHC_BDF, PCI_BAR0, uint32_t(kXhc));
        PciConfigWrite(XHC_BDF, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    }
}

void UsbMachine::SetXhc64(uint32_t offset, uint64_t value) { PhyMemWrite(kXhc + offset, 8, &value); }

bool UsbMachine::Raised(const DevIrqInfo& irq)
{
    // A source without a mask bit or a PIC pin holds no line. PicInt 10, for example, is pin 2 of
    // the slave chip.
    if (!irq.PicMask || irq.PicInt >= 16)
        return false;
    const PicChip& c = irq.PicInt < 8 ? g_PicState.PicMaster : g_PicState.PicSlave;
    return c.cIRQ[irq.PicInt % 8] & irq.PicMask;
}
