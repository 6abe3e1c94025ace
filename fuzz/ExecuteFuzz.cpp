// One instruction decoded and executed over random guest RAM and registers,
// on the VCPU the emulator tests use: the input chooses the code mode, the
// privilege, the registers and the flags, and gives the instruction's bytes
// and the start of a 128 KB window of guest RAM at which every segment
// begins (and which holds the GDT, the IDT and the LDT). In 64-bit and
// compatibility code the window alone is mapped. Everything the instruction
// may have changed comes back before the next input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Emulation/Fpu/FpuX87.h"
#include "support/GuestMachine.h"

namespace {

using namespace Mon;
using DcTest::Mode;

constexpr Mode kModes[] = {Mode::Real, Mode::V86, Mode::Prot16, Mode::Prot32, Mode::Compat32, Mode::Long64};
constexpr uint64_t kWindow = 0x80000;     // below 1 MB: real-mode selectors reach it
constexpr uint32_t kWindowBytes = 0x20000;
// The flags an instruction may find in RFLAGS; VM follows the mode.
constexpr uint64_t kFlagBits = 0x3D7FD5;

struct Input {
    uint8_t mode;
    uint8_t privilege;   // bits 0-1 CPL in protected modes, bits 2-3 IOPL
    uint16_t near;       // bit n: general register n is an offset into the window
    uint64_t gpr[16];
    uint64_t rflags;
    uint64_t rip;
    uint8_t code[16];
} __attribute__((packed));

class Executor : public GuestMachine {
public:
    void TestBody() override {}

    void Start()
    {
        SetUp();
        // The coprocessor error line, which start-up registers: an x87
        // error with CR0.NE clear raises it.
        FpuIrqInit();
        UsePaging(Paging::Long);
        for (uint64_t page = kWindow; page < kWindow + kWindowBytes; page += PAGE_SIZE)
            Map(page, page, GPTE_P | GPTE_RW | GPTE_US);
        longCr3_ = R().cr3;
        for (uint64_t page : TouchedPages())
            tables_.push_back({page, Peek(page, PAGE_SIZE)});
        regs_ = R();
        share_ = MonStateShare[VCPU];
        cpu_ = Cpu();
        vcpu_ = MonState.Vcpu[VCPU];
        system_ = MonState.System;
        frame_ = env.Frame();
    }

    void Run(const Input& in, const uint8_t* memory, size_t memoryBytes)
    {
        Restore();
        std::vector<uint8_t> window(kWindowBytes);
        std::memcpy(window.data(), memory, std::min<size_t>(memoryBytes, kWindowBytes));
        Poke(kWindow, window.data(), kWindowBytes);

        const Mode mode = kModes[in.mode % (sizeof kModes / sizeof kModes[0])];
        const bool wide = mode == Mode::Long64 || mode == Mode::Compat32;
        env.SetMode(mode);
        if (wide) {
            R().cr0 |= GUEST_CR0_PG;
            R().cr4 |= GUEST_CR4_PAE;
            R().cr3 = longCr3_;
            Cpu().Efer |= GUEST_EFER_NXE;
        }
        SetGuestPagingMode(VCPU);
        const uint64_t base = mode == Mode::Long64 ? 0 : kWindow;
        for (uint32_t seg = 0; seg < SEG_COUNT; seg++)
            env.SetSegment(seg, uint16_t(kWindow >> 4), base, 0xFFFF);
        if (mode != Mode::Real && mode != Mode::V86)
            env.SetCpl(in.privilege & 3);
        R().gdtrBase = kWindow;
        R().gdtrLimit = 0xFFF;
        R().idtrBase = kWindow + 0x1000;
        R().idtrLimit = 0xFFF;
        R().ldtrBase = kWindow + 0x2000;
        R().ldtrLimit = 0xFFF;
        R().rflags = (in.rflags & kFlagBits) | 2 | (R().rflags & RFLAGS_VM);
        env.SetIopl((in.privilege >> 2) & 3);
        R().rip = in.rip;
        for (uint32_t n = 0; n < 16; n++)
            env.Gpr(n) = (in.near >> n) & 1 ? (mode == Mode::Long64 ? kWindow : 0) + (in.gpr[n] & 0xFFFF) : in.gpr[n];
        const DcTest::Env::Outcome out = env.Execute(std::vector<uint8_t>(in.code, in.code + sizeof in.code));
        if (std::getenv("MON_FUZZ_LOG"))
            std::fprintf(stderr, "execute: %s: status %u%s%u\n", env.Print().c_str(), out.status,
                         out.raised ? ", raised " : ", vector ", out.raised ? out.vector : out.fault.uVector);
    }

private:
    void Restore()
    {
        for (const auto& [page, bytes] : tables_)
            Poke(page, bytes.data(), PAGE_SIZE);
        R() = regs_;
        MonStateShare[VCPU] = share_;
        Cpu() = cpu_;
        MonState.Vcpu[VCPU] = vcpu_;
        MonState.System = system_;
        env.Frame() = frame_;
        SetGuestPagingMode(VCPU);
    }

    uint64_t longCr3_ = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> tables_;
    DcTest::Regs regs_{};
    MON_STATE_SHARE share_{};
    EMULATED_CPU_STATE cpu_{};
    VCPU_MONITOR_STATE vcpu_{};
    MonSystemState system_{};
    GuestSwitchStack frame_{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Executor* executor = [] {
        auto* e = new Executor;
        e->Start();
        return e;
    }();
    if (size < sizeof(Input))
        return 0;
    Input in;
    std::memcpy(&in, data, sizeof in);
    executor->Run(in, data + sizeof in, size - sizeof in);
    return 0;
}
