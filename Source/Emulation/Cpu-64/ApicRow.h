// The local APICs' row: their register page, which stays at the default
// base whatever the base MSR says, and their state per VCPU.
#pragma once

#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/ApicSare.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

constexpr char APIC_OWNER[] = "apic";

// Every size at every offset reaches the register file whole: it cuts an
// access into its registers' dwords itself.
inline constexpr MmioClaim APIC_MMIO[] = {
    {.uBase = APIC_DEFAULT_BASE, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY, .uWriteSizes = MMIO_SIZES_ANY,
     .uKey = IOMEM_TYPE_APIC, .pfnRead = ApicMmioRead, .pfnWrite = ApicMmioWrite, .pContext = nullptr},
};

inline constexpr DeviceDesc APIC_ROW = {
    .pszName = APIC_OWNER,
    .pMmio = APIC_MMIO,
    .uMmioCount = MON_ARRAY_SIZE(APIC_MMIO),
    .pfnInit = APICInit,
    .pfnVcpuReset = APICVcpuReset,
    .pfnMachineReset = APICMachineReset,
    .pSareItems = g_MonPvShare_LocalAPIC,
    .uSareItemCount = APIC_SARE_RECORDS,
};

} // namespace Mon
