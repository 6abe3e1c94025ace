// The host ends of the guest's serial ports, parallel ports, keyboard and
// mouse that the command line chose, served by the device back-end table:
// activations write the guest's bytes out, and a poll thread feeds the
// terminal's input and the key script to the guest.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "InputEnd.h"
#include "Options.h"
#include "ParallelEnd.h"
#include "SerialEnd.h"
#include "SoundEnd.h"

namespace Host {

class Application;

struct DeviceEnds {
    std::unique_ptr<SerialEnd> com[Mon::UART_COUNT];
    std::unique_ptr<ParallelEnd> lpt[Mon::LPT_COUNT];
    std::vector<uint8_t> keys;      // scan codes to type once the keyboard is up
    std::unique_ptr<SoundEnd> sound;
};

// Opens the ends the options name; false with the option and the reason
// in *error ("--com1 cannot open ...") when one cannot be opened.
bool OpenDeviceEnds(const Options& options, DeviceEnds* ends, std::string* error);

// The ends the back ends serve; null: none. Set before the VCPUs start,
// kept until they have stopped.
void SetDeviceEnds(DeviceEnds* ends);

// The back-end table's hooks.
void DeviceEndsStart(Application& app);
void DeviceEndsStop(Application& app);
template <uint32_t UART> void SerialEndActivate(Application& app);
template <uint32_t LPT> void ParallelEndActivate(Application& app);
template <uint32_t STREAM> void SoundEndActivate(Application& app);
// The guest changed the sound card's mixer or format.
void DeviceEndsSoundChanged();
// The played sound's file, once the VCPUs have stopped; false with the
// reason in *error.
bool DeviceEndsFinishSound(std::string* error);
// The monitor waits for room in a printer's ring (API_WAIT_LPT).
void DeviceEndsDrainPrinter(uint32_t lpt);

} // namespace Host
