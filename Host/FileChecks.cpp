/*
 * Checks files by path for the host and words the reason when one cannot be used. ReadRegularFile
 * loads a whole file up to a size limit, and CanWriteFile tells whether a path could be written
 * without creating or changing anything; the two share no state.
 */
#include "FileChecks.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

// True does not mean the bytes were read: a file over maxBytes also returns true, with *bytes
// empty and *fileBytes above the limit, so callers compare the size.
bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* bytes, uint64_t* fileBytes,
                     std::string* why)
{
    bytes->clear();
    *fileBytes = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asking the open descriptor rather than the path ensures that the file checked is the one
    // read.
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return false;
    }
    *fileBytes = uint64_t(st.st_size);
    if (*fileBytes > maxBytes) {
        close(fd);
        return true;
    }
    bytes->resize(*fileBytes);
    size_t done = 0;
    // A read may return less than asked or be interrupted by a signal, so it repeats until the
    // size taken above is filled. Growth after that is not read.
    while (done < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
            close(fd);
            bytes->clear();
            return false;
        }
        done += size_t(n);
    }
    close(fd);
    return true;
}

bool CanWriteFile(const std::string& path, std::string* why)
{
    struct stat st;
    if (path.empty() || path.back() == '/') {
        *why = "names a directory";
        return false;
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = std::strerror(EISDIR);
            return false;
        }
        // Without O_CREAT or O_TRUNC the contents stay untouched. O_NONBLOCK keeps a FIFO without
        // a reader from blocking the open.
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *why = std::strerror(errno);
            return false;
        }
        close(fd);
        return true;
    }
    // Only a missing file goes on to the directory check.
    if (errno != ENOENT) {
        *why = std::strerror(errno);
        return false;
    }
    const size_t slash = path.rfind('/');
    // "a.img" gives ".", "/a.img" gives "/" and "/x/a.img" gives "/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "its directory " + dir + " does not exist";
        return false;
    }
    // Creating a file needs both write and search permission on its directory.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = "its directory " + dir + " is not writable";
        return false;
    }
    return true;
}

} // namespace Host
