// The host's USB worker: it serves the register images the monitor shares
// for the UHCI, EHCI and xHCI controllers. No host device is attached, so
// every root-hub port stays empty; the worker carries out what the
// guest's writes leave to the host: controller resets, run and stop, the
// ports' reset and re-enumeration requests, the EHCI doorbell while it is
// busy, the xHCI command ring (answered on interrupter 0's event ring),
// and the frame counters while a controller runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "DiskWorker.h"
#include "Emulation/Usb/UsbState.h"

namespace Host {

class Application;

class UsbEnd {
public:
    using Clock = std::chrono::steady_clock;
    // post: ORs bits into the asynchronous event word (interrupt requests);
    // memory: the guest's RAM, where the xHCI rings are.
    UsbEnd(Mon::UsbSharedArea* area, uint32_t controllers, std::function<void(uint64_t)> post,
           GuestMemoryAccess memory = {});
    ~UsbEnd();
    UsbEnd(const UsbEnd&) = delete;
    UsbEnd& operator=(const UsbEnd&) = delete;

    // One pass over what the monitor posted, at the given time.
    void Serve(Clock::time_point now);
    void Serve() { Serve(Clock::now()); }
    // A kick of the monitor's: a pass now, and the frame thread awake.
    void Activate();
    // The thread that keeps the frame counters of a running controller
    // moving between the monitor's kicks.
    void StartFrames();
    void StopFrames();

private:
    void ServeUhc(Clock::time_point now);
    void ServeEhc(Clock::time_point now);
    void ServeXhc();
    void RunCommandRing();
    bool PostXhcEvent(uint64_t parameter, uint32_t status, uint32_t control);
    bool Running() const;
    void Frames();

    Mon::UsbSharedArea* m_area;
    uint32_t m_controllers;
    std::function<void(uint64_t)> m_post;
    GuestMemoryAccess m_memory;
    std::mutex m_mutex;                  // one pass at a time
    Clock::time_point m_uhcFrameAt{};    // the last whole UHCI frame counted
    bool m_uhcCounting = false;
    Clock::time_point m_ehcFrameAt{};    // the last whole EHCI micro-frame counted
    bool m_ehcCounting = false;
    // The xHCI command ring's dequeue pointer and cycle state, and
    // interrupter 0's event ring segment and enqueue place.
    uint64_t m_crDequeue = 0;
    uint32_t m_crCycle = 1;
    uint64_t m_erBase = 0;
    uint32_t m_erSize = 0;          // TRBs; 0: no event ring
    uint32_t m_erEnqueue = 0;
    uint32_t m_erCycle = 1;
    bool m_xhcIrq = false;          // an event posted in this pass
    std::thread m_thread;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};

// The back-end table's hooks: the end starts with the VCPUs when the
// machine has a USB controller.
void UsbEndStart(Application& app);
void UsbEndActivate(Application& app);
void UsbEndStop(Application& app);
// API_USB_SYNC: the worker acts on a UHCI change before the VCPU goes on.
void UsbEndSync();

} // namespace Host
