// Guest page walks over random tables, in the legacy, PAE and long modes:
// the processor's walk of the mode and the table-driven lookup and
// translation of the shadow page cache. The input gives the control bits,
// the access, the linear address, CR3 and the entries of eight table pages
// in guest RAM: records of (where, value) that set one entry or fill a page.
// An entry whose three ignored bits (9-11) are all set is pointed at one of
// the eight pages, so that walks go deep.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/PagingCache.h"
#include "support/GuestMachine.h"

namespace {

using namespace Mon;

constexpr uint64_t kArea = 0x400000;    // bit 20 clear: A20 leaves it where it is
constexpr uint32_t kAreaPages = 8;
constexpr uint64_t kIgnoredBits = 0xE00;

struct WalkInput {
    uint8_t control;    // bits 0-1 mode (0 off), PSE, SMEP, NXE, WP, PGE, A20 off
    uint8_t access;     // PF_ERR_WRITE | PF_ERR_USER | PF_ERR_FETCH
    uint64_t linear;
    uint64_t cr3;       // offset into the area, low bits included
} __attribute__((packed));

struct TableRecord {
    uint16_t where;     // bit 15: fill page (where & 7); else the entry's index in the area
    uint64_t value;
} __attribute__((packed));

class Walker : public GuestMachine {
public:
    void TestBody() override {}
    void Start() { SetUp(); }

    void Run(const WalkInput& h, const TableRecord* records, size_t count)
    {
        const uint32_t mode = h.control & 3;
        const uint32_t size = mode == GUEST_PAGING_LEGACY ? 4 : 8;
        std::vector<uint8_t> area(kAreaPages * PAGE_SIZE);
        for (size_t k = 0; k < count; k++) {
            const TableRecord& r = records[k];
            if (r.where & 0x8000) {
                for (uint32_t at = (r.where & 7) * PAGE_SIZE; at < ((r.where & 7) + 1) * PAGE_SIZE; at += size)
                    std::memcpy(&area[at], &r.value, size);
            } else {
                std::memcpy(&area[(r.where % (area.size() / size)) * size], &r.value, size);
            }
        }
        const uint64_t frameMask = size == 4 ? 0xFFFFF000ull : GPTE_FRAME;
        for (uint32_t at = 0; at < area.size(); at += size) {
            uint64_t e = 0;
            std::memcpy(&e, &area[at], size);
            if ((e & kIgnoredBits) == kIgnoredBits) {
                const uint64_t page = kArea + ((e & frameMask) >> 12) % kAreaPages * PAGE_SIZE;
                e = (e & ~frameMask) | page;
                std::memcpy(&area[at], &e, size);
            }
        }
        Poke(kArea, area.data(), uint32_t(area.size()));

        DcTest::Regs& regs = R();
        regs.cr0 = CR0_PE | (h.control & 0x20 ? GUEST_CR0_WP : 0) | (mode ? GUEST_CR0_PG : 0);
        regs.cr4 = (h.control & 0x04 ? GUEST_CR4_PSE : 0) | (h.control & 0x08 ? GUEST_CR4_SMEP : 0) |
                   (h.control & 0x40 ? GUEST_CR4_PGE : 0) | (mode >= GUEST_PAGING_PAE ? GUEST_CR4_PAE : 0);
        regs.cr3 = kArea + (h.cr3 & (kAreaPages * PAGE_SIZE - 1));
        Cpu().Efer = (h.control & 0x10 ? GUEST_EFER_NXE : 0) |
                     (mode == GUEST_PAGING_LONG ? GUEST_EFER_LME | GUEST_EFER_LMA : 0);
        const bool a20Off = h.control & 0x80;
        MonState.System.uLineA20PhyPageAddrMask = 0xFFFFFFFFFFull & ~(a20Off ? 1ull << 20 : 0);
        MonState.System.uLineA20PhyPageIndexMask = 0x0FFFFFFF & ~(a20Off ? 1u << 8 : 0);
        SetGuestPagingMode(VCPU);

        const uint32_t access = h.access & PF_ACCESS_REQUEST_MASK;
        const GuestPagingModeInfo* info = GuestPagingModeInfoOf(VCPU);
        if (info->pfnWalk) {
            uint64_t phys = 0;
            uint32_t error = 0;
            (void)info->pfnWalk(h.linear, &phys, &error, access);
        }
        if (mode) {
            VcpuPagingState& shadow = MonState.PagingCache.Vcpu[VCPU];
            shadow.pMode = GuestPagingModeOf(mode);
            shadow.pModeInfo = &g_GuestPagingModeInfo[mode];
            uint64_t combined = 0;
            uint32_t error = 0;
            (void)GuestPagingLookup(h.linear, &combined, &error);
            error = 0;
            (void)GuestPagingTranslate(h.linear, access, &combined, &error);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Walker* walker = [] {
        auto* w = new Walker;
        w->Start();
        return w;
    }();
    WalkInput h{};
    if (size)
        std::memcpy(&h, data, std::min(size, sizeof h));
    size = size > sizeof h ? size - sizeof h : 0;
    std::vector<TableRecord> records(size / sizeof(TableRecord));
    if (!records.empty())
        std::memcpy(records.data(), data + sizeof h, records.size() * sizeof(TableRecord));
    walker->Run(h, records.data(), records.size());
    return 0;
}
