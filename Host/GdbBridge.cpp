#include "GdbBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "Application.h"
#include "HexDigit.h"
#include "Core/HostLink/CheckAsyncState.h"

namespace Host {

namespace {

using Mon::DebuggerCmdBody;
using Mon::DbgMsgGet;
using Mon::DbgMsgSet;

constexpr auto kAnswerWait = std::chrono::seconds(20);

std::string Hex(const void* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool Unhex(const std::string& s, std::vector<uint8_t>* out)
{
    if (s.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int a = HexDigit(s[i]), b = HexDigit(s[i + 1]);
        if (a < 0 || b < 0)
            return false;
        out->push_back(uint8_t(a * 16 + b));
    }
    return true;
}

// "ADDR,LEN" (and what follows in *rest).
bool ParseAddrLen(const std::string& s, uint64_t* addr, uint64_t* len, std::string* rest = nullptr)
{
    char* end = nullptr;
    const char* p = s.c_str();
    *addr = strtoull(p, &end, 16);
    if (end == p || *end != ',')
        return false;
    p = end + 1;
    *len = strtoull(p, &end, 16);
    if (end == p)
        return false;
    if (rest)
        *rest = end;
    else if (*end)
        return false;
    return true;
}

DebuggerCmdBody Cmd(int32_t type, uint32_t vcpu = 0)
{
    DebuggerCmdBody b{};
    b.Type = type;
    b.Vcpu = vcpu;
    return b;
}

bool IsStop(int32_t type)
{
    return type == Mon::DBG_CMD_NOTIFY_BP || type == Mon::DBG_CMD_NOTIFY_SS || type == Mon::DBG_CMD_NONE ||
           type == Mon::DBG_CMD_CHECK_MODE;
}

template <typename T>
void Put(std::string* out, T v)
{
    *out += Hex(&v, sizeof v);
}

} // namespace

GdbBridge::GdbBridge(Application& app, uint32_t vcpus) : m_app(app), m_vcpus(vcpus) {}

GdbBridge::~GdbBridge() { Stop(); }

bool GdbBridge::Listen(uint16_t port, std::string* error)
{
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 2) != 0) {
        *error = "--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void GdbBridge::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    if (m_listen >= 0)
        shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

// On a VCPU thread inside the monitor's debugger request.
void GdbBridge::OnRequest(uint8_t flags)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_slot.Serve(flags, [this](DebuggerCmdBody m) {
        if (m.Type == Mon::DBG_CMD_EMPTY) {
            const uint32_t n = std::min<uint32_t>(DbgMsgGet<uint32_t>(&m, 16), Mon::DBG_MEM_MAX);
            m_packets[DbgMsgGet<uint32_t>(&m, 12)].append(reinterpret_cast<const char*>(Mon::DbgMsgAt(&m, 148)), n);
        } else if (m.Type == Mon::DBG_CMD_PRINTF) {
            // Each piece of a reply ends with its zero: pieces are lines.
            std::string t = m_packets[DbgMsgGet<uint32_t>(&m, 12)];
            m_packets.erase(DbgMsgGet<uint32_t>(&m, 12));
            while (!t.empty() && t.back() == '\0')
                t.pop_back();
            for (char& ch : t)
                if (ch == '\0')
                    ch = '\n';
            m_texts.push_back({DbgMsgGet<uint32_t>(&m, 16), t});
        } else if (IsStop(m.Type)) {
            m_stops.push_back(m);
        } else {
            m_answers.push_back(m);
        }
    });
    m_cv.notify_all();
}

bool GdbBridge::Exchange(const DebuggerCmdBody& cmd, DebuggerCmdBody* answer, std::vector<Text>* texts)
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_answers.clear();
    m_texts.clear();
    m_slot.Post(cmd);
    const bool got = m_cv.wait_for(g, kAnswerWait, [&] {
        for (const DebuggerCmdBody& a : m_answers)
            if (a.Type == cmd.Type)
                return true;
        return m_quit;
    });
    if (!got || m_quit)
        return false;
    for (const DebuggerCmdBody& a : m_answers)
        if (a.Type == cmd.Type)
            *answer = a;
    m_answers.clear();
    if (texts)
        *texts = m_texts;
    m_texts.clear();
    return true;
}

void GdbBridge::RequestBreak() { m_app.PostEvents(Mon::ASYNC_EVENT_GUEST_DEBUGGER); }

