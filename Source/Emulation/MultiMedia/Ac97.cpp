// The AC'97 controller as a PCI function: its identity, the two port
// ranges that follow I/O decoding, the start-up and the host's completion
// event.
#include "Emulation/MultiMedia/Ac97.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorOpenState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/MonStateShare.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\MultiMedia\\SoundCard"

namespace Mon {

SndCardState g_SndCard;

namespace {

// The guest's own time base, its TSC: a driver measures the codec's rate
// against it. Virtual time would not do: once the guest reads the host's
// TSC, virtual time lags it by what a loaded host holds back, and the
// samples would seem to run slow. The advance still moves an emulated TSC.
u64 GuestClock()
{
    VirtTimeAdvance();
    return TscToUsec(GetGuestTscNow(GetCurrentVcpuNumber()));
}
u64 HostClock() { return GetSystemTime(nullptr); }

u64 (*g_pfnClock)() = GuestClock;
u32 g_uForceDid;
// The microphone has no host stream.
ElementRing g_MicFifo;

constexpr const char* CHANNEL_NAMES[AC97_CHANNELS] = {"pcm_in", "pcm_out", "mic_in"};
constexpr const char* RUN_TIMER_NAMES[2] = {"ac97_dma_run_timer[pcm_in]", "ac97_dma_run_timer[pcm_out]"};
constexpr const char* IDLE_TIMER_NAMES[2] = {"ac97_dma_idle_timer[pcm_in]", "ac97_dma_idle_timer[pcm_out]"};
constexpr u32 IRQ_BITS[AC97_CHANNELS] = {0x20, 0x40, 0x80};
constexpr u32 SAMPLES_IN_FRAME[AC97_CHANNELS] = {2, 2, 1};
constexpr i32 DIRECTIONS[AC97_CHANNELS] = {-1, 1, -1};

const IoPortClaim NAM_CLAIM[] = {PortRange(0, AC97_PORTS, IOPORT_SIZES_ALL, ac97_nam_read, ac97_nam_write)};
const IoPortClaim NABM_CLAIM[] = {PortRange(0, AC97_PORTS, IOPORT_SIZES_ALL, ac97_nabm_read, ac97_nabm_write)};

void SetIdentity(PCIDevice_t* dev, u32 forced)
{
    u16 vendor = 0x8086, device = 0x2445;
    u8 revision = 2;
    if (forced == 2) {
        vendor = 0x1022, device = 0x746D, revision = 0;
    } else if (forced == 3) {
        device = 0x24C5, revision = 0;
    }
    PciConfSet(dev, PCI_VENDOR_ID, vendor, 2);
    PciConfSet(dev, PCI_DEVICE_ID, device, 2);
    PciConfSet(dev, PCI_REVISION, revision, 1);
}

void ac97_bm_disable_io()
{
    pci_relocate_ports(AC97_NAM_OWNER, 0, &g_SndCard.MixerBasePort, 0, NAM_CLAIM, 1);
    pci_relocate_ports(AC97_OWNER, 0, &g_SndCard.BusMasterBasePort, 0, NABM_CLAIM, 1);
}

// A BAR of 3 or less leaves its range unmapped; the bus-master base is
// kept all the same, as the engine reads it for "connected".
void ac97_bm_enable_io(PCIDevice_t* dev)
{
    const u32 bar0 = PciConfRead(dev, PCI_BAR0, 4);
    const u32 bar1 = PciConfRead(dev, PCI_BAR0 + 4, 4);
    if (bar0 > 3)
        pci_relocate_ports(AC97_NAM_OWNER, 1, &g_SndCard.MixerBasePort, bar0 & ~3u & 0xFFFF, NAM_CLAIM, 1);
    if (bar1 > 3)
        pci_relocate_ports(AC97_OWNER, 1, &g_SndCard.BusMasterBasePort, bar1 & ~3u & 0xFFFF, NABM_CLAIM, 1);
    else
        g_SndCard.BusMasterBasePort = bar1 & ~3u;
}

u32 ac97_pci_resource_changed(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (event != PCI_EVENT_IO)
        return 0;
    Ac97Lock();
    ac97_bm_disable_io();
    if (enabled)
        ac97_bm_enable_io(dev);
    else
        PicLowerIrq(&g_SndCard.Int);
    Ac97Unlock();
    return 0;
}

u32 ac97_pci_bar_size(PCIDevice_t*, u32 bar) { return bar < 2 ? AC97_PORTS : 0; }

// 0x40, 0x44, 0x48: the descriptor pcm_out, pcm_in and mic_in read last.
void ac97_pci_config_read(PCIDevice_t*, u32 offset, u32* value, u32 size)
{
    static constexpr u32 CHANNEL_AT[3] = {AC97_PCM_OUT, AC97_PCM_IN, AC97_MIC_IN};
    if (offset < 0x40 || offset >= 0x4C || (offset & 3) || size != 4)
        return;
    *value = (u32)g_SndCard.Channels[CHANNEL_AT[(offset - 0x40) / 4]].uDescAddr;
}

const PciDeviceOps AC97_OPS = {.ConfigRead = ac97_pci_config_read,
                               .ResourceChanged = ac97_pci_resource_changed,
                               .GetBarSize = ac97_pci_bar_size};

void RamTops()
{
    const u64 pages = MonState.Param.uGuestMemPages;
    if (pages <= 0xB0000) {
        g_SndCard.uRamTopLow = pages * PAGE_SIZE;
        g_SndCard.uRamTopHigh = 0;
    } else {
        g_SndCard.uRamTopLow = 0xB0000000;
        g_SndCard.uRamTopHigh = 0x100000000ull + (pages - 0xB0000) * PAGE_SIZE;
    }
}

void InitChannel(u32 i, ElementRing* fifo)
{
    Ac97Channel& ch = g_SndCard.Channels[i];
    Ac97ChannelRegs& r = g_SndCard.pShared->ch[i];
    memset(&r, 0, sizeof r);
    ch.regs = &r;
    ch.fifo = fifo;
    strncpy(r.name, CHANNEL_NAMES[i], sizeof r.name);
    ch.iAsyncIndex = -1;
    ch.uIrqBit = IRQ_BITS[i];
    ch.iDirection = DIRECTIONS[i];
    ch.pHooks = &g_Ac97Hooks[i];
    r.rate_mul = 96;
    r.rate_div = 1000;
    r.samples_in_frame = SAMPLES_IN_FRAME[i];
    r.bytes_per_sample = 2;
    if (i == AC97_MIC_IN)
        return;
    InitTimer(&ch.RunTimer, ac97_on_run_timer, i, 0, RUN_TIMER_NAMES[i]);
    RTimerInit(&ch.IdleTimer, ac97_on_idle_timer, i, 0, IDLE_TIMER_NAMES[i]);
    ch.iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_SOUND, (u16)i);
    if (ch.iAsyncIndex < 0)
        MON_ABORT("Failed to get sound channel (%u) adev.", i);
}

} // namespace

