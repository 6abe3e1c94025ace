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
#include "Driver.h"

namespace Host {

void StateImageHost::BeginSave(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_save = true;
    m_path = path;
    m_ended = m_succeeded = false;
    m_error.clear();
}

void StateImageHost::BeginResume(std::vector<uint8_t> image)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_save = false;
    m_image = std::move(image);
    m_ended = m_succeeded = false;
    m_error.clear();
}

bool StateImageHost::Ended() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_ended;
}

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
    auto* m = reinterpret_cast<Mon::SareHostMessage*>(driver.HostView(Mon::APP_EXCH_BUFF_MEMORY, 0));
    if (!m)
        return;
    uint8_t* buffer = driver.HostView(Mon::SARE_DATA_BUF, 0);
    const Mon::MonBufEntry* entry = driver.FindEntry(Mon::SARE_DATA_BUF, 0);
    const uint32_t capacity = entry ? std::min<uint32_t>(entry->uSize, Mon::SARE_BUFFER_MAX) : 0;
    const std::string temporary = m_path + ".part";
    switch (m->uCode) {
    case Mon::SARE_MSG_OPEN:
        // Without its buffer the dialogue cannot go on: no answer.
        if (!buffer || (!m_save && m_image.size() > capacity))
            return;
        if (!m_save)
            std::memcpy(buffer, m_image.data(), m_image.size());
        m->uCode = Mon::SARE_MSG_ANSWER;
        m->uDataSize = m_save ? capacity : static_cast<uint32_t>(m_image.size());
        m->uHostFlags = 0;
        return;
    case Mon::SARE_MSG_SAVED: {
        if (!m_save || !buffer)
            return;
        Mon::SareFileItemHdr root;
        std::memcpy(&root, buffer + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
        const uint64_t length = uint64_t(root.uOffs) + root.uLength;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(std::min<uint64_t>(length, capacity)));
        out.close();
        if (!out)
            m_error = "cannot write '" + temporary + "': " + std::strerror(errno);
        return;
    }
    case Mon::SARE_MSG_END:
        m_ended = true;
        if (m->uStatus != 0 && m_error.empty())
            m_error = "the monitor did not " + std::string(m_save ? "save" : "load") + " its state (status " +
                      std::to_string(m->uStatus) + ")";
        if (m_save) {
            // Only a complete image takes the final name.
            if (m_error.empty() && std::rename(temporary.c_str(), m_path.c_str()) != 0)
                m_error = "cannot rename '" + temporary + "' to '" + m_path + "': " + std::strerror(errno);
            if (!m_error.empty())
                std::remove(temporary.c_str());
        }
        m_succeeded = m_error.empty();
        return;
    default:
        return;
    }
}

std::vector<uint8_t> StateImageHost::ReadImageFile(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open the state image '" + path + "': " + std::strerror(errno);
        return {};
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Mon::SareFileItemHdr file{}, root{};
    if (image.size() >= Mon::SARE_IMAGE_MIN) {
        std::memcpy(&file, image.data(), sizeof file);
        std::memcpy(&root, image.data() + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
    }
    if (image.size() >= Mon::SARE_IMAGE_MIN &&
        (file.FileType != Mon::TypeFile || root.FileType != Mon::TypeSubSys || root.uOffs != Mon::SARE_ROOT_AREA_OFFSET)) {
        *error = "'" + path + "' is not a state image";
        return {};
    }
    const uint64_t length = image.size() < Mon::SARE_IMAGE_MIN ? Mon::SARE_IMAGE_MIN : uint64_t(root.uOffs) + root.uLength;
    if (image.size() < length) {
        *error = "the state image '" + path + "' is truncated: " + std::to_string(image.size()) + " bytes of " +
                 std::to_string(length);
        return {};
    }
    if (length > Mon::SARE_BUFFER_MAX) {
        *error = "the state image '" + path + "' is larger than the monitor's buffer";
        return {};
    }
    image.resize(length);
    return image;
}

} // namespace Host
