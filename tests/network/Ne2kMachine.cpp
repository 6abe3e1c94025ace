/*
 * Builds a machine with emulated network cards for the tests and plays both the guest's driver and
 * the host around them. SetUp brings up the shared parts (deferred calls, virtual time, local
 * APIC, PCI board, virtio ring windows). StartModels then writes the card configuration, hands the
 * monitor its buffers, hooks its requests and programs the PCI windows. After that a test acts as
 * the guest through port writes, and as the host by editing the rings in the shared buffer
 * directly. TearDown stops timers and withdraws buffers while the card records are still
 * allocated.
 */
#include "network/Ne2kMachine.h"

#include <cstring>
#include <string>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Core/MonLinSpace.h"
#include "Emulation/Network/E1000.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/VirtIO/PciVirtIO.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"
#include "Core/HostLink/AppCallState.h"

using namespace Mon;

namespace {
// The ring windows from 12 MB of the monitor area up, past the page cache's.
constexpr uint64_t kRingWindows = 12u << 20;
// Windows lie back to back, so slot 2 starts at 0xC00000 + 2 * 0x8000 = 0xC10000 from the monitor
// base.
constexpr uint32_t kRingWindowBytes = 0x8000;
} // namespace

void Ne2kMachine::SetUp()
{
    GuestMachine::SetUp();
    DpcInitQueues();
    VirtTimeInit();
    MonState.SmpData.uVcpuCount = 1;
    TestLapic::Clear();
    // The board starts with an empty MMIO table: the APIC claims its page after.
    PciBoardStart(board_);
    APICInit();
    for (uint32_t slot = 0; slot < VIRTIO_QUEUE_SLOTS; slot++)
        TestHost::ProvideBuffer(VIRTIO_RING_MEMORY, slot,
                                reinterpret_cast<void*>(MonBase() + kRingWindows + slot * kRingWindowBytes),
                                kRingWindowBytes);
}

void Ne2kMachine::TearDown()
{
    // The flag tells whether the timer was created, since a test may end without having started
    // any card.
    if (g_NetLayer.bTimerCreated)
        RTimerStop(&g_NetLayer.NetworkPollTimer);
    if (g_E1000Module.bHangTimerStarted)
        RTimerStop(&g_E1000Module.HangTimer);
    // Counted by states_, which stays empty until StartModels runs, so a test that started no card
    // skips the whole loop.
    for (uint32_t n = 0; n < states_.size(); n++) {
        // A reset gives the rings' pages back.
        if (models_[n] == NET_MODEL_VIRTIO && Card(n).virtio.vdev.pci)
            SetVirtioReg(n, VIRTIO_PCI_STATUS, 0, 1);
        const std::string suffix = std::to_string(n);
        IoPortReleaseOwner(("ne2k" + suffix).c_str());
        IoPortReleaseOwner(("vnt_eth" + suffix).c_str());
        IoPortReleaseOwner(("e1000_" + suffix).c_str());
        if (models_[n] >= NET_MODEL_E1000) {
            // Writing 0 to the command register turns the card's memory and port decoding off
            // while its record still exists.
            if (Card(n).e1000.uMmioBase)
                PciConfigWrite(netcard_pci_addr(n), PCI_COMMAND, 0, 2);
            // These timers are embedded in the card's record, which is freed with the fixture, so
            // none may stay queued beyond this point.
            RTimerStop(&Card(n).e1000.lsc_timer);
            RTimerStop(&Card(n).e1000.blockirq_timer);
            for (SysTimer& t : Card(n).e1000.txdw_timer)
                StopTimer(&t);
        }
        // A null buffer of length 0 replaces what StartModels provided, so the test host keeps no
        // pointer into arrays that die with the fixture.
        TestHost::ProvideBuffer(E1000_BUFF_MEMORY, n, nullptr, 0);
        if (Card(n).virtio.vdev.owner[0])
            IoPortReleaseOwner(Card(n).virtio.vdev.owner);
        TestHost::ProvideBuffer(NET_STATE_MEMORY, n, nullptr, 0);
        TestHost::ProvideBuffer(NET_BUFF_MEMORY, n, nullptr, 0);
    }
    g_VirtIoSlots = {};
    for (uint32_t slot = 0; slot < VIRTIO_QUEUE_SLOTS; slot++)
        TestHost::ProvideBuffer(VIRTIO_RING_MEMORY, slot, nullptr, 0);
    PciBoardStop();
    TestLapic::Clear();
    MonState.System.Vcpu[VCPU] = {};
    GuestMachine::TearDown();
}

void Ne2kMachine::Start(uint32_t count) { StartModels(std::vector<uint8_t>(count, NET_MODEL_NE2K)); }

