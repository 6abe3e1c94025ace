#include "support/GuestMachine.h"

#include <algorithm>

#include <unicorn/unicorn.h>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorMisc.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Mainboard/Pic.h"
#include "support/DebugPort.h"
#include "support/RunLoop.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

void GuestMachine::SetUp()
{
    Guest guest;
    guest.vcpus = vcpus_;
    guest.extraPages = extraPages_;
    guest.poolPages = poolPages_;
    guest.physicalArea = physicalArea_;
    guest.growPages = growPages_;
    Start(guest);
    MonState.CpuFeatures.Masks.uPhysAddrWidth = kPhysWidth;
    // The guest paging modes alone: these guests have no shadow tables.
    InitGuestPteReservedMasks();
    InitGuestPagingModeLong();
    InitGuestPagingModeLegacy();
    InitGuestPagingModePae();
    for (VcpuPagingState& v : MonState.PagingCache.Vcpu) {
        v.pMode = &GuestPagingModeLegacy;
        v.pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY];
    }
    LinPhysCacheFlush(VCPU);
    MonState.Vcpu[VCPU].pGuestPagingModeInfo = nullptr;
}

void GuestMachine::Poke(uint64_t phys, const void* data, uint32_t size)
{
    ASSERT_NE(PhyMemWrite(phys, size, data), 0u);
    for (uint64_t p = phys & ~0xFFFull; p < phys + size; p += PAGE_SIZE)
        if (std::find(touched_.begin(), touched_.end(), p) == touched_.end())
            touched_.push_back(p);
}

std::vector<uint8_t> GuestMachine::Peek(uint64_t phys, uint32_t size)
{
    std::vector<uint8_t> out(size);
    PhyMemRead(phys, size, out.data());
    return out;
}

uint64_t GuestMachine::NewPage()
{
    uint64_t page = nextPage_;
    nextPage_ += PAGE_SIZE;
    std::vector<uint8_t> zero(PAGE_SIZE);
    Poke(page, zero.data(), PAGE_SIZE);
    return page;
}

uint32_t GuestMachine::Levels() const
{
    switch (paging_) {
    case Paging::Legacy: return 2;
    case Paging::Pae: return 3;
    case Paging::Long: return 4;
    default: return 0;
    }
}

void GuestMachine::UsePaging(Paging mode, uint64_t cr4Extra, bool nxe, bool wp)
{
    paging_ = mode;
    DcTest::Regs& r = R();
    EMULATED_CPU_STATE& cpu = Cpu();
    r.cr0 = CR0_PE | (wp ? GUEST_CR0_WP : 0);
    r.cr4 = cr4Extra;
    cpu.Efer = nxe ? GUEST_EFER_NXE : 0;
    if (mode != Paging::Off) {
        r.cr0 |= GUEST_CR0_PG;
        r.cr3 = NewPage();
    }
    if (mode == Paging::Legacy)
        r.cr4 |= GUEST_CR4_PSE;
    if (mode == Paging::Pae || mode == Paging::Long)
        r.cr4 |= GUEST_CR4_PAE;
    if (mode == Paging::Long)
        cpu.Efer |= GUEST_EFER_LME | GUEST_EFER_LMA;
    SetGuestPagingMode(VCPU);
}

uint64_t GuestMachine::EntryAddress(uint64_t linear, uint32_t level)
{
    const bool legacy = paging_ == Paging::Legacy;
    const uint32_t bits = legacy ? 10 : 9;
    uint64_t table = paging_ == Paging::Pae ? R().cr3 & ~0x1Full : R().cr3 & ~0xFFFull;
    for (uint32_t l = Levels();; l--) {
        uint64_t index = (linear >> (12 + bits * (l - 1))) & (paging_ == Paging::Pae && l == 3 ? 3 : (1u << bits) - 1);
        uint64_t at = table + index * EntrySize();
        if (l == level)
            return at;
        uint64_t e = legacy ? Peek<uint32_t>(at) : Peek<uint64_t>(at);
        if (!(e & GPTE_P))
            return 0;
        table = e & GPTE_FRAME;
    }
}

uint64_t GuestMachine::Entry(uint64_t linear, uint32_t level)
{
    uint64_t at = EntryAddress(linear, level);
    return EntrySize() == 4 ? Peek<uint32_t>(at) : Peek<uint64_t>(at);
}

