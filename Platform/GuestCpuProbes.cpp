// Parts of the library's context found once, at the instance's start: the
// bytes that keep the last exception, and the selector fields.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

// The library keeps the number of the last exception until it delivers an
// event itself, which it never does; a fault inside a block that a stop
// request ended counts too. The next exception is then reported as a
// double fault and the one after not at all. The bytes of its context that
// keep this are found once, from a #DE: they are the ones that differ from
// the context before it.
void FindExceptionState(Instance& c)
{
    uc_engine* uc = c.uc;
    MapScratch();
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    const u64 at = ScratchPa(SCR_CODE) + OFF_DIVIDE;
    const u8 divide[] = {0xF7, 0xF1, 0xEB, 0xFE};   // div ecx; jmp $
    std::memcpy(Phys(at), divide, sizeof divide);
    RegWrite(uc, UC_X86_REG_RCX, 0);
    RegWrite(uc, UC_X86_REG_RIP, at);
    const size_t size = uc_context_size(uc);
    uc_context* after = nullptr;
    Check(uc_context_alloc(uc, &c.clean), "context");
    Check(uc_context_alloc(uc, &after), "context");
    Check(uc_context_save(uc, c.clean), "context");
    c.calibrating = c.loading = true;
    Check(uc_emu_start(uc, at, NEVER, 0, 0), "the #DE probe");
    c.calibrating = c.loading = false;
    Check(uc_context_save(uc, after), "context");
    for (size_t i = 0; i < size; i++)
        if (reinterpret_cast<const u8*>(after)[i] != reinterpret_cast<const u8*>(c.clean)[i])
            c.exceptionState.push_back(i);
    uc_context_free(after);
    if (!c.stopped || c.exceptionState.empty() || RegRead(uc, UC_X86_REG_RIP) != at)
        Fail("the library's exception state was not found", -1);
    c.stopped = false;
    c.tlbStale = true;
}

// The selector fields of the library's context: the loader's context
// loads each segment register with a selector of its own (flat
// descriptors; CS by a far jump), and a field is where the loader's
// selector became that one.
void FindSelectorFields(Instance& c)
{
    uc_engine* uc = c.uc;
    const u64 at = ScratchPa(SCR_CODE) + OFF_SELECTORS;
    u16 probe[GSEG_COUNT] = {};
    std::vector<u8> code;
    u16 next = 0x30;
    for (u32 i : {GSEG_ES, GSEG_SS, GSEG_DS, GSEG_FS, GSEG_GS}) {
        probe[i] = next;
        next += 8;
        PutGdt(probe[i], Descriptor({probe[i], 0, 0xFFFFFFFF, 0xC093}));
        EmitLoad(code, i, probe[i], false);
    }
    probe[GSEG_CS] = next;
    PutGdt(probe[GSEG_CS], Descriptor({probe[GSEG_CS], 0, 0xFFFFFFFF, 0xC09B}));
    Emit(code, {0x90, 0xEA});   // nop (after the SS load's shadow); jmp far to the next instruction
    Emit32(code, static_cast<u32>(at + code.size() + 6));
    Emit16(code, probe[GSEG_CS]);
    Emit(code, {0xEB, 0xFE});   // jmp $
    std::memcpy(Phys(at), code.data(), code.size());
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    RegWrite(uc, UC_X86_REG_RIP, at);
    const u64 rax = RegRead(uc, UC_X86_REG_RAX);
    const size_t size = uc_context_size(uc);
    uc_context* before = nullptr;
    uc_context* after = nullptr;
    Check(uc_context_alloc(uc, &before), "context");
    Check(uc_context_alloc(uc, &after), "context");
    Check(uc_context_save(uc, before), "context");
    RunLoader(at, at + code.size() - 2);
    RegWrite(uc, UC_X86_REG_RAX, rax);
    RegWrite(uc, UC_X86_REG_RIP, at);
    Check(uc_context_save(uc, after), "context");
    const u8* b = reinterpret_cast<const u8*>(before);
    const u8* a = reinterpret_cast<const u8*>(after);
    for (u32 i = 0; i < GSEG_COUNT; i++) {
        const u16 was = i == GSEG_CS ? SEL_CODE32 : SEL_DATA;
        u32 found = 0;
        for (size_t j = 0; j + 1 < size; j++)
            if (b[j] == was && b[j + 1] == 0 && a[j] == probe[i] && a[j + 1] == 0) {
                c.selectorField[i] = j;
                found++;
            }
        if (found != 1)
            Fail("the library's selector fields were not found", -1);
    }
    uc_context_free(before);
    uc_context_free(after);
}

void ClearException(Instance& c)
{
    uc_context* now = c.patch;
    Check(uc_context_save(c.uc, now), "context");
    for (size_t i : c.exceptionState)
        reinterpret_cast<u8*>(now)[i] = reinterpret_cast<const u8*>(c.clean)[i];
    Check(uc_context_restore(c.uc, now), "context");
}

} // namespace Plat::Uc
