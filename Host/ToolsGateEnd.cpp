/*
 * Answers the API requests of the tools gate on the shared area and the request's payload. Serve
 * picks the handler by API number: Exchange gathers a request's chunks per VCPU, has Answer work
 * on the whole input and hands the answer back in pieces, while EfiRequest reads, writes or
 * deletes variables in a map. SetEfiStore fills that map from a file, and SaveEfiStore writes all
 * of it back after each change. m_mutex guards the variable store and the requested screen size.
 */
#include "ToolsGateEnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "MonTypes.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/ElementRing.h"
#include "Emulation/Input/KbdMouState.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/ToolsGate/OtgRequest.h"

namespace Host {

namespace {

constexpr uint32_t kCodeMouse = 1, kCodeNotify = 6, kCodeResolution = 11, kCodePolling = 20;
constexpr uint32_t kSyncEnabled = 1, kSyncIntervalSeconds = 60;
constexpr char kEfiMagic[8] = {'E', 'F', 'I', 'V', 'A', 'R', 'S', '1'};

// A word that does not lie wholly inside the request reads as 0, so a short request needs no
// separate check. In a 12-byte request offset 8 is the last full word, and offset 12 gives 0.
uint32_t WordAt(const std::vector<uint8_t>& v, size_t offset)
{
    uint32_t w = 0;
    if (offset + 4 <= v.size())
        std::memcpy(&w, v.data() + offset, 4);
    return w;
}

// Raw bytes in the host's own byte order and without padding; Get has to read the same types in
// the same order.
template <class T> void Put(std::string* s, const T& v) { s->append(reinterpret_cast<const char*>(&v), sizeof v); }

// On failure neither *at nor *v changes.
template <class T> bool Get(const std::string& s, size_t* at, T* v)
{
    if (*at + sizeof *v > s.size())
        return false;
    std::memcpy(v, s.data() + *at, sizeof *v);
    *at += sizeof *v;
    return true;
}

bool GetBytes(const std::string& s, size_t* at, size_t n, void* out)
{
    if (*at + n > s.size())
        return false;
    std::memcpy(out, s.data() + *at, n);
    *at += n;
    return true;
}

} // namespace

bool ToolsGateEnd::SetEfiStore(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_efiPath = path;
    m_efi.clear();
    if (path.empty())
        return true;
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened counts as a store not written yet, and the first change creates
    // it. A file that exists but is empty fails the magic check below.
    if (!f)
        return true;   // a new store
    const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = 0;
    char magic[sizeof kEfiMagic];
    if (!GetBytes(s, &at, sizeof magic, magic) || std::memcmp(magic, kEfiMagic, sizeof magic) != 0) {
        *error = path + " is not an EFI variable store";
        return false;
    }
    // A record is the name length in 16-bit units, the name, a 16-byte GUID, the attributes, the
    // data size and the data. A 4-unit name with 1 byte of data takes 4 + 8 + 16 + 4 + 4 + 1 = 37
    // bytes.
    while (at < s.size()) {
        uint32_t units = 0, attributes = 0, size = 0;
        EfiKey key;
        key.guid.resize(16);
        EfiValue value;
        // The length is bounded before the resize, so a damaged file cannot ask for a huge buffer.
        // The limit itself is refused because EfiRequest builds names of at most EFI_NAME_UNITS -
        // 1 units.
        if (!Get(s, &at, &units) || units >= Mon::EFI_NAME_UNITS) {
            *error = path + ": a damaged variable record";
            return false;
        }
        key.name.resize(units);
        if (!GetBytes(s, &at, units * 2, key.name.data()) || !GetBytes(s, &at, 16, key.guid.data()) ||
            !Get(s, &at, &attributes) || !Get(s, &at, &size) || size > Mon::EFI_DATA_BYTES) {
            *error = path + ": a damaged variable record";
            return false;
        }
        value.attributes = attributes;
        value.data.resize(size);
        if (!GetBytes(s, &at, size, value.data.data())) {
            *error = path + ": a damaged variable record";
            return false;
        }
        // If a key occurs twice, the later record wins.
        m_efi[key] = value;
    }
    return true;
}

// Written under a new name and renamed, so that a crash leaves the old
// store whole. m_mutex held.
bool ToolsGateEnd::SaveEfiStore()
{
    if (m_efiPath.empty())
        return true;
    std::string s(kEfiMagic, sizeof kEfiMagic);
    // The order of fields must match the reading loop in SetEfiStore.
    for (const auto& [key, value] : m_efi) {
        Put(&s, static_cast<uint32_t>(key.name.size()));
        s.append(reinterpret_cast<const char*>(key.name.data()), key.name.size() * 2);
        s.append(reinterpret_cast<const char*>(key.guid.data()), 16);
        Put(&s, value.attributes);
        Put(&s, static_cast<uint32_t>(value.data.size()));
        s.append(reinterpret_cast<const char*>(value.data.data()), value.data.size());
    }
    const std::string temp = m_efiPath + ".new";
    {
        // The flush brings a write error to light before the rename, and the inner block closes
        // the file first. On failure the old store stays in place.
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f.write(s.data(), (std::streamsize)s.size()) || !f.flush())
            return false;
    }
    return std::rename(temp.c_str(), m_efiPath.c_str()) == 0;
}