void GuestMachine::SetEntry(uint64_t linear, uint32_t level, uint64_t value)
{
    uint64_t at = EntryAddress(linear, level);
    if (EntrySize() == 4)
        Poke<uint32_t>(at, (uint32_t)value);
    else
        Poke<uint64_t>(at, value);
}

uint64_t GuestMachine::Map(uint64_t linear, uint64_t phys, uint64_t flags, uint32_t level, uint64_t tableFlags)
{
    for (uint32_t l = Levels(); l > level; l--) {
        uint64_t at = EntryAddress(linear, l);
        uint64_t e = EntrySize() == 4 ? Peek<uint32_t>(at) : Peek<uint64_t>(at);
        if (!(e & GPTE_P))
            SetEntry(linear, l, NewPage() | (paging_ == Paging::Pae && l == 3 ? GPTE_P : tableFlags));
    }
    SetEntry(linear, level, phys | flags | (level == 2 ? GPTE_PS : 0));
    return EntryAddress(linear, level);
}

uint64_t GuestMachine::Descriptor(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags)
{
    return (limit & 0xFFFF) | (uint64_t)(base & 0xFFFFFF) << 16 | (uint64_t)(access & 0xFF) << 40 |
           (uint64_t)((limit >> 16) & 0xF) << 48 | (uint64_t)(flags & 0xF0) << 48 | (uint64_t)(base >> 24) << 56;
}

void GuestMachine::SetGdt(uint64_t base, uint32_t limit)
{
    R().gdtrBase = base;
    R().gdtrLimit = limit;
}

void GuestMachine::SetLdt(uint16_t selector, uint64_t base, uint32_t limit)
{
    R().ldtrSel = selector;
    R().ldtrBase = base;
    R().ldtrLimit = limit;
    R().ldtrAttr = 0x82;
    R().ldtrValid = 1;
}

void GuestMachine::PutDescriptor(uint64_t tableBase, uint16_t selector, uint64_t raw)
{
    Poke<uint64_t>(tableBase + (selector & 0xFFF8), raw);
}

GuestMachine::Raised GuestMachine::Catch(const std::function<void()>& fn)
{
    Cpu().PendingEvent = EVENT_NONE;
    const EmulationCalls& calls = g_EmulationCalls[VCPU];
    const uint32_t before = calls.uDeliverCount;
    Raised out;
    if (!TestRunLoop::RunToRunLoop(VCPU, fn))
        return out;
    out.raised = calls.uDeliverCount != before && calls.bDeliverException;
    out.vector = calls.uDeliverVector;
    out.errorCode = calls.uDeliverErrorCode;
    return out;
}

void GuestMachine::StepWithInterrupts()
{
    if ((R().rflags & Mon::RFLAGS_IF) && Mon::PicPeekVector() >= 0) {
        const Mon::i32 vector = Mon::AckPendingInterrupt(VCPU);
        if (vector >= 0) {
            Catch([vector] { Mon::IntDeliverEvent((Mon::u32)vector, 0, 0, 0); });
            return;
        }
    }
    Catch([] { Mon::EmulateInstruction(Mon::EMULATE_REASON_RESTART, 0); });
}

void GuestMachine::RunProgram(uint32_t limit, const std::function<void(uint32_t, uint32_t)>& onCheck,
                              const std::function<void()>& wake)
{
    const DebugPort::Writes& port = DebugPort::Of(VCPU);
    for (uint32_t n = 0; n < limit; n++) {
        if (AtHlt()) {
            if (!(R().rflags & RFLAGS_IF))
                break;
            if (wake)
                wake();
            EXPECT_FALSE(Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); }).raised);
            Cpu().uDebugFlags &= ~DEBUG_FLAGS_HALT;
            EXPECT_GE(PeekPendingInterrupt(VCPU), 0) << "halted with nothing to wake it";
        }
        if (MonState.System.Vcpu[VCPU].bInterruptRequest && (R().rflags & RFLAGS_IF)) {
            EXPECT_FALSE(Catch([] { DeliverPendingInterrupts(VCPU); }).raised);
        }
        const uint32_t before = port.count;
        const Raised out = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
        if (out.raised)
            break;
        if (port.count != before)
            onCheck(port.value, uint32_t(env.Gpr(3)));
    }
}

