#include "NetEnd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <slirp/libslirp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Application.h"
#include "DeviceBackEnds.h"
#include "Driver.h"
#include "E1000Tx.h"
#include "Emulation/Network/NetCardsState.h"

namespace Host {

namespace {

constexpr uint32_t kCards = Mon::MAX_NET_DEVICES;
constexpr uint32_t kRingMask = Mon::NET_RING_BYTES - 1;
// What the host offers a virtio-net guest: its address, the link status,
// the control queue with receive modes, merged receive buffers.
constexpr uint32_t kVirtioFeatures = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 15);
constexpr uint32_t kVirtioMergedBuffers = 1u << 15;
constexpr uint32_t kVirtioTxQueueSize = 256;

int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool ParsePort(const std::string& s, uint16_t* port)
{
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(s);
    if (v == 0 || v > 65535)
        return false;
    *port = uint16_t(v);
    return true;
}

// "udp::HOSTPORT-:GUESTPORT" or "tcp::HOSTPORT-:GUESTPORT".
bool ParseHostFwd(const std::string& v, NicOption::HostFwd* f)
{
    const size_t dash = v.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string host = v.substr(0, dash), guest = v.substr(dash + 1);
    if (host.rfind("udp::", 0) == 0)
        f->udp = true;
    else if (host.rfind("tcp::", 0) != 0)
        return false;
    return guest.size() > 1 && guest[0] == ':' && ParsePort(host.substr(5), &f->hostPort) &&
           ParsePort(guest.substr(1), &f->guestPort);
}

struct SlirpTimer {
    SlirpTimerCb cb;
    void* opaque;
    int64_t expireMs = -1;       // -1: not armed
};

} // namespace

struct CardEnd {
    uint32_t index = 0;
    NicOption::End kind = NicOption::End::NONE;
    // The card's buffer, once the monitor has allocated it; taken on a VCPU
// thread (a request or a kick), the first time it is needed.
    std::atomic<uint8_t*> buffer{nullptr};
    std::atomic<bool> rxEnabled{false};
    std::atomic<bool> txKick{false};
    Slirp* slirp = nullptr;
    std::vector<NicOption::HostFwd> hostFwds;
    int sock = -1;
    std::string sockPath;
    sockaddr_un peer{};
    NetEndCounts counts;         // under the ends' mutex
    // A virtio-net card: the transmit queue the host serves from guest
    // memory (its ring's address, 0 while it has none) and the header
    // size in front of each frame.
    bool virtio = false;
    std::atomic<uint64_t> txRing{0};
    uint16_t txLastAvail = 0;    // the network thread's
    std::atomic<uint32_t> txHeader{10};
    // An 8254x card: its register image and the transmit queues the host
    // walks there (the network thread's).
    bool e1000 = false;
    std::atomic<uint8_t*> e1000Shared{nullptr};
    std::unique_ptr<E1000TxQueue> e1000Tx[2];
};

class NetEnds {
public:
    ~NetEnds();
    bool Open(const std::vector<NicOption>& nics, std::string* error);
    void Start(NetEndHost host);
    void Stop();
    void Activate(uint32_t card);
    void Request(uint32_t card);
    NetEndCounts Counts(uint32_t card);

    // The slirp callbacks' side.
    void Deliver(CardEnd* c, const uint8_t* frame, size_t length);
    std::vector<std::unique_ptr<SlirpTimer>> timers;
    std::vector<pollfd> pollFds;
    int wakeFd = -1;

private:
    void Run();
    uint8_t* BufferOf(CardEnd* c);
    void Drain(CardEnd* c);
    void DrainVirtio(CardEnd* c);
    void DrainE1000(CardEnd* c);
    void Send(CardEnd* c, const uint8_t* frame, uint32_t length);
    bool StartSlirp(CardEnd* c, std::string* error);

    std::unique_ptr<CardEnd> m_cards[kCards];
    NetEndHost m_host;
    bool m_hostSet = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
};