bool GdbBridge::WaitStop(int fd, DebuggerCmdBody* stop)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_mutex);
            if (m_cv.wait_for(g, std::chrono::milliseconds(20), [&] { return !m_stops.empty() || m_quit; })) {
                if (m_quit)
                    return false;
                *stop = m_stops.front();
                m_stops.pop_front();
                m_stopped = true;
                return true;
            }
        }
        // The client's interrupt (0x03) while the guest runs; a packet that
        // comes meanwhile waits for the stop.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char c;
            if (recv(fd, &c, 1, MSG_PEEK) <= 0)
                return false;
            if (c == 3) {
                recv(fd, &c, 1, 0);
                RequestBreak();
            }
        }
    }
}

std::string GdbBridge::StopReply(int fd, const DebuggerCmdBody& stop)
{
    if (stop.Type == Mon::DBG_CMD_CHECK_MODE) {
        std::string text;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            for (const Text& t : m_texts)
                if (t.kind == 3)
                    text += t.text + "\n";
            m_texts.clear();
        }
        SendPacket(fd, "O" + Hex(text.data(), text.size()));
        m_reattach = true;
        return "W01";
    }
    m_thread_g = stop.Type == Mon::DBG_CMD_NONE ? 0 : stop.Vcpu;
    DebuggerCmdBody brk = Cmd(Mon::DBG_CMD_BREAK, m_thread_g), a;
    if (Exchange(brk, &a))
        m_arch = DbgMsgGet<uint32_t>(&a, 12);
    const int sig = stop.Type == Mon::DBG_CMD_NONE ? 2 : 5;
    char buf[96];
    int n = snprintf(buf, sizeof buf, "T%02xthread:%x;", sig, m_thread_g + 1);
    // A data breakpoint's hit names its kind and address for gdb's watch.
    const uint8_t condition = DbgMsgGet<uint8_t>(&stop, 12);
    if (stop.Type == Mon::DBG_CMD_NOTIFY_BP && condition >= 1 && condition <= 3) {
        static const char* const kWatch[] = {"", "rwatch", "watch", "awatch"};
        snprintf(buf + n, sizeof buf - n, "%s:%llx;", kWatch[condition],
                 (unsigned long long)DbgMsgGet<uint64_t>(&stop, 13));
    }
    return buf;
}

std::string GdbBridge::Registers(uint32_t vcpu)
{
    DebuggerCmdBody a;
    if (!Exchange(Cmd(Mon::DBG_CMD_READ_REGISTERS, vcpu), &a) || a.Status != 0)
        return "E01";
    const uint8_t* b = Mon::DbgMsgAt(&a, Mon::DBG_REGS_OFFSET);
    auto u32at = [&](uint32_t off) { uint32_t v; memcpy(&v, b + off, 4); return v; };
    auto u64at = [&](uint32_t off) { uint64_t v; memcpy(&v, b + off, 8); return v; };
    std::string out;
    if (m_arch == 3) {
        for (uint32_t off = 0; off <= 120; off += 8)
            Put<uint64_t>(&out, u64at(off));
        Put<uint64_t>(&out, u64at(128));
        Put<uint32_t>(&out, (uint32_t)u64at(136));
        for (uint32_t i = 0; i < 6; i++)
            Put<uint32_t>(&out, u32at(160 + 20 * i));
        out += Hex(b + 264, 80);
    } else {
        for (uint32_t off = 0; off <= 36; off += 4)
            Put<uint32_t>(&out, u32at(off));
        for (uint32_t i = 0; i < 6; i++)
            Put<uint32_t>(&out, u32at(48 + 12 * i));
        out += Hex(b + 112, 80);
    }
    for (int i = 0; i < 8; i++)
        Put<uint32_t>(&out, i == 0 ? 0x37f : 0);
    return out;
}

