// The host end of the tools gate: the request blocks the monitor forwards
// (collected over their chunks and answered whole), the time settings,
// the EFI variable store kept in a file beside the machine's disks, and the
// PCI gate's submit and cancel requests, each completed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Mon {
struct MouReq;
}

namespace Host {

class ToolsGateEnd {
public:
    using LogFunc = std::function<void(const std::string&)>;
    using PostFunc = std::function<void(uint64_t)>;

    ToolsGateEnd(LogFunc log, PostFunc post) : m_log(std::move(log)), m_post(std::move(post)) {}

    // The store's file; its variables are read now and written back on
    // every change. An empty path keeps them in memory.
    bool SetEfiStore(const std::string& path, std::string* error);

    // Serves an API request on the shared area and the request's payload;
    // false when it is not one of the gate's.
    bool Serve(uint8_t* asyncArea, uint32_t api, uint8_t* payload, uint32_t bytes);

    // The last screen size the guest's tools asked for (0 x 0 before).
    void RequestedResolution(uint32_t* width, uint32_t* height) const;

    // Variables in the store.
    size_t EfiVariableCount() const;

private:
    struct Transfer {
        uint32_t id = 0;
        std::vector<uint8_t> input;
        std::vector<uint8_t> answer;
    };
    struct EfiKey {
        std::vector<uint16_t> name;
        std::vector<uint8_t> guid;
        bool operator<(const EfiKey& o) const { return name != o.name ? name < o.name : guid < o.guid; }
    };
    struct EfiValue {
        uint32_t attributes = 0;
        std::vector<uint8_t> data;
    };

    void Exchange(uint8_t* asyncArea, uint32_t vcpu);
    int32_t Answer(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
    void EfiRequest(uint8_t* asyncArea);
    bool SaveEfiStore();

    LogFunc m_log;
    PostFunc m_post;
    mutable std::mutex m_mutex;
    std::map<uint32_t, Transfer> m_transfers;   // by VCPU
    uint32_t m_nextId = 1;
    uint32_t m_width = 0, m_height = 0;
    std::string m_efiPath;
    std::map<EfiKey, EfiValue> m_efi;
};

// A pointer event of the tools' HID request: 44 bytes into the mouse
// queue's event ring; false when the ring is full or not set up yet.
bool PostPointerEvent(Mon::MouReq* queue, const uint8_t (&event)[44]);

} // namespace Host