void Ac97Lock() { SpinLockAcquire(&g_SndCard.Lock, AC97_LOCK_SITE); }
void Ac97Unlock() { SpinLockRelease(&g_SndCard.Lock, AC97_LOCK_SITE); }

void Ac97CheckLocked(const char* message)
{
    if (SpinLocksActive() && SpinLockValue(&g_SndCard.Lock) > 0)
        MON_ABORT("%s", message);
}

u64 Ac97Now() { return g_pfnClock(); }

bool Ac97ClockIsHost() { return g_pfnClock == HostClock; }

void Ac97Kick(const Ac97Channel* ch)
{
    if (ch->iAsyncIndex >= 0)
        SendAsyncProcessActivate3(ch->iAsyncIndex);
}

void ac97_init()
{
    if (!DeviceConfigU32(MonState.DeviceConfig, DEVCFG_SOUND_PRESENT) ||
        MonState.DeviceConfig.Bytes[DEVCFG_SOUND_EXCLUDED] || !g_MonBufPtrs.pAsync)
        return;
    memset(&g_SndCard, 0, sizeof g_SndCard);
    SndCardState& s = g_SndCard;
    DevIrqInitSource(&s.Int, 0, "sound");
    PCIDevice_t* dev = PCIeDeviceOn(&AC97_OPS, AC97_BDF, 2, &s.Int);
    if (!dev) {
        OutputToLog(0, "[sound] Couldn't register sound device on PCI bus");
        MON_ABORT("PANIC@125.1");
    }
    s.pPci = dev;
    dev->DevContext = &s;
    g_uForceDid = SystemFlagGetU32("devices.audio.force_did", 0);
    SetIdentity(dev, g_uForceDid);
    PciConfInit(dev, PCI_COMMAND, 0, 2, ~0x22u & 0xFFFF);
    PciConfSet(dev, PCI_STATUS, 0x0280, 2);
    PciConfSet(dev, 0x0A, 0x0401, 2);
    PciConfSet(dev, PCI_BAR0, 1, 4);
    PciConfSet(dev, PCI_BAR0 + 4, 1, 4);
    PciConfSet(dev, PCI_SUBSYSTEM_VENDOR, PciGetConfiguredId(1), 2);
    PciConfSet(dev, PCI_SUBSYSTEM_ID, PciGetConfiguredId(4), 2);
    g_pfnClock = SystemFlagGetU32("devices.audio.clock", 0) == 1 ? HostClock : GuestClock;
    RamTops();
    SpinLockInit(&s.Lock, AC97_LOCK_SITE);
    s.pShared = reinterpret_cast<Ac97SharedArea*>(static_cast<u8*>(g_MonBufPtrs.pAsync) + AC97_SHARED_OFFSET);
    ElementRing* fifos[AC97_CHANNELS] = {static_cast<ElementRing*>(MonBufGetAddr(SOUND_BUFF_MEMORY, 0)),
                                         static_cast<ElementRing*>(MonBufGetAddr(SOUND_BUFF_MEMORY, 1)), &g_MicFifo};
    // Without the host's buffers the streams stay unattached.
    for (u32 i = 0; i < 2; i++)
        if (!fifos[i])
            fifos[i] = &g_MicFifo;
    for (u32 i = 0; i < AC97_CHANNELS; i++)
        InitChannel(i, fifos[i]);
    for (u32 i = 0; i < 2; i++)
        if (fifos[i] != &g_MicFifo)
            ElementRingInit(fifos[i], 0, 4);
    ElementRingInit(&g_MicFifo, 0, 2);
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_SOUND, 0, 1, nullptr, nullptr);
    Ac97TransferInit();
    Ac97Lock();
    for (Ac97Channel& ch : s.Channels)
        ch.regs->sr = AC97_SR_DCH;
    ac97_reset_all();
    Ac97Unlock();
}

