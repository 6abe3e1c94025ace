// The AC'97 codec's mixer registers (NAM): kept in the shared area, where
// the host's sound worker reads them when it is told of a change.
#include "Emulation/MultiMedia/Ac97.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\MultiMedia\\SoundCard"

namespace Mon {

namespace {

enum MixerClass : u8 { MIX_NONE, MIX_KEPT_APP, MIX_KEPT_SIMPLE, MIX_KEPT_IGNORED, MIX_RESET };

struct MixerReg {
    u8 uOffset;
    MixerClass Class;
    u16 uReset;
};

// The registers the guest reads back; the others read 0 and ignore writes.
constexpr MixerReg REGISTERS[] = {
    {0x00, MIX_RESET, 0x0000},       {0x02, MIX_KEPT_APP, 0x8000},     {0x16, MIX_KEPT_APP, 0x8808},
    {0x1A, MIX_KEPT_APP, 0x0000},    {0x1C, MIX_KEPT_APP, 0x8000},     {0x20, MIX_KEPT_SIMPLE, 0x0000},
    {0x26, MIX_KEPT_APP, 0x000F},    {0x28, MIX_KEPT_IGNORED, 0x09C3}, {0x2A, MIX_KEPT_APP, 0x01C0},
    {0x2C, MIX_KEPT_APP, 48000},     {0x2E, MIX_KEPT_APP, 48000},      {0x30, MIX_KEPT_APP, 48000},
    {0x32, MIX_KEPT_APP, 48000},     {0x36, MIX_KEPT_APP, 0x8080},     {0x38, MIX_KEPT_APP, 0x8000},
    {0x62, MIX_KEPT_IGNORED, 0},     {0x64, MIX_KEPT_IGNORED, 0},      {0x70, MIX_KEPT_APP, 0x0000},
    {0x7C, MIX_KEPT_IGNORED, 0x414C}, {0x7E, MIX_KEPT_IGNORED, 0x4710},
};

// Words the reset stores that the guest cannot read back.
constexpr MixerReg HIDDEN[] = {
    {0x04, MIX_NONE, 0x8000}, {0x06, MIX_NONE, 0x8000}, {0x0A, MIX_NONE, 0x8000}, {0x08, MIX_NONE, 0x0F0F},
    {0x0C, MIX_NONE, 0x8008}, {0x0E, MIX_NONE, 0x8008}, {0x10, MIX_NONE, 0x8808}, {0x12, MIX_NONE, 0x8808},
    {0x14, MIX_NONE, 0x8808}, {0x18, MIX_NONE, 0x8808}, {0x1E, MIX_NONE, 0x8000}, {0x34, MIX_NONE, 48000},
    {0x3A, MIX_NONE, 0x2000}, {0x6C, MIX_NONE, 0x3760}, {0x6E, MIX_NONE, 0x3600},
};

constexpr u8 CLASS_NONE_TABLE_SIZE = 128;

struct ClassTable {
    MixerClass aClass[CLASS_NONE_TABLE_SIZE];
};

constexpr ClassTable MakeClasses()
{
    ClassTable t{};
    for (const MixerReg& r : REGISTERS)
        t.aClass[r.uOffset] = r.Class;
    return t;
}
constexpr ClassTable CLASSES = MakeClasses();

Ac97SharedArea* Sh() { return g_SndCard.pShared; }
u16& Word(u32 offset) { return Sh()->mixer[offset / 2]; }

// Every completed mixer access releases the codec semaphore.
IoPortStatus Done()
{
    AtomicWrite32(&Sh()->glob_cas, 0);
    return IOPORT_DONE;
}

IoPortStatus ac97_mixer_read_simple(u32 offset, u32 size, void* data)
{
    if (offset > 0xFE)
        MON_ABORT("[sound] Bad context for ac97_mixer_read_simple() PANIC@125.4");
    const u32 v = size == 1 ? (u8)Word(offset) : Word(offset);
    memcpy(data, &v, size);
    return Done();
}

// Power-down's bits 0-3 are the codec's status, not the guest's, and bits
// 4-7 are reserved: the ADC, DAC, analog mixer and reference are ready
// unless powered down by bits 8-11.
constexpr u32 MIXER_POWERDOWN = 0x26;

u16 Written(u32 offset, u16 v)
{
    if (offset != MIXER_POWERDOWN)
        return v;
    return (u16)((v & 0xFF00) | (~(u32)v >> 8 & 0xF));
}

// A byte fills the whole register; a doubleword is two registers. The
// host hears of a register that changed when it reads it itself.
IoPortStatus Store(u32 offset, u32 size, const void* data, bool tellHost)
{
    if (size == 4)
        return IOPORT_SPLIT;
    u32 v = 0;
    memcpy(&v, data, size);
    const u16 before = Word(offset);
    Word(offset) = Written(offset, (u16)(size == 1 ? (v & 0xFF) : v));
    if (tellHost && Word(offset) != before) {
        u32 reg = offset;
        SendApiRequest(API_SOUND_AC97_MIXER_WRITE, &reg, sizeof reg, 0);
    }
    return Done();
}

IoPortStatus ac97_mixer_write_simple(u32 offset, u32 size, const void* data)
{
    if (offset > 0xFE)
        MON_ABORT("[sound] Bad context for ac97_mixer_write_simple() PANIC@125.5");
    return Store(offset, size, data, false);
}

IoPortStatus ac97_mixer_write_via_app(u32 offset, u32 size, const void* data)
{
    if (offset > 0xFE)
        MON_ABORT("[sound] Bad context for ac97_mixer_write_via_app() PANIC@125.6");
    return Store(offset, size, data, true);
}

} // namespace

void ac97_mixer_reset_values()
{
    memset(Sh()->mixer, 0, sizeof Sh()->mixer);
    for (const MixerReg& r : REGISTERS)
        Word(r.uOffset) = r.uReset;
    for (const MixerReg& r : HIDDEN)
        Word(r.uOffset) = r.uReset;
    Word(0x62) = (u16)PciGetConfiguredId(4);
    Word(0x64) = (u16)PciGetConfiguredId(1);
    const u32 pv = AtomicRead32(&Sh()->pv_flags);
    if (pv & (AC97_PV_PCM32 | AC97_PV_PCM20_24))
        Word(0x00) = 0x0080;
    if (pv & AC97_PV_8CH)
        Word(0x7E) = 0x4790;
}

void ac97_mixer_reset(bool sendRequest)
{
    ac97_mixer_reset_values();
    if (sendRequest)
        SendApiRequest(API_SOUND_AC97_MIXER_RESET, nullptr, 0, 0);
    AtomicWrite32(&Sh()->glob_cas, 0);
}

IoPortStatus ac97_nam_read(u16 port, u32 size, u64 count, void* data, void*)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    memset(data, 0, size);
    if (!Sh())
        return IOPORT_DONE;
    const u32 offset = (u32)(port - g_SndCard.MixerBasePort) & 0xFF;
    if (offset < 0x80 && !(offset & 1) && CLASSES.aClass[offset] != MIX_NONE)
        return ac97_mixer_read_simple(offset, size, data);
    return Done();
}

IoPortStatus ac97_nam_write(u16 port, u32 size, u64 count, void* data, void*)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    if (!Sh())
        return IOPORT_DONE;
    const u32 offset = (u32)(port - g_SndCard.MixerBasePort) & 0xFF;
    const MixerClass c = offset < 0x80 && !(offset & 1) ? CLASSES.aClass[offset] : MIX_NONE;
    switch (c) {
    case MIX_RESET:
        ac97_mixer_reset(true);
        return IOPORT_DONE;
    case MIX_KEPT_APP:
        return ac97_mixer_write_via_app(offset, size, data);
    case MIX_KEPT_SIMPLE:
        return ac97_mixer_write_simple(offset, size, data);
    default:
        return Done();
    }
}

} // namespace Mon
