#include "MonSymbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The program's load bias: the first object dl_iterate_phdr reports is
// the program itself.
int ProgramBias(struct dl_phdr_info* info, size_t, void* data)
{
    *static_cast<uint64_t*>(data) = info->dlpi_addr;
    return 1;
}

// The function symbols of /proc/self/exe at their run-time addresses. The
// file is mapped, not read: a sanitizer build's test program is hundreds of
// megabytes, and this runs inside a monitor abort's report.
Table Load()
{
    Table t;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return t;
    struct stat st;
    void* map = fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(Elf64_Ehdr)
                    ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return t;
    const char* image = static_cast<const char*>(map);
    const uint64_t size = (uint64_t)st.st_size;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image, sizeof eh);
    uint64_t bias = 0;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) <= size) {
        dl_iterate_phdr(ProgramBias, &bias);
        std::vector<Elf64_Shdr> sections(eh.e_shnum);
        std::memcpy(sections.data(), image + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
        for (const Elf64_Shdr& s : sections) {
            if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size() || s.sh_offset + s.sh_size > size)
                continue;
            const Elf64_Shdr& strings = sections[s.sh_link];
            if (strings.sh_offset + strings.sh_size > size)
                continue;
            const char* names = image + strings.sh_offset;
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, image + s.sh_offset + off, sizeof sym);
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || !sym.st_value || sym.st_name >= strings.sh_size)
                    continue;
                t.functions.push_back({sym.st_value + bias, sym.st_size ? sym.st_size : 1, names + sym.st_name});
            }
        }
    }
    munmap(map, (size_t)size);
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
