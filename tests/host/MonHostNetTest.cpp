// The network guest (tests/guest/NetDhcp.s) under the host program on each
// card model with the user network: it gets its address by DHCP and echoes
// a datagram sent to the host program's forwarded UDP port. Across a state
// image: the machine is suspended while the guest waits for the datagram,
// and a new process resumes it; a datagram sent then crosses both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "TestPaths.h"

extern "C" const uint8_t GuestNetDhcp[], GuestNetDhcpEnd[];

namespace {

// The byte the image reads the paravirtual switch from.
constexpr size_t kPvModeOffset = 0xFFE0;
constexpr int kGuestPort = 5007;
constexpr auto kLimit = std::chrono::seconds(120);

struct NicCase {
    const char* name;
    const char* model;            // --nic model=
    bool pv;                      // the guest switches the card to the paravirtual card
};

void PrintTo(const NicCase& c, std::ostream* os) { *os << c.name; }

std::string TempPath(const std::string& what)
{
    return ::testing::TempDir() + "monhost-net-" + what + "-" + std::to_string(getpid());
}

std::string WriteImage(const NicCase& c)
{
    std::vector<uint8_t> image(GuestNetDhcp, GuestNetDhcpEnd);
    image.at(kPvModeOffset) = c.pv ? 1 : 0;
    const std::string path = TempPath(std::string("guest-") + c.name) + ".bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out ? path : "";
}

// A UDP socket on the loopback for the test's side of the forwarded port.
class Datagrams {
public:
    Datagrams() : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const timeval wait = {0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Datagrams() { close(fd_); }
    // A port free on the loopback now, for the host program to forward.
    static int FreePort()
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
        close(s);
        return ntohs(a.sin_port);
    }
    // Sends payload to the port again every 200 ms until an answer comes
    // or the program ends: the answer, or "" for none.
    std::string Exchange(int port, const std::string& payload, ChildProgram& program)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto deadline = program.Started() + kLimit;
        while (ChildProgram::Clock::now() < deadline) {
            sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            char buf[2048];
            const ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got > 0)
                return std::string(buf, size_t(got));
            if (program.WaitFor("monhost: the guest turned the machine off", ChildProgram::Clock::now()) !=
                std::string::npos)
                return "";
        }
        return "";
    }

private:
    int fd_;
};

std::vector<std::string> Machine(const std::string& firmware, const NicCase& c, int port, const std::string& log)
{
    return {MON_HOST_PATH, "--firmware", firmware, "--vcpus", "1", "--ram", "64", "--setting",
            "kernel.dmm_size_mb=8", "--com1", "stdio", "--run-ms", "120000", "--log", log, "--nic",
            std::string("model=") + c.model + ",net=user,hostfwd=udp::" + std::to_string(port) + "-:" +
                std::to_string(kGuestPort)};
}

constexpr char kBound[] = "DHCP 10.0.2.15\r\n";

class MonHostNet : public ::testing::TestWithParam<NicCase> {};

TEST_P(MonHostNet, TheGuestGetsItsAddressByDhcpAndEchoesTheForwardedPort)
{
    const NicCase& c = GetParam();
    ASSERT_EQ(GuestNetDhcpEnd - GuestNetDhcp, 0x10000);
    const std::string firmware = WriteImage(c), log = LogPath();
    ASSERT_FALSE(firmware.empty());
    const int port = Datagrams::FreePort();
    ChildProgram host;
    std::string why;
    ASSERT_TRUE(host.Start(Machine(firmware, c, port, log), false, &why)) << why;
    ASSERT_NE(host.WaitFor(kBound, host.Started() + kLimit), std::string::npos) << host.Tail();
    EXPECT_NE(host.Output().find("card 02:4d:4f:4e:00:00\r\n"), std::string::npos) << host.Tail();
    Datagrams udp;
    const std::string payload = std::string("echo from the host to ") + c.name;
    EXPECT_EQ(udp.Exchange(port, payload, host), payload) << host.Tail();
    int status = -1;
    ASSERT_TRUE(host.WaitExit(host.Started() + kLimit, &status)) << host.Tail();
    EXPECT_EQ(status, 0) << host.Tail();
    EXPECT_NE(host.Output().find("UDP echoed\r\n"), std::string::npos) << host.Tail();
    EXPECT_NE(host.Output().find("monhost: the guest turned the machine off\n"), std::string::npos) << host.Tail();
    std::remove(firmware.c_str());
    std::remove(log.c_str());
}

// Suspended (SIGTERM) once bound, resumed by a new process: the card's
// rings, registers and the host's view of them come back, so a datagram
// sent after the resume is received and its echo sent.
TEST_P(MonHostNet, AResumedGuestEchoesADatagramSentAfterTheResume)
{
    const NicCase& c = GetParam();
    const std::string firmware = WriteImage(c), log = LogPath();
    const std::string image = TempPath(std::string("state-") + c.name) + ".img";
    std::remove(image.c_str());
    const int port = Datagrams::FreePort();
    ChildProgram first;
    std::string why;
    std::vector<std::string> args = Machine(firmware, c, port, log);
    args.insert(args.end(), {"--suspend-to", image});
    ASSERT_TRUE(first.Start(args, false, &why)) << why;
    ASSERT_NE(first.WaitFor(kBound, first.Started() + kLimit), std::string::npos) << first.Tail();
    ASSERT_TRUE(first.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(first.WaitExit(first.Started() + kLimit, &status)) << first.Tail();
    ASSERT_NE(first.Output().find("monhost: the machine's state is saved in " + image), std::string::npos)
        << first.Tail();

    ChildProgram second;
    args = Machine(firmware, c, port, log);
    args.insert(args.end(), {"--resume", image});
    ASSERT_TRUE(second.Start(args, false, &why)) << why;
    Datagrams udp;
    const std::string payload = std::string("after the resume, to ") + c.name;
    EXPECT_EQ(udp.Exchange(port, payload, second), payload) << second.Tail();
    ASSERT_TRUE(second.WaitExit(second.Started() + kLimit, &status)) << second.Tail();
    EXPECT_EQ(status, 0) << second.Tail();
    EXPECT_NE(second.Output().find("UDP echoed\r\n"), std::string::npos) << second.Tail();
    for (const std::string& p : {firmware, image, log})
        std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cards, MonHostNet,
                         ::testing::Values(NicCase{"ne2k", "ne2k", false}, NicCase{"pvnet", "pvnet", true},
                                           NicCase{"virtio", "virtio", false}, NicCase{"e1000", "e1000", false},
                                           NicCase{"e1000e", "e1000e", false}),
                         [](const ::testing::TestParamInfo<NicCase>& i) { return std::string(i.param.name); });

} // namespace
