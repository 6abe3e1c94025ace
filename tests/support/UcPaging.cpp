#include "support/UcPaging.h"

#include <cstdlib>

#include "Platform.h"

namespace TestHost {

namespace {
constexpr uint64_t CR0_PE = 1, CR0_WP = 1ull << 16, CR0_PG = 1ull << 31;
constexpr uint64_t CR4_PAE = 1ull << 5;
constexpr uint32_t VEC_PF = 14;
constexpr uint64_t kPage = 4096;

// mov cr3, rcx; mov al, [rbx]; mov [rbx], al
constexpr uint8_t kProbe[] = {0x0F, 0x22, 0xD9, 0x8A, 0x03, 0x88, 0x03};
} // namespace

UcPaging::UcPaging(uint64_t cr3, uint64_t codeLinear) : m_cr3(cr3), m_code(codeLinear)
{
    m_physBytes = Plat::PhysMemTotalPages() * kPage;
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &m_uc) != UC_ERR_OK || codeLinear < m_physBytes ||
        uc_mem_map_ptr(m_uc, 0, m_physBytes, UC_PROT_ALL, Plat::PhysMemPtr(0)) != UC_ERR_OK ||
        uc_mem_map(m_uc, codeLinear, kPage, UC_PROT_ALL) != UC_ERR_OK ||
        uc_mem_write(m_uc, codeLinear, kProbe, sizeof kProbe) != UC_ERR_OK)
        std::abort();
    m_regions.insert(codeLinear);
    uc_hook hook;
    uc_hook_add(m_uc, &hook, UC_HOOK_INTR, (void*)&UcPaging::OnInterrupt, this, 1, 0);
    uint64_t cr4 = CR4_PAE, cr0 = CR0_PE | CR0_WP | CR0_PG;
    uc_reg_write(m_uc, UC_X86_REG_CR4, &cr4);
    uc_reg_write(m_uc, UC_X86_REG_CR3, &m_cr3);
    uc_reg_write(m_uc, UC_X86_REG_CR0, &cr0);
    // A fault the hook stopped stays in delivery for the library, which
    // would make the next one a double fault: every probe starts from this
    // state instead.
    if (uc_context_alloc(m_uc, &m_start) != UC_ERR_OK || uc_context_save(m_uc, m_start) != UC_ERR_OK)
        std::abort();
}

UcPaging::~UcPaging()
{
    uc_context_free(m_start);
    uc_close(m_uc);
}

void UcPaging::OnInterrupt(uc_engine* uc, uint32_t vector, void* self)
{
    // The library never delivers through the IDT: the fault stops it.
    auto* me = static_cast<UcPaging*>(self);
    if (vector == VEC_PF) {
        me->m_fault = true;
        uc_reg_read(uc, UC_X86_REG_CR2, &me->m_faultAddress);
    }
    uc_emu_stop(uc);
}

bool UcPaging::Run(uint64_t linear, uint64_t count)
{
    // The bytes come from a region at the linear address: give it one.
    uint64_t page = linear & ~(kPage - 1);
    if (page >= m_physBytes && m_regions.insert(page).second && uc_mem_map(m_uc, page, kPage, UC_PROT_ALL) != UC_ERR_OK)
        std::abort();
    // Writing CR3 through the library's register interface does not empty
    // its TLB: the probe loads CR3 itself first.
    uint64_t rax = 0;
    uc_context_restore(m_uc, m_start);
    uc_reg_write(m_uc, UC_X86_REG_RCX, &m_cr3);
    uc_reg_write(m_uc, UC_X86_REG_RBX, &linear);
    uc_reg_write(m_uc, UC_X86_REG_RAX, &rax);
    m_fault = false;
    if (uc_emu_start(m_uc, m_code, 0, 0, count) != UC_ERR_OK)
        std::abort();
    if (m_fault && (m_faultAddress >> 12) != (linear >> 12))
        std::abort();   // the probe's own page: the tables do not map it
    return m_fault;
}

bool UcPaging::ReadFaults(uint64_t linear) { return Run(linear, 2); }

bool UcPaging::WriteFaults(uint64_t linear) { return Run(linear, 3); }

} // namespace TestHost
