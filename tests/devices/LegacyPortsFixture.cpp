/*
 * Builds a small machine around the legacy devices and plays the host's side of it for the tests.
 * SetUp prepares guest time, shared memory, configuration and the request handler before it starts
 * a device, because start-up may already use them. Guest accesses then go through the port table,
 * while host input is written straight into the shared queues. Requests the monitor sends are
 * recorded by the handler and read back later by the query methods. TearDown stops the timers
 * before it wipes the global state.
 */
#include "devices/LegacyPortsFixture.h"

#include <cstring>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/MonitorOpen.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void LegacyPortsFixture::SetUp()
{
    TestHost::InstallPagePool();
    StartGuestTime(1, settings_);
    // Allocated as 64-bit words for 8-byte alignment; make_unique also zeroes them, so each SetUp
    // begins with empty shared memory.
    async_ = std::make_unique<uint64_t[]>(ASYNC_MEMORY_PAGES * PAGE_SIZE / 8);
    g_MonBufPtrs.pAsync = async_.get();
    for (uint32_t i = 0; i < UART_COUNT; i++)
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_SERIAL_PORTS + 4 * i, &comPresent_[i], 4);
    for (uint32_t i = 0; i < LPT_COUNT; i++)
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_PARALLEL_PORTS + 4 * i, &lptPresent_[i], 4);
    AsyncDevTable& t = TestHost::AsyncDevs();
    // Restarting the count lets a test run SetUp twice without appending duplicates. COM entries
    // come first, so LPT instance 1 lands at index UART_COUNT + 1.
    t.uCount = 0;
    for (uint16_t i = 0; i < UART_COUNT; i++)
        t.Entries[t.uCount++] = {0, ASYNC_DEV_TYPE_COM, i, 0, 0};
    for (uint16_t i = 0; i < LPT_COUNT; i++)
        t.Entries[t.uCount++] = {0, ASYNC_DEV_TYPE_LPT, i, 0, 0};
    OnRequest([this](uint32_t vcpu, uint32_t) {
        AppMessage* m = AppMessageOf(vcpu);
        if (m->uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m->Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            activations_.push_back(index);
            AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
            // Clearing the pending flag inside the request makes the host appear to take the
            // activation at once.
            e.uFlags = e.uFlags & ~ASYNC_DEV_ACTIVATION_PENDING;
        } else if (m->uCommand == APP_CMD_API_REQUEST) {
            uint32_t code;
            std::memcpy(&code, m->Data + APP_DATA_API_CODE, sizeof code);
            // The length includes the 4-byte code: 32 gives 28 payload bytes. A length below 4
            // gives an empty payload instead of wrapping around.
            const uint32_t bytes = m->uLength >= 4 ? m->uLength - 4 : 0;
            api_.push_back({code, std::vector<uint8_t>(m->Data + APP_DATA_API_BYTES, m->Data + APP_DATA_API_BYTES + bytes)});
        }
    });
    g_CmosState = {};
    DevIrqLinesReset();
    IoPortTableReset();
    DeviceStart(PIC_ROW);
    IOAPICInit();
    DeviceStart(KBDMOU_ROW);
    SerialInit();
    ParPortInit();
}

void LegacyPortsFixture::TearDown()
{
    // These timers live inside the records cleared below, so they must be stopped while their
    // fields are still intact.
    RTimerStop(&g_KbdMouState.kbd_timer);
    for (UART_STATE& u : g_Uart) {
        StopTimer(&u.transfer_end_timer);
        StopTimer(&u.post_irq_timer);
    }
    for (LPT_DESCRIPTOR& d : g_ParPortState.aLpt)
        RTimerStop(&d.WaitTimer);
    IoPortTableReset();
    DevIrqLinesReset();
    g_KbdMouState = {};
    g_ParPortState = {};
    for (UART_STATE& u : g_Uart)
        u = {};
    g_bSerialLoopback = 0;
    g_PicState = {};
    g_IoApicState = {};
    g_CmosState = {};
    TestHost::AsyncDevs().uCount = 0;
    GuestTimeFixture::TearDown();
}

void LegacyPortsFixture::Out(uint16_t port, uint8_t value)
{
    uint32_t v = value;
    IoPortWrite(port, 1, &v, 1);
}

uint8_t LegacyPortsFixture::In(uint16_t port)
{
    uint32_t v = 0;
    IoPortRead(port, 1, &v, 1);
    return (uint8_t)v;
}

bool LegacyPortsFixture::Asserted(const DevIrqInfo& source)
{
    // Each chip has eight inputs, so interrupt 12 is input 4 of the slave. The mask picks out this
    // source's bit on that input.
    const PicChip& chip = source.PicInt < 8 ? g_PicState.PicMaster : g_PicState.PicSlave;
    return (chip.cIRQ[source.PicInt % 8] & source.PicMask) != 0;
}

void LegacyPortsFixture::HostKeys(const std::vector<uint8_t>& bytes)
{
    KbdReq& q = Keys();
    for (uint8_t b : bytes) {
        // Nothing checks for a full queue: keep fewer than HOST_QUEUE_BYTES unread, or the tail
        // reaches the head and the queue looks empty. Posting raises no event either.
        q.aBytes[q.uTail] = b;
        q.uTail = (q.uTail + 1) % HOST_QUEUE_BYTES;
    }
}

void LegacyPortsFixture::HostMouse(const std::vector<uint8_t>& bytes)
{
    MouReq& q = Moves();
    for (uint8_t b : bytes) {
        q.aBytes[q.uTail] = b;
        q.uTail = (q.uTail + 1) % HOST_QUEUE_BYTES;
    }
}

std::vector<uint8_t> LegacyPortsFixture::Drain(ElementRing& ring)
{
    std::vector<uint8_t> out(ElementRingFilled(&ring));
    ElementRingGet(&ring, out.data(), (uint32_t)out.size());
    return out;
}

void LegacyPortsFixture::Fill(ElementRing& ring, const std::vector<uint8_t>& bytes)
{
    ElementRingPut(&ring, bytes.data(), (uint32_t)bytes.size());
}

int32_t LegacyPortsFixture::AsyncIndex(uint16_t type, uint16_t instance) { return AsyncDevGetIndex(type, instance); }

uint32_t LegacyPortsFixture::Activations(uint16_t type, uint16_t instance)
{
    const int32_t index = AsyncIndex(type, instance);
    uint32_t n = 0;
    // Repeats count separately: recorded indexes 1, 5, 1 give 2 for index 1. TearDown keeps the
    // record, so a second SetUp adds to it.
    for (uint32_t a : activations_)
        n += (int32_t)a == index;
    return n;
}

std::vector<LegacyPortsFixture::ApiRequest> LegacyPortsFixture::ApiRequests() { return api_; }
