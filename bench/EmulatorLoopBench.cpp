// Guest instructions per second of the emulator on small integer loops in
// real mode, 32-bit protected mode and 64-bit mode: one of register
// arithmetic (loads, ALU, a store, a counted branch), one of memory
// read-modify-writes and rotates, beside unicorn running the same bytes from the same
// registers and memory in the same run. Both must end with the same
// registers and data, or the benchmark fails. unicorn runs as the library
// ships: this program does not take the stand-in's cheaper store path.
#include <benchmark/benchmark.h>

#include <unicorn/unicorn.h>

#include <ctime>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"

using namespace Mon;

namespace {

constexpr uint64_t kCode = 0x10000;       // linear address of the loop
constexpr uint64_t kData = 0x20000;       // linear address of the data it walks
constexpr uint32_t kDataSize = 0x1000;
constexpr uint32_t kIterations = 50000;   // CX counts them in real mode

struct Loop {
    DcTest::Mode mode;
    uc_mode ucMode;
    uint32_t length;   // instructions per iteration
    std::vector<uint8_t> bytes;
};

// mov ax,[si+1000h]; add ax,bx; xor bx,ax; mov [si+1002h],ax; add si,2;
// and si,3FEh; sub dx,ax; inc bx; dec cx; jnz (DS = 1000h, so the data sit
// at kData + 1000h).
const Loop kReal = {DcTest::Mode::Real, UC_MODE_16, 10,
                    {0x8B, 0x84, 0x00, 0x10, 0x01, 0xD8, 0x31, 0xC3, 0x89, 0x84, 0x02, 0x10, 0x83, 0xC6,
                     0x02, 0x81, 0xE6, 0xFE, 0x03, 0x29, 0xC2, 0xFF, 0xC3, 0xFF, 0xC9, 0x75, 0xE5}};
// The same in 32-bit code over flat segments, the data at esi+20000h.
const Loop kProt32 = {DcTest::Mode::Prot32, UC_MODE_32, 10,
                      {0x8B, 0x86, 0x00, 0x00, 0x02, 0x00, 0x01, 0xD8, 0x31, 0xC3, 0x89, 0x86, 0x04,
                       0x00, 0x02, 0x00, 0x83, 0xC6, 0x04, 0x81, 0xE6, 0xFC, 0x0F, 0x00, 0x00, 0x29,
                       0xC2, 0xFF, 0xC3, 0xFF, 0xC9, 0x75, 0xDF}};
// The same in 64-bit code with 64-bit loads, stores and ALU.
const Loop kLong64 = {DcTest::Mode::Long64, UC_MODE_64, 10,
                      {0x48, 0x8B, 0x86, 0x00, 0x00, 0x02, 0x00, 0x48, 0x01, 0xD8, 0x48, 0x31, 0xC3,
                       0x48, 0x89, 0x86, 0x08, 0x00, 0x02, 0x00, 0x83, 0xC6, 0x08, 0x81, 0xE6, 0xF8,
                       0x0F, 0x00, 0x00, 0x48, 0x29, 0xC2, 0xFF, 0xC3, 0xFF, 0xC9, 0x75, 0xDA}};

// mov ax,[si+1000h]; add [si+1002h],ax; rol ax,7; xor [si+1004h],ax;
// ror word [si+1006h],3; rcl bx,1 (CF from the ROR); add bx,ax; add si,2;
// and si,3F8h; dec cx; jnz.
const Loop kRealRmw = {DcTest::Mode::Real, UC_MODE_16, 11,
                       {0x8B, 0x84, 0x00, 0x10, 0x01, 0x84, 0x02, 0x10, 0xC1, 0xC0, 0x07, 0x31,
                        0x84, 0x04, 0x10, 0xC1, 0x8C, 0x06, 0x10, 0x03, 0xD1, 0xD3, 0x01, 0xC3,
                        0x83, 0xC6, 0x02, 0x81, 0xE6, 0xF8, 0x03, 0x49, 0x75, 0xDE}};
// The same in 32-bit code, the data at esi+20000h.
const Loop kProt32Rmw = {DcTest::Mode::Prot32, UC_MODE_32, 11,
                         {0x8B, 0x86, 0x00, 0x00, 0x02, 0x00, 0x01, 0x86, 0x04, 0x00, 0x02, 0x00,
                          0xC1, 0xC0, 0x07, 0x31, 0x86, 0x08, 0x00, 0x02, 0x00, 0xC1, 0x8E, 0x0C,
                          0x00, 0x02, 0x00, 0x03, 0xD1, 0xD3, 0x01, 0xC3, 0x83, 0xC6, 0x04, 0x81,
                          0xE6, 0xF0, 0x0F, 0x00, 0x00, 0x49, 0x75, 0xD4}};
// The same in 64-bit code: 64-bit read-modify-writes, a 32-bit memory ROR.
const Loop kLong64Rmw = {DcTest::Mode::Long64, UC_MODE_64, 11,
                         {0x48, 0x8B, 0x86, 0x00, 0x00, 0x02, 0x00, 0x48, 0x01, 0x86, 0x08, 0x00,
                          0x02, 0x00, 0x48, 0xC1, 0xC0, 0x07, 0x48, 0x31, 0x86, 0x10, 0x00, 0x02,
                          0x00, 0xC1, 0x8E, 0x18, 0x00, 0x02, 0x00, 0x03, 0x48, 0xD1, 0xD3, 0x48,
                          0x01, 0xC3, 0x83, 0xC6, 0x08, 0x81, 0xE6, 0xE0, 0x0F, 0x00, 0x00, 0xFF,
                          0xC9, 0x75, 0xCD}};

// The starting registers, the same for both.
constexpr uint64_t kStartRax = 0x1234, kStartRbx = 0x9876543, kStartRdx = 0x55AA;

std::vector<uint8_t> StartData()
{
    std::vector<uint8_t> data(kDataSize);
    uint32_t x = 0x2468ACE1;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return data;
}

uint64_t Checksum(const uint64_t (&regs)[5], const std::vector<uint8_t>& data)
{
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    for (uint64_t r : regs)
        for (int i = 0; i < 8; i++)
            mix((uint8_t)(r >> (8 * i)));
    for (uint8_t b : data)
        mix(b);
    return h;
}

// The data's linear address in the mode: DS carries the 1000h in real mode.
uint64_t DataLinear(const Loop& loop) { return kData + (loop.mode == DcTest::Mode::Real ? 0x1000 : 0); }

// The calling thread's processor time: on a loaded machine wall time
// would mostly measure the other processes.
double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

struct Outcome {
    double seconds = 0;
    uint64_t instructions = 0;
    uint64_t checksum = 0;
    bool ok = true;
};

// The monitor's emulator, through the emulator tests' guest fixture.
class EmulatorGuest : public GuestMachine {
public:
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }

