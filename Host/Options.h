// The host program's command line: one table of options (Options.cpp) is
// the source of the parser and of the usage text, so an option is added
// as a row and a field of `Options`, nowhere else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "NetEnd.h"
#include "PassThroughPlace.h"
#include "VideoRom.h"

namespace Host {

struct Options {
    uint32_t vcpus = 2;
    uint32_t ramMb = 256;    // guest RAM
    // A flat firmware image run from the reset vector, or empty: the
    // scripted machine.
    std::string firmwarePath;
    std::vector<uint8_t> firmware;
    std::string backEnd = "auto";   // a row of BackEnd.h, or "auto"
    // The guest OS type code of the open request (family in bits 8-15), by
    // the name `--guest-os` gives it; 0: a guest the monitor knows nothing of.
    uint32_t guestOsType = 0;
    uint32_t runMs = 200;
    // The memory balloon's target in megabytes, when `--balloon` gave one.
    bool balloon = false;
    uint32_t balloonMb = 0;
    std::string settings;    // the open request's settings text, a KEY=VALUE line each
    std::string speaker;     // "count", a WAV file's path, or empty: no speaker
    // Hard-disk images on the IDE positions in order (primary master first).
    struct HardDisk {
        std::string path;
        bool readOnly = false;
    };
    std::vector<HardDisk> hardDisks;
    // The ISO image in the IDE optical drive, or empty: no drive.
    std::string cdrom;
    // The same on the AHCI controller's ports: the hard disks from port 0,
    // then the optical drive.
    std::vector<HardDisk> ahciDisks;
    std::string ahciCdrom;
    // The same on the SCSI controller, "lsi" (LSI MPT) or "buslogic", one
    // of them: the hard disks from target 0, then the optical drive.
    std::vector<HardDisk> scsiDisks;
    std::string scsiCdrom;
    std::string scsiController;
    // The 1.44 MB image in floppy drive A, or an empty path: no drive.
    struct Floppy {
        std::string path;
        bool readOnly = false;
    } floppy;
    std::string logPath = "monhost.log";   // the monitor's log and buffer tables
    bool verbose = false;    // also show them on the terminal
    bool gdb = false;        // a gdb remote-protocol bridge on 127.0.0.1:gdbPort
    uint16_t gdbPort = 0;
    bool debugPort = false;  // show the firmware's debug-port lines on the terminal
    std::string com[4];      // COM1-COM4: "stdio", "file:PATH", "pty", or empty: absent
    std::string lpt[3];      // LPT1-LPT3: the printer file's path, or empty: absent
    std::string keys;        // text typed on the guest's keyboard
    std::string screenshot;  // the VGA screen's PNG file, or empty: none
    std::string profile;     // the sampling profile's text file, or empty: none
    std::string audioOut;    // "wav=FILE": the guest's playback, or empty: consumed
    std::string audioIn;     // "wav=FILE": what the guest records, or empty: silence
    // The USB controllers the guest sees: bit 0 UHCI, bit 1 EHCI, bit 2 xHCI.
    uint32_t usbControllers = 0;
    // The machine's state image written when the run time ends (or on
    // SIGINT/SIGTERM), or empty: none.
    std::string suspendTo;
    // A state image the machine resumes from, or empty: a fresh start.
    std::string resumeFrom;
    // The video BIOS placed at 0xC0000; the default is used when present.
    std::string videoRom = kDefaultVideoRom;
    bool videoRomGiven = false;

    // The host's power events, each at a time after the machine started.
    enum class PowerEventKind { POWER_BUTTON, SLEEP_BUTTON, CPU_COUNT, MEMORY_MB };
    struct PowerEvent {
        PowerEventKind kind;
        uint32_t atMs;
        uint32_t value;      // the CPU count or the megabytes
    };
    std::vector<PowerEvent> powerEvents;
    // The battery: remaining and full capacity in mAh; no battery when full
    // is 0.
    uint32_t batteryRemainingMah = 0;
    uint32_t batteryFullMah = 0;
    // The SMC keys the host knows.
    struct SmcKey {
        std::string key;         // four characters
        std::string type;        // four characters
        std::vector<uint8_t> value;
    };
    std::vector<SmcKey> smcKeys;
    // The network cards in order, card 0 first.
    std::vector<NicOption> nics;
    // The host program's own PCI functions passed through to the guest.
    std::vector<PassThroughPlace> passThrough;
};

// The IDE position of the optical drive: the secondary master, or the
// first position after the hard disks when they reach it.
uint32_t CdromIdePosition(const Options& options);
// The AHCI port of the optical drive: the first after the hard disks.
inline uint32_t CdromAhciPort(const Options& options) { return uint32_t(options.ahciDisks.size()); }
// The SCSI controller's devices take targets 0 to 6 in order (7 is the
// adapter's own id); the optical drive the first after the hard disks.
constexpr uint32_t kScsiDevices = 7;
inline uint32_t CdromScsiTarget(const Options& options) { return uint32_t(options.scsiDisks.size()); }

enum class ParseStatus {
    RUN,      // the options are good: run the machine
    HELP,     // the usage text was printed: exit 0
    BAD,      // an error was printed: exit 2
};

// Parses argv into `options`. Errors go to `err` as one line each
// ("monhost: ..."), the usage text on --help to `out`.
ParseStatus ParseOptions(int argc, char** argv, Options* options, FILE* out, FILE* err);

} // namespace Host
