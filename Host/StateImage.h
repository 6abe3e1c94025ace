// The host's side of the serialisation dialogue: it lends the monitor the
// image buffer and stores the image in a file on a save, or hands a file's
// image back on a resume. A saved image goes to a temporary name and gets
// its final name only once the monitor reported it complete. The file
// holds the monitor's image, then the guest's memory: a header and the
// pages that are not all zero, each after its swap index; then the device
// registers the host keeps for the monitor (the AHCI register files).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Host {

class Driver;
class PhysMemWorker;

// A state image file as read for a resume.
struct StateImageFile {
    std::vector<uint8_t> image;     // the monitor's part
    uint32_t swapPages = 0;         // of the machine it was saved from
    std::vector<uint32_t> swaps;    // the pages kept, in file order
    std::vector<uint8_t> pages;     // their bytes, a page each
    std::vector<uint8_t> areas;     // the device registers; empty in an older image
};

class StateImageHost {
public:
    // A save into path, with the guest memory of mem.
    void BeginSave(const std::string& path, const PhysMemWorker* mem);
    // A resume from an image read (and checked) before the monitor opened,
    // with its device registers (none: they stay as start-up left them).
    void BeginResume(std::vector<uint8_t> image, std::vector<uint8_t> areas = {});
    // The guest memory of a resume's file into mem, a machine of swapPages;
    // false when the file is of a machine with another amount of it.
    static bool RestoreMemory(const StateImageFile& file, uint32_t swapPages, PhysMemWorker* mem);

    // One message of the monitor's dialogue, in APP_EXCH_BUFF_MEMORY; the
    // answer goes into the same place.
    void Serve(Driver& driver);
    // The dialogue ended: with the image saved (or loaded), or not.
    bool Ended() const;
    bool Succeeded() const;
    // Grows while the dialogue goes on (messages served, memory written):
    // a wait for its end follows the work instead of a fixed time.
    uint64_t Progress() const { return m_progress.load(std::memory_order_relaxed); }
    // What went wrong, for the user.
    std::string Error() const;

    // Reads the image file of a resume: an empty image with *error set when
    // the file is missing, truncated or not a state image.
    static StateImageFile ReadImageFile(const std::string& path, std::string* error);

private:
    bool m_save = false;
    std::string m_path;
    const PhysMemWorker* m_mem = nullptr;
    std::vector<uint8_t> m_image;
    std::vector<uint8_t> m_areas;
    mutable std::mutex m_mutex;
    std::atomic<uint64_t> m_progress{0};
    bool m_ended = false;
    bool m_succeeded = false;
    std::string m_error;
};

} // namespace Host
