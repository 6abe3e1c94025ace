// A serial port's host end: the bytes the guest sends through the UART's
// transmit ring go to an output descriptor (the terminal, a file or a
// pseudo-terminal), and the bytes read from the input descriptor go to the
// guest through the receive ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Emulation/Comm/Serial.h"

namespace Host {

class SerialEnd {
public:
    // "stdio", "file:PATH" (output only) or "pty"; null with error set when
    // the end cannot be opened.
    static std::unique_ptr<SerialEnd> Open(const std::string& spec, std::string* error);
    SerialEnd(int outFd, int inFd, bool ownsFds);
    ~SerialEnd();
    SerialEnd(const SerialEnd&) = delete;
    SerialEnd& operator=(const SerialEnd&) = delete;

    // Serves the UART's block: marks the host attached and sets the
    // hand-over delay and the byte time the monitor starts from.
    void Attach(Mon::UartSharedBlock* block);
    // The guest's queued bytes written out; the host event bits to post
    // for the UART (room in the transmit ring).
    uint32_t Transmit();
    // Bytes ready on the input moved into the receive ring; the host event
    // bits to post (received data).
    uint32_t Receive();
    // Posts event bits into the block's event word.
    void Post(uint32_t bits);
    // The pseudo-terminal's name, when the end is one.
    const std::string& PtyName() const { return m_ptyName; }

private:
    int m_out;
    int m_in;
    bool m_ownsFds;
    std::string m_ptyName;
    Mon::UartSharedBlock* m_block = nullptr;
};

// The hand-over delay the host end asks for: the guest's bytes are written
// out once it has been quiet this long.
constexpr uint32_t kSerialTransferEndUsec = 2000;

} // namespace Host
