// The host program's gdb bridge: a raw client sees the protocol's
// answers (a second client refused, bad packets answered), then Debian's
// gdb in batch mode reads registers and memory, steps, stops at a
// breakpoint whose INT3 is out while stopped, asks the monitor commands
// and detaches, after which the counting guest runs to its end.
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
#include <string>
#include <vector>

#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "support/RunCommand.h"

extern "C" const uint8_t GuestSmpCount[], GuestSmpCountEnd[];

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

TEST(MonHostGdb, AClientStopsTheGuestAndDetachesFromIt)
{
    if (RunCommand("command -v gdb").empty())
        GTEST_SKIP() << "gdb is not installed (tools/setup.sh)";
    std::vector<uint8_t> image(GuestSmpCount, GuestSmpCountEnd);
    ASSERT_EQ(image.size(), 0x10000u);
    image.at(0xFFE0) = 1;
    const uint16_t limit = 0x100;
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

    // Detached, the guest counts to its end and turns the machine off.
    int status = -1;
    ASSERT_TRUE(host.WaitExit(ChildProgram::Clock::now() + std::chrono::seconds(180), &status)) << host.Tail();
    EXPECT_EQ(status, 0) << host.Tail();
    std::ifstream in(com);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("0100\r\ndone\r\n"), std::string::npos) << text;
}

} // namespace