// The card's reset line: the cold reset, and the host's mixer and format
// told as after the guest's own. The bus's reset has switched decoding off.
void ac97_machine_reset()
{
    if (!g_SndCard.pShared)
        return;
    Ac97Lock();
    ac97_reset_all();
    Ac97Unlock();
    Ac97ColdResetRequests();
}

void ac97_switch_to_amd_id()
{
    PCIDevice_t* dev = PciFindDevice(AC97_BDF);
    if (!dev) {
        OutputToLog(0, "[sound] Couldn't find Sound device on PCI bus in command handler");
        MON_ABORT("PANIC@125.10");
    }
    if (g_uForceDid == 0)
        SetIdentity(dev, 2);
}

void ac97_on_host_event()
{
    if (!g_SndCard.pShared)
        return;
    Ac97Lock();
    ac97_dma_engine(&g_SndCard.Channels[AC97_PCM_IN], AC97_MODE_RESTART);
    ac97_dma_engine(&g_SndCard.Channels[AC97_PCM_OUT], AC97_MODE_RESTART);
    Ac97Unlock();
    Ac97Kick(&g_SndCard.Channels[AC97_PCM_IN]);
    Ac97Kick(&g_SndCard.Channels[AC97_PCM_OUT]);
}

} // namespace Mon
