// Guest registers for unit tests: a register access table over plain
// per-VCPU variables, as the VMCS or VMCB instance would hold them.
#pragma once

#include <cstdint>

#include "Core/Vcpu/RegsVTable.h"

namespace TestRegs {

struct Regs {
    uint64_t rip, rsp, rflags, cr0, cr2, cr3, cr4;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t gdtrBase, gdtrLimit, idtrBase, idtrLimit;
    uint64_t ldtrSel, ldtrBase, ldtrLimit, ldtrAttr;
    uint32_t ldtrValid;
    uint64_t trSel, trBase, trLimit, trAttr;
    uint32_t trValid;
    uint64_t sysenterCs, sysenterEsp, sysenterEip, kernelGsBase;
};

// VCPU v's registers; Table reads and writes them.
Regs& Of(uint32_t vcpu);
extern Mon::RegsVTable Table;
// Makes Table the live register table, with the description of its RIP
// and RFLAGS as plain values.
void MakeLive();

// The table is the live one for the scope's life, with every VCPU's
// registers cleared (RFLAGS bit 1 set, the LDTR and TR valid).
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Mon::RegsVTable* saved_;
    const Mon::RegsPlainFile* savedPlain_;
};

} // namespace TestRegs
