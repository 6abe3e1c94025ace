/*
 * Carries a monitor state image between the shared data buffer and a file. BeginSave or
 * BeginResume sets the direction, then Serve handles the monitor's messages: open, saved (saves
 * only) and end, where the outcome is settled. For a resume, ReadImageFile checks and splits the
 * file beforehand, and RestoreMemory puts its guest pages back separately from the dialogue. Serve
 * and the outcome getters share one mutex, while the progress counter is atomic and can be read
 * during a long write.
 */
#include "StateImage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Core/HostLink/MonitorBuffersState.h"
#include "Core/Sare/SareHostMessage.h"
#include "Core/Sare/SareImage.h"
#include "Emulation/Mainboard/ahci/AhciState.h"
#include "Driver.h"
#include "PhysMemWorker.h"

namespace Host {

namespace {

constexpr size_t kPage = 4096;
constexpr char kMemoryMagic[8] = {'G', 'U', 'E', 'S', 'T', 'M', 'E', 'M'};

// What follows the monitor's image.
struct MemoryHeader {
    char magic[8];
    uint32_t swapPages;     // of the machine
    uint32_t pageCount;     // pages that follow, each after its u32 swap index
};
// The header goes to the file as raw bytes, so its size is part of the format.
static_assert(sizeof(MemoryHeader) == 16);

// Device registers that live in ASYNC_MEMORY, where the host and the
// monitor share them: the AHCI register files. Everything else there is
// set up again at start-up or belongs to a request the save waited for.
struct AsyncArea {
    uint32_t offset;
    uint32_t length;
};
constexpr AsyncArea kAsyncAreas[] = {
    {Mon::AhciRegsOffset(0), Mon::AhciRegsOffset(Mon::AHCI_HBAS) - Mon::AhciRegsOffset(0)},
};
// Keeps the copies of WriteAreas and RestoreAreas inside the shared memory.
static_assert(Mon::AhciRegsOffset(Mon::AHCI_HBAS) <= kAsyncMemoryBytes);
constexpr char kAreasMagic[8] = {'D', 'E', 'V', 'A', 'R', 'E', 'A', 'S'};

// The sum is stored with a save and compared on reading, so an image made with a table of another
// total size is refused.
constexpr uint32_t AreasBytes()
{
    uint32_t n = 0;
    for (const AsyncArea& a : kAsyncAreas)
        n += a.length;
    return n;
}

struct AreasHeader {
    char magic[8];
    uint32_t areaCount;
    uint32_t bytes;             // of all areas, which follow in table order
};
static_assert(sizeof(AreasHeader) == 16);

// Write failures stay in the stream's state, which Serve tests once after closing the file.
void WriteAreas(std::ofstream& out, const uint8_t* async)
{
    AreasHeader h{};
    std::memcpy(h.magic, kAreasMagic, sizeof h.magic);
    h.areaCount = static_cast<uint32_t>(std::size(kAsyncAreas));
    h.bytes = AreasBytes();
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (const AsyncArea& a : kAsyncAreas)
        out.write(reinterpret_cast<const char*>(async + a.offset), a.length);
}

// areas must hold AreasBytes() bytes in table order, which ReadImageFile ensures for any non-empty
// result. Nothing is checked here.
void RestoreAreas(const std::vector<uint8_t>& areas, uint8_t* async)
{
    size_t at = 0;
    for (const AsyncArea& a : kAsyncAreas) {
        std::memcpy(async + a.offset, areas.data() + at, a.length);
        at += a.length;
    }
}

bool PageIsZero(const uint8_t* page)
{
    uint64_t any = 0;
    for (size_t i = 0; i < kPage; i += sizeof(uint64_t)) {
        uint64_t word;
        // Copying each word avoids reading the byte pointer as an aligned uint64_t.
        std::memcpy(&word, page + i, sizeof word);
        any |= word;
    }
    return any == 0;
}

// The guest memory after the image: the pages that are not all zero.
bool WriteMemory(std::ofstream& out, const PhysMemWorker& mem, std::atomic<uint64_t>* progress)
{
    const uint32_t total = mem.SwapPages();
    // The page count stands in the header before the pages, so the kept pages are collected first
    // and written afterwards. Until then they all take up host memory a second time.
    std::vector<uint32_t> swaps;
    std::vector<uint8_t> pages;
    constexpr uint32_t kChunk = 256;
    for (uint32_t first = 0; first < total; first += kChunk) {
        // The last chunk may be shorter: 600 pages are copied as 256, 256 and 88.
        const uint32_t n = std::min(kChunk, total - first);
        const std::vector<uint8_t> bytes = mem.CopyContents(first, n);
        for (uint32_t k = 0; k < n; k++) {
            const uint8_t* page = bytes.data() + size_t(k) * kPage;
            if (PageIsZero(page))
                continue;
            swaps.push_back(first + k);
            pages.insert(pages.end(), page, page + kPage);
        }
        // One step per chunk, even when all its pages were zero, so that a waiter sees the work
        // move on.
        progress->fetch_add(1, std::memory_order_relaxed);
    }
    MemoryHeader h{};
    std::memcpy(h.magic, kMemoryMagic, sizeof h.magic);
    h.swapPages = total;
    h.pageCount = static_cast<uint32_t>(swaps.size());
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (size_t i = 0; i < swaps.size(); i++) {
        out.write(reinterpret_cast<const char*>(&swaps[i]), sizeof swaps[i]);
        out.write(reinterpret_cast<const char*>(pages.data() + i * kPage), kPage);
    }
    return bool(out);
}

} // namespace

// The size is compared before any page is stored, so a refusal leaves mem unchanged. Pages that
// were zero at the save are not in the file and are not touched here: mem must already hold zeroes
// there.
bool StateImageHost::RestoreMemory(const StateImageFile& file, uint32_t swapPages, PhysMemWorker* mem)
{
    if (file.swapPages != swapPages)
        return false;
    for (size_t i = 0; i < file.swaps.size(); i++)
        mem->StoreContents(file.swaps[i], std::vector<uint8_t>(file.pages.begin() + i * kPage,
                                                               file.pages.begin() + (i + 1) * kPage));
    return true;
}

void StateImageHost::BeginSave(const std::string& path, const PhysMemWorker* mem)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_save = true;
    m_path = path;
    // Only the pointer is kept, so mem must live until the saved message has been served. With
    // null, no guest memory is written.
    m_mem = mem;
    m_ended = m_succeeded = false;
    m_error.clear();
}