GuestMachine::RefRun GuestMachine::Reference(uint64_t linear, uint32_t access,
                                             const std::vector<uint64_t>& entryAddresses, uint32_t size)
{
    RefRun out;
    const bool wide = paging_ == Paging::Long;
    uc_engine* uc = nullptr;
    EXPECT_EQ(uc_open(UC_ARCH_X86, wide ? UC_MODE_64 : UC_MODE_32, &uc), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc, 0, kRefRam, UC_PROT_ALL), UC_ERR_OK);
    for (uint64_t page : touched_)
        if (page < kRefRam)
            uc_mem_write(uc, page, Peek(page, PAGE_SIZE).data(), PAGE_SIZE);
    for (uint64_t page = linear & ~0xFFFull; page <= ((linear + size - 1) & ~0xFFFull); page += PAGE_SIZE)
        if (page >= kRefRam)
            uc_mem_map(uc, page, PAGE_SIZE, UC_PROT_ALL);
    const uint8_t nop = 0x90;
    uc_mem_write(uc, linear, &nop, 1);

    // mov al/eax/rax, [rbx]; mov [rbx], al/eax/rax; jmp rbx
    std::vector<uint8_t> probe;
    if (access & PF_ERR_FETCH) {
        probe = {0xFF, 0xE3};
    } else {
        if (size == 8)
            probe.push_back(0x48);
        const uint8_t opcode = (access & PF_ERR_WRITE) ? 0x88 : 0x8A;
        probe.push_back(size == 1 ? opcode : opcode + 1);
        probe.push_back(0x03);
    }
    uc_mem_write(uc, kRefCode, probe.data(), probe.size());

    uc_hook hook;
    uint32_t vector = ~0u;
    uc_hook_add(uc, &hook, UC_HOOK_INTR, (void*)+[](uc_engine* u, uint32_t v, void* self) {
        *static_cast<uint32_t*>(self) = v;
        uc_emu_stop(u);
    }, &vector, 1, 0);
    uint64_t v = R().cr4;
    uc_reg_write(uc, UC_X86_REG_CR4, &v);
    v = R().cr3;
    uc_reg_write(uc, UC_X86_REG_CR3, &v);
    v = R().cr0;
    uc_reg_write(uc, UC_X86_REG_CR0, &v);
    v = linear;
    uc_reg_write(uc, wide ? UC_X86_REG_RBX : UC_X86_REG_EBX, &v);
    if (access & PF_ERR_FETCH)
        uc_emu_start(uc, kRefCode, linear + 1, 0, 2);
    else
        uc_emu_start(uc, kRefCode, kRefCode + probe.size(), 0, 1);
    out.faulted = vector == VEC_PF;
    EXPECT_TRUE(vector == ~0u || vector == VEC_PF) << vector;
    uc_reg_read(uc, UC_X86_REG_CR2, &out.cr2);
    for (uint64_t a : entryAddresses) {
        uint64_t e = 0;
        uc_mem_read(uc, a, &e, EntrySize());
        out.entries.push_back(e);
    }
    uc_close(uc);
    return out;
}

void GuestMachine::StartAtResetVector(const uint8_t* program, const uint8_t* end, uint64_t rsp)
{
    constexpr uint64_t kSegment = 0xF0000;
    UsePaging(Paging::Off);
    env.SetMode(DcTest::Mode::Real);
    env.SetSegment(Mon::SEG_CS, 0xF000, kSegment, 0xFFFF);
    for (uint32_t seg : {Mon::SEG_ES, Mon::SEG_SS, Mon::SEG_DS, Mon::SEG_FS, Mon::SEG_GS})
        env.SetSegment(seg, 0, 0, 0xFFFF);
    R().rip = 0xFFF0;
    R().rsp = rsp;
    R().rflags = 0x2;
    R().idtrBase = 0;
    R().idtrLimit = 0x3FF;
    Poke(kSegment, program, (uint32_t)(end - program));
}

bool GuestMachine::AtHlt()
{
    const uint64_t linear = MonStateShare[VCPU].aSegRegDescrs[Mon::SEG_CS].uBase + (uint32_t)R().rip;
    return Peek<uint8_t>(linear) == 0xF4;
}