    Outcome Execute(const Loop& loop)
    {
        const std::vector<uint8_t> data = StartData();
        if (loop.mode == DcTest::Mode::Long64) {
            env.SetMode(loop.mode);
            UsePaging(Paging::Long);
            Map(kCode, kCode, GPTE_P | GPTE_RW);
            for (uint64_t p = 0; p < kDataSize + 0x1000; p += PAGE_SIZE)
                Map(kData + p, kData + p, GPTE_P | GPTE_RW);
        } else {
            UsePaging(Paging::Off);
            env.SetMode(loop.mode);
        }
        if (loop.mode == DcTest::Mode::Real) {
            env.SetSegment(SEG_CS, (uint16_t)(kCode >> 4), kCode, 0xFFFF);
            for (uint32_t seg : {SEG_ES, SEG_SS, SEG_DS})
                env.SetSegment(seg, (uint16_t)(kData >> 4), kData, 0xFFFF);
        }
        Poke(kCode, loop.bytes.data(), (uint32_t)loop.bytes.size());
        Poke(DataLinear(loop), data.data(), kDataSize);
        // Real mode runs from CS:0; flat code from the linear address.
        const uint64_t start = loop.mode == DcTest::Mode::Real ? 0 : kCode;
        const uint64_t end = start + loop.bytes.size();
        R().rip = start;
        R().rflags = 0x2;
        env.Gpr(0) = kStartRax;
        env.Gpr(3) = kStartRbx;
        env.Gpr(1) = kIterations;
        env.Gpr(2) = kStartRdx;
        env.Gpr(6) = 0;

        Outcome run;
        // The loop's own test reads RIP in place, so that only the
        // emulator's time is counted.
        const uint64_t& rip = R().rip;
        const double t0 = ThreadSeconds();
        const Raised raised = Catch([&] {
            while (rip != end) {
                EmulateInstruction(EMULATE_REASON_RESTART, 0);
                run.instructions++;
            }
        });
        run.seconds = ThreadSeconds() - t0;
        if (raised.raised || R().rip != end) {
            std::fprintf(stderr, "emulator stopped at %llx (vector %u)\n", (unsigned long long)R().rip,
                         raised.vector);
            run.ok = false;
        }
        const uint64_t regs[5] = {env.Gpr(0), env.Gpr(1), env.Gpr(2), env.Gpr(3), env.Gpr(6)};
        run.checksum = Checksum(Masked(loop, regs), Peek(DataLinear(loop), kDataSize));
        return run;
    }

