/*
 * Plays both neighbours of the emulated AC'97 device: the guest that programs it and the host that
 * answers its calls. Start must come first, since it supplies the rings, the shared area and the
 * call handlers before it creates the device and maps its registers. ServeWith can then connect a
 * sound end; until it does, the handlers only record kicks and mixer requests. Time moves only by
 * hand: Expire ends the running buffer by calling the device's timer handler directly.
 */
#include "sound/Ac97Machine.h"

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void Ac97Machine::TearDown()
{
    if (PciFindDevice(AC97_BDF))
        PciConfigWrite(AC97_BDF, PCI_COMMAND, 0, 2);
    for (Ac97Channel& ch : g_SndCard.Channels) {
        // A timer without a function was never set up, as when a test ends before Start.
        if (ch.RunTimer.TimerFunc)
            StopTimer(&ch.RunTimer);
    }
    for (uint32_t i = 0; i < 2; i++)
        TestHost::ProvideBuffer(SOUND_BUFF_MEMORY, i, nullptr, 0);
    // The timers live inside this record, so it is cleared only after they have been stopped.
    g_SndCard = {};
    PciMachine::TearDown();
}

void Ac97Machine::Start(const std::string& settings, uint32_t pvFlags)
{
    // The first record of a key wins: settings may choose the guest clock.
    const std::string text = settings + "\ndevices.audio.clock=1\n";
    SystemFlagsSet(text.c_str(), uint32_t(text.size()));
    const u32 present = 1;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_SOUND_PRESENT, &present, sizeof present);
    MonState.DeviceConfig.Bytes[DEVCFG_SOUND_EXCLUDED] = 0;
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    std::memset(async + AC97_SHARED_OFFSET, 0, sizeof(Ac97SharedArea));
    reinterpret_cast<Ac97SharedArea*>(async + AC97_SHARED_OFFSET)->pv_flags = pvFlags;
    for (uint32_t i = 0; i < 2; i++) {
        rings_[i].assign(AC97_FIFO_BUFFER_BYTES, 0);
        TestHost::ProvideBuffer(SOUND_BUFF_MEMORY, i, rings_[i].data(), AC97_FIFO_BUFFER_BYTES);
    }
    AsyncDevTable& table = TestHost::AsyncDevs();
    // Starting from zero puts instance i at index i again on every Start.
    table.uCount = 0;
    for (uint16_t i = 0; i < 2; i++) {
        AsyncDevEntry& e = table.Entries[table.uCount++];
        e = {};
        e.uType = ASYNC_DEV_TYPE_SOUND;
        e.uInstance = i;
    }
    // The setter hands back the old handler, so a first call with null fetches it. Commands other
    // than the activation are passed on to it.
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand != APP_CMD_API_ACTIVATE3) {
            if (previous)
                previous(vcpu, reason);
            return;
        }
        uint32_t index;
        std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
        AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
        kicks_[e.uInstance & 1]++;
        // Cleared before the sound end runs, so a request raised meanwhile keeps its flag.
        __atomic_fetch_and(&e.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
        if (end_ && e.uInstance == AC97_PCM_IN)
            end_->Capture();
        else if (end_ && end_->Playback())
            __atomic_fetch_or(&AsyncEvents(), ASYNC_EVENT_AC97, __ATOMIC_SEQ_CST);
    });
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        if (api != API_SOUND_AC97_MIXER_WRITE && api != API_SOUND_AC97_MIXER_RESET && api != API_SOUND_ICH_PO_FORMAT)
            return false;
        uint32_t input = 0;
        // A reset carries no input and is recorded with 0.
        if (api != API_SOUND_AC97_MIXER_RESET)
            std::memcpy(&input, payload, sizeof input);
        requests_.push_back({api, input});
        if (end_)
            end_->Configure();
        return true;
    });
    ac97_init();
    ASSERT_NE(PciFindDevice(AC97_BDF), nullptr);
    // Bit 0 marks an I/O port range. Both ranges are set before the command register turns on
    // decoding.
    PciConfigWrite(AC97_BDF, PCI_BAR0, kNam | 1);
    PciConfigWrite(AC97_BDF, PCI_BAR0 + 4, kNabm | 1);
    PciConfigWrite(AC97_BDF, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
}

// Only the pointer is kept, so the caller must keep the sound end alive while the device can call
// it.
void Ac97Machine::ServeWith(Host::SoundEnd* end)
{
    end_ = end;
    end->Attach(g_SndCard.pShared, Ring(0), AC97_FIFO_BUFFER_BYTES, Ring(1), AC97_FIFO_BUFFER_BYTES);
}

void Ac97Machine::Expire(uint32_t channel)
{
    Ac97Channel& ch = g_SndCard.Channels[channel];
    ASSERT_TRUE(TimerIsQueued(&ch.RunTimer)) << "no buffer is timed";
    // The timer is taken off the queue first, so if it is queued afterwards, the handler has
    // started another buffer.
    StopTimer(&ch.RunTimer);
    ac97_on_run_timer(0, channel);
}

void Ac97Machine::Descriptor(uint32_t channel, uint32_t i, uint32_t address, uint16_t samples, uint16_t control)
{
    uint8_t d[8];
    std::memcpy(d, &address, 4);
    std::memcpy(d + 4, &samples, 2);
    std::memcpy(d + 6, &control, 2);
    // Entries are 8 bytes and each channel has its own 0x1000 bytes: entry 3 of channel 1 is at
    // kList + 0x1018.
    Poke(kList + channel * 0x1000 + i * 8, d, sizeof d);
}

ElementRing* Ac97Machine::Ring(uint32_t channel) { return reinterpret_cast<ElementRing*>(rings_[channel].data()); }

void Ac97Machine::Attach(uint32_t channel, uint32_t elements, uint32_t elementSize)
{
    ElementRing* r = Ring(channel);
    r->uElementSize = elementSize;
    r->uReadPos = 0;
        r->uWritePos = 0;
    // The masks need a power of two. With 8 elements the index mask is 7 and the position mask 15:
    // positions run over twice the capacity, so a full ring (distance 8) differs from an empty one
    // (distance 0).
    r->uIndexMask = elements - 1;
    r->uPosMask = 2 * elements - 1;
    // The capacity is stored last, so whoever sees it also sees the other fields filled in.
    __atomic_store_n(&r->uCapacity, elements, __ATOMIC_SEQ_CST);
}
