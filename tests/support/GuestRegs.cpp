#include "support/GuestRegs.h"

#include <cstddef>

namespace TestRegs {

using Mon::u32;
using Mon::u64;

namespace {

Regs g_Regs[Mon::MAX_VCPUS];

template <uint64_t Regs::*Field>
u64 Get(u32 v)
{
    return g_Regs[v].*Field;
}

template <uint64_t Regs::*Field>
void Set(u32 v, u64 x)
{
    g_Regs[v].*Field = x;
}

Mon::RegsVTable MakeTable()
{
    Mon::RegsVTable t;
    t.GetGdtrLimit = Get<&Regs::gdtrLimit>;
    t.SetGdtrLimit = Set<&Regs::gdtrLimit>;
    t.GetGdtrBase = Get<&Regs::gdtrBase>;
    t.SetGdtrBase = Set<&Regs::gdtrBase>;
    t.GetIdtrLimit = Get<&Regs::idtrLimit>;
    t.SetIdtrLimit = Set<&Regs::idtrLimit>;
    t.GetIdtrBase = Get<&Regs::idtrBase>;
    t.SetIdtrBase = Set<&Regs::idtrBase>;
    t.GetLdtrSel = Get<&Regs::ldtrSel>;
    t.SetLdtrSel = Set<&Regs::ldtrSel>;
    t.GetLdtrLimit = Get<&Regs::ldtrLimit>;
    t.SetLdtrLimit = Set<&Regs::ldtrLimit>;
    t.GetLdtrBase = Get<&Regs::ldtrBase>;
    t.SetLdtrBase = Set<&Regs::ldtrBase>;
    t.GetLdtrAttr = Get<&Regs::ldtrAttr>;
    t.SetLdtrAttr = [](u32 v, u64 attr, u32 valid) {
        g_Regs[v].ldtrAttr = attr;
        g_Regs[v].ldtrValid = valid;
    };
    t.GetLdtrValid = [](u32 v) { return g_Regs[v].ldtrValid; };
    t.GetTrSel = Get<&Regs::trSel>;
    t.SetTrSel = Set<&Regs::trSel>;
    t.GetTrLimit = Get<&Regs::trLimit>;
    t.SetTrLimit = Set<&Regs::trLimit>;
    t.GetTrBase = Get<&Regs::trBase>;
    t.SetTrBase = Set<&Regs::trBase>;
    t.GetTrAttr = Get<&Regs::trAttr>;
    t.SetTrAttr = [](u32 v, u64 attr, u32 valid) {
        g_Regs[v].trAttr = attr;
        g_Regs[v].trValid = valid;
    };
    t.GetTrValid = [](u32 v) { return g_Regs[v].trValid; };
    t.GetRsp = Get<&Regs::rsp>;
    t.SetRsp = Set<&Regs::rsp>;
    t.GetRip = Get<&Regs::rip>;
    t.SetRip = Set<&Regs::rip>;
    t.GetRflags = Get<&Regs::rflags>;
    t.SetRflags = Set<&Regs::rflags>;
    t.GetSysenterCs = Get<&Regs::sysenterCs>;
    t.SetSysenterCs = Set<&Regs::sysenterCs>;
    t.GetSysenterEsp = Get<&Regs::sysenterEsp>;
    t.SetSysenterEsp = Set<&Regs::sysenterEsp>;
    t.GetSysenterEip = Get<&Regs::sysenterEip>;
    t.SetSysenterEip = Set<&Regs::sysenterEip>;
    t.GetKernelGSBase = Get<&Regs::kernelGsBase>;
    t.SetKernelGSBase = Set<&Regs::kernelGsBase>;
    t.GetDr0 = Get<&Regs::dr0>;
    t.SetDr0 = Set<&Regs::dr0>;
    t.GetDr1 = Get<&Regs::dr1>;
    t.SetDr1 = Set<&Regs::dr1>;
    t.GetDr2 = Get<&Regs::dr2>;
    t.SetDr2 = Set<&Regs::dr2>;
    t.GetDr3 = Get<&Regs::dr3>;
    t.SetDr3 = Set<&Regs::dr3>;
    t.GetDr6 = Get<&Regs::dr6>;
    t.SetDr6 = Set<&Regs::dr6>;
    t.GetDr7 = Get<&Regs::dr7>;
    t.SetDr7 = Set<&Regs::dr7>;
    t.GetCr0 = Get<&Regs::cr0>;
    t.SetCr0 = Set<&Regs::cr0>;
    t.GetCr2 = Get<&Regs::cr2>;
    t.SetCr2 = Set<&Regs::cr2>;
    t.GetCr3 = Get<&Regs::cr3>;
    t.SetCr3 = Set<&Regs::cr3>;
    t.GetCr4 = Get<&Regs::cr4>;
    t.SetCr4 = Set<&Regs::cr4>;
    return t;
}

} // namespace

Mon::RegsVTable Table = MakeTable();

namespace {
// The table keeps RIP and RFLAGS as plain values: the emulator may use them in place.
Regs* g_RegsBlocks[Mon::MAX_VCPUS];
const Mon::RegsPlainFile g_Plain = {&Table, g_RegsBlocks, offsetof(Regs, rip), offsetof(Regs, rflags)};
} // namespace

Regs& Of(uint32_t vcpu) { return g_Regs[vcpu]; }

void MakeLive()
{
    for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++)
        g_RegsBlocks[v] = &g_Regs[v];
    Mon::g_pRegsVTable = &Table;
    Mon::g_pRegsPlainFile = &g_Plain;
}

Scope::Scope() : saved_(Mon::g_pRegsVTable), savedPlain_(Mon::g_pRegsPlainFile)
{
    for (Regs& r : g_Regs) {
        r = {};
        r.rflags = 0x2;
        r.ldtrValid = 1;
        r.trValid = 1;
    }
    MakeLive();
}

Scope::~Scope()
{
    Mon::g_pRegsVTable = saved_;
    Mon::g_pRegsPlainFile = savedPlain_;
}

} // namespace TestRegs