namespace {

NetEnds* g_NetEnds = nullptr;
std::mutex g_CountsMutex;

ssize_t SlirpSend(const void* buf, size_t len, void* opaque)
{
    auto* c = static_cast<CardEnd*>(opaque);
    g_NetEnds->Deliver(c, static_cast<const uint8_t*>(buf), len);
    return ssize_t(len);
}

void SlirpGuestError(const char*, void*) {}
int64_t SlirpClock(void*) { return NowNs(); }

void* SlirpTimerNew(SlirpTimerCb cb, void* cbOpaque, void*)
{
    auto t = std::make_unique<SlirpTimer>();
    t->cb = cb;
    t->opaque = cbOpaque;
    SlirpTimer* raw = t.get();
    g_NetEnds->timers.push_back(std::move(t));
    return raw;
}

void SlirpTimerFree(void* timer, void*)
{
    auto& v = g_NetEnds->timers;
    v.erase(std::remove_if(v.begin(), v.end(), [timer](const auto& t) { return t.get() == timer; }), v.end());
}

void SlirpTimerMod(void* timer, int64_t expireMs, void*) { static_cast<SlirpTimer*>(timer)->expireMs = expireMs; }
void SlirpRegisterFd(int, void*) {}
void SlirpUnregisterFd(int, void*) {}
void SlirpNotify(void*)
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(g_NetEnds->wakeFd, &one, sizeof one);
}

int SlirpAddPoll(int fd, int events, void* opaque)
{
    auto* fds = static_cast<std::vector<pollfd>*>(opaque);
    short e = 0;
    if (events & SLIRP_POLL_IN)
        e |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        e |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        e |= POLLPRI;
    fds->push_back({fd, e, 0});
    return int(fds->size() - 1);
}

int SlirpGetRevents(int idx, void* opaque)
{
    auto* fds = static_cast<std::vector<pollfd>*>(opaque);
    if (idx < 0 || size_t(idx) >= fds->size())
        return 0;
    const short r = (*fds)[size_t(idx)].revents;
    int e = 0;
    if (r & POLLIN)
        e |= SLIRP_POLL_IN;
    if (r & POLLOUT)
        e |= SLIRP_POLL_OUT;
    if (r & POLLPRI)
        e |= SLIRP_POLL_PRI;
    if (r & POLLERR)
        e |= SLIRP_POLL_ERR;
    if (r & POLLHUP)
        e |= SLIRP_POLL_HUP;
    return e;
}

const SlirpCb kSlirpCallbacks = {
    .send_packet = SlirpSend,
    .guest_error = SlirpGuestError,
    .clock_get_ns = SlirpClock,
    .timer_new = SlirpTimerNew,
    .timer_free = SlirpTimerFree,
    .timer_mod = SlirpTimerMod,
    .register_poll_fd = SlirpRegisterFd,
    .unregister_poll_fd = SlirpUnregisterFd,
    .notify = SlirpNotify,
    .init_completed = nullptr,
    .timer_new_opaque = nullptr,
};

// Binds one end of the wire at PATH.a, or at PATH.b when .a is taken; the
// peer is the other name.
int BindWire(const std::string& path, std::string* bound, sockaddr_un* peer, std::string* error)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    for (const char* side : {".a", ".b"}) {
        const std::string name = path + side;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (name.size() >= sizeof a.sun_path) {
            *error = "the socket path '" + path + "' is too long";
            break;
        }
        std::memcpy(a.sun_path, name.c_str(), name.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            continue;
        *bound = name;
        const std::string other = path + (side[1] == 'a' ? ".b" : ".a");
        peer->sun_family = AF_UNIX;
        std::memcpy(peer->sun_path, other.c_str(), other.size() + 1);
        return fd;
    }
    if (error->empty())
        *error = "cannot bind '" + path + ".a' or '" + path + ".b': " + std::strerror(errno);
    close(fd);
    return -1;
}

} // namespace

