// MSI-X of emulated PCI functions: the capability, the vector table and the
// pending bits in one trapped page of a BAR, the routing of the vectors and
// their signalling by the device models.
#pragma once

#include "MonTypes.h"
#include "Core/PhysMem/PhyMemTypes.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 MSIX_MAX_VECTORS = 128;
constexpr u32 MSIX_ENTRY_SIZE = 16;
constexpr u32 MSIX_VECTOR_MASKED = 0x1;
// Message control.
constexpr u16 MSIX_CTRL_TABLE_SIZE = 0x07FF;
constexpr u16 MSIX_CTRL_FUNCTION_MASK = 0x4000;
constexpr u16 MSIX_CTRL_ENABLE = 0x8000;
constexpr u32 MSIX_CAP_SIZE = 12;
constexpr u8 CAP_ID_MSIX = 0x11;

struct MsixEntry {
    u64 address;
    u32 data;
    u32 control;               // bit 0 masked
};
MON_CHECK_SIZE(MsixEntry, MSIX_ENTRY_SIZE);

// One pool page per function; the table and the pending bits follow the
// header in the same page.
struct PCI_MSIX_TABLE {
    u16 nvecs;
    u8 bar;
    u8 is_exclusive;           // the BAR holds nothing but the table page
    u64 mapped_base;           // BAR base trapped now, 0 when none
    u16 table_offset;
    u16 table_size_bytes;
    u16 pba_offset;
    u16 pba_size_bytes;
    MsixEntry* vec_table;
    u32* pba_bits;
    PhyPageInfo page_info;
};

void msix_cap(PCIDevice_t* dev, u32 offset, u32 bar, u32 count);
void msix_send_vector(PCIDevice_t* dev, u32 vector);
void msix_clear_pending(PCIDevice_t* dev, u32 vector);
void msix_check_vector(PCIDevice_t* dev, u32 vector);
void msix_map_table(PCIDevice_t* dev, u32 enable);
u32 msix_handle_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
void msix_reroute_vectors(PCIDevice_t* dev);
void msix_free_table(PCIDevice_t* dev);
void msix_check_layout(const PCI_MSIX_TABLE* table);
void msix_dump_state(const PCIDevice_t* dev);

} // namespace Mon
