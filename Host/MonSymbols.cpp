#include "MonSymbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace Host {

namespace {

struct Function {
    uint64_t start;
    uint64_t size;
    std::string name;
};

struct Table {
    std::vector<Function> functions;   // sorted by start, run-time addresses
};

std::string Demangled(const char* name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

// The symbol table of /proc/self/exe; the load bias comes from this
// function's own entry.
Table Load()
{
    Table t;
    std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
    std::vector<char> image(in ? (size_t)in.tellg() : 0);
    in.seekg(0);
    if (!in.read(image.data(), (std::streamsize)image.size()))
        return t;
    if (image.size() < sizeof(Elf64_Ehdr))
        return t;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > image.size())
        return t;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const uint64_t self = reinterpret_cast<uint64_t>(&Load);
    int64_t bias = 0;
    bool biasKnown = false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size() || s.sh_offset + s.sh_size > image.size())
            continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        if (strings.sh_offset + strings.sh_size > image.size())
            continue;
        const char* names = image.data() + strings.sh_offset;
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + s.sh_offset + off, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || !sym.st_value || sym.st_name >= strings.sh_size)
                continue;
            const char* name = names + sym.st_name;
            if (!biasKnown && Demangled(name) == "Host::(anonymous namespace)::Load()") {
                bias = (int64_t)(self - sym.st_value);
                biasKnown = true;
            }
            t.functions.push_back({sym.st_value, sym.st_size ? sym.st_size : 1, name});
        }
    }
    if (!biasKnown) {
        t.functions.clear();
        return t;
    }
    for (Function& f : t.functions)
        f.start += (uint64_t)bias;
    std::sort(t.functions.begin(), t.functions.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
    return t;
}

} // namespace

std::string ProgramSymbol(uint64_t address)
{
    static std::once_flag once;
    static Table table;
    std::call_once(once, [] { table = Load(); });
    const std::vector<Function>& fs = table.functions;
    auto it = std::upper_bound(fs.begin(), fs.end(), address,
                               [](uint64_t a, const Function& f) { return a < f.start; });
    if (it == fs.begin())
        return "";
    --it;
    if (address - it->start >= it->size)
        return "";
    char offset[32];
    std::snprintf(offset, sizeof offset, "+%#llx", (unsigned long long)(address - it->start));
    return Demangled(it->name.c_str()) + offset;
}

} // namespace Host
