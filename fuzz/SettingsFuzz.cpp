// The settings text: stored as the open stores it, then read back with each
// getter, for the keys after the first NUL of the input (one a line) or,
// without one, for the keys of the text's own records; and the scanner over
// the raw text with each conversion the monitor uses. The text and the store
// are heap blocks of their exact sizes, so a read or write past either is
// caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Paging/SystemFlags.h"
#include "support/TestHost.h"

namespace {

std::vector<std::string> KeysOf(const uint8_t* data, size_t size)
{
    std::vector<std::string> keys{"", "kernel.log.level"};
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    std::string text(reinterpret_cast<const char*>(data), size);
    if (nul) {
        std::string list = text.substr(nul - data + 1);
        for (size_t at = 0; at <= list.size();) {
            size_t end = std::min(list.find('\n', at), list.size());
            keys.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return keys;
    }
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find_first_of("\n\r,;|", at), text.size());
        std::string record = text.substr(at, end - at);
        keys.push_back(record.substr(0, record.find('=')));
        at = end + 1;
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        TestHost::Install();
        TestHost::BecomeVcpu(0);
        return true;
    }();
    (void)once;

    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size)
        std::memcpy(text.get(), data, size);
    auto store = std::make_unique<Mon::SystemFlagsStore>();
    Mon::SystemFlagsSetFrom(store.get(), text.get(), uint32_t(size));

    for (const std::string& key : KeysOf(data, size)) {
        (void)Mon::SystemFlagGetU32From(store.get(), key.c_str(), 7);
        (void)Mon::SystemFlagGetU64From(store.get(), key.c_str(), 7);
        // A string read ends its value in place; a second read must find
        // the same value.
        std::string first = Mon::SystemFlagGetStringFrom(store.get(), key.c_str(), "");
        if (first != Mon::SystemFlagGetStringFrom(store.get(), key.c_str(), ""))
            __builtin_trap();
    }

    std::string value(reinterpret_cast<const char*>(data), size);
    uint32_t u = 0;
    uint64_t q = 0;
    char s[9];
    (void)Mon::sscanf(value.c_str(), "%u", &u);
    (void)Mon::sscanf(value.c_str(), "0x%x", &u);
    (void)Mon::sscanf(value.c_str(), "%llu", &q);
    (void)Mon::sscanf(value.c_str(), "0x%llx", &q);
    (void)Mon::sscanf(value.c_str(), "%I64x,%u", &q, &u);
    (void)Mon::sscanf(value.c_str(), "%8s%x", s, &u);
    (void)Mon::sscanf(value.c_str(), "%8S", s);
    return 0;
}
