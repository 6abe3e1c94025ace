// Guest programs that load segment registers, for the translator's runs:
// a GDT of their own in a data page, FS and GS null at the start as the
// monitor's segment cache and the GS stubs' records hold them, FS used
// natively and CS and GS emulated.
#pragma once

#include "re/ReRun.h"

#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "support/Saved.h"

namespace ReRun {

// The GDT: flat code and data at DPL 0, and three data segments (DPL 3,
// accessed) at the data pages 0x380000, 0x381000 and 0x382000; the last
// slot is free for the programs' own stores.
constexpr u64 kSegGdt = kData32 + 3 * PAGE_SIZE;
constexpr u16 SEL_CODE = 0x08, SEL_A = 0x18, SEL_B = 0x20, SEL_C = 0x28, SEL_SPARE = 0x30;
constexpr u64 kSegGdtEntries[] = {
    0,
    0x00CF9B000000FFFFull,   // 0x08 code, DPL 0
    0x00CF93000000FFFFull,   // 0x10 data, DPL 0
    0x00CFF3380000FFFFull,   // 0x18 data at 0x380000, DPL 3
    0x00CFF3381000FFFFull,   // 0x20 data at 0x381000, DPL 3
    0x00CFF3382000FFFFull,   // 0x28 data at 0x382000, DPL 3
    0,                       // 0x30 free
};

class ReRunSegT : public ReRunT {
protected:
    ReRunSegT()
    {
        // The data segments' pages past the first, and the GDT's.
        dataPages_.insert(dataPages_.end(), {kData32 + PAGE_SIZE, kData32 + 2 * PAGE_SIZE, kSegGdt});
    }
    void OnStart() override
    {
        Poke(kSegGdt, kSegGdtEntries, sizeof kSegGdtEntries);
        R().gdtrBase = kSegGdt;
        R().gdtrLimit = sizeof kSegGdtEntries - 1;
        MON_STATE_SHARE& share = MonStateShare[0];
        share.uGuestGdtBase = kSegGdt;
        share.uGuestGdtLimit = sizeof kSegGdtEntries - 1;
        EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[0];
        for (u32 seg : {SEG_FS, SEG_GS}) {
            share.aSegRegSels[seg] = 0;
            share.aSegRegDescrs[seg] = NullSegmentModel;
            cpu.uSegSelLoadedMask |= 1u << seg;
            cpu.uSegDescrLoadedMask |= 1u << seg;
        }
        share.aSegRegSels[SEG_CS] = SEL_CODE;
        share.NullSegDescr = NullSegmentModel.Descr64[0];
        share.AltGsDescr = share.aSegRegDescrs[SEG_GS];
        share.uMonLinearSelf = (u32)gsArea_;
        SREG_MODEL& sregs = MonState.Vcpu[0].SregMod;
        sregs.uEmulateMask = (1u << SEG_CS) | (1u << SEG_GS);
        sregs.apSelectorSlot[SEG_FS] = &env.Frame().uFs;
        env.Frame().uFs = 0;
        mode_.Key.bAltGdt = 1;
        mode_.Key.uSegMask = 1u << SEG_FS;
    }
    // The processor alone and translated code run with the guest's GDT,
    // whose data segments are open to the compressed ring; translated code
    // with the guest's FS as the segment cache holds it.
    void BeforeStay(Plat::GuestCpuState& s, bool translated) override
    {
        s.gdtrBase = R().gdtrBase;
        s.gdtrLimit = R().gdtrLimit;
        if (!translated)
            return;
        const MON_STATE_SHARE& share = MonStateShare[0];
        const u16 fs = share.aSegRegSels[SEG_FS];
        const DESCRIPTOR_INFO* d = SegCacheGet(0, SEG_FS);
        s.seg[Plat::GSEG_FS] = (fs & 0xFFFC) ? Seg(fs, d->uBase, (u32)d->uLimitInBytes,
                                                   (u32)(d->Descr64[0] >> 40) & 0xF0FF)
                                             : Seg(fs, 0, 0, Plat::GUEST_AR_UNUSABLE);
        env.Frame().uFs = fs;
    }
    // What the FS stubs left in the segment cache is what the processor
    // holds; then the cache is taken from the guest's table, as the run
    // loop does for natively held registers. A host interrupt inside an
    // update.fs body may come between the load and the image's update:
    // the roll handler refreshes the image from there.
    void AfterStay(const Plat::GuestCpuState& s, const Plat::TranslatedExit& e) override
    {
        MON_STATE_SHARE& share = MonStateShare[0];
        const Plat::GuestSegment& fs = s.seg[Plat::GSEG_FS];
        const bool interrupted = e.kind == Plat::TranslatedExitKind::Exception && e.vector == 1;
        if (!interrupted) {
            EXPECT_EQ(share.aSegRegSels[SEG_FS], fs.selector);
            if (fs.selector & 0xFFFC)
                EXPECT_EQ((u32)share.aSegRegDescrs[SEG_FS].uBase, (u32)fs.base);
        }
        env.Frame().uFs = fs.selector;
        MonState.Emulate.Cpu[0].uSegSelLoadedMask &= ~(1u << SEG_FS);
        MonState.Emulate.Cpu[0].uSegDescrLoadedMask &= ~(1u << SEG_FS);
    }

    Saved<SREG_MODEL> sregs_{MonState.Vcpu[0].SregMod};
    Saved<u32> segSelLoaded_{MonState.Emulate.Cpu[0].uSegSelLoadedMask};
    Saved<u32> segDescrLoaded_{MonState.Emulate.Cpu[0].uSegDescrLoadedMask};
};

} // namespace ReRun