std::string GdbBridge::TargetXml() const
{
    const bool wide = m_arch == 3;
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>"
      << (wide ? "i386:x86-64" : "i386") << "</architecture><feature name=\"org.gnu.gdb.i386.core\">";
    auto reg = [&](const char* name, int bits, const char* type) {
        x << "<reg name=\"" << name << "\" bitsize=\"" << bits << "\" type=\"" << type << "\"/>";
    };
    if (wide) {
        const char* names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                               "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
        for (const char* n : names)
            reg(n, 64, !strcmp(n, "rbp") || !strcmp(n, "rsp") ? "data_ptr" : "int64");
        reg("rip", 64, "code_ptr");
    } else {
        const char* names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        for (const char* n : names)
            reg(n, 32, !strcmp(n, "ebp") || !strcmp(n, "esp") ? "data_ptr" : "int32");
        reg("eip", 32, "code_ptr");
    }
    reg("eflags", 32, "int32");
    for (const char* n : {"cs", "ss", "ds", "es", "fs", "gs"})
        reg(n, 32, "int32");
    for (int i = 0; i < 8; i++) {
        std::string n = "st" + std::to_string(i);
        reg(n.c_str(), 80, "i387_ext");
    }
    for (const char* n : {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"})
        reg(n, 32, "int");
    x << "</feature></target>";
    return x.str();
}

int32_t GdbBridge::Resume(bool step)
{
    DebuggerCmdBody c = Cmd(step ? Mon::DBG_CMD_SINGLE_STEP : Mon::DBG_CMD_CONTINUE, m_thread_g), a;
    for (uint32_t v = 0; v < m_vcpus && v < Mon::MAX_VCPUS; v++)
        DbgMsgSet<uint32_t>(&c, 12 + 4 * v, step ? (v == m_thread_g ? 2u : 0u) : 4u);
    if (!Exchange(c, &a))
        return -1;
    m_stopped = false;
    return a.Status;
}

std::string GdbBridge::Monitor(const std::string& command)
{
    std::istringstream in(command);
    std::string word;
    in >> word;
    DebuggerCmdBody c = Cmd(Mon::DBG_CMD_REMOTE, m_thread_g), a;
    uint32_t n = m_thread_g;
    if (word == "mode") {
        DbgMsgSet<uint32_t>(&c, 12, 0);
        in >> n;
        DbgMsgSet<uint32_t>(&c, 16, n);
    } else if (word == "cpu") {
        uint32_t groups = 0;
        in >> n >> std::hex >> groups;
        DbgMsgSet<uint32_t>(&c, 12, 1);
        DbgMsgSet<uint32_t>(&c, 16, n);
        DbgMsgSet<uint32_t>(&c, 20, groups);
    } else if (word == "vmread") {
        uint64_t field = 0;
        in >> n >> std::hex >> field;
        DbgMsgSet<uint32_t>(&c, 12, 4);
        DbgMsgSet<uint32_t>(&c, 16, n);
        DbgMsgSet<uint32_t>(&c, 20, 4);
        DbgMsgSet<uint64_t>(&c, 24, field);
    } else if (word == "bt") {
        in >> n;
        DbgMsgSet<uint32_t>(&c, 12, 8);
        DbgMsgSet<uint32_t>(&c, 32, n);
    } else if (word == "sysstate") {
        DbgMsgSet<uint32_t>(&c, 12, 2);
    } else {
        return "monitor commands: mode [VCPU], cpu VCPU [GROUPS], vmread VCPU FIELD, bt VCPU, sysstate\n";
    }
    std::vector<Text> texts;
    if (!Exchange(c, &a, &texts))
        return "no answer\n";
    std::string out;
    for (const Text& t : texts)
        out += t.text + "\n";
    if (word == "bt") {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_packets.find(DbgMsgGet<uint32_t>(&a, 36));
        if (it != m_packets.end()) {
            std::string t = it->second;
            for (char& ch : t)
                if (ch == 0)
                    ch = '\n';
            while (!t.empty() && t.back() == '\n')
                t.pop_back();
            out += t + "\n";
            m_packets.erase(it);
        }
    }
    return out;
}

void GdbBridge::Serve()
{
    for (;;) {
        int fd = m_next >= 0 ? m_next : accept(m_listen, nullptr, nullptr);
        m_next = -1;
        if (fd < 0)
            return;
        Session(fd);
        close(fd);
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_quit) {
            if (m_next >= 0)
                close(m_next);
            return;
        }
    }
}

bool GdbBridge::ReadPacket(int fd, std::string* packet, bool* interrupt)
{
    *interrupt = false;
    char c;
    for (;;) {
        if (recv(fd, &c, 1, 0) <= 0)
            return false;
        if (c == 3) {
            *interrupt = true;
            return true;
        }
        if (c == '$')
            break;
    }
    std::string body;
    uint8_t sum = 0;
    for (;;) {
        if (recv(fd, &c, 1, 0) <= 0)
            return false;
        if (c == '#')
            break;
        body += c;
        sum += uint8_t(c);
        if (body.size() > 65536)
            return false;
    }
    char check[2];
    if (recv(fd, check, 1, 0) <= 0 || recv(fd, check + 1, 1, 0) <= 0)
        return false;
    const int hi = HexDigit(check[0]), lo = HexDigit(check[1]);
    if (hi < 0 || lo < 0 || uint8_t(hi * 16 + lo) != sum) {
        send(fd, "-", 1, MSG_NOSIGNAL);
        packet->clear();
        return true;
    }
    send(fd, "+", 1, MSG_NOSIGNAL);
    *packet = body;
    return true;
}

void GdbBridge::SendPacket(int fd, const std::string& payload)
{
    uint8_t sum = 0;
    for (char c : payload)
        sum += uint8_t(c);
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum);
    const std::string out = "$" + payload + tail;
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char ack;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) > 0)
        recv(fd, &ack, 1, MSG_PEEK) > 0 && (ack == '+' || ack == '-') && recv(fd, &ack, 1, 0);
}