size_t ToolsGateEnd::EfiVariableCount() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_efi.size();
}

void ToolsGateEnd::RequestedResolution(uint32_t* width, uint32_t* height) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    *width = m_width;
    *height = m_height;
}

// The name in the area is zero-terminated within its 256 units.
void ToolsGateEnd::EfiRequest(uint8_t* asyncArea)
{
    auto* x = reinterpret_cast<Mon::EfiVarExchange*>(asyncArea + Mon::EFI_EXCHANGE_OFFSET);
    EfiKey key;
    // A name without a terminator is cut at EFI_NAME_UNITS - 1 units.
    for (uint32_t i = 0; i < Mon::EFI_NAME_UNITS - 1 && x->aName[i]; i++)
        key.name.push_back(x->aName[i]);
    key.guid.assign(x->aGuid, x->aGuid + 16);
    std::lock_guard<std::mutex> g(m_mutex);
    if (x->uOperation == Mon::EFI_OP_WRITE) {
        const uint32_t size = std::min<uint32_t>(x->uDataSize, Mon::EFI_DATA_BYTES);
        // Writing no data deletes the variable. Deleting one that does not exist changes nothing
        // and still succeeds if the save does.
        if (size == 0)
            m_efi.erase(key);
        else
            m_efi[key] = EfiValue{x->uAttributes, std::vector<uint8_t>(x->aData, x->aData + size)};
        x->uStatus = SaveEfiStore() ? Mon::EFI_STATUS_SUCCESS : Mon::EFI_STATUS_DEVICE_ERROR;
        return;
    }
    if (x->uOperation != Mon::EFI_OP_READ) {
        x->uStatus = Mon::EFI_STATUS_UNSUPPORTED;
        return;
    }
    const auto it = m_efi.find(key);
    if (it == m_efi.end()) {
        x->uStatus = Mon::EFI_STATUS_NOT_FOUND;
        x->uDataSize = 0;
        return;
    }
    const uint32_t size = static_cast<uint32_t>(it->second.data.size());
    x->uAttributes = it->second.attributes;
    // A buffer that is too small gets no data, but uDataSize still reports the length needed: 100
    // stored bytes against room for 64 give BUFFER_TOO_SMALL and 100.
    x->uStatus = size > x->uDataSize ? Mon::EFI_STATUS_BUFFER_TOO_SMALL : Mon::EFI_STATUS_SUCCESS;
    if (size <= x->uDataSize)
        std::memcpy(x->aData, it->second.data.data(), size);
    x->uDataSize = size;
}

