/*
 * Takes the queued bytes out of the ring before writing, so the ring is emptied even when the
 * descriptor fails.
 */
#include "RingWriter.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Host {

uint32_t WriteRingOut(Mon::ElementRing* ring, int fd)
{
    std::vector<uint8_t> bytes(Mon::ElementRingFilled(ring));
    const uint32_t n = Mon::ElementRingGet(ring, bytes.data(), (uint32_t)bytes.size());
    for (uint32_t done = 0; done < n;) {
        const ssize_t w = write(fd, bytes.data() + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        // A short write continues from here with the rest.
        done += (uint32_t)w;
    }
    return n;
}

} // namespace Host