bool ParseNicOption(const std::string& text, NicOption* nic, std::string* why)
{
    *nic = {};
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "model" && !value.empty()) {
            nic->model = value;
        } else if (key == "net" && value == "user") {
            nic->end = NicOption::End::USER;
        } else if (key == "net" && value.rfind("socket:", 0) == 0 && value.size() > 7) {
            nic->end = NicOption::End::SOCKET;
            nic->socketPath = value.substr(7);
        } else if (key == "hostfwd") {
            NicOption::HostFwd f;
            if (!ParseHostFwd(value, &f)) {
                *why = "has a hostfwd that is not udp::HOSTPORT-:GUESTPORT or tcp::HOSTPORT-:GUESTPORT";
                return false;
            }
            nic->hostFwds.push_back(f);
        } else {
            *why = "does not know '" + item + "'";
            return false;
        }
        if (comma == text.size())
            break;
    }
    if (nic->model.empty()) {
        *why = "needs model=ne2k|pvnet|virtio|e1000|e1000e";
        return false;
    }
    if (NicModelByte(nic->model) < 0) {
        *why = "model '" + nic->model + "' is not a card this program emulates (ne2k, pvnet, virtio, e1000, e1000e)";
        return false;
    }
    if (!nic->hostFwds.empty() && nic->end != NicOption::End::USER) {
        *why = "takes hostfwd only with net=user";
        return false;
    }
    return true;
}

int NicModelByte(const std::string& model)
{
    // The paravirtual card is the guest driver's mode of an NE2000 card.
    if (model == "ne2k" || model == "pvnet")
        return Mon::NET_MODEL_NE2K;
    if (model == "virtio")
        return Mon::NET_MODEL_VIRTIO;
    if (model == "e1000")
        return Mon::NET_MODEL_E1000;
    if (model == "e1000e")
        return Mon::NET_MODEL_E1000E;
    return -1;
}

void NicMacAddress(uint32_t n, uint8_t mac[6])
{
    // A locally administered unicast address.
    const uint8_t a[6] = {0x02, 0x4D, 0x4F, 0x4E, 0x00, uint8_t(n)};
    std::memcpy(mac, a, 6);
}

NetEnds::~NetEnds()
{
    Stop();
    for (auto& c : m_cards) {
        if (!c)
            continue;
        if (c->slirp)
            slirp_cleanup(c->slirp);
        if (c->sock >= 0) {
            close(c->sock);
            unlink(c->sockPath.c_str());
        }
    }
    if (wakeFd >= 0)
        close(wakeFd);
    if (g_NetEnds == this)
        g_NetEnds = nullptr;
}

