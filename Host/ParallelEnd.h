// A parallel port's host end: a printer that writes what the guest strobes
// into a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Emulation/Comm/ParPortState.h"

namespace Host {

class ParallelEnd {
public:
    // Null with error set when the file cannot be created.
    static std::unique_ptr<ParallelEnd> Open(const std::string& path, std::string* error);
    explicit ParallelEnd(int fd) : m_fd(fd) {}
    ~ParallelEnd();
    ParallelEnd(const ParallelEnd&) = delete;
    ParallelEnd& operator=(const ParallelEnd&) = delete;

    // Serves the port's slot: the printer is online, in emulation.
    void Attach(Mon::LptSharedSlot* slot);
    // The bytes queued so far written to the file; the pending word the
    // monitor's wait timer set is cleared. The count written.
    uint32_t Drain();

private:
    int m_fd;
    Mon::LptSharedSlot* m_slot = nullptr;
};

} // namespace Host