// A whole request: its status, and its answer in *out.
int32_t ToolsGateEnd::Answer(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    const uint32_t code = WordAt(in, 0), sub = WordAt(in, 8);
    switch (code) {
    case kCodeMouse:
        return sub == 0 || sub == 1 || sub == 3 || sub == 4 || sub == 7 ? Mon::OTG_STATUS_DONE
                                                                         : Mon::OTG_STATUS_NOT_HERE;
    case kCodeNotify:
    case kCodePolling: return Mon::OTG_STATUS_DONE;
    case kCodeResolution: {
        // Subcommands 2 to 5 carry a size, 0 is accepted without one, and 1 or anything above 5 is
        // refused.
        if (sub < 2 || sub > 5)
            return sub == 0 ? Mon::OTG_STATUS_DONE : Mon::OTG_STATUS_BAD_SUBCOMMAND;
        const uint32_t packed = WordAt(in, 12);
        // Width is in bits 0 to 12 and height in bits 13 to 25, so each is at most 8191. The word
        // 8849280 is 1080 * 8192 + 1920, which gives 1920x1080.
        const uint32_t width = packed & 0x1FFF, height = (packed >> 13) & 0x1FFF;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_width = width;
            m_height = height;
        }
        // Logged after the mutex is released, so the callback does not run under it. The answer is
        // the request itself, echoed.
        m_log("monhost: the guest's tools ask for a " + std::to_string(width) + "x" + std::to_string(height) +
              " screen");
        *out = in;
        return Mon::OTG_STATUS_DONE;
    }
    default: return Mon::OTG_STATUS_NOT_HERE;
    }
}

// The block is the monitor's and the guest's: every size in it is checked
// against the payload before use.
void ToolsGateEnd::Exchange(uint8_t* asyncArea, uint32_t vcpu)
{
    // Checked before vcpu is used to find the block or to create an entry in m_transfers.
    if (vcpu >= Mon::MAX_VCPUS)
        return;
    Mon::OtgRequest* r = Mon::OtgRequestIn(asyncArea, vcpu);
    Transfer& t = m_transfers[vcpu];
    const uint32_t position = r->uPosition;
    const uint32_t at = position & Mon::OTG_POSITION_MASK;
    if (position & Mon::OTG_PHASE_OUTPUT) {
        const uint32_t size = std::min<uint32_t>(r->uOutSize, Mon::OTG_PAYLOAD_BYTES);
        // The id must be that of this VCPU's current transfer. An offset equal to the answer's
        // size is allowed and returns 0 bytes.
        if (r->uRequestId != t.id || at > t.answer.size()) {
            r->iStatus = Mon::OTG_STATUS_BAD_DATA;
            return;
        }
        // The last piece may be short: with a 100-byte answer, offset 64 and room for 50, n is 36.
        // The answer is kept, so a piece can be fetched again.
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(t.answer.size() - at));
        if (n)
            std::memcpy(r->aPayload, t.answer.data() + at, n);
        r->uOutSize = n;
        r->uOutTotal = static_cast<uint32_t>(t.answer.size());
        r->iStatus = Mon::OTG_STATUS_DONE;
        return;
    }
    if (r->uRequestId == Mon::OTG_NEW_REQUEST) {
        // A new request drops whatever this VCPU had half collected or not yet fetched.
        t = Transfer{};
        t.id = m_nextId++;
        // When the counter wraps round, the value that marks a new request must not be given out
        // as an id.
        if (t.id == Mon::OTG_NEW_REQUEST)
            t.id = m_nextId++;
    } else if (r->uRequestId != t.id) {
        r->iStatus = Mon::OTG_STATUS_BAD_DATA;
        return;
    }
    r->uRequestId = t.id;
    const uint32_t inSize = std::min<uint32_t>(r->uInSize, Mon::OTG_PAYLOAD_BYTES);
    // Chunks must arrive in order, without gaps or repeats, and add up to at most 1 MiB. Since at
    // equals the bytes already held once the first test passes, the sum cannot overflow.
    if (at != t.input.size() || at + inSize > (1u << 20)) {
        r->iStatus = Mon::OTG_STATUS_BAD_DATA;
        return;
    }
    t.input.insert(t.input.end(), r->aPayload, r->aPayload + inSize);
    if (inSize < r->uInTotal) {
        // Tells the sender where the next chunk starts: with 100 bytes held before and 50 in this
        // chunk, the offset is 150.
        r->uPosition = Mon::OTG_PHASE_INPUT | (at + inSize);
        r->uOutSize = 0;
        r->iStatus = Mon::OTG_STATUS_DONE;
        return;
    }
    t.answer.clear();
    r->iStatus = Answer(t.input, &t.answer);
    const uint32_t capacity = r->uCapacity;
    const bool output = (r->uOptions & Mon::OTG_OPTION_OUTPUT) != 0;
    // Without the output option the answer is dropped, so both sizes below become 0 and only the
    // status goes back.
    if (!output)
        t.answer.clear();
    r->uOutTotal = static_cast<uint32_t>(t.answer.size());
    // The first piece goes out with the status; whatever does not fit stays in t.answer for the
    // output phase above.
    r->uOutSize = std::min<uint32_t>({r->uOutTotal, capacity, Mon::OTG_PAYLOAD_BYTES});
    if (r->uOutSize)
        std::memcpy(r->aPayload, t.answer.data(), r->uOutSize);
    if (position && output)
        r->uPosition = Mon::OTG_PHASE_OUTPUT;
}