    // Registers as wide as the mode makes them.
    static const uint64_t (&Masked(const Loop& loop, const uint64_t (&regs)[5]))[5]
    {
        static uint64_t out[5];
        const uint64_t mask = loop.mode == DcTest::Mode::Real ? 0xFFFF
                              : loop.mode == DcTest::Mode::Prot32 ? 0xFFFFFFFF
                                                                  : ~0ull;
        for (int i = 0; i < 5; i++)
            out[i] = regs[i] & mask;
        return out;
    }
};

Outcome RunUnicorn(const Loop& loop)
{
    Outcome run;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, loop.ucMode, &uc) != UC_ERR_OK)
        return Outcome{0, 0, 0, false};
    uc_mem_map(uc, 0, 1 << 20, UC_PROT_ALL);
    const std::vector<uint8_t> data = StartData();
    uc_mem_write(uc, kCode, loop.bytes.data(), loop.bytes.size());
    uc_mem_write(uc, DataLinear(loop), data.data(), kDataSize);
    uint64_t start = kCode;
    if (loop.mode == DcTest::Mode::Real) {
        uint64_t cs = kCode >> 4, ds = kData >> 4;
        uc_reg_write(uc, UC_X86_REG_CS, &cs);
        uc_reg_write(uc, UC_X86_REG_DS, &ds);
        uc_reg_write(uc, UC_X86_REG_ES, &ds);
        uc_reg_write(uc, UC_X86_REG_SS, &ds);
        start = 0;
    }
    const int regIds[5] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSI};
    const int regIds32[5] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESI};
    const int* ids = loop.mode == DcTest::Mode::Long64 ? regIds : regIds32;
    const uint64_t startRegs[5] = {kStartRax, kIterations, kStartRdx, kStartRbx, 0};
    for (int i = 0; i < 5; i++) {
        uint64_t v = startRegs[i];
        uc_reg_write(uc, ids[i], &v);
    }
    // uc_emu_start takes the address where execution begins: CS base + IP.
    const uint64_t base = loop.mode == DcTest::Mode::Real ? kCode : 0;
    const double t0 = ThreadSeconds();
    const uc_err err = uc_emu_start(uc, base + start, base + start + loop.bytes.size(), 0, 0);
    run.seconds = ThreadSeconds() - t0;
    run.ok = err == UC_ERR_OK;
    run.instructions = (uint64_t)kIterations * loop.length;
    uint64_t regs[5];
    for (int i = 0; i < 5; i++) {
        regs[i] = 0;
        uc_reg_read(uc, ids[i], &regs[i]);
    }
    std::vector<uint8_t> after(kDataSize);
    uc_mem_read(uc, DataLinear(loop), after.data(), kDataSize);
    run.checksum = Checksum(EmulatorGuest::Masked(loop, regs), after);
    uc_close(uc);
    return run;
}

void BM_EmulatorLoop(benchmark::State& state, const Loop* loop)
{
    double ours = 0, theirs = 0;
    uint64_t oursCount = 0, theirsCount = 0;
    for (auto _ : state) {
        EmulatorGuest guest;
        guest.Start();
        const Outcome a = guest.Execute(*loop);
        guest.Stop();
        const Outcome b = RunUnicorn(*loop);
        if (!a.ok || !b.ok || a.checksum != b.checksum || a.instructions != b.instructions) {
            state.SkipWithError("the emulator and unicorn ended differently");
            return;
        }
        ours += a.seconds;
        theirs += b.seconds;
        oursCount += a.instructions;
        theirsCount += b.instructions;
    }
    const double oursRate = (double)oursCount / ours, theirsRate = (double)theirsCount / theirs;
    state.counters["monitor instr/s"] = oursRate;
    state.counters["unicorn instr/s"] = theirsRate;
    state.counters["ratio"] = oursRate / theirsRate;
}
BENCHMARK_CAPTURE(BM_EmulatorLoop, real, &kReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EmulatorLoop, prot32, &kProt32)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EmulatorLoop, long64, &kLong64)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EmulatorLoop, real_rmw, &kRealRmw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EmulatorLoop, prot32_rmw, &kProt32Rmw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EmulatorLoop, long64_rmw, &kLong64Rmw)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