// Call it once per test and with at least one model: models_ is replaced while the buffers are
// appended, so after a second call Card(0) would still be the first call's record, and models[0]
// is read at the end.
void Ne2kMachine::StartModels(const std::vector<uint8_t>& models)
{
    models_ = models;
    const uint32_t count = uint32_t(models.size());
    // Laid out as the monitor reads it: a 16-bit entry count at the start, then one descriptor per
    // card from MONEV_SHARED_ENTRIES_OFFSET.
    monevInfo_.assign(4096, 0);
    const uint16_t entries = uint16_t(count);
    std::memcpy(monevInfo_.data(), &entries, sizeof entries);
    AsyncDevTable& table = TestHost::AsyncDevs();
    g_PerfCounters.pAdevActivate[0] = nullptr;
    table.uCount = 0;
    for (uint32_t n = 0; n < count; n++) {
        uint8_t* entry = MonState.DeviceConfig.Bytes + DEVCFG_NET_CARDS + MONITOR_NET_CARD_ENTRY_SIZE * n;
        const uint32_t present = 1;
        std::memcpy(entry, &present, sizeof present);
        entry[8] = models[n];
        std::memcpy(entry + 17, kMac, 6);
        // The last address byte counts up with the card: card 0 ends in 0x55, card 1 in 0x56.
        entry[17 + 5] = uint8_t(kMac[5] + n);
        // The trailing parentheses zero the array. Each array is its own allocation, so the
        // pointers given to the host stay good as the vector grows.
        states_.emplace_back(new uint8_t[sizeof(NETCARDS_STATE)]());
        buffers_.emplace_back(new uint8_t[NET_BUFF_BYTES]());
        TestHost::ProvideBuffer(NET_STATE_MEMORY, n, states_.back().get(), sizeof(NETCARDS_STATE));
        TestHost::ProvideBuffer(NET_BUFF_MEMORY, n, buffers_.back().get(), NET_BUFF_BYTES);
        // Allocated for every model so that e1000Buffers_ can be indexed by card number; only
        // e1000 cards have it provided to the monitor.
        e1000Buffers_.emplace_back(new uint8_t[E1000_SHARED_BYTES]());
        if (models[n] >= NET_MODEL_E1000)
            TestHost::ProvideBuffer(E1000_BUFF_MEMORY, n, e1000Buffers_.back().get(), E1000_SHARED_BYTES);
        MonevDeviceDesc d{};
        d.uKind = MONEV_KIND_NET;
        d.uSubKind = MONEV_SUBKIND_NET;
        d.uId = uint16_t(n);
        d.monev_index = uint16_t(10 + n);
        std::memcpy(monevInfo_.data() + MONEV_SHARED_ENTRIES_OFFSET + sizeof d * n, &d, sizeof d);
        // uCount restarted at 0 above, so table entry n belongs to card n, the same number as in
        // its descriptor.
        AsyncDevEntry& e = table.Entries[table.uCount++];
        e = {};
        e.uType = ASYNC_DEV_TYPE_NET_NIC;
        e.uInstance = uint16_t(n);
    }
    // Points into the vector's storage, so monevInfo_ must not be resized while the cards run.
    MonState.AppCall.pMonEventSharedInfo = monevInfo_.data();
    std::memset(NetRequestSlot(0), 0, sizeof(NetRerizRequest) * MAX_NET_DEVICES);
    // Swapping in null is how the current handler is obtained; the new one captures it and passes
    // on what it does not answer itself.
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            activations_++;
            // Clears the pending bit alone, atomically, and leaves the entry's other flags as they
            // are.
            __atomic_fetch_and(&TestHost::AsyncDevs().Entries[index].uFlags, ~ASYNC_DEV_ACTIVATION_PENDING,
                               __ATOMIC_SEQ_CST);
            return;
        }
        if (m.uCommand == APP_CMD_WAIT_LOCK && onWaitLock_) {
            onWaitLock_();
            return;
        }
        if (previous)
            previous(vcpu, reason);
    });
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        if (api != API_PROCESS_NETEVENT)
            return false;
        uint32_t card;
        std::memcpy(&card, payload, sizeof card);
        const NetRerizRequest* slot = NetRequestSlot(card);
        // Code and argument are copied at the time of the call, so a later request in the same
        // slot does not alter the record.
        requests_.push_back({card, slot->code, slot->Argument()});
        return true;
    });
    // Configuration, buffers and hooks have to be in place by now; requests made during start-up
    // are recorded too, so a test that counts its own clears requests_ first.
    NetCardsInit();
    NetCardsPciInit();
    for (uint32_t n = 0; n < count; n++) {
        // ASSERT macros return from this function only. The calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_NE(PciFindDevice(netcard_pci_addr(n)), nullptr);
        if (models[n] == NET_MODEL_VIRTIO) {
            // Bit 0 marks a port BAR. The base is written before the command register enables
            // decoding, so the window opens at its final place.
            PciConfigWrite(netcard_pci_addr(n), PCI_BAR0, VirtioBase(n) | 1);
            PciConfigWrite(netcard_pci_addr(n), PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
            ASSERT_EQ(Card(n).virtio.vdev.io_base, VirtioBase(n));
        }
        if (models[n] >= NET_MODEL_E1000) {
            // Offsets 12 and 16 from BAR0 are BAR3 and BAR4. For card 1 the three bases are
            // 0xFE840000, ports 0xC420 and 0xFE860000.
            PciConfigWrite(netcard_pci_addr(n), PCI_BAR0, uint32_t(E1000Bar0(n)));
            PciConfigWrite(netcard_pci_addr(n), PCI_BAR0 + 12, E1000Ports(n) | 1);
            PciConfigWrite(netcard_pci_addr(n), PCI_BAR0 + 16, uint32_t(E1000Msix(n)));
            PciConfigWrite(netcard_pci_addr(n), PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER,
                           2);
            ASSERT_EQ(Card(n).e1000.uMmioBase, E1000Bar0(n));
        }
    }
    // Only card 0 gets a port window; further NE2000 cards keep base 0, which the suspend test
    // relies on.
    if (models[0] == NET_MODEL_NE2K) {
        PciConfigWrite(netcard_pci_addr(0), PCI_BAR0, kBase | 1);
        PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, PCI_COMMAND_IO, 2);
        ASSERT_EQ(Card().uBaseAddress, kBase);
    }
}

