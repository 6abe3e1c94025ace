// The AC'97 audio controller of the ICH family at 00:1f.4: its mixer
// (NAM, BAR0) and bus master (NABM, BAR1) register files, the DMA engine
// that paces the three channels, and the sample transfer to the host's
// sound worker.
#pragma once

#include "Emulation/MultiMedia/Ac97State.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr char AC97_OWNER[] = "ac97";
constexpr char AC97_NAM_OWNER[] = "ac97.nam";

// All-devices start-up: creates the function when the configuration asks
// for sound.
void ac97_init();
// A machine reset: the cold reset of the card.
void ac97_machine_reset();
// The host's sound worker finished work (event bit 6).
void ac97_on_host_event();
// The identity of the AMD southbridge's codec, unless one was forced.
void ac97_switch_to_amd_id();
void ac97_dump_state();

// The sound lock's site, whichever file takes it.
#define AC97_LOCK_SITE MON_LOCK_SITE_AT("&(MonState.Emulate.SndCard.Lock)", 278)

// The lock and the clock of the device.
void Ac97Lock();
void Ac97Unlock();
// Aborts with "<routine>() without lock" when the lock is needed and free.
void Ac97CheckLocked(const char* message);
u64 Ac97Now();
// Whether the clock is the host's ("devices.audio.clock" 1).
bool Ac97ClockIsHost();
// Kicks the channel's host worker (none for a negative index).
void Ac97Kick(const Ac97Channel* ch);

// The mixer (Ac97Mixer.cpp).
IoPortStatus ac97_nam_read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ac97_nam_write(u16 port, u32 size, u64 count, void* data, void* context);
// The reset's register values; sendRequest tells the host.
void ac97_mixer_reset_values();
void ac97_mixer_reset(bool sendRequest);

// The bus master (Ac97BusMaster.cpp).
IoPortStatus ac97_nabm_read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ac97_nabm_write(u16 port, u32 size, u64 count, void* data, void* context);
// Caller holds the lock; true: kick the channel.
bool ac97_dma_engine(Ac97Channel* ch, u32 mode);
void ac97_dma_update_irq(Ac97Channel* ch);
// The cold reset; requests: those a guest-initiated one sends (after the
// caller released the lock: Ac97ColdResetRequests).
void ac97_reset_all();
void Ac97ColdResetRequests();
u32 ac97_on_run_timer(u64 now, u64 argument);
void ac97_on_idle_timer(u64 argument);

constexpr u32 AC97_MODE_SYNC = 0;
constexpr u32 AC97_MODE_POSITION = 1;
constexpr u32 AC97_MODE_TIMER = 2;
constexpr u32 AC97_MODE_RESTART = 3;

// The transfer (Ac97Transfer.cpp).
extern const Ac97Hooks g_Ac97Hooks[AC97_CHANNELS];
void Ac97TransferInit();
// The fifo.load counter from the current fill.
void Ac97RefreshLoad(Ac97Channel* ch);
// Elements in the ring, 0 for a ring without a valid host stream.
u32 Ac97FifoFill(Ac97Channel* ch);

} // namespace Mon
