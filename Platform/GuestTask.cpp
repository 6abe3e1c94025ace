// The checks a processor makes before a task switch of legacy protected
// mode may exit (GuestTask.h), in the order of the manuals: the gate's
// privilege and presence, then the new TSS's selector (in the GDT, within
// its limit), its type (available for CALL and JMP, busy for IRET), its
// presence and its limit. Error codes carry the selector, EXT clear.
#include "GuestTask.h"

#include "Descriptors.h"
#include "GuestWalk.h"

namespace Plat {

namespace {

constexpr u32 VEC_TS = 10, VEC_NP = 11, VEC_GP = 13, VEC_PF = 14;
// The least limits of a 32-bit and a 16-bit TSS.
constexpr u32 TSS32_LIMIT = 0x67, TSS16_LIMIT = 0x2B;
constexpr u16 SEL_TI = 4;

struct Check {
    const GuestCpuState& s;
    GuestTaskSwitch out;

    bool Fault(u32 vector, u16 selector)
    {
        out.fault = true;
        out.vector = vector;
        out.errorCode = selector & 0xFFFCu;
        return false;
    }
    bool Read(u64 linear, void* data, u32 size)
    {
        if (GuestCpuReadLinear(linear, data, size))
            return true;
        out.fault = true;
        out.vector = VEC_PF;
        out.errorCode = 0;
        out.cr2 = linear;
        return false;
    }
    // A descriptor of the GDT or LDT; false with *inTable clear when the
    // selector lies beyond its table.
    bool Descriptor(u16 selector, u64* raw, bool* inTable)
    {
        const bool local = (selector & SEL_TI) != 0;
        const u64 base = local ? s.ldtr.base : s.gdtrBase;
        const u32 limit = local ? s.ldtr.limit : s.gdtrLimit;
        *inTable = !(local && (s.ldtr.accessRights & GUEST_AR_UNUSABLE)) && (selector | 7u) <= limit;
        return *inTable && Read(base + (selector & ~7u), raw, 8);
    }
    // The new TSS: in the GDT, of the type the switch needs, present, and
    // long enough. CALL and JMP fault with #GP on the selector and type,
    // IRET with #TS.
    bool Tss(u16 selector, bool iret)
    {
        const u32 badVector = iret ? VEC_TS : VEC_GP;
        u64 raw = 0;
        bool inTable;
        if (selector & SEL_TI)
            return Fault(badVector, selector);
        if (!Descriptor(selector, &raw, &inTable))
            return inTable ? false : Fault(badVector, selector);
        const GuestDescriptor d = GuestDescriptorDecode(raw);
        const u32 type = d.accessRights & 0x1F;
        const bool busy = type == DESC_TSS16_BUSY || type == DESC_TSS32_BUSY;
        const bool tss = busy || type == DESC_TSS16 || type == DESC_TSS32;
        if (!tss || busy != iret)
            return Fault(badVector, selector);
        if (!(d.accessRights & 0x80))
            return Fault(VEC_NP, selector);
        if (d.limit < ((type & ~DESC_TSS_BUSY) == DESC_TSS32 ? TSS32_LIMIT : TSS16_LIMIT))
            return Fault(VEC_TS, selector);
        out.selector = selector;
        return true;
    }
};

} // namespace

GuestTaskSwitch GuestTaskSwitchCheck(const GuestCpuState& s, const GuestStop& st)
{
    Check c{s, {}};
    c.out.source = st.taskSource;
    if (st.taskSource == GUEST_TASK_IRET) {
        u16 link = 0;
        if (c.Read(s.tr.base, &link, 2))
            c.Tss(link, true);
        return c.out;
    }
    const u16 selector = st.taskSelector;
    const u32 cpl = (s.seg[GSEG_SS].accessRights >> 5) & 3, rpl = selector & 3;
    u64 raw = 0;
    bool inTable;
    if (!c.Descriptor(selector, &raw, &inTable)) {
        if (!inTable)
            c.Fault(VEC_GP, selector);
        return c.out;
    }
    const GuestDescriptor d = GuestDescriptorDecode(raw);
    const u32 dpl = (d.accessRights >> 5) & 3;
    if (dpl < cpl || dpl < rpl) {
        c.Fault(VEC_GP, selector);
        return c.out;
    }
    if ((d.accessRights & 0x1F) != DESC_TASK_GATE) {
        c.Tss(selector, false);
        return c.out;
    }
    if (!(d.accessRights & 0x80)) {
        c.Fault(VEC_NP, selector);
        return c.out;
    }
    c.Tss(static_cast<u16>(raw >> 16), false);
    return c.out;
}

} // namespace Plat
