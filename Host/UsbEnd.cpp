#include "UsbEnd.h"

#include <cstring>
#include <memory>

#include "Application.h"
#include "Emulation/Mainboard/DeviceEvents.h"

namespace Host {

namespace {

using Mon::UsbSharedArea;

// The register images are shared with the monitor, which changes them on
// other threads: every word is read and written whole, and the bits both
// sides change by compare-exchange.
template <class T> T* Reg(uint8_t* image, uint32_t offset) { return reinterpret_cast<T*>(image + offset); }
template <class T> T Load(const volatile T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <class T> void Store(volatile T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <class T> T Or(volatile T* p, T bits) { return __atomic_fetch_or(p, bits, __ATOMIC_SEQ_CST); }
template <class T> T AndNot(volatile T* p, T bits) { return __atomic_fetch_and(p, T(~bits), __ATOMIC_SEQ_CST); }
template <class T> T Take(volatile T* p) { return __atomic_exchange_n(p, T(0), __ATOMIC_SEQ_CST); }

constexpr uint16_t kUhcPortIdle = 0x0080;       // reserved bit reads 1; nothing connected
constexpr uint16_t kUhcSofDefault = 0x40;
constexpr auto kUhcFrame = std::chrono::milliseconds(1);
constexpr auto kEhcMicroFrame = std::chrono::microseconds(125);
// A running controller's counters move at least this often.
constexpr auto kFramePeriod = std::chrono::milliseconds(8);

// xHCI rings: TRB types, completion codes, interrupter 0's registers.
constexpr uint32_t kTrbBytes = 16;
constexpr uint32_t TRB_CYCLE = 0x1;
constexpr uint32_t TRB_LINK_TC = 0x2;
constexpr uint32_t TRB_TYPE_SHIFT = 10;
constexpr uint32_t TRB_LINK = 6;
constexpr uint32_t TRB_ENABLE_SLOT = 9;
constexpr uint32_t TRB_NOOP_COMMAND = 23;
constexpr uint32_t TRB_COMMAND_COMPLETION = 33;
constexpr uint32_t CC_SUCCESS = 1;
constexpr uint32_t CC_TRB_ERROR = 5;
constexpr uint32_t CC_NO_SLOTS = 9;
constexpr uint32_t CC_SLOT_NOT_ENABLED = 11;
constexpr uint32_t CC_RING_STOPPED = 24;
constexpr uint32_t XHC_STS_EINT = 0x8;
constexpr uint32_t XHC_IMAN_IP = 0x1;
constexpr uint32_t XHC_ERSTSZ = Mon::XHC_IR0 + 0x8;
constexpr uint32_t XHC_ERSTBA = Mon::XHC_IR0 + 0x10;
constexpr uint32_t XHC_ERDP = Mon::XHC_IR0 + 0x18;
constexpr uint32_t kMaxSegmentTrbs = 4096;
// A ring of links alone ends the pass.
constexpr uint32_t kMaxCommandsPerPass = 4096;

constexpr uint32_t EHC_CMD_FLS_SHIFT = 2;
constexpr uint32_t EHC_CMD_FLS_MASK = 0x3;
constexpr uint32_t EHC_INTR_FLR = Mon::EHC_STS_FLR;
constexpr uint32_t EHC_INTR_AA = Mon::EHC_STS_AA;

// Whole periods between from and now; from moves on by them.
template <class Period> uint32_t WholePeriods(UsbEnd::Clock::time_point* from, UsbEnd::Clock::time_point now, Period p)
{
    if (now <= *from)
        return 0;
    const auto n = (now - *from) / p;
    *from += n * p;
    return uint32_t(n);
}

std::unique_ptr<UsbEnd> g_Usb;

} // namespace

UsbEnd::UsbEnd(UsbSharedArea* area, uint32_t controllers, std::function<void(uint64_t)> post,
               GuestMemoryAccess memory)
    : m_area(area), m_controllers(controllers & (Mon::USB_UHC | Mon::USB_EHC | Mon::USB_XHC)),
      m_post(std::move(post)), m_memory(std::move(memory))
{
}

UsbEnd::~UsbEnd() { StopFrames(); }

void UsbEnd::Serve(Clock::time_point now)
{
    std::lock_guard<std::mutex> g(m_mutex);
    Or(&m_area->worker, Mon::USB_WORKER_WIP);
    // Each pass looks at every register the activity bits could name.
    Take(&m_area->activity);
    if (m_controllers & Mon::USB_UHC)
        ServeUhc(now);
    if (m_controllers & Mon::USB_EHC)
        ServeEhc(now);
    if (m_controllers & Mon::USB_XHC)
        ServeXhc();
    AndNot(&m_area->worker, Mon::USB_WORKER_WIP | Mon::USB_WORKER_SCHEDULED);
}

// Global and controller resets, run and stop, and the frame number while
// the schedule runs. The ports have no device: a reset or an enable finds
// nothing to talk to.
void UsbEnd::ServeUhc(Clock::time_point now)
{
    uint8_t* r = m_area->uhc_regs;
    auto* cmd = Reg<volatile uint16_t>(r, Mon::UHC_USBCMD);
    auto* sts = Reg<volatile uint16_t>(r, Mon::UHC_USBSTS);
    auto* frnum = Reg<volatile uint16_t>(r, Mon::UHC_FRNUM);
    // The guest holds GRESET: the whole controller and its ports go back
    // to their power-on state; USBCMD stays as the guest wrote it.
    if (Load(&m_area->worker) & Mon::USB_WORKER_UHC_RESET) {
        Store(sts, Mon::UHC_STS_HCH);
        Store(Reg<volatile uint16_t>(r, Mon::UHC_USBINTR), uint16_t(0));
        Store(frnum, uint16_t(0));
        Store(Reg<volatile uint32_t>(r, Mon::UHC_FLBASEADD), 0u);
        Store(Reg<volatile uint8_t>(r, Mon::UHC_SOFMOD), uint8_t(kUhcSofDefault));
        Store(Reg<volatile uint16_t>(r, Mon::UHC_PORTSC0), kUhcPortIdle);
        Store(Reg<volatile uint16_t>(r, Mon::UHC_PORTSC1), kUhcPortIdle);
        m_uhcCounting = false;
        AndNot(&m_area->worker, Mon::USB_WORKER_UHC_RESET);
    }
    // HCRESET: the controller's state and the ports' connect machines; the
    // frame list base and the SOF timing stay. The bit clears when done.
    if (Load(cmd) & Mon::UHC_CMD_HCRESET) {
        Store(sts, Mon::UHC_STS_HCH);
        Store(Reg<volatile uint16_t>(r, Mon::UHC_USBINTR), uint16_t(0));
        Store(frnum, uint16_t(0));
        for (uint32_t port : {Mon::UHC_PORTSC0, Mon::UHC_PORTSC1}) {
            auto* p = Reg<volatile uint16_t>(r, port);
            const uint16_t was = Load(p);
            uint16_t now16 = kUhcPortIdle;
            if (was & Mon::UHC_PORT_CSTA)
                now16 |= Mon::UHC_PORT_CSTA_CH;
            if (was & Mon::UHC_PORT_EN)
                now16 |= Mon::UHC_PORT_EN_CH;
            Store(p, now16);
        }
        Store(cmd, uint16_t(0));
        m_uhcCounting = false;
    }
    const bool rs = Load(cmd) & Mon::UHC_CMD_RS;
    const bool halted = Load(sts) & Mon::UHC_STS_HCH;
    if (rs && halted) {
        AndNot(sts, Mon::UHC_STS_HCH);
        m_uhcFrameAt = now;
        m_uhcCounting = true;
    } else if (!rs && !halted) {
        Or(sts, Mon::UHC_STS_HCH);
        m_uhcCounting = false;
    }
    if (m_uhcCounting) {
        const uint32_t frames = WholePeriods(&m_uhcFrameAt, now, kUhcFrame);
        if (frames)
            Store(frnum, uint16_t((Load(frnum) + frames) & 0x7FF));
    }
}

// The host's side of a reset, the port requests, the doorbell the monitor
// left while the worker was busy, and the frame index while it runs.
void UsbEnd::ServeEhc(Clock::time_point now)
{
    uint8_t* r = m_area->ehc_regs;
    auto* cmd = Reg<volatile uint32_t>(r, Mon::EHC_USBCMD);
    auto* sts = Reg<volatile uint32_t>(r, Mon::EHC_USBSTS);
    auto* intr = Reg<volatile uint32_t>(r, Mon::EHC_USBINTR);
    auto* frindex = Reg<volatile uint32_t>(r, Mon::EHC_FRINDEX);
    if (AndNot(&m_area->worker, Mon::USB_WORKER_EHC_RESET | Mon::USB_WORKER_EHC_SUSPEND_RESUME) &
        Mon::USB_WORKER_EHC_RESET)
        m_ehcCounting = false;
    // No device answers a port reset or a new enumeration.
    for (uint32_t i = 0; i < Mon::USB_EHC_PORTS; i++)
        Take(&m_area->port[Mon::USB_UHC_PORTS + i]);
    bool irq = false;
    if (Load(cmd) & Mon::EHC_CMD_IAA) {
        AndNot(cmd, Mon::EHC_CMD_IAA);
        Or(sts, Mon::EHC_STS_AA);
        irq = Load(intr) & EHC_INTR_AA;
    }
    const bool running = (Load(cmd) & Mon::EHC_CMD_RUN) && !(Load(sts) & Mon::EHC_STS_HALT);
    if (running && !m_ehcCounting) {
        m_ehcFrameAt = now;
        m_ehcCounting = true;
    } else if (!running) {
        m_ehcCounting = false;
    }
    if (m_ehcCounting) {
        const uint32_t micro = WholePeriods(&m_ehcFrameAt, now, kEhcMicroFrame);
        if (micro) {
            const uint32_t old = Load(frindex);
            const uint32_t index = (old + micro) & 0x3FFF;
            Store(frindex, (old & ~0x3FFFu) | index);
            // The frame list's size picks the index bit whose change is a
            // rollover: bit 13 for 1024 entries, 12 for 512, 11 for 256.
            const uint32_t fls = (Load(cmd) >> EHC_CMD_FLS_SHIFT) & EHC_CMD_FLS_MASK;
            const uint32_t bit = 0x2000u >> (fls < 3 ? fls : 0);
            if (((old ^ index) & bit) || micro >= 2 * bit) {
                Or(sts, Mon::EHC_STS_FLR);
                irq = irq || (Load(intr) & EHC_INTR_FLR);
            }
        }
    }
    if (irq) {
        Store(&m_area->ehc_irq, 1u);
        m_post(Mon::ASYNC_EVENT_EHCI);
    }
}

// The controller's events: a reset forgets the rings; run reads the event
// ring's segment; a new command ring pointer or a ring of the host
// controller's doorbell runs the command ring; the doorbells of device
// slots find no device.
void UsbEnd::ServeXhc()
{
    uint8_t* r = m_area->xhc_regs;
    for (;;) {
        Or(&m_area->xhc_status, Mon::XHC_ST_ACTIVE);
        const uint32_t events = Take(&m_area->xhc_event);
        m_xhcIrq = false;
        if (events & Mon::XHC_EV_RESET) {
            m_crDequeue = 0;
            m_crCycle = 1;
            m_erSize = 0;
        }
        if (events & (Mon::XHC_EV_RESET | Mon::XHC_EV_STOP))
            AndNot(&m_area->xhc_status, Mon::XHC_ST_RUNING);
        if (events & Mon::XHC_EV_RUN)
            Or(&m_area->xhc_status, Mon::XHC_ST_RUNING);
        if (events & Mon::XHC_EV_ER_ST_UPD) {
            // One segment: the monitor keeps ERSTSZ at 0 or 1.
            uint64_t table = 0;
            std::memcpy(&table, r + XHC_ERSTBA, sizeof table);
            uint8_t entry[kTrbBytes] = {};
            uint32_t size = 0;
            m_erSize = 0;
            if (Load(Reg<volatile uint32_t>(r, XHC_ERSTSZ)) && m_memory.read &&
                m_memory.read(table & ~uint64_t{0x3F}, entry, sizeof entry)) {
                std::memcpy(&m_erBase, entry, sizeof m_erBase);
                std::memcpy(&size, entry + 8, sizeof size);
                size &= 0xFFFF;
                m_erBase &= ~uint64_t{0x3F};
                if (size && size <= kMaxSegmentTrbs)
                    m_erSize = size;
            }
            m_erEnqueue = 0;
            m_erCycle = 1;
        }
        // A stop or an abort writes CRCR without a pointer of its own.
        if ((events & Mon::XHC_EV_CR_DP_UPD) && !(events & (Mon::XHC_EV_CR_STOP | Mon::XHC_EV_CR_ABORT))) {
            uint64_t crcr = 0;
            std::memcpy(&crcr, r + Mon::XHC_CRCR, sizeof crcr);
            m_crDequeue = crcr & ~uint64_t{0x3F};
            m_crCycle = crcr & TRB_CYCLE;
        }
        // The ring runs only while a doorbell is being answered: a stop or
        // an abort finds it stopped at its dequeue pointer.
        if (events & (Mon::XHC_EV_CR_STOP | Mon::XHC_EV_CR_ABORT))
            PostXhcEvent(m_crDequeue, CC_RING_STOPPED << 24, TRB_COMMAND_COMPLETION << TRB_TYPE_SHIFT);
        if (events & Mon::XHC_EV_DOORBELL) {
            const uint32_t hostController = Take(&m_area->DBTargets[0]);
            for (uint32_t n = 1; n < Mon::USB_XHC_DOORBELLS; n++)
                Take(&m_area->DBTargets[n]);
            if (hostController & 1)
                RunCommandRing();
        }
        if (m_xhcIrq) {
            auto* iman = Reg<volatile uint32_t>(r, Mon::XHC_IR0);
            Or(iman, XHC_IMAN_IP);
            Or(Reg<volatile uint32_t>(r, XHC_ERDP), Mon::XHC_ERDP_EHB);
            Or(Reg<volatile uint32_t>(r, Mon::XHC_USBSTS), XHC_STS_EINT);
            if (Load(iman) & Mon::XHC_IMAN_IE) {
                Or(&m_area->xhc_irq, 1u);
                m_post(Mon::ASYNC_EVENT_XHCI);
            }
        }
        AndNot(&m_area->xhc_status, Mon::XHC_ST_ACTIVE);
        // Postings while ACTIVE was set did not kick the worker.
        if (!Load(&m_area->xhc_event))
            return;
    }
}

// Every command the guest queued: no device is attached, so no slot can
// be enabled and a command for a slot finds none; a no-op succeeds.
void UsbEnd::RunCommandRing()
{
    if (!m_crDequeue || !m_memory.read || !(Load(&m_area->xhc_status) & Mon::XHC_ST_RUNING))
        return;
    for (uint32_t n = 0; n < kMaxCommandsPerPass; n++) {
        uint32_t trb[4];
        if (!m_memory.read(m_crDequeue, trb, sizeof trb) || (trb[3] & TRB_CYCLE) != m_crCycle)
            return;
        const uint32_t type = (trb[3] >> TRB_TYPE_SHIFT) & 0x3F;
        if (type == TRB_LINK) {
            m_crDequeue = (uint64_t(trb[1]) << 32 | trb[0]) & ~uint64_t{0xF};
            if (trb[3] & TRB_LINK_TC)
                m_crCycle ^= 1;
            continue;
        }
        const uint32_t slot = trb[3] >> 24;
        const uint32_t code = type == TRB_NOOP_COMMAND  ? CC_SUCCESS
                              : type == TRB_ENABLE_SLOT ? CC_NO_SLOTS
                              : slot                    ? CC_SLOT_NOT_ENABLED
                                                        : CC_TRB_ERROR;
        if (!PostXhcEvent(m_crDequeue, code << 24, TRB_COMMAND_COMPLETION << TRB_TYPE_SHIFT | slot << 24))
            return;
        m_crDequeue += kTrbBytes;
    }
}

// An event TRB on interrupter 0's ring; false when there is no ring or it
// is full (its next place is the guest's dequeue pointer).
bool UsbEnd::PostXhcEvent(uint64_t parameter, uint32_t status, uint32_t control)
{
    if (!m_erSize || !m_memory.write)
        return false;
    uint64_t dequeue = 0;
    std::memcpy(&dequeue, m_area->xhc_regs + XHC_ERDP, sizeof dequeue);
    const uint32_t next = (m_erEnqueue + 1) % m_erSize;
    if (m_erBase + uint64_t(next) * kTrbBytes == (dequeue & ~uint64_t{0xF}))
        return false;
    const uint32_t trb[4] = {uint32_t(parameter), uint32_t(parameter >> 32), status, control | m_erCycle};
    if (!m_memory.write(m_erBase + uint64_t(m_erEnqueue) * kTrbBytes, trb, sizeof trb))
        return false;
    m_erEnqueue = next;
    if (!next)
        m_erCycle ^= 1;
    m_xhcIrq = true;
    return true;
}

void UsbEnd::Activate()
{
    Serve();
    m_wake.notify_all();
}

bool UsbEnd::Running() const
{
    const uint8_t* u = m_area->uhc_regs;
    const uint8_t* e = m_area->ehc_regs;
    const bool uhc = (m_controllers & Mon::USB_UHC) &&
                     !(Load(reinterpret_cast<const volatile uint16_t*>(u + Mon::UHC_USBSTS)) & Mon::UHC_STS_HCH);
    const bool ehc = (m_controllers & Mon::USB_EHC) &&
                     (Load(reinterpret_cast<const volatile uint32_t*>(e + Mon::EHC_USBCMD)) & Mon::EHC_CMD_RUN);
    return uhc || ehc;
}

void UsbEnd::StartFrames()
{
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] { Frames(); });
}

void UsbEnd::StopFrames()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_wakeMutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// While no controller runs the worker sleeps (the monitor then asks for a
// frame pass when a schedule starts); a kick wakes it.
void UsbEnd::Frames()
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    while (!m_stop) {
        if (Running()) {
            lock.unlock();
            Serve();
            lock.lock();
            m_wake.wait_for(lock, kFramePeriod, [this] { return m_stop; });
            continue;
        }
        Or(&m_area->worker, Mon::USB_WORKER_SLEEPING);
        m_wake.wait_for(lock, kFramePeriod * 16, [this] { return m_stop; });
        AndNot(&m_area->worker, Mon::USB_WORKER_SLEEPING);
    }
}

