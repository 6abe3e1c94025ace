// The host ends of the guest's network cards: per card a user-mode network
// (libslirp: DHCP, DNS, UDP and TCP to the host, forwarded host ports) or a
// UNIX datagram socket shared with another card (of this program or of
// another), served by one network thread. The monitor's transmit kicks
// wake the thread, which drains the card's transmit ring; frames for the
// card go into its receive ring and the card's monitor device is signalled.
// The card's buffer is also the guest's: every word of it is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Host {

class Application;

// A card as the command line gives it.
struct NicOption {
    std::string model;           // ne2k, pvnet, virtio, e1000, e1000e
    enum class End { NONE, USER, SOCKET } end = End::NONE;
    std::string socketPath;      // SOCKET: the wire's name
    struct HostFwd {
        bool udp = false;
        uint16_t hostPort = 0;
        uint16_t guestPort = 0;
    };
    std::vector<HostFwd> hostFwds;
};

// Parses "model=M,net=user[,hostfwd=udp::H-:G]..." or "...,net=socket:PATH";
// false with the reason.
bool ParseNicOption(const std::string& text, NicOption* nic, std::string* why);
// The configuration table's model byte of a model name, or -1 when this
// program cannot run that model.
int NicModelByte(const std::string& model);
// The station address the program gives card n.
void NicMacAddress(uint32_t n, uint8_t mac[6]);

// What an end saw, for the tests: frames sent by the card and delivered
// to it, and requests by code.
struct NetEndCounts {
    uint64_t framesOut = 0;
    uint64_t framesIn = 0;
    uint64_t dropped = 0;
    uint32_t requests[12] = {};
};
// What the ends need of the host: the card's network buffer (null until
// the monitor allocated it), ASYNC_MEMORY, and the signal of the card's
// monitor device.
struct NetEndHost {
    std::function<uint8_t*(uint32_t card)> buffer;
    std::function<uint8_t*()> async;
    std::function<void(uint32_t card)> signal;
    // Guest memory, for a virtio card's transmit queue; false when the
    // range is not guest memory.
    std::function<bool(uint64_t phys, void* dst, uint32_t length)> guestRead;
    std::function<bool(uint64_t phys, const void* src, uint32_t length)> guestWrite;
    // An 8254x card's register image (E1000_BUFF_MEMORY), null until the
    // monitor allocated it.
    std::function<uint8_t*(uint32_t card)> e1000Buffer;
};

class NetEnds;
void CloseNetEnds(NetEnds* ends);
struct NetEndsDeleter {
    void operator()(NetEnds* ends) const { CloseNetEnds(ends); }
};
using NetEndsPtr = std::unique_ptr<NetEnds, NetEndsDeleter>;
// Opens the ends of the cards; null with the reason.
NetEndsPtr OpenNetEnds(const std::vector<NicOption>& nics, std::string* error);
// The ends the back ends serve; null: none. Set before the VCPUs start,
// kept until they have stopped.
void SetNetEnds(NetEnds* ends);

// Starts and stops the network thread; Activate wakes it for the card's
// transmit ring, Request acts on the card's request slot.
void NetEndsStartWith(NetEnds* ends, NetEndHost host);
void NetEndsStopThread(NetEnds* ends);
void NetEndsActivate(NetEnds* ends, uint32_t card);
void NetEndsRequestOf(NetEnds* ends, uint32_t card);
NetEndCounts NetEndCountsOf(NetEnds* ends, uint32_t card);

// The back-end table's hooks.
void NetEndsStart(Application& app);
void NetEndsStop(Application& app);
template <uint32_t CARD> void NetEndActivate(Application& app);
// The monitor's request for a card (API_PROCESS_NETEVENT): its slot is read.
void NetEndsRequest(Application& app, const uint8_t* payload, uint32_t bytes);

} // namespace Host
