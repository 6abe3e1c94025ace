/*
 * Builds one virtual CPU on which decoder tests decode or execute bytes. The constructor hands the
 * decoder its two opcode table buffers, starts it, resets registers and segment cache, and picks a
 * CPU mode; the destructor takes the buffers and pointers away again. The setters write into
 * global state of a single VCPU, so two environments alive together would overwrite each other.
 * Test bytes are copied into a buffer inside the object, and an exception raised during execution
 * is caught and turned into an outcome.
 */
#include "dc/DcTestEnv.h"

#include <cstring>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/BufferHost.h"
#include "support/RunLoop.h"
#include "support/TestHost.h"

namespace DcTest {

using namespace Mon;

namespace {

Mon::DcOpcodeEntry g_Tables[2][DC_OPCODE_ENTRIES];

constexpr u64 kDplBits = 3ull << 45;
constexpr u64 kAccessedData = 0x93ull << 40;    // present, writable, accessed
constexpr u64 kAccessedCode = 0x9Bull << 40;    // present, readable, accessed

u64 FlatDescriptor(u64 access, bool big, bool longMode)
{
    // All limit bits set plus the granularity bit 55 give 0x100000 pages of 4 KB, the full 4 GB;
    // the base fields stay zero.
    return 0xFFFFull | 0xFull << 48 | 1ull << 55 | access | (big ? DESCR_DB_BIT : 0) | (longMode ? DESCR_L_BIT : 0);
}

} // namespace

// Digits must come in pairs, as the pointer moves on by two: "0F AF" gives 0x0F and 0xAF, and an
// empty string gives no bytes.
std::vector<uint8_t> Bytes(const char* hex)
{
    std::vector<uint8_t> out;
    for (const char* p = hex; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)std::stoul(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

Env::Env(Mode mode)
{
    TestHost::Install();
    TestHost::BecomeVcpu(VCPU);
    MonState.SmpData.uVcpuCount = 2;
    TestHost::ProvideBuffer(DECODE_TABLE_MEMORY, 0, g_Tables[0], sizeof g_Tables[0]);
    TestHost::ProvideBuffer(DECODE_TABLE_MEMORY, 1, g_Tables[1], sizeof g_Tables[1]);
    DcInit();
    TestRegs::MakeLive();
    TestRegs::Of(VCPU) = {};
    TestRegs::Of(VCPU).rip = 0x1000;
    TestRegs::Of(VCPU).rsp = 0x8000;
    TestRegs::Of(VCPU).rflags = 0x2;
    TestRegs::Of(VCPU).ldtrValid = 1;
    MonState.Vcpu[VCPU].pGuestFrame = &m_frame;
    // The buffers of an earlier open lie in its monitor area, which is not
    // mapped here; the dumps of a triple fault would read them.
    g_MonBufPtrs = {};
    MonState.Emulate.Cpu[VCPU] = {};
    MonState.Emulate.Cpu[VCPU].PendingEvent = EVENT_NONE;
    // Segments are filled first and the mode is set last, because SetSegment keeps the D and L
    // bits of CS while SetMode writes them.
    for (u32 s = 0; s < SEG_COUNT; s++)
        SetSegment(s, 0, 0);
    SetMode(mode);
}

Env::~Env()
{
    g_pRegsVTable = nullptr;
    MonState.Vcpu[VCPU].pGuestFrame = nullptr;
    TestHost::ProvideBuffer(DECODE_TABLE_MEMORY, 0, nullptr, 0);
    TestHost::ProvideBuffer(DECODE_TABLE_MEMORY, 1, nullptr, 0);
}

void Env::SetSegment(uint32_t seg, uint16_t sel, uint64_t base, uint64_t limit)
{
    MON_STATE_SHARE& share = MonStateShare[VCPU];
    DESCRIPTOR_INFO& d = share.aSegRegDescrs[seg];
    u64 dplBits = d.Descr64[0] & kDplBits;
    bool code = seg == SEG_CS;
    // CS keeps the D and L bits that SetMode chose, so a test can move the code segment without
    // changing mode; the other segments get the big bit each time.
    u64 keepCs = code ? d.Descr64[0] & (DESCR_DB_BIT | DESCR_L_BIT) : DESCR_DB_BIT;
    d.Descr64[0] = FlatDescriptor(code ? kAccessedCode : kAccessedData, false, false) | keepCs | dplBits;
    d.uBase = base;
    d.uLimitInBytes = limit;
    d.bValid = 1;
    share.aSegRegSels[seg] = sel;
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
    cpu.uSegSelLoadedMask |= 1u << seg;
    cpu.uSegDescrLoadedMask |= 1u << seg;
}

void Env::SetMode(Mode mode)
{
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
    u64& cs = MonStateShare[VCPU].aSegRegDescrs[SEG_CS].Descr64[0];
    // Clears what an earlier mode left behind, so going from Long64 to Prot16 leaves neither the L
    // bit nor EFER set.
    cs &= ~(DESCR_DB_BIT | DESCR_L_BIT);
    cpu.Efer = 0;
    TestRegs::Of(VCPU).cr0 = CR0_PE;
    TestRegs::Of(VCPU).rflags &= ~RFLAGS_VM;
    switch (mode) {
    case Mode::Real:
        TestRegs::Of(VCPU).cr0 = 0;
        break;
    case Mode::Prot16:
        break;
    case Mode::Prot32:
        cs |= DESCR_DB_BIT;
        break;
    case Mode::Long64:
        cpu.Efer = EFER_LMA | (1u << 8);
        cs |= DESCR_L_BIT;
        break;
    case Mode::Compat32:
        cpu.Efer = EFER_LMA | (1u << 8);
        cs |= DESCR_DB_BIT;
        break;
    case Mode::V86:
        TestRegs::Of(VCPU).rflags |= RFLAGS_VM;
        break;
    }
    // Virtual-8086 code runs at privilege level 3. This overwrites an earlier SetCpl, so a test
    // that wants another level sets it after the mode.
    SetCpl(mode == Mode::V86 ? 3 : 0);
}

void Env::SetCpl(uint32_t cpl)
{
    for (u32 s : {SEG_CS, SEG_SS}) {
        u64& d = MonStateShare[VCPU].aSegRegDescrs[s].Descr64[0];
        d = (d & ~kDplBits) | (u64)cpl << 45;
    }
}

void Env::SetIopl(uint32_t iopl)
{
    TestRegs::Of(VCPU).rflags = (TestRegs::Of(VCPU).rflags & ~RFLAGS_IOPL_MASK) | (u64)iopl << RFLAGS_IOPL_SHIFT;
}

Regs& Env::R() { return TestRegs::Of(VCPU); }

uint64_t& Env::Gpr(uint32_t n)
{
    if (n == 4)
        return TestRegs::Of(VCPU).rsp;
    // The other registers lie downwards from uEax in steps of eight bytes, so n = 3 is found 24
    // bytes below it.
    auto* eax = reinterpret_cast<uint8_t*>(&m_frame) + offsetof(GuestSwitchStack, uEax);
    return *reinterpret_cast<uint64_t*>(eax - n * sizeof(uint64_t));
}

DcInstruction* Env::Decode(const std::vector<uint8_t>& bytes, bool resolve)
{
    // The fill wipes the previous bytes, so a short encoding is followed by INT3 and not by
    // leftovers. The buffer holds 64 bytes, which is the limit for the input.
    std::memset(m_code, 0xCC, sizeof m_code);
    if (!bytes.empty())
        std::memcpy(m_code, bytes.data(), bytes.size());
    DcInstruction* instr = nullptr;
    DcDecodeInstruction(CodeAddress(), &instr, resolve, DC_FETCH_MONITOR, 0);
    return instr;
}

namespace {

// The exception a raise delivers before it restarts the run loop.
void RunCatchingRaise(uint64_t address, uint32_t flags, uint32_t source, Env::Outcome* out)
{
    MonState.Emulate.Cpu[VCPU].PendingEvent = EVENT_NONE;
    const EmulationCalls& calls = g_EmulationCalls[VCPU];
    const u32 deliveries = calls.uDeliverCount;
    bool restarted = TestRunLoop::RunToRunLoop(
        VCPU, [&] { out->status = DcDecodeAndExecute(address, 7, &out->fault, source, flags); });
    // Without a restart the call returned and its status is already stored. After a restart the
    // assignment did not happen, so status stays 0.
    if (!restarted)
        return;
    out->raised = calls.uDeliverCount != deliveries && calls.bDeliverException;
    out->vector = calls.uDeliverVector;
    out->errorCode = calls.uDeliverErrorCode;
}

} // namespace

Env::Outcome Env::Execute(const std::vector<uint8_t>& bytes, uint32_t flags, uint32_t source)
{
    std::memset(m_code, 0xCC, sizeof m_code);
    if (!bytes.empty())
        std::memcpy(m_code, bytes.data(), bytes.size());
    Outcome out;
    RunCatchingRaise(CodeAddress(), flags, source, &out);
    return out;
}

std::string Env::Print()
{
    char text[256];
    DcPrintInstruction(&g_DcContext[VCPU].Instr, text, sizeof text);
    return text;
}

} // namespace DcTest
