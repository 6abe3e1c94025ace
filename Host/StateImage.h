// The host's side of the serialisation dialogue: it lends the monitor the
// image buffer and stores the image in a file on a save, or hands a file's
// image back on a resume. A saved image goes to a temporary name and gets
// its final name only once the monitor reported it complete.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Host {

class Driver;

class StateImageHost {
public:
    // A save into path.
    void BeginSave(const std::string& path);
    // A resume from an image read (and checked) before the monitor opened.
    void BeginResume(std::vector<uint8_t> image);

    // One message of the monitor's dialogue, in APP_EXCH_BUFF_MEMORY; the
    // answer goes into the same place.
    void Serve(Driver& driver);
    // The dialogue ended: with the image saved (or loaded), or not.
    bool Ended() const;
    bool Succeeded() const;
    // What went wrong, for the user.
    std::string Error() const;

    // Reads the image file of a resume: empty with *error set when the file
    // is missing, truncated or not a state image.
    static std::vector<uint8_t> ReadImageFile(const std::string& path, std::string* error);

private:
    bool m_save = false;
    std::string m_path;
    std::vector<uint8_t> m_image;
    mutable std::mutex m_mutex;
    bool m_ended = false;
    bool m_succeeded = false;
    std::string m_error;
};

} // namespace Host