void UsbEndStart(Application& app)
{
    uint32_t mask = 0;
    std::memcpy(&mask, app.HostDriver().OpenedConfig().DeviceConfig.Bytes + Mon::DEVCFG_USB_CONTROLLERS, sizeof mask);
    uint8_t* async = app.HostDriver().HostView(Mon::ASYNC_MEMORY, 0);
    if (!(mask & 7) || !async)
        return;
    auto* area = reinterpret_cast<UsbSharedArea*>(async + Mon::USB_AREA_OFFSET);
    GuestMemoryAccess memory{
        [&app](uint64_t phys, void* dst, uint32_t length) { return app.PhysMem().GuestRead(phys, dst, length); },
        [&app](uint64_t phys, const void* src, uint32_t length) { return app.PhysMem().GuestWrite(phys, src, length); }};
    g_Usb =
        std::make_unique<UsbEnd>(area, mask, [&app](uint64_t bits) { app.PostEvents(bits); }, std::move(memory));
    g_Usb->StartFrames();
}

void UsbEndActivate(Application&)
{
    if (g_Usb)
        g_Usb->Activate();
}

void UsbEndStop(Application&) { g_Usb.reset(); }

void UsbEndSync()
{
    if (g_Usb)
        g_Usb->Activate();
}

} // namespace Host
