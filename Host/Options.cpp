/*
 * Turns the command line into an Options object through the table kOptions, whose rows pair an
 * option's name and help with the parser for its value. ParseOptions finds the row of an argument,
 * settles where the value comes from and calls the parser, which checks the value and stores it,
 * or leaves a reason in `why` that ParseOptions prints. PrintUsage builds the help from the same
 * rows. Parsers run in command-line order on one Options, and those for drives, cards and
 * pass-through functions check a new entry against the ones already stored, so order decides which
 * argument is refused.
 */
#include "Options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "BackEnd.h"
#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "FileChecks.h"
#include "HexDigit.h"
#include "InputEnd.h"

#include "DiskWorker.h"

namespace Host {
namespace {

// An option's parser: false with `why` set when the value is bad.
using OptionParser = bool (*)(const char* value, Options* options, std::string* why);

struct OptionRow {
    const char* name;        // "--vcpus"
    const char* value;       // the value's name in the usage text; null: the option takes none
    const char* help;        // one line or more, each ending in '\n'
    // The text left in `why` is printed between the option's name and the bad value, so it starts
    // with a verb: "monhost: --vcpus takes a count from 1 to 32, not '40'". An option without a
    // value gets a null `value` here.
    OptionParser parse;
};

// Accepts a decimal number only when it fills the whole text and lies within min and max, both
// included; *out keeps its old value on failure, so a default survives a refused text.
bool ParseCount(const char* text, uint32_t min, uint32_t max, uint32_t* out)
{
    char* end = nullptr;
    // strtoul takes a leading sign and would wrap "-1" to a huge number, and it reads an empty
    // text as 0; both are refused before it runs.
    if (!*text || *text == '-' || *text == '+')
        return false;
    unsigned long v = std::strtoul(text, &end, 10);
    // *end is the first character not read, so "12x" fails here. A number too big for strtoul
    // comes back as ULONG_MAX, which a 64-bit unsigned long puts above any 32-bit max.
    if (*end || v < min || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseVcpus(const char* value, Options* o, std::string* why)
{
    if (ParseCount(value, 1, 32, &o->vcpus))
        return true;
    *why = "takes a count from 1 to 32";
    return false;
}

// The firmware area needs 3 MB of low RAM besides itself; the monitor
// counts guest memory in 32-bit page numbers.
constexpr uint32_t kMinRamMb = 4;
// A page limit divided by the pages in a megabyte gives the limit in megabytes, the unit --ram and
// --balloon take.
constexpr uint32_t kMaxRamMb = static_cast<uint32_t>(Mon::GUEST_MEM_MAX_PAGES / Mon::PAGES_PER_MB);

bool ParseRam(const char* value, Options* o, std::string* why)
{
    if (ParseCount(value, kMinRamMb, kMaxRamMb, &o->ramMb))
        return true;
    *why = "takes megabytes from " + std::to_string(kMinRamMb) + " to " + std::to_string(kMaxRamMb);
    return false;
}

bool ParseBalloon(const char* value, Options* o, std::string* why)
{
    // The bound is kMaxRamMb and not o->ramMb, which a later --ram can still change.
    if (ParseCount(value, 0, kMaxRamMb, &o->balloonMb)) {
        // 0 is a valid target, so a flag of its own tells "--balloon 0" from no balloon at all.
        o->balloon = true;
        return true;
    }
    *why = "takes megabytes from 0 to " + std::to_string(kMaxRamMb);
    return false;
}

constexpr size_t kFirmwareUnit = 64 * 1024;
// Widened to size_t before the multiplication, so the product of pages and 4096 is not computed in
// a narrower type.
constexpr size_t kFirmwareMax = size_t{Mon::FIRMWARE_PAGES} * 4096;

bool ParseFirmware(const char* value, Options* o, std::string* why)
{
    // The image is read into a local vector and moved into the options only after its size has
    // passed, so a refused file leaves no half-set firmware behind.
    std::vector<uint8_t> image;
    uint64_t bytes = 0;
    std::string reason;
    if (!*value || !ReadRegularFile(value, kFirmwareMax, &image, &bytes, &reason)) {
        *why = "takes a readable firmware image" + (*value ? " (" + reason + ")" : std::string());
        return false;
    }
    // An empty file needs its own test because 0 is a multiple of 64 KB. 196608 bytes are three
    // whole blocks and pass the unit test; 100000 bytes leave 34464 over and fail.
    if (bytes == 0 || bytes % kFirmwareUnit || bytes > kFirmwareMax) {
        *why = "takes an image of whole 64 KB blocks, " + std::to_string(kFirmwareMax / 1024) +
               " KB at most (this one has " + std::to_string(bytes) + " bytes)";
        return false;
    }
    o->firmwarePath = value;
    // Path and contents are replaced together, so with --firmware given twice the last one counts
    // for both.
    o->firmware = std::move(image);
    return true;
}

// A file the program writes: `what` names it in the reason.
bool CheckWritable(const char* value, const char* what, std::string* why)
{
    std::string reason;
    // An empty name is answered before CanWriteFile is asked, so this message carries no reason in
    // brackets.
    if (!*value) {
        *why = std::string("takes ") + what;
        return false;
    }
    if (!CanWriteFile(value, &reason)) {
        *why = std::string("takes ") + what + " (" + reason + ")";
        return false;
    }
    return true;
}

bool ParseBackEnd(const char* value, Options* o, std::string* why)
{
    if (FindBackEnd(value)) {
        o->backEnd = value;
        return true;
    }
    *why = "takes auto";
    // "auto" is written out above and the names come from kBackEnds, the last one joined with
    // "or": rows A, B and C give "takes auto, A, B or C". A new back end thus appears in the
    // message by itself.
    for (uint32_t i = 0; i < kBackEndCount; i++)
        *why += (i + 1 == kBackEndCount ? " or " : ", ") + std::string(kBackEnds[i].name);
    return false;
}

// The guests the monitor has rules for, by the OS type code the open
// request carries: Linux is family 9 (small time steps until its first
// user process, a TSC read the monitor may keep from diverging between
// VCPUs, PCI Express capabilities).
struct GuestOsRow {
    const char* name;
    uint32_t type;
};
// 0x900 is 9 << 8: the family number stands above the low eight bits, which are 0 here.
constexpr GuestOsRow kGuestOses[] = {{"other", 0}, {"linux", 0x900}};

bool ParseGuestOs(const char* value, Options* o, std::string* why)
{
    for (const GuestOsRow& row : kGuestOses)
        if (!std::strcmp(value, row.name)) {
            o->guestOsType = row.type;
            return true;
        }
    *why = "takes other or linux";
    return false;
}

bool ParseRunMs(const char* value, Options* o, std::string* why)
{
    // 3600000 ms is one hour, the same ceiling ParseAt and ParseButton put on their times.
    if (ParseCount(value, 0, 3600000, &o->runMs))
        return true;
    *why = "takes milliseconds from 0 to 3600000";
    return false;
}

bool ParseSetting(const char* value, Options* o, std::string* why)
{
    const char* eq = std::strchr(value, '=');
    // Settings are kept as one text with a line for each, so a newline inside a value would start
    // a second setting. An empty key is refused; an empty value, as in "KEY=", is allowed.
    if (!eq || eq == value || std::strchr(value, '\n')) {
        *why = "takes KEY=VALUE";
        return false;
    }
    // Appended, never replaced: repeated settings stay in command-line order, mixed with the lines
    // ParseStats and ParseStartStopped add to the same text.
    o->settings += std::string(value) + "\n";
    return true;
}

bool ParseSpeaker(const char* value, Options* o, std::string* why)
{
    // The bare word "count" is taken as the mode and not checked as a file; a file of that name
    // has to be given with a directory, as "./count".
    if (std::strcmp(value, "count") != 0 && !CheckWritable(value, "'count' or a writable file name", why))
        return false;
    o->speaker = value;
    return true;
}

constexpr size_t kIdePositions = 4;
// Positions count from 0, the primary master, so 2 is the secondary master.
constexpr uint32_t kCdromPosition = 2;
// The 1.44 MB format: 80 tracks, 2 sides and 18 sectors make 2880 sectors of 512 bytes, 1474560
// bytes in all.
constexpr uint64_t kFloppyBytes = 2880 * 512;

// "FILE" or "FILE,ro" into path and readOnly; false when there is no file.
bool SplitReadOnly(const char* value, std::string* path, bool* readOnly)
{
    *path = value;
    *readOnly = path->size() > 3 && path->compare(path->size() - 3, 3, ",ro") == 0;
    // The size test above asks for more than three characters, so cutting ",ro" leaves at least
    // one. "a.img,ro" becomes "a.img" with readOnly set, while a bare ",ro" stays a file name;
    // only an empty value fails below.
    if (*readOnly)
        path->resize(path->size() - 3);
    return !path->empty();
}

// The optical drive takes one of the same positions as the hard disks, so --hd and --cdrom meet
// the same limit in whichever order they come.
size_t IdeDevices(const Options* o) { return o->hardDisks.size() + (o->cdrom.empty() ? 0 : 1); }
size_t AhciDevices(const Options* o) { return o->ahciDisks.size() + (o->ahciCdrom.empty() ? 0 : 1); }
constexpr size_t kAhciPorts = 6;

// The controller a drive sits on: a trailing ",if=NAME" is taken off the
// value; false for a controller we do not have.
enum DriveBus { BUS_IDE, BUS_AHCI, BUS_SCSI };

// Must run before the other suffixes are looked at, as the controller stands last. `controller` is
// set only for SCSI, where two models share one bus value; without ",if=" the value stays whole
// and the bus is IDE.
bool SplitInterface(std::string* value, DriveBus* bus, std::string* controller, std::string* why)
{
    *bus = BUS_IDE;
    // Searching from the end takes the last ",if=", so an earlier one remains part of the path.
    const size_t at = value->rfind(",if=");
    if (at == std::string::npos)
        return true;
    // The four characters of ",if=" are skipped and the rest is the name. "d.img,ro,if=ahci" gives
    // "ahci" and leaves "d.img,ro"; "d.img,if=ahci,ro" gives "ahci,ro", which is refused below.
    const std::string name = value->substr(at + 4);
    if (name == "ahci") {
        *bus = BUS_AHCI;
    } else if (name == "lsi" || name == "buslogic") {
        *bus = BUS_SCSI;
        *controller = name;
    } else if (name != "ide") {
        *why = "takes the controller ide, ahci, lsi or buslogic after if=";
        return false;
    }
    // Cut only after the name was accepted; the caller then sees the value as if no controller had
    // been named.
    value->resize(at);
    return true;
}

size_t ScsiDevices(const Options* o) { return o->scsiDisks.size() + (o->scsiCdrom.empty() ? 0 : 1); }

// The machine has one SCSI controller: every drive on it names the same.
bool TakeScsiController(Options* o, const std::string& controller, std::string* why)
{
    // The first SCSI drive fixes the controller, be it a disk or the optical drive; a later one
    // may only repeat the name.
    if (!o->scsiController.empty() && o->scsiController != controller) {
        *why = "finds the SCSI controller " + o->scsiController + " chosen already (one SCSI controller at most)";
        return false;
    }
    if (ScsiDevices(o) >= kScsiDevices) {
        *why = "finds no SCSI target left (seven devices at most, the optical drive among them)";
        return false;
    }
    // Stored before the caller has opened the image. If that fails, the parser returns false and
    // ParseOptions ends with BAD.
    o->scsiController = controller;
    return true;
}

// The image must open as asked and hold at least `minBytes`, or exactly
// `exactBytes` when that is not 0.
bool CheckImage(const std::string& path, bool readOnly, uint64_t minBytes, uint64_t exactBytes, std::string* why)
{
    // Opened only as a test and closed again: what the options keep is the path, not an open file.
    DiskImage image;
    if (!OpenDiskImage(path, readOnly, &image, why))
        return false;
    const uint64_t bytes = image.bytes;
    // Only opened: nothing written that a flush would wait for.
    close(image.fd);
    // An exactBytes of 0 switches this test off, and a minBytes of 0 lets any size through below.
    // Hard disks pass 0 for both, so for them only the opening counts.
    if (exactBytes && bytes != exactBytes) {
        *why = "takes an image of exactly " + std::to_string(exactBytes) + " bytes; " + path + " has " +
               std::to_string(bytes);
        return false;
    }
    if (bytes < minBytes) {
        *why = "takes an image of at least " + std::to_string(minBytes) + " bytes; " + path + " has " +
               std::to_string(bytes);
        return false;
    }
    return true;
}

bool ParseHardDisk(const char* value, Options* o, std::string* why)
{
    std::string rest = value, path, controller;
    bool readOnly = false;
    DriveBus bus;
    // The suffixes come off from the right: first ",if=", then ",ro". In the other order ",ro"
    // would not stand at the end of "d.img,ro,if=lsi" and would be missed.
    if (!SplitInterface(&rest, &bus, &controller, why))
        return false;
    if (!SplitReadOnly(rest.c_str(), &path, &readOnly)) {
        *why = "takes FILE, FILE,ro, and ,if=ide|ahci|lsi|buslogic after either";
        return false;
    }
    if (bus == BUS_SCSI) {
        // The controller and a free target are settled first, so the image is opened only when the
        // disk has a place. The || keeps that order.
        if (!TakeScsiController(o, controller, why) || !CheckImage(path, readOnly, 0, 0, why))
            return false;
        o->scsiDisks.push_back({path, readOnly});
        return true;
    }
    if (bus == BUS_AHCI) {
        if (AhciDevices(o) >= kAhciPorts) {
            *why = "finds no AHCI port left (six devices at most, the optical drive among them)";
            return false;
        }
        if (!CheckImage(path, readOnly, 0, 0, why))
            return false;
        o->ahciDisks.push_back({path, readOnly});
        return true;
    }
    // Only IDE gets this far, since the other two buses have returned. The count is taken before
    // the push, so 4 devices already stored means that this would be the fifth.
    if (IdeDevices(o) >= kIdePositions) {
        *why = "finds no IDE position left (four devices at most, the optical drive among them)";
        return false;
    }
    if (!CheckImage(path, readOnly, 0, 0, why))
        return false;
    // The index in the list is the IDE position, 0 being the primary master, so the order of the
    // --hd options matters.
    o->hardDisks.push_back({path, readOnly});
    return true;
}

// Each bus has its own field for one optical drive, so a machine may have up to three of them, one
// for each kind of controller. There is no ",ro" here: the medium is opened read-only in any case,
// and such a suffix would count as part of the file name.
bool ParseCdrom(const char* text, Options* o, std::string* why)
{
    std::string rest = text, controller;
    DriveBus bus;
    if (!SplitInterface(&rest, &bus, &controller, why))
        return false;
    // Points into `rest`, which must therefore not be changed from here on.
    const char* value = rest.c_str();
    if (!*value) {
        *why = "takes an ISO file";
        return false;
    }
    if (bus == BUS_SCSI) {
        if (!o->scsiCdrom.empty()) {
            *why = "is given once for each controller";
            return false;
        }
        // The image must hold at least one CD sector; unlike a hard disk, an empty file is
        // refused.
        if (!TakeScsiController(o, controller, why) || !CheckImage(value, true, kCdSector, 0, why))
            return false;
        o->scsiCdrom = value;
        return true;
    }
    if (bus == BUS_AHCI) {
        if (!o->ahciCdrom.empty()) {
            *why = "is given once for each controller";
            return false;
        }
        if (AhciDevices(o) >= kAhciPorts) {
            *why = "finds no AHCI port left (six devices at most)";
            return false;
        }
        if (!CheckImage(value, true, kCdSector, 0, why))
            return false;
        o->ahciCdrom = value;
        return true;
    }
    if (!o->cdrom.empty()) {
        *why = "is given once";
        return false;
    }
    // With four hard disks given earlier there is no room for the drive. In the opposite order it
    // is ParseHardDisk that refuses the fourth disk.
    if (IdeDevices(o) >= kIdePositions) {
        *why = "finds no IDE position left (four devices at most)";
        return false;
    }
    if (!CheckImage(value, true, kCdSector, 0, why))
        return false;
    o->cdrom = value;
    return true;
}

bool ParseFloppy(const char* value, Options* o, std::string* why)
{
    std::string path;
    bool readOnly = false;
    if (!SplitReadOnly(value, &path, &readOnly)) {
        *why = "takes FILE or FILE,ro";
        return false;
    }
    if (!o->floppy.path.empty()) {
        *why = "is given once";
        return false;
    }
    // The size must match exactly: a shorter or longer image is refused, not padded or cut.
    if (!CheckImage(path, readOnly, 0, kFloppyBytes, why))
        return false;
    o->floppy = {path, readOnly};
    return true;
}

bool ParseLog(const char* value, Options* o, std::string* why)
{
    if (!CheckWritable(value, "a writable file name", why))
        return false;
    o->logPath = value;
    return true;
}

// The monitor prints its statistics every ten seconds and clears them.
bool ParseStats(const char*, Options* o, std::string*)
{
    // Has the same effect as "--setting kernel.test_stat=1". The value parameter has no name
    // because ParseOptions passes null for an option without a value.
    o->settings += "kernel.test_stat=1\n";
    return true;
}

bool ParseGdb(const char* value, Options* o, std::string* why)
{
    char* end = nullptr;
    // Without the "tcp::" prefix strtoul is not called and `end` stays null, which the next test
    // takes as a bad value. Nothing may stand between the two colons, so "tcp:host:1234" fails
    // here too.
    const unsigned long port = std::strncmp(value, "tcp::", 5) ? 0 : std::strtoul(value + 5, &end, 10);
    // The null test must come first, as *end is read next. end == value + 5 means that no digit
    // followed the prefix; a "-1" wraps to a huge number and fails the range test. Port 0 passes
    // and asks for any free port.
    if (!end || *end || end == value + 5 || port > 65535) {
        *why = "wants tcp::PORT";
        return false;
    }
    o->gdb = true;
    o->gdbPort = uint16_t(port);
    return true;
}

// The guest debugger's boot break: the first VCPU waits for the client.
bool ParseStartStopped(const char*, Options* o, std::string*)
{
    o->settings += "vm.debug.boot=1\n";
    return true;
}

bool ParseVerbose(const char*, Options* o, std::string*)
{
    o->verbose = true;
    return true;
}

bool ParseDebugPort(const char*, Options* o, std::string*)
{
    o->debugPort = true;
    return true;
}

// An OptionParser has no argument for the port, so the template makes one function for each: N is
// the index in com, 0 for --com1 up to 3 for --com4.
template <uint32_t N> bool ParseCom(const char* value, Options* o, std::string* why)
{
    const std::string v = value;
    // rfind with position 0 only looks at the start, so it tests for the prefix. A size of 5 is
    // "file:" with no path after it.
    if (v != "stdio" && v != "pty" && (v.rfind("file:", 0) != 0 || v.size() == 5)) {
        *why = "takes stdio, file:PATH or pty";
        return false;
    }
    if (v.rfind("file:", 0) == 0 && !CheckWritable(value + 5, "stdio, file:PATH or pty with a writable PATH", why))
        return false;
    // Stored with its "file:" prefix, so the reader of com[N] can still tell a file named pty from
    // the word pty.
    o->com[N] = v;
    return true;
}

bool ParseNic(const char* value, Options* o, std::string* why)
{
    NicOption nic;
    if (!ParseNicOption(value, &nic, why))
        return false;
    // The limit is tested before the push, so 16 cards are accepted and the 17th is refused.
    if (o->nics.size() >= 16) {
        *why = "gives more than 16 cards";
        return false;
    }
    // The place in the list is the card's number, so the order of the --nic options decides which
    // card is 0.
    o->nics.push_back(nic);
    return true;
}

template <uint32_t N> bool ParseLpt(const char* value, Options* o, std::string* why)
{
    if (!CheckWritable(value, "a writable file name", why))
        return false;
    o->lpt[N] = value;
    return true;
}

bool ParseKeys(const char* value, Options* o, std::string* why)
{
    std::vector<uint8_t> codes;
    char bad = 0;
    // The scan codes are made only to find a character that has no key; they are dropped, and the
    // text itself is stored.
    if (!ScanCodesOf(value, &codes, &bad)) {
        *why = std::string("has no key for '") + bad + "'";
        return false;
    }
    o->keys = value;
    return true;
}

constexpr const char* kComHelp = "the guest's serial port to the terminal, a file or a new pseudo-terminal\n";
constexpr const char* kLptHelp = "the guest's parallel port: a printer writing into FILE\n";

// The file may not exist yet; its directory must.
bool ParseScreenshot(const char* value, Options* o, std::string* why)
{
    if (!CheckWritable(value, "a PNG file's name in a writable directory", why))
        return false;
    o->screenshot = value;
    return true;
}

bool ParseProfile(const char* value, Options* o, std::string* why)
{
    if (!CheckWritable(value, "a file's name in a writable directory", why))
        return false;
    o->profile = value;
    return true;
}

// "wav=FILE"; the sound end reads an input file when the ends open.
bool WavOption(const char* value, bool write, std::string* out, std::string* why)
{
    // When strncmp finds the prefix, value[4] is the first character of the file name, or the
    // closing zero when the name is empty.
    if (std::strncmp(value, "wav=", 4) != 0 || !value[4]) {
        *why = "takes wav=FILE";
        return false;
    }
    if (write && !CheckWritable(value + 4, "a WAV file's name in a writable directory", why))
        return false;
    *out = value;
    // What was stored is the whole value with "wav=" still in front, so a reader has to skip four
    // characters to reach the file name.
    return true;
}

bool ParseAudio(const char* value, Options* o, std::string* why) { return WavOption(value, true, &o->audioOut, why); }
bool ParseAudioIn(const char* value, Options* o, std::string* why) { return WavOption(value, false, &o->audioIn, why); }

// A comma-separated list of the controllers, each named once.
bool ParseUsb(const char* value, Options* o, std::string* why)
{
    static constexpr struct {
        const char* name;
        uint32_t bit;
    } kControllers[] = {{"uhci", 0x1}, {"ehci", 0x2}, {"xhci", 0x4}};
    const std::string list = value;
    uint32_t mask = 0;
    // Takes one word in each turn. "uhci,xhci" has its comma at 4: the first turn adds 0x1, the
    // next starts at 5, finds no comma, adds 0x4 and ends the loop with the mask 0x5.
    for (size_t at = 0;;) {
        const size_t comma = list.find(',', at);
        // Without a further comma the length is npos, which substr takes as the rest of the text.
        const std::string word = list.substr(at, comma == std::string::npos ? comma : comma - at);
        uint32_t bit = 0;
        for (const auto& c : kControllers)
            if (word == c.name)
                bit = c.bit;
        // An unknown word leaves `bit` at 0. So does an empty one, from an empty value, a doubled
        // comma or one at the end; a controller named twice is found in the mask.
        if (!bit || (mask & bit)) {
            *why = "takes a list of uhci, ehci and xhci, each once";
            return false;
        }
        mask |= bit;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // Set only when the whole list was good, and assigned, not merged: a second --usb replaces the
    // first.
    o->usbControllers = mask;
    return true;
}

bool ParseSuspendTo(const char* value, Options* o, std::string* why)
{
    if (!CheckWritable(value, "a file's name in a writable directory", why))
        return false;
    o->suspendTo = value;
    return true;
}

// The file is read and checked before the monitor opens.
bool ParseResume(const char* value, Options* o, std::string*)
{
    o->resumeFrom = value;
    return true;
}

bool ParseVideoRom(const char* value, Options* o, std::string* why)
{
    std::vector<uint8_t> image;
    // Loaded here only to refuse a bad ROM early; the bytes are dropped and the path is kept.
    if (!LoadVideoRom(value, &image, why))
        return false;
    o->videoRom = value;
    // Tells a ROM the user named from the default one the help text mentions.
    o->videoRomGiven = true;
    return true;
}

bool ParseAt(const char* value, Options::PowerEventKind kind, uint32_t max, Options* o, std::string* why)
{
    std::string text(value);
    uint32_t n = 0, at = 0;
    const size_t sep = text.find('@');
    // A missing '@' must be caught first, because both counts are cut out around its position.
    // "4@1500" gives n = 4 and at = 1500; a second '@' is left in the time and makes ParseCount
    // fail.
    if (sep == std::string::npos || !ParseCount(text.substr(0, sep).c_str(), 1, max, &n) ||
        !ParseCount(text.c_str() + sep + 1, 0, 3600000, &at)) {
        *why = "takes N@MS (N from 1 to " + std::to_string(max) + ", MS milliseconds)";
        return false;
    }
    // The entry holds the time before the number, the reverse of N@MS. Entries stay in
    // command-line order and are not sorted by time.
    o->powerEvents.push_back({kind, at, n});
    return true;
}

bool ParseButton(const char* value, Options::PowerEventKind kind, Options* o, std::string* why)
{
    uint32_t at = 0;
    if (!ParseCount(value, 0, 3600000, &at)) {
        *why = "takes milliseconds from 0 to 3600000";
        return false;
    }
    // A button press carries no number, so the last field is 0.
    o->powerEvents.push_back({kind, at, 0});
    return true;
}

bool ParsePowerButton(const char* value, Options* o, std::string* why)
{
    return ParseButton(value, Options::PowerEventKind::POWER_BUTTON, o, why);
}

bool ParseSleepButton(const char* value, Options* o, std::string* why)
{
    return ParseButton(value, Options::PowerEventKind::SLEEP_BUTTON, o, why);
}

bool ParseCpuCount(const char* value, Options* o, std::string* why)
{
    // 32 is also the most --vcpus takes. N is not compared with o->vcpus, which a later --vcpus
    // can still change.
    return ParseAt(value, Options::PowerEventKind::CPU_COUNT, 32, o, why);
}

bool ParseMemoryMb(const char* value, Options* o, std::string* why)
{
    // 1 << 20 megabytes are 1048576 MB, that is 1 TB.
    return ParseAt(value, Options::PowerEventKind::MEMORY_MB, 1u << 20, o, why);
}

bool ParseBattery(const char* value, Options* o, std::string* why)
{
    std::string text(value);
    const size_t slash = text.find('/');
    uint32_t remaining = 0, full = 0;
    // The full capacity starts at 1 and the remaining one at 0, so "0/5000" is an empty battery
    // while "0/0" is refused. The comparison comes last, when both numbers have been read.
    if (slash == std::string::npos || !ParseCount(text.substr(0, slash).c_str(), 0, 0xFFFF, &remaining) ||
        !ParseCount(text.c_str() + slash + 1, 1, 0xFFFF, &full) || remaining > full) {
        *why = "takes REMAINING/FULL in mAh, at most 65535, REMAINING not above FULL";
        return false;
    }
    o->batteryRemainingMah = remaining;
    o->batteryFullMah = full;
    return true;
}

// KEY[:TYPE]=HEX: four characters each, 1 to 32 value bytes.
bool ParseSmcKey(const char* value, Options* o, std::string* why)
{
    std::string text(value);
    *why = "takes KEY[:TYPE]=HEX (four-character key and type, 1 to 32 bytes in hex)";
    // `why` is set before any test, so each return of false below reports the same format text.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    // The type applies unless a colon in the name part gives another. Only the text before '=' is
    // searched for it.
    std::string name = text.substr(0, eq), type = "ch8*";
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        type = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    const std::string hex = text.substr(eq + 1);
    // Two digits make a byte, so an odd length is refused and 64 digits are the 32 bytes allowed.
    // An empty type, as in "KEY0:=01", fails the length test.
    if (name.size() != 4 || type.size() != 4 || hex.empty() || hex.size() % 2 || hex.size() > 64)
        return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // The first digit is the high half of the byte: "1f" gives hi = 1 and lo = 15, and 1 << 4
        // | 15 is 31, or 0x1F. A negative result marks a character that is no hex digit.
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    o->smcKeys.push_back({name, type, bytes});
    return true;
}

// BUS:DEV.FN with the device's offers after commas.
bool ParsePassThrough(const char* value, Options* o, std::string* why)
{
    *why = "takes BUS:DEV.FN (bus 1-255, device 0-31, function 0-7) with ,no-msi ,no-pcie ,display";
    unsigned bus = 0, device = 0, function = 0;
    int used = 0;
    // The three numbers are read as hex. %n stores how many characters were used and is not
    // counted in the result, so success is 3: "1f:00.0,no-msi" gives bus 31 and used = 7, where
    // the offers start.
    if (std::sscanf(value, "%x:%x.%x%n", &bus, &device, &function, &used) != 3 || bus < 1 || bus > 255 ||
        device > 31 || function > 7)
        return false;
    PassThroughPlace place;
    place.bus = bus;
    place.device = device;
    place.function = function;
    std::string rest(value + used);
    // Each turn removes one offer with the comma before it. For ",no-msi,display" the next comma
    // is at 7, the word is the 6 characters from 1, and ",display" is left. A comma with nothing
    // after it gives an empty word, which is refused.
    while (!rest.empty()) {
        if (rest[0] != ',')
            return false;
        const size_t next = rest.find(',', 1);
        const std::string word = rest.substr(1, next == std::string::npos ? std::string::npos : next - 1);
        if (word == "no-msi")
            place.msi = false;
        else if (word == "no-pcie")
            place.pcie = false;
        else if (word == "display")
            place.classCode = 0x030000;
        else
            return false;
        rest = next == std::string::npos ? "" : rest.substr(next);
    }
    // Only the place is compared, so the same function with other offers still counts as named
    // twice.
    for (const PassThroughPlace& p : o->passThrough)
        if (p.bus == place.bus && p.device == place.device && p.function == place.function) {
            *why = "names that function twice";
            return false;
        }
    if (o->passThrough.size() >= kMaxPassThroughDevices) {
        *why = "takes at most " + std::to_string(kMaxPassThroughDevices) + " devices";
        return false;
    }
    o->passThrough.push_back(place);
    return true;
}

// ParseOptions looks names up here and PrintUsage prints the rows in this order. Ranges and
// defaults in the help are plain text, so a changed limit in a parser must be changed here as
// well. A row with a null value name needs a parser that does not read its value.
const OptionRow kOptions[] = {
    {"--vcpus", "N", "the number of VCPUs, 1 to 32 (default 2)\n", ParseVcpus},
    {"--run-ms", "MS", "run the machine for MS milliseconds at most (default 200)\n", ParseRunMs},
    {"--ram", "MB", "the guest's RAM in megabytes (default 256)\n", ParseRam},
    {"--balloon", "MB",
     "the memory balloon's target: the guest's balloon driver gives MB megabytes back to the host;\n"
     "SIGHUP swaps the target between MB and 0\n",
     ParseBalloon},
    {"--firmware", "FILE",
     "run the guest from this flat firmware image (whole 64 KB blocks, 2 MB at most):\n"
     "it ends at 4 GB, its last 16 bytes the reset vector, and its last 256 KB (or\n"
     "all of a smaller image) also end at 1 MB as shadow RAM; without it the guest\n"
     "is scripted\n",
     ParseFirmware},
    {"--backend", "auto|vtx|svm|re",
     "the hardware-assisted back end guest code runs on: VT-x or AMD-V on the\n"
     "simulated processor; auto takes what the host offers, else VT-x (default auto);\n"
     "re is VT-x without unrestricted guest, the rest translated by the monitor\n",
     ParseBackEnd},
    {"--guest-os", "other|linux",
     "the guest operating system the monitor tunes its timing and devices for\n"
     "(default other: none in particular)\n",
     ParseGuestOs},
    {"--setting", "KEY=VALUE", "a setting of the open request; may be repeated\n", ParseSetting},
    {"--speaker", "count|FILE.wav",
     "sound the guest's PC speaker on the host's: list the tones it played,\n"
     "and with a file name also write them there as a WAV file\n",
     ParseSpeaker},
    {"--audio", "wav=FILE",
     "write what the guest plays on its AC'97 sound card into FILE, a WAV file at\n"
     "the rate and format the guest chose (default: played and dropped)\n",
     ParseAudio},
    {"--audio-in", "wav=FILE",
     "feed the 16-bit PCM WAV file FILE to the guest's recording (default: silence)\n", ParseAudioIn},
    {"--usb", "uhci,ehci,xhci",
     "give the guest these USB controllers (UHCI at 00:1D.0, EHCI at 00:1D.7, xHCI at\n"
     "00:1D.6), their root-hub ports empty (default: none)\n",
     ParseUsb},
    {"--hd", "FILE[,ro][,if=ide|ahci|lsi|buslogic]",
     "a raw hard-disk image on the next IDE position (primary master first, four\n"
     "at most), read-only with ',ro'; with ',if=ahci' on the next port of the AHCI\n"
     "controller instead (port 0 first, six devices at most); with ',if=lsi' or\n"
     "',if=buslogic' on the next target of that SCSI controller at 00:0F.0 (target\n"
     "0 first, seven devices at most, one SCSI controller)\n",
     ParseHardDisk},
    {"--cdrom", "FILE[,if=ide|ahci|lsi|buslogic]",
     "an ISO image (2048-byte sectors, read-only) in an IDE optical drive on the\n"
     "secondary master, or on the position after the hard disks; with ',if=ahci'\n"
     "in an optical drive on the AHCI port after the AHCI hard disks; with\n"
     "',if=lsi' or ',if=buslogic' on the SCSI target after that controller's disks\n",
     ParseCdrom},
    {"--fd", "FILE[,ro]", "a 1.44 MB floppy image (1474560 bytes) in drive A, read-only with ',ro'\n", ParseFloppy},
    {"--log", "FILE", "where the monitor's log and buffer tables go (default monhost.log)\n", ParseLog},
    {"--gdb", "tcp::PORT",
     "serve gdb's remote protocol on 127.0.0.1:PORT (0: any free port, printed); one client at a time\n",
     ParseGdb},
    {"-S", nullptr, "with --gdb: stop the guest before its first instruction until gdb attaches\n",
     ParseStartStopped},
    {"--verbose", nullptr, "show the monitor's log and buffer tables on the terminal too\n", ParseVerbose},
    {"--stats", nullptr,
     "the monitor's statistics in the log every ten seconds (instructions, exits by\n"
     "reason, host requests, interrupts-off regions); SIGQUIT asks for a problem report\n",
     ParseStats},
    {"--debug-port", nullptr,
     "show the lines the firmware writes to its debug port (0x402) on the terminal;\n"
     "they always go to the log file\n",
     ParseDebugPort},
    {"--com1", "stdio|file:PATH|pty", kComHelp, ParseCom<0>},
    {"--com2", "stdio|file:PATH|pty", kComHelp, ParseCom<1>},
    {"--com3", "stdio|file:PATH|pty", kComHelp, ParseCom<2>},
    {"--com4", "stdio|file:PATH|pty", kComHelp, ParseCom<3>},
    {"--lpt1", "FILE", kLptHelp, ParseLpt<0>},
    {"--lpt2", "FILE", kLptHelp, ParseLpt<1>},
    {"--lpt3", "FILE", kLptHelp, ParseLpt<2>},
    {"--nic", "model=ne2k|pvnet|virtio,net=user[,hostfwd=udp|tcp::HOSTPORT-:GUESTPORT]|socket:PATH",
     "a network card on the next slot, card 0 first: ne2k an NE2000/RTL8029 (PCI\n"
     "10EC:8029), pvnet the same card for a guest driver that switches it to the\n"
     "paravirtual card, virtio a virtio-net device (PCI 1AF4:1000);\n"
     "net=user: a user-mode network (DHCP from 10.0.2.2, DNS at 10.0.2.3, the guest at\n"
     "10.0.2.15), hostfwd forwarding a host port to the guest's; net=socket:PATH: a wire\n"
     "to the other card of that PATH, in this program or another; without net= the\n"
     "card's cable is unplugged; may be repeated, up to 16 cards\n",
     ParseNic},
    {"--keys", "TEXT", "type TEXT on the guest's keyboard once it is up\n", ParseKeys},
    {"--screenshot", "FILE.png",
     "save the guest's VGA screen as a PNG file when the VCPUs stop, and\n"
     "whenever the program gets SIGUSR1 while they run\n",
     ParseScreenshot},
    {"--profile", "FILE",
     "sample the guest and the monitor at the host's timer interrupts and write\n"
     "their profile by function (monitor) and by address (guest) into FILE when\n"
     "the VCPUs stop\n",
     ParseProfile},
    {"--suspend-to", "FILE",
     "when the run time ends (or on SIGINT or SIGTERM), save the machine's state\n"
     "into FILE and end; FILE takes the image only once it is complete\n",
     ParseSuspendTo},
    {"--resume", "FILE", "start the machine from the state image in FILE\n", ParseResume},
    {"--vga-rom", "FILE",
     "the video BIOS placed in guest memory at 0xC0000, an option ROM of at most\n"
     "48 KB (default /usr/share/seabios/vgabios-isavga.bin when it is installed)\n",
     ParseVideoRom},
    {"--power-button", "MS", "press the machine's power button MS milliseconds after it started; may be repeated\n",
     ParsePowerButton},
    {"--sleep-button", "MS",
     "press the sleep button MS milliseconds after the start; may be repeated;\n"
     "SIGUSR2 presses it whenever the program gets it while the VCPUs run\n",
     ParseSleepButton},
    {"--cpu-count", "N@MS", "change the count of online CPUs to N, MS milliseconds after the start\n", ParseCpuCount},
    {"--memory-mb", "N@MS", "change the memory size to N megabytes, MS milliseconds after the start\n",
     ParseMemoryMb},
    {"--battery", "REMAINING/FULL", "give the machine a battery with these capacities in mAh\n", ParseBattery},
    {"--smc-key", "KEY[:TYPE]=HEX",
     "a key the host answers the SMC's requests with (type ch8* unless given);\n"
     "may be repeated\n",
     ParseSmcKey},
    {"--pass-through", "BUS:DEV.FN[,no-msi][,no-pcie][,display]",
     "give the guest the host program's own PCI function at that host place (hex\n"
     "numbers), without MSI, without PCI Express or as a display controller;\n"
     "may be repeated, up to 10 functions\n",
     ParsePassThrough},
};

void PrintUsage(FILE* out)
{
    std::fprintf(out, "usage: monhost [OPTION]...\n"
                      "Reports the host processor, opens and initialises the monitor with the default\n"
                      "configuration and the given settings, and runs the virtual machine until the\n"
                      "time is up or its VCPUs stop: VCPU 0 starts the others with INIT and STARTUP\n"
                      "IPIs, passes the run loop on the host's timer interrupts and halts; the others\n"
                      "halt as they start. It then stops the VCPUs, closes the monitor and prints what\n"
                      "each VCPU did; the monitor's log goes to the log file, and to the terminal too\n"
                      "when asked or when the monitor aborts. Exits non-zero when any of it fails or\n"
                      "the monitor aborts, and with status 2 on a bad option. SIGTERM or SIGINT stops\n"
                      "the machine as a power-off does; a second one ends the program at once. A\n"
                      "writable disk image is locked against every other user of it.\n\n");
    for (const OptionRow& row : kOptions) {
        std::string head = std::string("  ") + row.name + (row.value ? std::string(" ") + row.value : "");
        std::fprintf(out, "%s\n", head.c_str());
        // Prints the help line by line with six spaces in front. The newline is skipped only where
        // there was one, so a last line without it ends the loop at the closing zero instead of
        // running past it.
        for (const char* line = row.help; *line;) {
            const char* nl = std::strchr(line, '\n');
            int len = nl ? static_cast<int>(nl - line) : static_cast<int>(std::strlen(line));
            std::fprintf(out, "      %.*s\n", len, line);
            line += len + (nl ? 1 : 0);
        }
    }
    std::fprintf(out, "  --help, -h\n      show this text\n");
}

} // namespace

// Hard disks fill the positions from 0 up: with up to two of them the drive stays at 2, with three
// it moves to 3. Ask only after all options are parsed, since a later --hd can move it. With a
// drive given, the limit of four devices keeps the result at 3 or less.
uint32_t CdromIdePosition(const Options& options)
{
    return std::max<uint32_t>(kCdromPosition, uint32_t(options.hardDisks.size()));
}

// Stops at the first bad argument or at a request for help, with the options before it already
// stored, so `options` is complete only when the result is RUN.
ParseStatus ParseOptions(int argc, char** argv, Options* options, FILE* out, FILE* err)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Not a row of kOptions, so PrintUsage adds its line by hand. Help is reached in argument
        // order: a bad option before it ends the parse first.
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            PrintUsage(out);
            return ParseStatus::HELP;
        }
        // "--name VALUE" or "--name=VALUE".
        const char* eq = std::strchr(arg, '=');
        // The name ends at the first '=', so in "--setting=KEY=VALUE" the value is "KEY=VALUE"
        // with its own '=' intact.
        const size_t nameLen = eq ? static_cast<size_t>(eq - arg) : std::strlen(arg);
        const OptionRow* row = nullptr;
        // The lengths must agree as well as the characters: "--audio" does not match "--audio-in",
        // and shortened names are not accepted. The loop runs to the end, so names in the table
        // have to be unique.
        for (const OptionRow& r : kOptions)
            if (std::strlen(r.name) == nameLen && !std::strncmp(r.name, arg, nameLen))
                row = &r;
        if (!row) {
            std::fprintf(err, "monhost: unknown option '%s' (try --help)\n", arg);
            return ParseStatus::BAD;
        }
        const char* value = nullptr;
        // Only a next argument that starts with "--" is refused as a value; one with a single
        // dash, such as "-S", is taken. The form with '=' has no such limit and may also give an
        // empty value, which is left to the parser. Taking the next argument moves i on, so it is
        // not read as an option again.
        if (row->value) {
            // The next argument is the value unless it is another option.
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                value = argv[++i];
            else {
                std::fprintf(err, "monhost: %s needs a value (%s)\n", row->name, row->value);
                return ParseStatus::BAD;
            }
        } else if (eq) {
            std::fprintf(err, "monhost: %s takes no value\n", row->name);
            return ParseStatus::BAD;
        }
        std::string why;
        if (!row->parse(value, options, &why)) {
            // For an option without a value the pointer is null, and printing it with %s would be
            // undefined; an empty text stands in for it.
            std::fprintf(err, "monhost: %s %s, not '%s'\n", row->name, why.c_str(), value ? value : "");
            return ParseStatus::BAD;
        }
    }
    return ParseStatus::RUN;
}

} // namespace Host