void GdbBridge::Session(int fd)
{
    // A second client is refused while this one is served.
    std::thread refuse([this, fd] {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_quit || m_sessionEnd)
                    return;
            }
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                int other = accept(m_listen, nullptr, nullptr);
                if (other < 0)
                    return;
                // The client that went away is followed, not refused (one
                // that reattaches at once after a mode change).
                pollfd gone{fd, POLLRDHUP, 0};
                if (poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    m_next = other;
                    return;
                }
                static const char kBusy[] = "$E10#a6";
                send(other, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
                close(other);
            }
        }
    });
    if (m_reattach) {
        // The monitor waits for the attach of the new client, which learns
        // the code width the guest has now.
        m_reattach = false;
        RequestBreak();
        DebuggerCmdBody a;
        if (Exchange(Cmd(Mon::DBG_CMD_BREAK, m_thread_g), &a))
            m_arch = DbgMsgGet<uint32_t>(&a, 12);
    }
    bool sessionEnd = false;
    if (!m_stopped) {
        RequestBreak();
        DebuggerCmdBody stop;
        if (!WaitStop(fd, &stop))
            sessionEnd = true;
        else
            StopReply(fd, stop);
    }
    while (!sessionEnd) {
        std::string p;
        bool interrupt;
        if (!ReadPacket(fd, &p, &interrupt))
            break;
        if (interrupt || p.empty())
            continue;
        bool resumed = false;
        std::string reply = Handle(fd, p, &resumed);
        if (p[0] == 'D' || p[0] == 'k') {
            SendPacket(fd, reply);
            break;
        }
        if (resumed) {
            DebuggerCmdBody stop;
            if (!WaitStop(fd, &stop))
                break;
            reply = StopReply(fd, stop);
        }
        SendPacket(fd, reply);
    }
    // The next client waits to be accepted from here on, not refused.
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_sessionEnd = true;
    }
    refuse.join();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_sessionEnd = false;
    }
    // The guest runs on when the client goes away; after a mode change the
    // detach only empties the breakpoint tables and the VCPUs wait for the
    // next client.
    if (m_stopped) {
        DebuggerCmdBody a;
        Exchange(Cmd(Mon::DBG_CMD_DETACH), &a);
        m_stopped = m_reattach;
    }
}