void Ne2kMachine::VirtioFeatures(uint32_t n, uint32_t features)
{
    SetVirtioReg(n, VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER, 1);
    SetVirtioReg(n, VIRTIO_PCI_GUEST_FEATURES, features, 4);
}

GuestVring Ne2kMachine::VirtioQueue(uint32_t n, uint32_t queue, uint64_t ring)
{
    // The select comes first because the size and page registers act on the selected queue. The
    // ring must be 4 KB aligned, as the shift drops the low 12 bits: 0x12000 is written as 0x12.
    SetVirtioReg(n, VIRTIO_PCI_QUEUE_SEL, queue, 2);
    const uint32_t num = VirtioReg(n, VIRTIO_PCI_QUEUE_NUM, 2);
    SetVirtioReg(n, VIRTIO_PCI_QUEUE_PFN, uint32_t(ring >> 12), 4);
    return GuestVring{ring, num};
}

void Ne2kMachine::VirtioReady(uint32_t n)
{
    // The earlier status bits are repeated because the write carries the whole status, not just
    // the bit being added.
    SetVirtioReg(n, VIRTIO_PCI_STATUS,
                 VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK, 1);
}

void Ne2kMachine::Out(uint32_t reg, uint32_t value, uint32_t size) { PortOut(uint16_t(kBase + reg), value, size); }
uint32_t Ne2kMachine::In(uint32_t reg, uint32_t size) { return PortIn(uint16_t(kBase + reg), size); }

void Ne2kMachine::Init(uint8_t pstart, uint8_t pstop)
{
    Out(0x1F, 0);                 // reset
    Out(0, 0x21);                 // page 0, stop, no DMA
    Out(0x0E, 0x49);              // DCR: word transfers, FIFO 8
    Out(0x0A, 0);
    Out(0x0B, 0);
    Out(0x0C, 0x04);              // RCR: broadcasts
    Out(0x0D, 0x00);              // TCR: normal
    Out(0x01, pstart);
    Out(0x02, pstop);
    Out(0x03, pstart);            // BNRY
    Out(0x07, 0xFF);              // ISR: all acknowledged
    Out(0x0F, 0x7F);              // IMR: all
    // Register numbers change meaning with the page: 1 is the ring start on page 0 but the first
    // station address byte on page 1, and 7 is ISR or CURR. Hence the switch here and the return
    // to page 0 at the end.
    Page(1);
    for (uint32_t i = 0; i < 6; i++)
        Out(1 + i, Card().aConfiguredMac[i]);
    // One past BNRY means an empty ring: with the default pstart 0x46, BNRY is 0x46 and CURR 0x47.
    Out(0x07, uint8_t(pstart + 1));   // CURR
    Out(0, 0x22);                 // page 0, started
}