// Both vectors are kept until the open message, when the image goes into the monitor's buffer.
void StateImageHost::BeginResume(std::vector<uint8_t> image, std::vector<uint8_t> areas)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_save = false;
    m_image = std::move(image);
    m_areas = std::move(areas);
    m_ended = m_succeeded = false;
    m_error.clear();
}

// Serve holds the mutex while it writes the file, so this call can block for that long; Progress()
// does not.
bool StateImageHost::Ended() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_ended;
}

// Also false while the dialogue is still running, so it means a failure only once Ended() is true.
bool StateImageHost::Succeeded() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_succeeded;
}

std::string StateImageHost::Error() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_error;
}

void StateImageHost::Serve(Driver& driver)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Counted before any check, so messages that get no answer count as well.
    m_progress.fetch_add(1, std::memory_order_relaxed);
    auto* m = reinterpret_cast<Mon::SareHostMessage*>(driver.HostView(Mon::APP_EXCH_BUFF_MEMORY, 0));
    if (!m)
        return;
    uint8_t* buffer = driver.HostView(Mon::SARE_DATA_BUF, 0);
    const Mon::MonBufEntry* entry = driver.FindEntry(Mon::SARE_DATA_BUF, 0);
    // Without an entry the capacity is 0, and a resume with a non-empty image then gets no answer.
    const uint32_t capacity = entry ? std::min<uint32_t>(entry->uSize, Mon::SARE_BUFFER_MAX) : 0;
    const std::string temporary = m_path + ".part";
    switch (m->uCode) {
    case Mon::SARE_MSG_OPEN:
        // Without its buffer the dialogue cannot go on: no answer.
        if (!buffer || (!m_save && m_image.size() > capacity))
            return;
        if (!m_save) {
            std::memcpy(buffer, m_image.data(), m_image.size());
            // The devices have started and the load has not run: the
            // registers are back before its callbacks look at them.
            if (uint8_t* async = driver.HostView(Mon::ASYNC_MEMORY, 0); async && !m_areas.empty())
                RestoreAreas(m_areas, async);
        }
        m->uCode = Mon::SARE_MSG_ANSWER;
        // On a save this tells the monitor how much room it has, on a resume how many bytes to
        // read.
        m->uDataSize = m_save ? capacity : static_cast<uint32_t>(m_image.size());
        m->uHostFlags = 0;
        return;
    case Mon::SARE_MSG_SAVED: {
        if (!m_save || !buffer)
            return;
        Mon::SareFileItemHdr root;
        std::memcpy(&root, buffer + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
        // The image ends where the root's data ends. The sum is made in 64 bits so that it cannot
        // wrap, and the write below is capped at the buffer's capacity.
        const uint64_t length = uint64_t(root.uOffs) + root.uLength;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(std::min<uint64_t>(length, capacity)));
        // The VCPUs stay paused until the dialogue ends: the memory is the
        // image's.
        if (m_mem)
            WriteMemory(out, *m_mem, &m_progress);
        // The monitor served every completion before it saved: the
        // registers are the image's.
        if (const uint8_t* async = driver.HostView(Mon::ASYNC_MEMORY, 0))
            WriteAreas(out, async);
        // Closing flushes what is still buffered, so a full disk shows up in the test below. That
        // test also catches a failed open and every earlier failed write, as the stream keeps its
        // error state.
        out.close();
        if (!out)
            m_error = "cannot write '" + temporary + "': " + std::strerror(errno);
        return;
    }
    case Mon::SARE_MSG_END:
        m_ended = true;
        // An error from writing the file is kept in preference to the status, because it came
        // first and says more.
        if (m->uStatus != 0 && m_error.empty())
            m_error = "the monitor did not " + std::string(m_save ? "save" : "load") + " its state (status " +
                      std::to_string(m->uStatus) + ")";
        if (m_save) {
            // Only a complete image takes the final name.
            if (m_error.empty() && std::rename(temporary.c_str(), m_path.c_str()) != 0)
                m_error = "cannot rename '" + temporary + "' to '" + m_path + "': " + std::strerror(errno);
            // Reached with an error from the write, the status or the rename; in each case the
            // partial file goes and a file already at m_path stays as it was.
            if (!m_error.empty())
                std::remove(temporary.c_str());
        }
        m_succeeded = m_error.empty();
        return;
    default:
        return;
    }
}

