// The host program's command line: good options fill `Options`, every bad
// one ends in one error line and status BAD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Options.h"
#include "VideoRom.h"

namespace {

// What one run of the option parser leaves behind: its status, the filled options, and all it
// wrote to its output and error streams. Parse builds it, ReadAll turns the two streams into
// strings, and the tests compare those strings exactly or search them.
struct Parsed {
    Host::ParseStatus status;
    Host::Options options;
    std::string out, err;
};

// Takes over `f`: it reads the whole stream from the start and closes it, so the caller must not
// use `f` afterwards.
std::string ReadAll(FILE* f)
{
    std::string s;
    // The parser has just written to this stream, so its position is at the end; without the
    // rewind the read would find nothing. C also demands a repositioning between writing and
    // reading the same stream.
    std::rewind(f);
    char buf[256];
    size_t n;
    // A short read still appends its `n` bytes; only a read of zero bytes, at the end or on an
    // error, ends the loop.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs the parser in this process as if `args` had been typed after the program's name. The vector
// is taken by value because the name is inserted into it and the parser gets writable pointers
// into its strings.
Parsed Parse(std::vector<std::string> args)
{
    // This must come before the pointers are collected: an insertion moves the strings, and
    // pointers taken earlier would no longer be valid.
    args.insert(args.begin(), "monhost");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Parsed p;
    // Temporary files stand in for stdout and stderr, so the text can be read back; they have no
    // name to clean up and vanish when ReadAll closes them.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    p.status = Host::ParseOptions(static_cast<int>(argv.size()), argv.data(), &p.options, out, err);
    p.out = ReadAll(out);
    p.err = ReadAll(err);
    return p;
}

TEST(HostOptions, GoodOptionsFillTheirFields)
{
    // Both spellings are mixed on purpose: the value as the next word and the value after '='. In
    // `--setting=c=2` only the first '=' ends the option's name, so the value is `c=2`.
    Parsed p = Parse({"--vcpus", "4", "--run-ms=0", "--setting", "a.b=1", "--setting=c=2", "--speaker", "out.wav",
                      "--log", "run.log", "--verbose", "--guest-os", "linux"});
    // A failed status ends the test here and prints the parser's own error line, as the field
    // checks below would say little after that.
    ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
    EXPECT_EQ(p.options.vcpus, 4u);
    // Zero is a real value here and not "unset": without the option the field would hold 200, as
    // the defaults below show.
    EXPECT_EQ(p.options.runMs, 0u);
    // Repeated settings add up in command-line order, each ended by a newline, instead of the last
    // one winning.
    EXPECT_EQ(p.options.settings, "a.b=1\nc=2\n");
    EXPECT_EQ(p.options.speaker, "out.wav");
    EXPECT_EQ(p.options.logPath, "run.log");
    EXPECT_TRUE(p.options.verbose);
    EXPECT_EQ(p.options.guestOsType, 0x900u) << "OS family 9";
    EXPECT_TRUE(p.err.empty());

    Parsed ends = Parse({"--com1", "stdio", "--com2=file:com2.out", "--com4", "pty", "--lpt1", "printer.out", "--keys",
                         "ls -l\n", "--profile", "profile.txt"});
    ASSERT_EQ(ends.status, Host::ParseStatus::RUN) << ends.err;
    EXPECT_EQ(ends.options.com[0], "stdio");
    EXPECT_EQ(ends.options.com[1], "file:com2.out");
    // Ports are stored by number less one, so `--com4` lands in `com[3]`, and the third port,
    // which was not asked for, stays an empty string.
    EXPECT_EQ(ends.options.com[2], "");
    EXPECT_EQ(ends.options.com[3], "pty");
    EXPECT_EQ(ends.options.lpt[0], "printer.out");
    // The newline is an accepted key, while a tab is refused in the table of bad options.
    EXPECT_EQ(ends.options.keys, "ls -l\n");
    EXPECT_EQ(ends.options.profile, "profile.txt");

    // The USB controllers as the open request's mask, in any order.
    const std::pair<const char*, uint32_t> usbLists[] = {{"uhci,ehci,xhci", 7}, {"xhci", 4}, {"ehci,uhci", 3}};
    for (const auto& [list, mask] : usbLists) {
        // The list's order does not matter: xhci adds 4 and the other two together add 3, so all
        // three give 7.
        Parsed usb = Parse({"--usb", list});
        ASSERT_EQ(usb.status, Host::ParseStatus::RUN) << usb.err;
        EXPECT_EQ(usb.options.usbControllers, mask) << list;
    }

    // An empty command line is valid and runs with the defaults; these checks pin them, so a
    // changed default has to be changed here too.
    Parsed defaults = Parse({});
    EXPECT_EQ(defaults.status, Host::ParseStatus::RUN);
    EXPECT_EQ(defaults.options.vcpus, 2u);
    EXPECT_EQ(defaults.options.runMs, 200u);
    EXPECT_EQ(defaults.options.logPath, "monhost.log");
    EXPECT_FALSE(defaults.options.verbose);
    EXPECT_EQ(defaults.options.guestOsType, 0u);
    EXPECT_EQ(defaults.options.usbControllers, 0u) << "no USB unless asked for";
}

TEST(HostOptions, PowerEventsTheBatteryAndSmcKeys)
{
    using Kind = Host::Options::PowerEventKind;
    // In the `N@MS` form the number before '@' is the value and the one after it the time: `3@100`
    // means value 3 at 100 ms. The times run 50, 7, 100, 0 so that a list sorted by time would not
    // pass.
    Parsed p = Parse({"--power-button", "50", "--sleep-button=7", "--cpu-count", "3@100", "--memory-mb", "4096@0",
                      "--battery", "3000/4000", "--smc-key", "REV =0102ff", "--smc-key", "OSK0:ch8*=4142"});
    ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
    // The loop below indexes four events, so the count has to hold before it starts.
    ASSERT_EQ(p.options.powerEvents.size(), 4u);
    // The expected events in command-line order. A button press carries no number, so its value is
    // 0.
    const struct {
        Kind kind;
        uint32_t at, value;
    } events[] = {{Kind::POWER_BUTTON, 50, 0}, {Kind::SLEEP_BUTTON, 7, 0}, {Kind::CPU_COUNT, 100, 3},
                  {Kind::MEMORY_MB, 0, 4096}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(p.options.powerEvents[i].kind, events[i].kind) << i;
        EXPECT_EQ(p.options.powerEvents[i].atMs, events[i].at) << i;
        EXPECT_EQ(p.options.powerEvents[i].value, events[i].value) << i;
    }
    EXPECT_EQ(p.options.batteryRemainingMah, 3000u);
    EXPECT_EQ(p.options.batteryFullMah, 4000u);
    ASSERT_EQ(p.options.smcKeys.size(), 2u);
    // The key is exactly four characters and its trailing space counts: `REV ` is accepted here,
    // while `REV=01` is refused in the next test for having only three.
    EXPECT_EQ(p.options.smcKeys[0].key, "REV ");
    // This key was given without a type, so `ch8*` is what the parser fills in; the second key
    // spells the same type out.
    EXPECT_EQ(p.options.smcKeys[0].type, "ch8*");
    // Two hex digits make one byte, in the order written: `0102ff` becomes 1, 2, 0xFF, and `4142`
    // below becomes 0x41 and 0x42, which are 'A' and 'B'.
    EXPECT_EQ(p.options.smcKeys[0].value, (std::vector<uint8_t>{1, 2, 0xFF}));
    EXPECT_EQ(p.options.smcKeys[1].value, (std::vector<uint8_t>{'A', 'B'}));
}

TEST(HostOptions, BadOptionsGiveOneErrorLine)
{
    // The rows hold the edges of each rule. A value outside its range is tried on either side (0
    // and 33 for a range of 1 to 32), and so is trailing text as in `2x`. A missing value and an
    // empty one differ: `--vcpus` alone "needs a value", while `--run-ms=` has one and is told
    // that '' is wrong. A following word such as `--verbose` is not taken as a value, but `-1` is,
    // and then fails the range.
    const struct {
        std::vector<std::string> args;
        // The complete expected output, with the program's name and the final newline.
        const char* err;
    } cases[] = {
        {{"--vcpus", "0"}, "monhost: --vcpus takes a count from 1 to 32, not '0'\n"},
        {{"--vcpus", "33"}, "monhost: --vcpus takes a count from 1 to 32, not '33'\n"},
        {{"--vcpus", "-1"}, "monhost: --vcpus takes a count from 1 to 32, not '-1'\n"},
        {{"--vcpus", "2x"}, "monhost: --vcpus takes a count from 1 to 32, not '2x'\n"},
        {{"--vcpus"}, "monhost: --vcpus needs a value (N)\n"},
        {{"--speaker", "--verbose"}, "monhost: --speaker needs a value (count|FILE.wav)\n"},
        {{"--run-ms="}, "monhost: --run-ms takes milliseconds from 0 to 3600000, not ''\n"},
        {{"--setting", "novalue"}, "monhost: --setting takes KEY=VALUE, not 'novalue'\n"},
        {{"--setting", "=1"}, "monhost: --setting takes KEY=VALUE, not '=1'\n"},
        {{"--speaker", ""}, "monhost: --speaker takes 'count' or a writable file name, not ''\n"},
        {{"--com1", "tty"}, "monhost: --com1 takes stdio, file:PATH or pty, not 'tty'\n"},
        {{"--com3", "file:"}, "monhost: --com3 takes stdio, file:PATH or pty, not 'file:'\n"},
        {{"--lpt2", ""}, "monhost: --lpt2 takes a writable file name, not ''\n"},
        {{"--profile", "/nonexistent/p.txt"},
         "monhost: --profile takes a file's name in a writable directory (its directory /nonexistent does not "
         "exist), not '/nonexistent/p.txt'\n"},
        {{"--keys", "a\tb"}, "monhost: --keys has no key for '\t', not 'a\tb'\n"},
        {{"--vcpu", "2"}, "monhost: unknown option '--vcpu' (try --help)\n"},
        {{"--usb", "uhci,uhci"}, "monhost: --usb takes a list of uhci, ehci and xhci, each once, not 'uhci,uhci'\n"},
        {{"--usb", "ohci"}, "monhost: --usb takes a list of uhci, ehci and xhci, each once, not 'ohci'\n"},
        {{"--usb", "uhci,"}, "monhost: --usb takes a list of uhci, ehci and xhci, each once, not 'uhci,'\n"},
        {{"--help=1"}, "monhost: unknown option '--help=1' (try --help)\n"},
        {{"--log", ""}, "monhost: --log takes a writable file name, not ''\n"},
        {{"--verbose=1"}, "monhost: --verbose takes no value\n"},
        {{"--power-button", "soon"}, "monhost: --power-button takes milliseconds from 0 to 3600000, not 'soon'\n"},
        {{"--cpu-count", "3"},
         "monhost: --cpu-count takes N@MS (N from 1 to 32, MS milliseconds), not '3'\n"},
        {{"--cpu-count", "0@5"},
         "monhost: --cpu-count takes N@MS (N from 1 to 32, MS milliseconds), not '0@5'\n"},
        {{"--memory-mb", "512@x"},
         "monhost: --memory-mb takes N@MS (N from 1 to 1048576, MS milliseconds), not '512@x'\n"},
        {{"--battery", "5000/4000"},
         "monhost: --battery takes REMAINING/FULL in mAh, at most 65535, REMAINING not above FULL, not '5000/4000'\n"},
        {{"--smc-key", "REV=01"},
         "monhost: --smc-key takes KEY[:TYPE]=HEX (four-character key and type, 1 to 32 bytes in hex), not 'REV=01'\n"},
        {{"--smc-key", "REV =0g"},
         "monhost: --smc-key takes KEY[:TYPE]=HEX (four-character key and type, 1 to 32 bytes in hex), not 'REV =0g'\n"},
        {{"--ram", "3"}, "monhost: --ram takes megabytes from 4 to 524287, not '3'\n"},
        {{"--ram", "524288"}, "monhost: --ram takes megabytes from 4 to 524287, not '524288'\n"},
        {{"--backend", "svm2"}, "monhost: --backend takes auto, vtx, svm or re, not 'svm2'\n"},
        {{"--guest-os", "Linux"}, "monhost: --guest-os takes other or linux, not 'Linux'\n"},
        {{"--firmware", "/nonexistent/bios.bin"},
         "monhost: --firmware takes a readable firmware image (No such file or directory), not "
         "'/nonexistent/bios.bin'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, Host::ParseStatus::BAD);
        // Equality, not a search, is what proves there is one line only: a second message or a
        // usage text after the first would fail here.
        EXPECT_EQ(p.err, c.err);
    }
}

// Every option that names a file refuses a directory, or a file it could
// not write for want of its directory, with one line that says why.
TEST(HostOptions, FileOptionsRefuseDirectoriesAndMissingDirectories)
{
    // The process ID keeps two test runs at the same time from sharing a directory.
    const std::string dir = ::testing::TempDir() + "monhost-options-dir-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // `missing` is never created, so this path fails for want of its parent directory, not for
    // being a directory itself.
    const std::string gone = dir + "/missing/file";
    // The same directory can fail in different ways. `--hd` without `,ro` reports that the image
    // cannot be opened, while with `,ro` it gets as far as the check for a file of at least one
    // sector. A name that ends in '/' is refused for its form alone.
    const struct {
        std::vector<std::string> args;
        std::string err;        // the line up to ", not '...'"
    } cases[] = {
        {{"--firmware", dir}, "--firmware takes a readable firmware image (Is a directory)"},
        {{"--vga-rom", dir}, "--vga-rom takes a readable option-ROM file (Is a directory)"},
        {{"--log", dir}, "--log takes a writable file name (Is a directory)"},
        {{"--log", gone}, "--log takes a writable file name (its directory " + dir + "/missing does not exist)"},
        {{"--screenshot", dir}, "--screenshot takes a PNG file's name in a writable directory (Is a directory)"},
        {{"--screenshot", dir + "/"},
         "--screenshot takes a PNG file's name in a writable directory (names a directory)"},
        {{"--speaker", dir}, "--speaker takes 'count' or a writable file name (Is a directory)"},
        {{"--speaker", gone}, "--speaker takes 'count' or a writable file name (its directory " + dir +
                                  "/missing does not exist)"},
        {{"--lpt1", dir}, "--lpt1 takes a writable file name (Is a directory)"},
        {{"--com2", "file:" + dir}, "--com2 takes stdio, file:PATH or pty with a writable PATH (Is a directory)"},
        {{"--hd", dir}, "--hd cannot open the image " + dir + ": Is a directory"},
        {{"--hd", dir + ",ro"}, "--hd the image " + dir + " is not a file of at least one sector"},
        {{"--cdrom", dir}, "--cdrom the image " + dir + " is not a file of at least one sector"},
        {{"--fd", dir}, "--fd cannot open the image " + dir + ": Is a directory"},
    };
    for (const auto& c : cases) {
        // Several options appear in more than one row, so the trace needs the value as well to
        // tell them apart.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, Host::ParseStatus::BAD);
        // The quoted part is the argument as it was typed, not the path taken out of it: for
        // `--com2` it keeps the `file:` prefix, and for `--hd` the `,ro`.
        EXPECT_EQ(p.err, "monhost: " + c.err + ", not '" + c.args[1] + "'\n");
    }
    // Files that may be written take the options; none is made by them.
    const std::string fresh = dir + "/new";
    // `--speaker` is given twice, once with a file and once with `count`, and the parser accepts
    // the repetition.
    Parsed good = Parse({"--log", fresh, "--screenshot", fresh, "--speaker", fresh, "--lpt3", fresh, "--com4",
                         "file:" + fresh, "--speaker", "count"});
    EXPECT_EQ(good.status, Host::ParseStatus::RUN) << good.err;
    // Checking that a name can be written must not create the file, so after five options have
    // named it the path still does not exist.
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    // This removes only an empty directory, which it is as long as the check above holds.
    rmdir(dir.c_str());
}

TEST(HostOptions, PassThroughFunctions)
{
    // The numbers are hexadecimal without a prefix: `1f:1f.7` is bus 0x1F, device 0x1F, function
    // 7. The suffixes may be combined.
    Parsed p = Parse({"--pass-through", "2:0.0", "--pass-through=1f:1f.7,no-msi,display", "--pass-through",
                      "3:1.1,no-pcie"});
    ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
    ASSERT_EQ(p.options.passThrough.size(), 3u);
    // Message-signalled interrupts and PCIe are on unless a suffix turns them off, and `,display`
    // changes the class code from 0x118000 to 0x030000.
    const struct {
        uint32_t bus, device, function;
        bool msi, pcie;
        uint32_t classCode;
    } expected[] = {{2, 0, 0, true, true, 0x118000}, {0x1F, 0x1F, 7, false, true, 0x030000}, {3, 1, 1, true, false, 0x118000}};
    for (size_t i = 0; i < 3; i++) {
        const Host::PassThroughPlace& got = p.options.passThrough[i];
        EXPECT_EQ(got.bus, expected[i].bus) << i;
        EXPECT_EQ(got.device, expected[i].device) << i;
        EXPECT_EQ(got.function, expected[i].function) << i;
        EXPECT_EQ(got.msi, expected[i].msi) << i;
        EXPECT_EQ(got.pcie, expected[i].pcie) << i;
        EXPECT_EQ(got.classCode, expected[i].classCode) << i;
    }
    EXPECT_TRUE(Parse({}).options.passThrough.empty());

    const std::string kForm = "takes BUS:DEV.FN (bus 1-255, device 0-31, function 0-7) with ,no-msi ,no-pcie ,display";
    // Eleven different functions, one more than the limit. The numbers are written in decimal but
    // read as hex, so the last two are buses 0x10 and 0x11; they are still distinct, and the row
    // fails for its count and not for a duplicate.
    std::vector<std::string> eleven;
    for (int bus = 1; bus <= 11; bus++)
        eleven.insert(eleven.end(), {"--pass-through", std::to_string(bus) + ":0.0"});
    // `2:20.0` shows that the device is read as hex: 20 would fit the range 0 to 31 in decimal,
    // but 0x20 is 32. In the rows with several options the earlier ones are good, and the error
    // quotes the one that broke the rule.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"--pass-through", "0:0.0"}, "monhost: --pass-through " + kForm + ", not '0:0.0'\n"},
        {{"--pass-through", "2:20.0"}, "monhost: --pass-through " + kForm + ", not '2:20.0'\n"},
        {{"--pass-through", "2:0.8"}, "monhost: --pass-through " + kForm + ", not '2:0.8'\n"},
        {{"--pass-through", "2:0"}, "monhost: --pass-through " + kForm + ", not '2:0'\n"},
        {{"--pass-through", "2:0.0,fast"}, "monhost: --pass-through " + kForm + ", not '2:0.0,fast'\n"},
        {{"--pass-through", "2:0.0", "--pass-through", "2:0.0"},
         "monhost: --pass-through names that function twice, not '2:0.0'\n"},
        {eleven, "monhost: --pass-through takes at most 10 devices, not '11:0.0'\n"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.args.back());
        Parsed b = Parse(c.args);
        EXPECT_EQ(b.status, Host::ParseStatus::BAD);
        EXPECT_EQ(b.err, c.err);
    }
}

// The video BIOS: an option ROM of at most 48 KB whose length byte the file
// holds; by default the firmware package's plain VGA BIOS.
TEST(HostOptions, TheVideoRomMustBeAnOptionRom)
{
    EXPECT_EQ(Parse({}).options.videoRom, Host::kDefaultVideoRom);
    // A separate flag records whether the user chose the ROM, since the path alone holds a name in
    // either case.
    EXPECT_FALSE(Parse({}).options.videoRomGiven);

    const std::string path = ::testing::TempDir() + "video-rom-option.bin";
    // Builds a file of `size` bytes with the option-ROM signature and a length byte that counts
    // 512-byte blocks. The two are set independently, so a header can claim more than the file
    // holds.
    auto image = [](size_t size, uint8_t blocks) {
        std::vector<uint8_t> b(size, 0);
        if (size >= 3)
            b[0] = 0x55, b[1] = 0xAA, b[2] = blocks;
        return b;
    };
    const char* kBad = "takes an option ROM of at most 48 KB (55 AA and a length it holds)";
    // The largest good image is 0x60 blocks, 96 * 512 = 0xC000 bytes, which is 48 KB. In the row
    // of 1024 bytes the header claims 3 * 512 = 1536. A length of zero, a wrong signature and an
    // empty file are refused with the same text.
    const struct {
        std::vector<uint8_t> bytes;
        const char* why;        // null: accepted
    } cases[] = {
        {image(512, 1), nullptr},
        {image(0xC000, 0x60), nullptr},
        {image(0xC001, 0x60), kBad},            // larger than the ROM window
        {image(1024, 3), kBad},                 // the length is more than the file holds
        {image(512, 0), kBad},
        {{0x4D, 0x5A, 0x01}, kBad},
        {{}, kBad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // Opening with "wb" cuts the file to nothing, so no bytes of the previous, perhaps longer,
        // image are left behind.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The empty case needs no write: opening the file has already made it empty, and an empty
        // vector's data pointer may be null.
        if (!c.bytes.empty())
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        Parsed p = Parse({"--vga-rom", path});
        if (!c.why) {
            ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
            EXPECT_EQ(p.options.videoRom, path);
            EXPECT_TRUE(p.options.videoRomGiven);
            continue;
        }
        EXPECT_EQ(p.status, Host::ParseStatus::BAD);
        EXPECT_EQ(p.err, "monhost: --vga-rom " + std::string(c.why) + ", not '" + path + "'\n");
    }
    std::remove(path.c_str());
    Parsed missing = Parse({"--vga-rom", "/nonexistent/rom.bin"});
    EXPECT_EQ(missing.status, Host::ParseStatus::BAD);
    EXPECT_EQ(missing.err, "monhost: --vga-rom takes a readable option-ROM file (No such file or directory), not "
                           "'/nonexistent/rom.bin'\n");
}

// The video BIOS names the video function in its PCI data structure: an
// image without one gets one in a block of its own, an image with one gets
// the IDs; the length byte, the image length and a zero checksum follow.
TEST(HostVideoRom, NamesTheVideoFunctionInItsPciData)
{
    // Makes an image of 0x90 bytes with a valid header and, at 0x18, the little-endian offset of
    // its PCI data structure; zero means there is none. The signature is written only where its
    // four bytes fit. The checksum is left as it falls, so a zero sum later is the work of the
    // function under test.
    auto rom = [](size_t blocks, uint16_t pcir) {
        std::vector<uint8_t> b(blocks * 512, 0x90);
        b[0] = 0x55, b[1] = 0xAA, b[2] = uint8_t(blocks);
        b[0x18] = uint8_t(pcir), b[0x19] = uint8_t(pcir >> 8);
        if (pcir && pcir + 4u <= b.size())
            std::copy_n("PCIR", 4, b.begin() + pcir);
        return b;
    };
    // For the first row the new structure starts where the old image ended, at 77 * 512 = 39424
    // (0x9A00), and the image grows to 78 blocks. With 96 blocks a further one would pass 48 KB.
    // At 0x7F0 the signature fits, but only 16 bytes remain before the end at 0x800, too few for a
    // structure whose fields reach offset 0x15.
    const struct {
        std::vector<uint8_t> image;
        bool named;
        size_t blocks;      // afterwards
        size_t pcir;
    } cases[] = {
        {rom(77, 0), true, 78, 77 * 512},       // no structure: one is appended
        {rom(4, 0x200), true, 4, 0x200},        // its own structure takes the IDs
        {rom(96, 0), false, 96, 0},             // no room within 48 KB
        {rom(4, 0x7F0), false, 4, 0x7F0},       // the structure runs past the image
        {rom(4, 0x100), true, 4, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.size());
        std::vector<uint8_t> b = c.image;
        // The row at 0x100 is told apart by its offset: its signature is spoiled to `XCIR`, and it
        // must be refused whatever its `named` column says.
        if (c.pcir == 0x100)
            b[0x100] = 'X';     // the pointer leads to no structure
        const bool named = Host::NameVideoRomFunction(&b, 0x1BE7, 0x4005);
        if (c.pcir == 0x100) {
            EXPECT_FALSE(named);
            continue;
        }
        ASSERT_EQ(named, c.named);
        if (!named) {
            // A refusal must not leave a half-changed image, so every byte is compared.
            EXPECT_EQ(b, c.image) << "left as it was";
            continue;
        }
        ASSERT_EQ(b.size(), c.blocks * 512);
        EXPECT_EQ(b[2], c.blocks);
        // The pointer is stored low byte first: 0x9A00 for the appended structure is 0x00 at 0x18
        // and 0x9A at 0x19.
        EXPECT_EQ(b[0x18] | b[0x19] << 8, int(c.pcir));
        const uint8_t* p = &b[c.pcir];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "PCIR");
        // The two IDs are little-endian too, the first argument at offset 4 and the second at
        // offset 6.
        EXPECT_EQ(p[4] | p[5] << 8, 0x1BE7);
        EXPECT_EQ(p[6] | p[7] << 8, 0x4005);
        // The structure has its own image length in 512-byte blocks, which has to agree with the
        // header's length byte when a block is added.
        EXPECT_EQ(size_t(p[0x10] | p[0x11] << 8), c.blocks);
        // The sum is kept to eight bits, so zero means that all bytes add up to a multiple of 256,
        // as an option ROM requires.
        uint8_t sum = 0;
        for (uint8_t x : b)
            sum = uint8_t(sum + x);
        EXPECT_EQ(sum, 0);
        // The comparison starts at 0x1A, just past the pointer, because the header before it may
        // change. It ends at the structure, or one byte short of the old image's end when the
        // structure was appended behind it.
        EXPECT_TRUE(std::equal(c.image.begin() + 0x1A, c.image.begin() + std::min(c.pcir, c.image.size() - 1),
                               b.begin() + 0x1A))
            << "the code is kept";
    }
    // A structure the function makes from nothing has fields that the loop does not look at; this
    // builds one such image to check them at the start of its last block, 77 * 512.
    const std::vector<uint8_t> appended = [&] {
        std::vector<uint8_t> b = rom(77, 0);
        Host::NameVideoRomFunction(&b, 0x1BE7, 0x4005);
        return b;
    }();
    EXPECT_EQ(appended[77 * 512 + 0x0F], 0x03) << "a display controller";
    EXPECT_EQ(appended[77 * 512 + 0x15], 0x80) << "the last image";
}

// A firmware image is whole 64 KB blocks and fits the 2 MB firmware area;
// the file's bytes are taken as they are.
TEST(HostOptions, FirmwareImagesAreCheckedAndTaken)
{
    const std::string path = ::testing::TempDir() + "monhost-firmware-" + std::to_string(getpid()) + ".bin";
    // The sizes sit on both sides of each limit: 64 KB passes and one byte more does not; 2 MB is
    // 32 blocks and passes, while 33 blocks do not. Zero is refused although it is a multiple of
    // 64 KB.
    const struct {
        size_t size;
        bool good;
    } cases[] = {{0, false}, {4096, false}, {64 * 1024, true}, {64 * 1024 + 1, false}, {128 * 1024, true},
                 {2 << 20, true}, {(2 << 20) + 64 * 1024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The pattern adds the number of the 4 KB page to a repeating run, so neighbouring pages
        // differ: byte 0 is 0 and byte 4096 is 1. A chunk read twice or left out would show in the
        // comparison.
        std::vector<uint8_t> bytes(c.size);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
        Parsed p = Parse({"--firmware", path, "--ram", "64", "--backend", "vtx"});
        if (!c.good) {
            EXPECT_EQ(p.status, Host::ParseStatus::BAD);
            // The message gives the file's real size, so it is built from the row.
            EXPECT_EQ(p.err, "monhost: --firmware takes an image of whole 64 KB blocks, 2048 KB at most (this one has " +
                                 std::to_string(c.size) + " bytes), not '" + path + "'\n");
            continue;
        }
        ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
        EXPECT_EQ(p.options.firmwarePath, path);
        // The parser loads the contents, not just the name, so the options already hold the whole
        // image when it returns.
        EXPECT_EQ(p.options.firmware, bytes);
        EXPECT_EQ(p.options.ramMb, 64u);
        EXPECT_EQ(p.options.backEnd, "vtx");
    }
    std::remove(path.c_str());
    Parsed defaults = Parse({});
    EXPECT_TRUE(defaults.options.firmware.empty());
    EXPECT_EQ(defaults.options.ramMb, 256u);
    EXPECT_EQ(defaults.options.backEnd, "auto");
}

// ",if=" puts a drive on the IDE positions or the AHCI ports, each counted
// on its own.
TEST(HostOptions, DrivesChooseTheirController)
{
    const std::string img = ::testing::TempDir() + "options-" + std::to_string(getpid()) + ".img";
    FILE* f = std::fopen(img.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 2048 bytes are enough for a hard disk's 512-byte sector and for one sector of a CD, so one
    // file serves as both.
    const std::vector<char> bytes(2048, 0);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // One disk and one CD go to each controller; the last `--cdrom` has no `,if=` and ends up on
    // IDE. The loop below adds four more AHCI disks to make five.
    std::vector<std::string> args = {"--hd", img + ",ro,if=ahci", "--cdrom", img + ",if=ahci", "--hd", img + ",if=ide",
                                     "--cdrom", img};
    for (int i = 0; i < 4; i++)
        args.insert(args.end(), {"--hd", img + ",ro,if=ahci"});
    Parsed p = Parse(args);
    ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
    ASSERT_EQ(p.options.ahciDisks.size(), 5u);
    EXPECT_TRUE(p.options.ahciDisks[0].readOnly);
    EXPECT_EQ(p.options.ahciDisks[0].path, img);
    EXPECT_EQ(p.options.ahciCdrom, img);
    // The optical drive comes after all AHCI disks, wherever it stood on the command line: five
    // disks take ports 0 to 4 and it gets 5, although only one disk was named before it.
    EXPECT_EQ(Host::CdromAhciPort(p.options), 5u);
    ASSERT_EQ(p.options.hardDisks.size(), 1u);
    EXPECT_FALSE(p.options.hardDisks[0].readOnly);
    EXPECT_EQ(p.options.cdrom, img);

    // In the rows with two options the first is good, and the second one clashes with it, so the
    // error quotes the last argument.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--hd", img + ",if=scsi"}, "--hd takes the controller ide, ahci, lsi or buslogic after if="},
        {{"--cdrom", img + ",if="}, "--cdrom takes the controller ide, ahci, lsi or buslogic after if="},
        {{"--hd", ",if=ahci"}, "--hd takes FILE, FILE,ro, and ,if=ide|ahci|lsi|buslogic after either"},
        {{"--cdrom", img + ",if=ahci", "--cdrom", img + ",if=ahci"}, "--cdrom is given once for each controller"},
        {{"--cdrom", img + ",if=lsi", "--cdrom", img + ",if=lsi"}, "--cdrom is given once for each controller"},
        {{"--hd", img + ",if=lsi", "--hd", img + ",if=buslogic"},
         "--hd finds the SCSI controller lsi chosen already (one SCSI controller at most)"},
    };
    for (const Case& c : cases) {
        Parsed bad = Parse(c.args);
        EXPECT_EQ(bad.status, Host::ParseStatus::BAD);
        EXPECT_EQ(bad.err, "monhost: " + c.err + ", not '" + c.args.back() + "'\n");
    }
    // Five disks and the optical drive already fill the AHCI ports, so one more disk has no place.
    // The check looks only for the start of the message.
    args.insert(args.end(), {"--hd", img + ",if=ahci"});
    EXPECT_NE(Parse(args).err.find("--hd finds no AHCI port left"), std::string::npos);

    // The SCSI controller's targets: the disks first, the optical drive
    // after them, seven devices at most.
    std::vector<std::string> scsi = {"--cdrom", img + ",if=buslogic", "--hd", img + ",ro,if=buslogic"};
    // The CD is named first but the disk still gets target 0 and the CD target 1.
    Parsed s = Parse(scsi);
    ASSERT_EQ(s.status, Host::ParseStatus::RUN) << s.err;
    EXPECT_EQ(s.options.scsiController, "buslogic");
    ASSERT_EQ(s.options.scsiDisks.size(), 1u);
    EXPECT_TRUE(s.options.scsiDisks[0].readOnly);
    EXPECT_EQ(Host::CdromScsiTarget(s.options), 1u);
    // One disk and the CD are there already; five more disks make seven devices, and the sixth is
    // the one refused.
    for (int i = 0; i < 6; i++)
        scsi.insert(scsi.end(), {"--hd", img + ",if=buslogic"});
    EXPECT_NE(Parse(scsi).err.find("--hd finds no SCSI target left"), std::string::npos);
    std::remove(img.c_str());
}

TEST(HostOptions, HelpListsEveryOption)
{
    // `--help` stands between a good option and an unknown one: it decides the result, and
    // `--bogus` after it is not reported, which the empty error text at the end confirms.
    Parsed p = Parse({"--vcpus", "3", "--help", "--bogus"});
    EXPECT_EQ(p.status, Host::ParseStatus::HELP);
    // Each entry is the option with its value's form as the help prints it, so a change to either
    // in the help text needs the same change here.
    for (const char* name : {"--vcpus N", "--run-ms MS", "--setting KEY=VALUE", "--speaker count|FILE.wav",
                             "--com1 stdio|file:PATH|pty", "--lpt3 FILE", "--keys TEXT", "--power-button MS",
                             "--sleep-button MS", "--cpu-count N@MS", "--memory-mb N@MS", "--battery REMAINING/FULL",
                             "--smc-key KEY[:TYPE]=HEX", "--hd FILE[,ro][,if=ide|ahci|lsi|buslogic]", "--cdrom FILE[,if=ide|ahci|lsi|buslogic]", "--fd FILE[,ro]",
                             "--ram MB", "--firmware FILE", "--backend auto|vtx|svm|re", "--guest-os other|linux", "--vga-rom FILE", "--help"})
        EXPECT_NE(p.out.find(name), std::string::npos) << name;
    EXPECT_TRUE(p.err.empty());
}

} // namespace
