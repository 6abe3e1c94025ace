// The host program's gdb bridge: a raw client sees the protocol's
// answers (a second client refused, bad packets answered), then Debian's
// gdb in batch mode reads registers and memory, steps, stops at a
// breakpoint whose INT3 is out while stopped, asks the monitor commands
// and detaches, after which the counting guest counts on. Debug-
// register breakpoints and watchpoints stop either VCPU of the counting
// guest on both hardware back ends; a guest that changes its code width
// makes the client reattach.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "support/RunCommand.h"
#include "TestPaths.h"

extern "C" const uint8_t GuestSmpCount[], GuestSmpCountEnd[];
extern "C" const uint8_t GuestModeSwitch[], GuestModeSwitchEnd[];

namespace {

std::string Temp(const char* what) { return ::testing::TempDir() + "monhost-gdb-" + what + "-" + std::to_string(getpid()); }

int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives within the time, up to a '#xx' ending or a lone ack.
std::string Receive(int fd, int ms = 10000)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char c;
        if (recv(fd, &c, 1, 0) <= 0)
            break;
        got += c;
        const size_t hash = got.find('#');
        if (hash != std::string::npos && got.size() >= hash + 3)
            break;
        if (got == "-")
            break;
    }
    return got;
}

std::string Packet(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum += uint8_t(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    return "$" + body + tail;
}

std::string Exchange(int fd, const std::string& raw)
{
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    return Receive(fd);
}

constexpr uint16_t kUnreachedLimit = 0xFFFF;

// The counting guest with one application processor counting to limit.
std::string CountingFirmware(uint16_t limit)
{
    std::vector<uint8_t> image(GuestSmpCount, GuestSmpCountEnd);
    image.at(0xFFE0) = 1;
    std::memcpy(&image.at(0xFFE2), &limit, sizeof limit);
    const std::string firmware = Temp("counter") + ".bin";
    std::ofstream(firmware, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return firmware;
}

// Starts the host program with a gdb port: the port, 0 when it failed.
uint16_t StartWithGdb(ChildProgram* host, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {MON_HOST_PATH, "--ram", "64", "--setting", "kernel.dmm_size_mb=8",
                                    "--log", Temp("log"), "--gdb", "tcp::0"};
    all.insert(all.end(), args.begin(), args.end());
    std::string why;
    if (!host->Start(all, false, &why))
        return 0;
    const auto deadline = ChildProgram::Clock::now() + std::chrono::seconds(60);
    const size_t at = host->WaitFor("gdb on 127.0.0.1:", deadline);
    if (at == std::string::npos || host->WaitFor("\n", deadline, at) == std::string::npos)
        return 0;
    return uint16_t(std::stoul(host->Output().substr(at + 17)));
}

std::string RunGdb(uint16_t port, const std::string& commands)
{
    const std::string script = Temp("script") + ".gdb";
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port << "\n"
                          << commands;
    return RunCommand("timeout 300 gdb -batch -x " + script + " 2>&1");
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until the file holds the text: the counting guest prints its first
// number in 32-bit code, past the code-width change a client attached
// earlier would be told to reattach for.
bool WaitForFileText(const std::string& path, const std::string& text)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (FileText(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Detached, the counting guest counts on: two numbers past the last one
// COM1 holds. Its limit is out of reach (kUnreachedLimit), so that the
// client never finds the guest ended, however long it takes to attach.
void ExpectCountsOn(ChildProgram* host, const std::string& com)
{
    const std::string text = FileText(com);
    const std::regex number("([0-9A-F]{4})\r\n");
    unsigned last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        last = unsigned(std::stoul((*it)[1], nullptr, 16));
    char next[8];
    std::snprintf(next, sizeof next, "%04X\r\n", last + 2);
    EXPECT_TRUE(WaitForFileText(com, next)) << host->Tail();
    host->Stop();
}

std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Packets up to the one that begins with `last`: the console texts of the
// O packets before it, then that packet's body.
std::string ReceiveUntil(int fd, const std::string& last, int ms)
{
    std::string texts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        std::string got = Receive(fd, 1000);
        const size_t dollar = got.find('$'), hash = got.find('#');
        if (dollar == std::string::npos || hash == std::string::npos)
            continue;
        send(fd, "+", 1, MSG_NOSIGNAL);
        const std::string body = got.substr(dollar + 1, hash - dollar - 1);
        if (body[0] == 'O' && body != "OK")
            texts += FromHex(body.substr(1));
        else if (body.rfind(last, 0) == 0)
            return texts + body;
    }
    return texts + "(no " + last + ")";
}

TEST(MonHostGdb, AClientStopsTheGuestAndDetachesFromIt)
{
    if (RunCommand("command -v gdb").empty())
        GTEST_SKIP() << "gdb is not installed (tools/setup.sh)";
    std::vector<uint8_t> image(GuestSmpCount, GuestSmpCountEnd);
    ASSERT_EQ(image.size(), 0x10000u);
    image.at(0xFFE0) = 1;
    const uint16_t limit = kUnreachedLimit;
    std::memcpy(&image.at(0xFFE2), &limit, sizeof limit);
    const std::string firmware = Temp("counter") + ".bin", com = Temp("com1");
    std::ofstream(firmware, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    std::remove(com.c_str());

    ChildProgram host;
    std::string why;
    ASSERT_TRUE(host.Start({MON_HOST_PATH, "--firmware", firmware, "--vcpus", "2", "--ram", "64", "--setting",
                            "kernel.dmm_size_mb=8", "--com1", "file:" + com, "--log", Temp("log"), "--run-ms",
                            "200000", "--gdb", "tcp::0"},
                           false, &why))
        << why;
    const auto deadline = ChildProgram::Clock::now() + std::chrono::seconds(60);
    const size_t at = host.WaitFor("gdb on 127.0.0.1:", deadline);
    ASSERT_NE(at, std::string::npos) << host.Tail();
    ASSERT_NE(host.WaitFor("\n", deadline, at), std::string::npos);
    const uint16_t port = uint16_t(std::stoul(host.Output().substr(at + 17)));
    ASSERT_TRUE(WaitForFileText(com, "0001\r\n")) << host.Tail();

    // A raw client: the stop, a refused second client, bad packets.
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    send(fd, "$?#3f", 5, MSG_NOSIGNAL);
    EXPECT_NE(Receive(fd, 120000).find("$T"), std::string::npos) << "the first stop";
    int second = Connect(port);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Receive(second), "$E10#a6") << "a second client is refused";
    close(second);
    EXPECT_EQ(Exchange(fd, "$m10#00"), "-") << "a bad checksum";
    EXPECT_NE(Exchange(fd, Packet("mzz")).find("$E01"), std::string::npos);
    EXPECT_NE(Exchange(fd, Packet("Z9,1000,1")).find("$E01"), std::string::npos);
    EXPECT_NE(Exchange(fd, Packet("Z1,1001,4")).find("$OK"), std::string::npos) << "execute: length 1";
    EXPECT_NE(Exchange(fd, Packet("Z2,1002,4")).find("$E04"), std::string::npos) << "misaligned watch";
    EXPECT_NE(Exchange(fd, Packet("Z2,1000,3")).find("$E04"), std::string::npos) << "no 3-byte watch";
    EXPECT_NE(Exchange(fd, Packet("Z2,1008,8")).find("$OK"), std::string::npos);
    close(fd);

    // gdb: registers, memory, a step, a breakpoint, the monitor commands.
    const std::string script = Temp("script") + ".gdb";
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port
                          << "\ninfo threads\ninfo registers\nx/32xb $pc\nstepi\nbreak *0xf01ec\n"
                             "x/1xb 0xf01ec\ncontinue\nx/1xb 0xf01ec\ndelete\nmonitor mode\n"
                             "monitor cpu 0 3\ndetach\n";
    const std::string out = RunCommand("timeout 120 gdb -batch -x " + script + " 2>&1");
    EXPECT_NE(out.find("Thread 2"), std::string::npos) << out;
    EXPECT_NE(out.find("eip            0x"), std::string::npos) << out;
    EXPECT_NE(out.find("eflags"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, 0x000f01ec"), std::string::npos) << out;
    // While stopped the code reads as it was: no 0xcc at the breakpoint.
    EXPECT_EQ(out.find("0xf01ec:\t0xcc"), std::string::npos) << out;
    EXPECT_NE(out.find("arch "), std::string::npos) << out;
    EXPECT_NE(out.find("GuestDebuggerPrintCpu for vcpu: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("cr0 "), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;

    ExpectCountsOn(&host, com);
}

} // namespace

namespace {

// On both hardware back ends: an INT3 breakpoint, then hbreak and watch
// through DR0-DR3 and DR7: the breakpoint stops the processor that counts
// in 32-bit code; the watchpoint on the counter stops whichever VCPU
// writes it, both in turn; VMREAD reads the named VCPU's VMCS, and the
// backtrace of a VCPU comes back; detached, the guest counts on.
TEST(MonHostGdb, DebugRegisterBreakpointsStopEitherVcpu)
{
    if (RunCommand("command -v gdb").empty())
        GTEST_SKIP() << "gdb is not installed (tools/setup.sh)";
    for (const char* backend : {"svm", "vtx"}) {
        SCOPED_TRACE(backend);
        const std::string com = Temp("com1") + backend;
        std::remove(com.c_str());
        ChildProgram host;
        const uint16_t port =
            StartWithGdb(&host, {"--firmware", CountingFirmware(kUnreachedLimit), "--vcpus", "2", "--backend", backend,
                                 "--com1", "file:" + com, "--run-ms", "300000"});
        ASSERT_NE(port, 0) << host.Tail();
        ASSERT_TRUE(WaitForFileText(com, "0001\r\n")) << host.Tail();
        std::string commands = "break *0xf01ec\ncontinue\ndelete\nhbreak *0xf01b9\ncontinue\nprint/x $eip\n"
                               "delete\nwatch *(short*)0x608\n";
        for (int i = 0; i < 6; i++)
            commands += "continue\nprint/x $_thread\n";
        commands += "delete\nmonitor vmread 0 681e\nmonitor vmread 1 681e\nmonitor bt 1\ndetach\n";
        const std::string out = RunGdb(port, commands);
        EXPECT_NE(out.find("Breakpoint 1, 0x000f01ec"), std::string::npos) << out;
        EXPECT_NE(out.find("Hardware assisted breakpoint 2 at 0xf01b9"), std::string::npos) << out;
        EXPECT_NE(out.find("hit Breakpoint 2, 0x000f01b9"), std::string::npos) << out;
        EXPECT_NE(out.find("= 0xf01b9"), std::string::npos) << out;
        EXPECT_NE(out.find("Hardware watchpoint 3: *(short*)0x608"), std::string::npos) << out;
        // Each hit is one increment of the counter, by one VCPU or the other.
        size_t hits = 0;
        for (size_t at = out.find("New value = "); at != std::string::npos; at = out.find("New value = ", at + 1))
            hits++;
        EXPECT_GE(hits, 5u) << out;
        EXPECT_NE(out.find("= 0x1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("= 0x2\n"), std::string::npos) << "both VCPUs write the counter\n" << out;
        // VMREAD reads the named VCPU's VMCS: the guest RIP of the one in
        // flat 32-bit code at F0000h and up, of the one in real mode an
        // offset in its segment. Either may run in the emulator just then.
        if (std::string(backend) == "vtx") {
            std::map<int, uint64_t> rip;
            const std::regex line("GuestDebuggerVmRead vcpu (\\d) VMREAD\\[[^\\]]*\\]= (?:0x)?([0-9a-fA-F]+)");
            for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
                rip[std::stoi((*it)[1])] = std::stoull((*it)[2], nullptr, 16);
            EXPECT_FALSE(rip.empty()) << out;
            for (int v : {0, 1}) {
                if (!rip.count(v)) {
                    EXPECT_NE(out.find("GuestDebuggerVmRead vcpu is NOT in VTX " + std::to_string(v)), std::string::npos)
                        << out;
                }
            }
            if (rip.count(0)) {
                EXPECT_TRUE(rip[0] >= 0xF0000 && rip[0] < 0x100000) << out;
            }
            if (rip.count(1)) {
                EXPECT_LT(rip[1], 0x10000u) << out;
            }
        } else {
            EXPECT_NE(out.find("GuestDebuggerVmRead vcpu is NOT in VTX 1"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("------------ Monitor Backtrace [VCPU1] ------------"), std::string::npos) << out;
        EXPECT_NE(out.find("mon.stack: <"), std::string::npos) << out;
        EXPECT_NE(out.find("detached"), std::string::npos) << out;
        ExpectCountsOn(&host, com);
    }
}

// The guest goes from 16-bit to 32-bit and then to 64-bit code while a
// client is attached: each change tells the client to reattach with the new
// width and ends its session; the client that attaches again finds the
// guest stopped, and once it detaches the guest runs to its end.
TEST(MonHostGdb, ACodeWidthChangeAsksTheClientToReattach)
{
    for (const char* backend : {"vtx", "svm"}) {
        SCOPED_TRACE(backend);
        const std::vector<uint8_t> image(GuestModeSwitch, GuestModeSwitchEnd);
        ASSERT_EQ(image.size(), 0x10000u);
        const std::string firmware = Temp("modes") + ".bin", com = Temp("com1-modes") + backend;
        std::ofstream(firmware, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
        std::remove(com.c_str());
        ChildProgram host;
        const uint16_t port =
            StartWithGdb(&host, {"--firmware", firmware, "--backend", backend, "--com1", "file:" + com,
                                 "--run-ms", "200000", "-S"});
        ASSERT_NE(port, 0) << host.Tail();

        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        send(fd, "$?#3f", 5, MSG_NOSIGNAL);
        EXPECT_NE(ReceiveUntil(fd, "T", 60000).find("T05"), std::string::npos);
        send(fd, "$c#63", 5, MSG_NOSIGNAL);
        EXPECT_EQ(ReceiveUntil(fd, "W", 120000), "CheckMode:Please reattach arch to 32bit\nW01");
        close(fd);

        // Reattached in 32-bit code: a stop reply, then on to long mode.
        const int again = Connect(port);
        ASSERT_GE(again, 0);
        send(again, "$?#3f", 5, MSG_NOSIGNAL);
        EXPECT_NE(ReceiveUntil(again, "T", 60000).find("T05"), std::string::npos) << host.Tail();
        send(again, "$c#63", 5, MSG_NOSIGNAL);
        EXPECT_EQ(ReceiveUntil(again, "W", 120000), "CheckMode:Please reattach arch to 64bit\nW01") << host.Tail();
        close(again);

        // Reattached in 64-bit code: the registers are the wide ones, and the
        // detach is answered and lets the guest say so on COM1.
        const int last = Connect(port);
        ASSERT_GE(last, 0);
        send(last, "$?#3f", 5, MSG_NOSIGNAL);
        EXPECT_NE(ReceiveUntil(last, "T", 60000).find("T05"), std::string::npos) << host.Tail();
        send(last, Packet("g").data(), Packet("g").size(), MSG_NOSIGNAL);
        // Sixteen 64-bit registers and RIP, EFLAGS, six selectors, x87.
        EXPECT_EQ(ReceiveUntil(last, "", 20000).size(), 17u * 16 + 7 * 8 + 160 + 64);
        send(last, "$D#44", 5, MSG_NOSIGNAL);
        EXPECT_EQ(ReceiveUntil(last, "OK", 20000), "OK") << host.Tail();
        close(last);
        EXPECT_TRUE(WaitForFileText(com, "long\r\n")) << FileText(com) << host.Tail();
        host.Stop();
    }
}

} // namespace