// Works through the file front to back, checking the size before each part is read. The image is
// filled in last, so every failure returns it empty.
StateImageFile StateImageHost::ReadImageFile(const std::string& path, std::string* error)
{
    StateImageFile file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open the state image '" + path + "': " + std::strerror(errno);
        return file;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sets the error and returns an empty result, so that a check can report and leave in one
    // statement.
    auto truncated = [&](uint64_t needed) {
        *error = "the state image '" + path + "' is truncated: " + std::to_string(bytes.size()) + " bytes of " +
                 std::to_string(needed);
        return StateImageFile{};
    };
    Mon::SareFileItemHdr head{}, root{};
    if (bytes.size() < Mon::SARE_IMAGE_MIN)
        return truncated(Mon::SARE_IMAGE_MIN);
    std::memcpy(&head, bytes.data(), sizeof head);
    std::memcpy(&root, bytes.data() + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
    if (head.FileType != Mon::TypeFile || root.FileType != Mon::TypeSubSys || root.uOffs != Mon::SARE_ROOT_AREA_OFFSET) {
        *error = "'" + path + "' is not a state image";
        return file;
    }
    const uint64_t length = uint64_t(root.uOffs) + root.uLength;
    if (length > Mon::SARE_BUFFER_MAX) {
        *error = "the state image '" + path + "' is larger than the monitor's buffer";
        return file;
    }
    // A memory header is required even when no page follows it.
    if (bytes.size() < length + sizeof(MemoryHeader))
        return truncated(length + sizeof(MemoryHeader));
    MemoryHeader h;
    std::memcpy(&h, bytes.data() + length, sizeof h);
    if (std::memcmp(h.magic, kMemoryMagic, sizeof h.magic) != 0) {
        *error = "the state image '" + path + "' holds no guest memory";
        return file;
    }
    // Each page takes 4 + 4096 bytes, so 3 pages add 12300. The check comes before the vectors are
    // sized, so a wrong count cannot demand more memory than the file justifies.
    const uint64_t total = length + sizeof h + uint64_t(h.pageCount) * (sizeof(uint32_t) + kPage);
    if (bytes.size() < total)
        return truncated(total);
    file.swapPages = h.swapPages;
    file.swaps.resize(h.pageCount);
    file.pages.resize(size_t(h.pageCount) * kPage);
    const uint8_t* at = bytes.data() + length + sizeof h;
    for (uint32_t i = 0; i < h.pageCount; i++, at += sizeof(uint32_t) + kPage) {
        std::memcpy(&file.swaps[i], at, sizeof(uint32_t));
        // Keeps RestoreMemory from storing a page outside the machine's memory.
        if (file.swaps[i] >= h.swapPages) {
            *error = "the state image '" + path + "' holds a page beyond its guest memory";
            return StateImageFile{};
        }
        std::memcpy(file.pages.data() + size_t(i) * kPage, at + sizeof(uint32_t), kPage);
    }
    // The device registers, when the image has them.
    if (bytes.size() > total) {
        AreasHeader a;
        if (bytes.size() < total + sizeof a)
            return truncated(total + sizeof a);
        std::memcpy(&a, bytes.data() + total, sizeof a);
        // The registers are restored by table position, so a different number of areas or total
        // size cannot be mapped onto this table.
        if (std::memcmp(a.magic, kAreasMagic, sizeof a.magic) != 0 || a.areaCount != std::size(kAsyncAreas) ||
            a.bytes != AreasBytes()) {
            *error = "the state image '" + path + "' holds device registers of another layout";
            return StateImageFile{};
        }
        if (bytes.size() < total + sizeof a + a.bytes)
            return truncated(total + sizeof a + a.bytes);
        file.areas.assign(bytes.begin() + total + sizeof a, bytes.begin() + total + sizeof a + a.bytes);
    }
    // Cut down only now, since all the parts above were read from the same bytes.
    bytes.resize(length);
    file.image = std::move(bytes);
    return file;
}

} // namespace Host