// True means the API number belongs to the gate, not that the request succeeded: a short payload
// or a null area is skipped and still gives true.
bool ToolsGateEnd::Serve(uint8_t* asyncArea, uint32_t api, uint8_t* payload, uint32_t bytes)
{
    switch (api) {
    case Mon::API_OTG_DO_DATA_EXCHANGE: {
        uint32_t vcpu = 0;
        if (bytes >= sizeof vcpu && asyncArea) {
            std::memcpy(&vcpu, payload, sizeof vcpu);
            Exchange(asyncArea, vcpu);
        }
        return true;
    }
    case Mon::API_EFI_VAR_REQUEST:
        if (asyncArea)
            EfiRequest(asyncArea);
        return true;
    case Mon::API_GET_TIME_SETTINGS:
    case Mon::API_GET_TIME_SETTINGS_V2: {
        // Synchronisation on, every minute.
        const uint8_t reply[11] = {kSyncEnabled, 0, kSyncIntervalSeconds, 0, 0, 0, 0, 0, 0, 0, 0};
        // A payload shorter than the 11 bytes gets only the first part of the reply.
        std::memcpy(payload, reply, std::min<uint32_t>(bytes, sizeof reply));
        return true;
    }
    case Mon::API_GET_TIMEZONE_SETTINGS: {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // tm_gmtoff is in seconds east of UTC, with daylight saving included: 3600 gives 60, and
        // -12600 gives -210.
        const int32_t minutesEast = static_cast<int32_t>(local.tm_gmtoff / 60);
        std::memcpy(payload, &minutesEast, std::min<uint32_t>(bytes, sizeof minutesEast));
        return true;
    }
    case Mon::API_SET_TIME:
        // The request is only logged; the host's clock is left alone.
        m_log("monhost: the guest's tools set their clock");
        return true;
    case Mon::API_PCITG_SUBMIT:
    case Mon::API_PCITG_CANCEL: {
        // No service of ours answers a PCI request: each completes at once,
        // a cancel with the error bit.
        if (!asyncArea)
            return true;
        auto* word = reinterpret_cast<uint32_t*>(asyncArea + Mon::TOOLS_GATE_PCI_COMPLETION_OFFSET);
        // A submit sets bit 0 and a cancel bits 0 and 1, and the other bits of the word are kept.
        // The word is set before the event is posted, so whoever the event wakes finds the
        // completion there.
        __atomic_fetch_or(word, api == Mon::API_PCITG_SUBMIT ? 1u : 3u, __ATOMIC_SEQ_CST);
        m_post(Mon::ASYNC_EVENT_TOOLS_GATE_PCI);
        return true;
    }
    default: return false;
    }
}

bool PostPointerEvent(Mon::MouReq* queue, const uint8_t (&event)[44])
{
    // The put below is given a count of elements, not bytes, so the ring's element size has to
    // match the 44-byte event first.
    if (queue->uMarker != Mon::MOU_REQ_MARKER || queue->EvRing.uElementSize != sizeof event)
        return false;
    return Mon::ElementRingPut(&queue->EvRing, event, 1) == 1;
}

} // namespace Host