void Ne2kMachine::DmaWrite(uint32_t address, const std::vector<uint8_t>& bytes)
{
    // The data port takes words, so an odd string gains a zero byte that also lands in card
    // memory: 11 bytes overwrite 12.
    std::vector<uint8_t> padded = bytes;
    if (padded.size() & 1)
        padded.push_back(0);
    // Count and address go in before the command that starts the transfer. Both are 16 bits wide,
    // split into low and high bytes.
    Out(0x0A, padded.size() & 0xFF);
    Out(0x0B, padded.size() >> 8);
    Out(0x08, address & 0xFF);
    Out(0x09, address >> 8);
    Out(0, 0x12);                 // remote write, started
    IoPortWrite(uint16_t(kBase + 0x10), 2, padded.data(), padded.size() / 2);
}

std::vector<uint8_t> Ne2kMachine::DmaRead(uint32_t address, uint32_t length)
{
    // Rounded up to whole words, then trimmed: for a length of 11, 12 bytes are read and the last
    // is dropped.
    std::vector<uint8_t> bytes((length + 1) & ~1u);
    Out(0x0A, bytes.size() & 0xFF);
    Out(0x0B, bytes.size() >> 8);
    Out(0x08, address & 0xFF);
    Out(0x09, address >> 8);
    Out(0, 0x0A);                 // remote read, started
    IoPortRead(uint16_t(kBase + 0x10), 2, bytes.data(), bytes.size() / 2);
    bytes.resize(length);
    return bytes;
}

void Ne2kMachine::Transmit(uint8_t page, uint16_t length)
{
    // A page is 256 bytes, so page 0x40 sends what DmaWrite put at 0x4000.
    Out(0x04, page);
    Out(0x05, length & 0xFF);
    Out(0x06, length >> 8);
    Out(0, 0x26);                 // transmit, started
}

void Ne2kMachine::HostReceive(const std::vector<uint8_t>& frame, uint32_t n)
{
    NetBuffHeader& b = Buf(n);
    // The tail runs on freely and is masked only to find the place, which needs a power-of-two
    // ring size. An entry is a 16-bit length and then the frame, copied in one piece.
    uint8_t* at = NetRecvRing(&b) + (b.recv_tail & (NET_RING_BYTES - 1));
    const uint16_t word = uint16_t(frame.size());
    std::memcpy(at, &word, sizeof word);
    std::memcpy(at + 2, frame.data(), frame.size());
    // Moved on only after the entry is complete, and before the card is notified.
    b.recv_tail = b.recv_tail + NetEntryBytes(uint32_t(frame.size()));
    Notify(n);
}

void Ne2kMachine::Notify(uint32_t n)
{
    Buf(n).recv_pending = 1;
    net_monev_callback(&Card(n).Monev);
}

std::vector<std::vector<uint8_t>> Ne2kMachine::HostTake(uint32_t n)
{
    NetBuffHeader& b = Buf(n);
    std::vector<std::vector<uint8_t>> frames;
    // Positions a guest made up (the paravirtual card's tail) are dropped,
    // as the host's end drops them.
    while (b.send_head != b.send_tail && b.send_tail - b.send_head <= NET_RING_BYTES) {
        const uint8_t* at = NetSendRing(&b) + (b.send_head & (NET_RING_BYTES - 1));
        uint16_t word;
        std::memcpy(&word, at, sizeof word);
        // An overlong entry is not returned, yet the head still steps over it to reach the next
        // one.
        if ((word & NET_LENGTH_MASK) <= NET_MAX_FRAME)
            frames.emplace_back(at + 2, at + 2 + (word & NET_LENGTH_MASK));
        b.send_head = b.send_head + NetEntryBytes(word & NET_LENGTH_MASK);
    }
    // Empties the ring even when the loop stopped early on an impossible tail.
    b.send_head = b.send_tail;
    return frames;
}

bool Ne2kMachine::IntxAsserted(uint32_t n) const
{
    // The cast is there only because Card() is not const; nothing is written.
    const DevIrqInfo& irq = const_cast<Ne2kMachine*>(this)->Card(n).Int;
    return (g_IoApicState.uiActiveIRQ[irq.ApicInt] & irq.ApicMask) != 0;
}

std::vector<uint8_t> Ne2kMachine::Frame(const uint8_t dst[6], const uint8_t src[6], uint32_t length, uint8_t seed)
{
    // length must be at least 12 to hold both addresses. The rest, type field included, is a
    // pattern: with seed 1, byte 12 is 85 and byte 13 is 92, so shifted data shows up in a
    // comparison.
    std::vector<uint8_t> f(length);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    for (uint32_t i = 12; i < length; i++)
        f[i] = uint8_t(seed + i * 7);
    return f;
}
