#include "SerialEnd.h"

#include "RingWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Host {

namespace {

constexpr uint32_t kInitialByteTime = 8000000 / 9600;

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

std::unique_ptr<SerialEnd> SerialEnd::Open(const std::string& spec, std::string* error)
{
    if (spec == "stdio")
        return std::make_unique<SerialEnd>(STDOUT_FILENO, STDIN_FILENO, false);
    if (spec.rfind("file:", 0) == 0 && spec.size() > 5) {
        const std::string path = spec.substr(5);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = "cannot open '" + path + "': " + std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<SerialEnd>(fd, -1, true);
    }
    if (spec == "pty") {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        auto end = std::make_unique<SerialEnd>(fd, fd, true);
        end->m_ptyName = ptsname(fd) ? ptsname(fd) : "";
        return end;
    }
    *error = "takes stdio, file:PATH or pty";
    return nullptr;
}

SerialEnd::SerialEnd(int outFd, int inFd, bool ownsFds) : m_out(outFd), m_in(inFd), m_ownsFds(ownsFds)
{
    if (m_in >= 0 && m_in != STDIN_FILENO)
        SetNonBlocking(m_in);
}

SerialEnd::~SerialEnd()
{
    if (m_block)
        __atomic_store_n(&m_block->bHostAttached, 0, __ATOMIC_SEQ_CST);
    if (m_ownsFds) {
        close(m_out);
        if (m_in >= 0 && m_in != m_out)
            close(m_in);
    }
}

void SerialEnd::Attach(Mon::UartSharedBlock* block)
{
    m_block = block;
    __atomic_store_n(&block->uTransferEndDelay, kSerialTransferEndUsec, __ATOMIC_SEQ_CST);
    __atomic_store_n(&block->uByteTime, kInitialByteTime, __ATOMIC_SEQ_CST);
    __atomic_store_n(&block->bHostAttached, 1, __ATOMIC_SEQ_CST);
}

void SerialEnd::Post(uint32_t bits) { __atomic_fetch_or(&m_block->uHostEvents, bits, __ATOMIC_SEQ_CST); }

uint32_t SerialEnd::Transmit()
{
    if (!m_block)
        return 0;
    __atomic_exchange_n(&m_block->uChanged, 0, __ATOMIC_SEQ_CST);
    const uint32_t n = WriteRingOut(&m_block->TxRing, m_out);
    return n ? Mon::UART_EVENT_TX_ROOM : 0;
}

uint32_t SerialEnd::Receive()
{
    if (!m_block || m_in < 0)
        return 0;
    const uint32_t room = Mon::ElementRingFree(&m_block->RxRing);
    if (!room)
        return 0;
    // Standard input stays blocking (its file description is the shell's
    // too): a read there with nothing typed would hold the poll thread, and
    // with it the stop, until the next key.
    pollfd ready = {m_in, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP)))
        return 0;
    std::vector<uint8_t> bytes(room);
    const ssize_t r = read(m_in, bytes.data(), bytes.size());
    if (r <= 0)
        return 0;
    Mon::ElementRingPut(&m_block->RxRing, bytes.data(), (uint32_t)r);
    __atomic_fetch_or(&m_block->LSR, Mon::UART_LSR_DR, __ATOMIC_SEQ_CST);
    return Mon::UART_EVENT_RX_DATA;
}

} // namespace Host