std::string GdbBridge::Handle(int fd, const std::string& p, bool* resumed)
{
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?': {
        char buf[32];
        snprintf(buf, sizeof buf, "T05thread:%x;", m_thread_g + 1);
        return buf;
    }
    case 'g': return Registers(m_thread_g);
    case 'm': {
        uint64_t addr, len;
        if (!ParseAddrLen(args, &addr, &len) || len > 0x10000)
            return "E01";
        std::string out;
        while (len) {
            const uint32_t n = (uint32_t)std::min<uint64_t>(len, Mon::DBG_MEM_MAX);
            DebuggerCmdBody c = Cmd(Mon::DBG_CMD_READ_MEMORY, m_thread_g), a;
            DbgMsgSet<uint64_t>(&c, 12, addr);
            DbgMsgSet<uint32_t>(&c, 20, n);
            if (!Exchange(c, &a) || a.Status != 0)
                return out.empty() ? "E14" : out;
            out += Hex(Mon::DbgMsgAt(&a, Mon::DBG_REGS_OFFSET), n);
            addr += n;
            len -= n;
        }
        return out;
    }
    case 'M': {
        uint64_t addr, len;
        std::string rest;
        std::vector<uint8_t> data;
        if (!ParseAddrLen(args, &addr, &len, &rest) || rest.empty() || rest[0] != ':' ||
            !Unhex(rest.substr(1), &data) || data.size() != len)
            return "E01";
        for (size_t at = 0; at < data.size(); at += Mon::DBG_REMOTE_MAX) {
            const uint32_t n = (uint32_t)std::min<size_t>(data.size() - at, Mon::DBG_REMOTE_MAX);
            DebuggerCmdBody c = Cmd(Mon::DBG_CMD_REMOTE, m_thread_g), a;
            DbgMsgSet<uint32_t>(&c, 12, 6);
            DbgMsgSet<uint64_t>(&c, 32, addr + at);
            memcpy(Mon::DbgMsgAt(&c, Mon::DBG_REMOTE_VALUE_OFFSET), data.data() + at, n);
            DbgMsgSet<uint32_t>(&c, 48, n);
            std::vector<Text> texts;
            if (!Exchange(c, &a, &texts) || !texts.empty())
                return "E14";
        }
        return "OK";
    }
    case 'Z':
    case 'z': {
        // type,addr,kind: 0 software, 1 hardware execute, 2 write, 3 read, 4 access.
        char* end = nullptr;
        const long type = strtol(args.c_str(), &end, 10);
        uint64_t addr, len;
        if (end == args.c_str() || *end != ',' || !ParseAddrLen(end + 1, &addr, &len) || type < 0 || type > 4)
            return "E01";
        const uint8_t kind = type == 0 ? 0 : 1;
        static const uint8_t kCond[] = {0, 0, 2, 1, 3};
        DebuggerCmdBody c = Cmd(p[0] == 'Z' ? Mon::DBG_CMD_SET_BP : Mon::DBG_CMD_REMOVE_BP, m_thread_g), a;
        DbgMsgSet<uint8_t>(&c, 12, kind);
        DbgMsgSet<uint8_t>(&c, 13, kCond[type]);
        DbgMsgSet<uint64_t>(&c, 14, addr);
        DbgMsgSet<uint32_t>(&c, 22, type <= 1 ? 1 : (uint32_t)len);
        if (!Exchange(c, &a))
            return "E01";
        return a.Status == 0 ? "OK" : "E0" + std::to_string(a.Status);
    }
    case 'c':
    case 's':
        if (!args.empty())
            return "E01";
        if (Resume(p[0] == 's') != 0)
            return "E01";
        *resumed = true;
        return "";
    case 'v':
        if (p == "vCont?")
            return "vCont;c;s";
        if (p == "vCont;c") {
            *resumed = Resume(false) == 0;
            return *resumed ? "" : "E01";
        }
        if (p.rfind("vCont;s", 0) == 0) {
            *resumed = Resume(true) == 0;
            return *resumed ? "" : "E01";
        }
        return "";
    case 'H': {
        if (args.size() < 2)
            return "E01";
        const long t = strtol(args.c_str() + 1, nullptr, 16);
        if (t > 0 && (uint32_t)t <= m_vcpus)
            m_thread_g = (uint32_t)t - 1;
        return "OK";
    }
    case 'T': {
        const long t = strtol(args.c_str(), nullptr, 16);
        return t > 0 && (uint32_t)t <= m_vcpus ? "OK" : "E01";
    }
    case 'D':
    case 'k': {
        DebuggerCmdBody a;
        Exchange(Cmd(Mon::DBG_CMD_DETACH), &a);
        m_stopped = false;
        return "OK";
    }
    case 'q':
        if (p.rfind("qSupported", 0) == 0)
            return "PacketSize=4000;qXfer:features:read+";
        if (p == "qAttached")
            return "1";
        if (p == "qC")
            return "QC" + std::to_string(m_thread_g + 1);
        if (p == "qfThreadInfo") {
            std::string out = "m";
            for (uint32_t v = 0; v < m_vcpus; v++) {
                char buf[16];
                snprintf(buf, sizeof buf, "%s%x", v ? "," : "", v + 1);
                out += buf;
            }
            return out;
        }
        if (p == "qsThreadInfo")
            return "l";
        if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            uint64_t off, len;
            if (!ParseAddrLen(p.substr(31), &off, &len))
                return "E01";
            const std::string xml = TargetXml();
            if (off >= xml.size())
                return "l";
            const std::string part = xml.substr(off, len);
            return (off + part.size() >= xml.size() ? "l" : "m") + part;
        }
        if (p.rfind("qRcmd,", 0) == 0) {
            std::vector<uint8_t> raw;
            if (!Unhex(p.substr(6), &raw))
                return "E01";
            const std::string text = Monitor(std::string(raw.begin(), raw.end()));
            SendPacket(fd, "O" + Hex(text.data(), text.size()));
            return "OK";
        }
        return "";
    default: return "";
    }
}

} // namespace Host