bool NetEnds::StartSlirp(CardEnd* c, std::string* error)
{
    SlirpConfig cfg{};
    cfg.version = 1;
    cfg.in_enabled = true;
    inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
    inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
    inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
    inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
    inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
    cfg.if_mtu = 1500;
    cfg.if_mru = 1500;
    c->slirp = slirp_new(&cfg, &kSlirpCallbacks, c);
    if (!c->slirp) {
        *error = "cannot start the user-mode network";
        return false;
    }
    for (const NicOption::HostFwd& f : c->hostFwds) {
        in_addr any{}, guest{};
        any.s_addr = htonl(INADDR_ANY);
        inet_pton(AF_INET, "10.0.2.15", &guest);
        if (slirp_add_hostfwd(c->slirp, f.udp ? 1 : 0, any, f.hostPort, guest, f.guestPort) != 0) {
            *error = std::string("cannot forward host ") + (f.udp ? "UDP" : "TCP") + " port " +
                     std::to_string(f.hostPort) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool NetEnds::Open(const std::vector<NicOption>& nics, std::string* error)
{
    if (nics.size() > kCards) {
        *error = "--nic: at most " + std::to_string(kCards) + " cards";
        return false;
    }
    g_NetEnds = this;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        *error = "--nic: cannot make the network thread's event";
        return false;
    }
    for (uint32_t n = 0; n < nics.size(); n++) {
        auto c = std::make_unique<CardEnd>();
        c->index = n;
        c->kind = nics[n].end;
        c->hostFwds = nics[n].hostFwds;
        c->virtio = NicModelByte(nics[n].model) == Mon::NET_MODEL_VIRTIO;
        c->e1000 = NicModelByte(nics[n].model) >= Mon::NET_MODEL_E1000;
        if (c->e1000)
            for (auto& q : c->e1000Tx)
                q = std::make_unique<E1000TxQueue>();
        // Kept from here on, so that an end that fails to start is still
        // cleaned up with the others.
        CardEnd* card = c.get();
        m_cards[n] = std::move(c);
        std::string why;
        if (card->kind == NicOption::End::USER && !StartSlirp(card, &why)) {
            *error = "--nic " + std::to_string(n) + ": " + why;
            return false;
        }
        if (card->kind == NicOption::End::SOCKET) {
            card->sock = BindWire(nics[n].socketPath, &card->sockPath, &card->peer, &why);
            if (card->sock < 0) {
                *error = "--nic " + std::to_string(n) + ": " + why;
                return false;
            }
        }
    }
    return true;
}

void NetEnds::Start(NetEndHost host)
{
    m_host = std::move(host);
    m_hostSet = true;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void NetEnds::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    SlirpNotify(nullptr);
    m_thread.join();
}

uint8_t* NetEnds::BufferOf(CardEnd* c)
{
    uint8_t* b = c->buffer.load();
    if (b || !m_hostSet)
        return b;
    b = m_host.buffer(c->index);
    if (b) {
        auto* h = reinterpret_cast<Mon::NetBuffHeader*>(b);
        // A card without an end is unplugged.
        __atomic_store_n(&h->cable, c->kind == NicOption::End::NONE ? 1u : 0u, __ATOMIC_SEQ_CST);
        if (c->virtio)
            __atomic_store_n(&h->host_feat, kVirtioFeatures, __ATOMIC_SEQ_CST);
        c->buffer = b;
    }
    return b;
}

void NetEnds::Activate(uint32_t card)
{
    if (card >= kCards || !m_cards[card])
        return;
    CardEnd* c = m_cards[card].get();
    BufferOf(c);
    if (c->e1000 && !c->e1000Shared.load() && m_host.e1000Buffer)
        c->e1000Shared = m_host.e1000Buffer(card);
    c->txKick = true;
    SlirpNotify(nullptr);
}

void NetEnds::Request(uint32_t card)
{
    if (card >= kCards || !m_cards[card] || !m_hostSet)
        return;
    CardEnd* c = m_cards[card].get();
    uint8_t* async = m_host.async();
    if (!async || !BufferOf(c))
        return;
    Mon::NetRerizRequest slot;
    std::memcpy(&slot, async + Mon::NET_REQUEST_SLOTS_OFFSET + sizeof slot * card, sizeof slot);
    {
        std::lock_guard<std::mutex> g(g_CountsMutex);
        if (slot.code < 12)
            c->counts.requests[slot.code]++;
    }
    if (slot.code == Mon::NETREQ_VIRTIO_TX_RING) {
        // The ring goes on where its used index stands: 0 for a new ring,
        // further on for one a resumed machine had in use.
        const uint64_t ring = slot.Argument();
        uint16_t used = 0;
        if (ring && m_host.guestRead)
            m_host.guestRead(ring + Mon::VringUsedOffset(kVirtioTxQueueSize) + 2, &used, 2);
        c->txRing = ring;
        c->txLastAvail = used;
    } else if (slot.code == Mon::NETREQ_VIRTIO_FEATURES) {
        const auto* h = reinterpret_cast<const Mon::NetBuffHeader*>(c->buffer.load());
        c->txHeader = (__atomic_load_n(&h->acked_feat, __ATOMIC_SEQ_CST) & kVirtioMergedBuffers) ? 12 : 10;
    }
    if (slot.code == Mon::NETREQ_RX_ENABLE)
        c->rxEnabled = true;
    else if (slot.code == Mon::NETREQ_RX_DISABLE || slot.code == Mon::NETREQ_DEVICE_RESET)
        c->rxEnabled = false;
}

NetEndCounts NetEnds::Counts(uint32_t card)
{
    std::lock_guard<std::mutex> g(g_CountsMutex);
    return card < kCards && m_cards[card] ? m_cards[card]->counts : NetEndCounts{};
}

// A frame for the card: into its receive ring when it receives and the
// ring has room, else dropped (as a cable would).
void NetEnds::Deliver(CardEnd* c, const uint8_t* frame, size_t length)
{
    uint8_t* b = c->buffer.load();
    bool put = false;
    if (b && c->rxEnabled && length <= Mon::NET_MAX_FRAME) {
        auto* h = reinterpret_cast<Mon::NetBuffHeader*>(b);
        const uint32_t head = __atomic_load_n(&h->recv_head, __ATOMIC_SEQ_CST);
        const uint32_t tail = __atomic_load_n(&h->recv_tail, __ATOMIC_SEQ_CST);
        const uint32_t entry = Mon::NetEntryBytes(uint32_t(length));
        if (uint32_t(tail + entry - head) <= Mon::NET_RING_BYTES) {
            uint8_t* at = b + Mon::NET_RECV_RING_OFFSET + (tail & kRingMask);
            const uint16_t word = uint16_t(length);
            std::memcpy(at, &word, sizeof word);
            std::memcpy(at + 2, frame, length);
            __atomic_store_n(&h->recv_tail, tail + entry, __ATOMIC_SEQ_CST);
            __atomic_store_n(&h->recv_pending, 1u, __ATOMIC_SEQ_CST);
            m_host.signal(c->index);
            put = true;
        }
    }
    std::lock_guard<std::mutex> g(g_CountsMutex);
    (put ? c->counts.framesIn : c->counts.dropped)++;
}

void NetEnds::Send(CardEnd* c, const uint8_t* frame, uint32_t length)
{
    {
        std::lock_guard<std::mutex> g(g_CountsMutex);
        c->counts.framesOut++;
    }
    if (c->slirp)
        slirp_input(c->slirp, frame, int(length));
    else if (c->sock >= 0)
        sendto(c->sock, frame, length, 0, reinterpret_cast<const sockaddr*>(&c->peer), sizeof c->peer);
}

// The card's transmit ring, from the host's position to the card's: the
// positions and lengths are the guest's to write, so each is checked.
void NetEnds::Drain(CardEnd* c)
{
    uint8_t* b = c->buffer.load();
    if (!b)
        return;
    auto* h = reinterpret_cast<Mon::NetBuffHeader*>(b);
    uint32_t head = __atomic_load_n(&h->send_head, __ATOMIC_SEQ_CST);
    const uint32_t tail = __atomic_load_n(&h->send_tail, __ATOMIC_SEQ_CST);
    if (tail - head > Mon::NET_RING_BYTES)
        head = tail;
    uint8_t frame[Mon::NET_MAX_FRAME];
    while (head != tail && tail - head <= Mon::NET_RING_BYTES) {
        const uint8_t* at = b + Mon::NET_SEND_RING_OFFSET + (head & kRingMask);
        uint16_t word;
        std::memcpy(&word, at, sizeof word);
        const uint32_t length = word & Mon::NET_LENGTH_MASK;
        if (length <= Mon::NET_MAX_FRAME) {
            std::memcpy(frame, at + 2, length);
            Send(c, frame, length);
        }
        head += Mon::NetEntryBytes(length);
    }
    __atomic_store_n(&h->send_head, tail, __ATOMIC_SEQ_CST);
    // A driver waiting for space hears of it through the notify pass.
    if (__atomic_exchange_n(&h->buf_full, 0u, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&h->recv_pending, 1u, __ATOMIC_SEQ_CST);
        m_host.signal(c->index);
    }
}

// A virtio card's transmit queue: each chain the guest made available is a
// header and a frame in guest memory; it goes out and comes back used.
// Every index, address and length is the guest's, so each is checked.
void NetEnds::DrainVirtio(CardEnd* c)
{
    const uint64_t ring = c->txRing.load();
    if (!ring || !m_host.guestRead || !m_host.guestWrite)
        return;
    constexpr uint32_t num = kVirtioTxQueueSize;
    const uint64_t avail = ring + 16 * num, used = ring + Mon::VringUsedOffset(num);
    uint16_t availIdx, usedIdx;
    if (!m_host.guestRead(avail + 2, &availIdx, 2) || !m_host.guestRead(used + 2, &usedIdx, 2))
        return;
    const uint32_t header = c->txHeader.load();
    uint8_t frame[Mon::NET_MAX_FRAME + 12];
    bool moved = false;
    for (uint32_t n = 0; c->txLastAvail != availIdx && n < num; n++) {
        uint16_t head;
        if (!m_host.guestRead(avail + 4 + 2 * (c->txLastAvail % num), &head, 2) || head >= num)
            break;
        uint32_t length = 0;
        bool fits = true;
        uint16_t d = head;
        for (uint32_t k = 0; k < num; k++) {
            Mon::VringDesc desc;
            if (d >= num || !m_host.guestRead(ring + 16ull * d, &desc, sizeof desc))
                break;
            if (desc.len > sizeof frame - length) {
                fits = false;
            } else if (!(desc.flags & Mon::VRING_DESC_F_WRITE) && fits) {
                if (!m_host.guestRead(desc.addr, frame + length, desc.len))
                    fits = false;
                length += desc.len;
            }
            if (!(desc.flags & Mon::VRING_DESC_F_NEXT))
                break;
            d = desc.next;
        }
        if (fits && length > header)
            Send(c, frame + header, length - header);
        const Mon::VringUsedElem elem = {head, 0};
        m_host.guestWrite(used + 4 + 8ull * (usedIdx % num), &elem, sizeof elem);
        usedIdx++;
        c->txLastAvail++;
        moved = true;
    }
    if (!moved)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_host.guestWrite(used + 2, &usedIdx, 2);
    m_host.signal(c->index);
}

// An 8254x card's transmit queues: the guest's descriptors, walked from
// TDH to TDT; a queue that moved is signalled to the card.
void NetEnds::DrainE1000(CardEnd* c)
{
    uint8_t* shared = c->e1000Shared.load();
    if (!shared || !m_host.guestRead || !m_host.guestWrite)
        return;
    const E1000TxIo io{
        .guestRead = m_host.guestRead,
        .guestWrite = m_host.guestWrite,
        .send = [this, c](const uint8_t* frame, uint32_t length) { Send(c, frame, length); },
    };
    uint32_t done = 0;
    for (uint32_t q = 0; q < 2; q++)
        done += E1000TxDrain(shared, q, *c->e1000Tx[q], io);
    if (done)
        m_host.signal(c->index);
}

void NetEnds::Run()
{
    uint8_t frame[2048];
    while (!m_stop) {
        pollFds.clear();
        pollFds.push_back({wakeFd, POLLIN, 0});
        uint32_t timeout = 100;
        for (auto& c : m_cards) {
            if (c && c->slirp)
                slirp_pollfds_fill(c->slirp, &timeout, SlirpAddPoll, &pollFds);
            if (c && c->sock >= 0)
                pollFds.push_back({c->sock, POLLIN, 0});
        }
        const int64_t nowMs = NowNs() / 1000000;
        for (const auto& t : timers)
            if (t->expireMs >= 0)
                timeout = uint32_t(std::min<int64_t>(timeout, std::max<int64_t>(0, t->expireMs - nowMs)));
        const int r = poll(pollFds.data(), pollFds.size(), int(std::min<uint32_t>(timeout, 100)));
        if (pollFds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = read(wakeFd, &v, sizeof v);
        }
        for (auto& c : m_cards) {
            if (!c)
                continue;
            if (c->slirp)
                slirp_pollfds_poll(c->slirp, r < 0, SlirpGetRevents, &pollFds);
            if (c->sock >= 0) {
                for (;;) {
                    const ssize_t n = recv(c->sock, frame, sizeof frame, 0);
                    if (n < 0)
                        break;
                    Deliver(c.get(), frame, size_t(n));
                }
            }
            if (c->txKick.exchange(false)) {
                Drain(c.get());
                if (c->virtio)
                    DrainVirtio(c.get());
                if (c->e1000)
                    DrainE1000(c.get());
            }
        }
        const int64_t after = NowNs() / 1000000;
        for (size_t i = 0; i < timers.size(); i++) {
            SlirpTimer* t = timers[i].get();
            if (t->expireMs >= 0 && t->expireMs <= after) {
                t->expireMs = -1;
                t->cb(t->opaque);
            }
        }
    }
}

NetEndsPtr OpenNetEnds(const std::vector<NicOption>& nics, std::string* error)
{
    NetEndsPtr ends(new NetEnds);
    if (!ends->Open(nics, error))
        return nullptr;
    return ends;
}

void CloseNetEnds(NetEnds* ends) { delete ends; }
void NetEndsStartWith(NetEnds* ends, NetEndHost host) { ends->Start(std::move(host)); }
void NetEndsStopThread(NetEnds* ends) { ends->Stop(); }
void NetEndsActivate(NetEnds* ends, uint32_t card) { ends->Activate(card); }
void NetEndsRequestOf(NetEnds* ends, uint32_t card) { ends->Request(card); }
NetEndCounts NetEndCountsOf(NetEnds* ends, uint32_t card) { return ends->Counts(card); }

namespace {
NetEnds* g_Served = nullptr;
}

void SetNetEnds(NetEnds* ends) { g_Served = ends; }

void NetEndsStart(Application& app)
{
    if (!g_Served)
        return;
    Driver& driver = app.HostDriver();
    g_Served->Start(NetEndHost{
        .buffer = [&driver](uint32_t card) { return driver.HostView(Mon::NET_BUFF_MEMORY, card); },
        .async = [&driver] { return driver.HostView(Mon::ASYNC_MEMORY, 0); },
        .signal =
            [&app](uint32_t card) {
                app.PostMonitorDeviceEvent(0, MonitorDeviceIndexOf(DeviceBackEndId(BACK_END_NET0 + card)));
            },
        .guestRead = [&app](uint64_t phys, void* dst, uint32_t length) { return app.PhysMem().GuestRead(phys, dst, length); },
        .guestWrite =
            [&app](uint64_t phys, const void* src, uint32_t length) { return app.PhysMem().GuestWrite(phys, src, length); },
        .e1000Buffer = [&driver](uint32_t card) { return driver.HostView(Mon::E1000_BUFF_MEMORY, card); },
    });
}

void NetEndsStop(Application&)
{
    if (g_Served)
        g_Served->Stop();
}

template <uint32_t CARD> void NetEndActivate(Application&)
{
    if (g_Served)
        g_Served->Activate(CARD);
}

#define NET_END_ACTIVATE(n) template void NetEndActivate<n>(Application&);
NET_END_ACTIVATE(0) NET_END_ACTIVATE(1) NET_END_ACTIVATE(2) NET_END_ACTIVATE(3) NET_END_ACTIVATE(4)
NET_END_ACTIVATE(5) NET_END_ACTIVATE(6) NET_END_ACTIVATE(7) NET_END_ACTIVATE(8) NET_END_ACTIVATE(9)
NET_END_ACTIVATE(10) NET_END_ACTIVATE(11) NET_END_ACTIVATE(12) NET_END_ACTIVATE(13) NET_END_ACTIVATE(14)
NET_END_ACTIVATE(15)
#undef NET_END_ACTIVATE

void NetEndsRequest(Application&, const uint8_t* payload, uint32_t bytes)
{
    uint32_t card = 0;
    if (!g_Served || bytes < sizeof card)
        return;
    std::memcpy(&card, payload, sizeof card);
    g_Served->Request(card);
}


} // namespace Host
