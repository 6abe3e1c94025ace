/*
 * Moves bytes from a shared slot's output ring to a file: Open truncates the file, Attach binds
 * the slot, and Drain empties the ring.
 */
#include "ParallelEnd.h"

#include "RingWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Host {

std::unique_ptr<ParallelEnd> ParallelEnd::Open(const std::string& path, std::string* error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<ParallelEnd>(fd);
}

ParallelEnd::~ParallelEnd()
{
    // The slot's memory must outlive this object, because the flag is cleared through it here.
    if (m_slot)
        __atomic_store_n(&m_slot->bAttached, 0, __ATOMIC_SEQ_CST);
    close(m_fd);
}

void ParallelEnd::Attach(Mon::LptSharedSlot* slot)
{
    m_slot = slot;
    __atomic_store_n(&slot->bPassThrough, 0, __ATOMIC_SEQ_CST);
    // Stored last, so whoever sees bAttached set also sees bPassThrough already cleared.
    __atomic_store_n(&slot->bAttached, 1, __ATOMIC_SEQ_CST);
}

uint32_t ParallelEnd::Drain()
{
    if (!m_slot)
        return 0;
    // Cleared first: bytes queued after the read below kick again.
    __atomic_store_n(&m_slot->uPending, 0, __ATOMIC_SEQ_CST);
    const uint32_t n = WriteRingOut(&m_slot->OutRing, m_fd);
    return n;
}

} // namespace Host
