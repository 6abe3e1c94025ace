// The gdb remote-protocol bridge: one client on a loopback TCP port, its
// packets turned into the guest debugger's channel messages in
// DEBUGGER_BUFFER (slot 0) and the monitor's notifications into stop
// replies. The monitor meets the bridge on the VCPU thread that makes the
// debugger request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DebuggerSlot.h"
#include "Dbg/Debugger.h"

namespace Host {

class Application;

class GdbBridge {
public:
    GdbBridge(Application& app, uint32_t vcpus);
    ~GdbBridge();
    GdbBridge(const GdbBridge&) = delete;
    GdbBridge& operator=(const GdbBridge&) = delete;

    // Listens on 127.0.0.1:port; false with a message when it cannot.
    bool Listen(uint16_t port, std::string* error);
    uint16_t Port() const { return m_port; }
    // The host's debugger buffer (set before the monitor starts).
    void SetBuffer(Mon::DebuggerHostBuffer* buffer) { m_slot.SetBuffer(buffer); }
    // The debugger request of a VCPU (flags: bit 0, it asks for a command).
    void OnRequest(uint8_t flags);
    void Stop();

private:
    struct Text {
        uint32_t kind;
        std::string text;
    };
    void Serve();
    void Session(int fd);
    bool ReadPacket(int fd, std::string* packet, bool* interrupt);
    void SendPacket(int fd, const std::string& payload);
    std::string Handle(int fd, const std::string& p, bool* resumed);
    // Sends a command and waits for the monitor's answer to it; the text
    // replies that came before it are in *texts.
    bool Exchange(const Mon::DebuggerCmdBody& cmd, Mon::DebuggerCmdBody* answer, std::vector<Text>* texts = nullptr);
    // Waits for a stop notification (or the client's interrupt).
    bool WaitStop(int fd, Mon::DebuggerCmdBody* stop);
    void RequestBreak();
    std::string StopReply(int fd, const Mon::DebuggerCmdBody& stop);
    std::string Registers(uint32_t vcpu);
    std::string TargetXml() const;
    std::string Monitor(const std::string& command);
    int32_t Resume(bool step);

    Application& m_app;
    uint32_t m_vcpus;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    bool m_quit = false;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    DebuggerSlot m_slot{0};                       // the guest debugger's
    std::deque<Mon::DebuggerCmdBody> m_answers;   // the monitor's messages
    std::deque<Mon::DebuggerCmdBody> m_stops;     // its stop notifications
    std::map<uint32_t, std::string> m_packets;    // data packets by identifier
    std::vector<Text> m_texts;                    // finished printf texts
    bool m_stopped = false;
    bool m_reattach = false;     // the monitor asked the client to attach again
    bool m_sessionEnd = false;
    int m_next = -1;                              // the client that follows
    uint32_t m_thread_g = 0;                      // gdb's selected VCPU
    uint32_t m_arch = 2;                          // code width of the stop
};

} // namespace Host
