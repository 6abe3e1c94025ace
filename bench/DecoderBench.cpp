// Instructions decoded per second on a fixed corpus of 64-bit code, by the
// monitor's decoder and, on the same corpus in the same run, by Zydis.
#include <benchmark/benchmark.h>

#include <Zydis/Zydis.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"

namespace {

using namespace Mon;

// Typical compiled code: moves, arithmetic, stack, branches, SIB and
// RIP-relative addressing, prefixes, string and media instructions.
const char* const kCorpus[] = {
    "48 89 E5", "48 83 EC 20", "48 8B 45 F8", "89 7D FC", "8B 04 8E", "48 8D 0D 10 00 00 00",
    "E8 00 00 00 00", "C3", "55", "5D", "41 57", "41 5F", "48 85 C0", "74 10", "0F 84 00 01 00 00",
    "48 C7 44 24 08 01 00 00 00", "4C 8B 04 C5 00 10 00 00", "66 89 44 24 02", "0F B6 C0", "48 63 D0",
    "F3 48 A5", "F0 48 0F B1 0A", "31 C0", "48 01 D0", "C1 E0 04", "FF 24 C5 00 00 00 00", "0F 1F 44 00 00",
    "66 0F 6F 05 00 00 00 00", "C5 F8 28 C1", "48 8B 05 00 00 00 00", "EB FE", "80 3D 00 00 00 00 00",
    "65 48 8B 04 25 28 00 00 00", "F3 0F 1E FA", "0F 05", "90",
};

std::vector<uint8_t> g_Code;
// Offset in g_Code of each instruction. The loops take their addresses from here and not from
// decoded lengths, so a wrong length cannot shift the instructions that follow.
std::vector<uint32_t> g_Starts;
DcOpcodeEntry g_Table[DC_OPCODE_ENTRIES];
// A registry, as the host hands it over, holding the one decode table.
struct {
    MonBufRegistry Header;
    MonBufEntry Entry;
} g_Registry;
GuestSwitchStack g_Frame;
RegsVTable g_Regs;

// Stands in for the register getters: whatever register is asked for, the value is 0.
u64 Zero(u32) { return 0; }

// Fills the corpus and sets up the monitor's state. Each benchmark calls it before its timed loop;
// the first call does the work and later ones return at once, so the benchmarks can run in any
// order or alone.
void BuildCorpus()
{
    if (!g_Code.empty())
        return;
    // 64 copies of the 36 instructions make 2304 decodes per pass.
    for (int copy = 0; copy < 64; copy++)
        for (const char* hex : kCorpus) {
            g_Starts.push_back((uint32_t)g_Code.size());
            // A space advances the cursor by one and a byte by its two digits, so "41 57" yields
            // 0x41 and 0x57.
            for (const char* p = hex; *p; p += (*p == ' ') ? 1 : 2)
                if (*p != ' ')
                    g_Code.push_back((uint8_t)std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
        }
    g_Code.resize(g_Code.size() + 16, 0x90);   // the fetch window reads 16 bytes

    // One VCPU in 64-bit code.
    MonState.SmpData.uVcpuCount = 1;
    g_Registry.Header.uCount = g_Registry.Header.uCapacity = 1;
    g_Registry.Entry.uType = DECODE_TABLE_MEMORY;
    // Both addresses name the same array, because the benchmark has a single address space.
    g_Registry.Entry.uMonAddr = g_Registry.Entry.uHostKernelAddr = (u64)(uintptr_t)g_Table;
    g_Registry.Entry.uSize = sizeof g_Table;
    // The registry has to be filled in and published before DcInit runs.
    g_pMonBufRegistry = &g_Registry.Header;
    DcInit();
    g_pMonBufRegistry = nullptr;   // the table is copied; the other benchmarks bring their own buffers
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[0];
    cpu.Efer = EFER_LMA;
    cpu.uSegSelLoadedMask = cpu.uSegDescrLoadedMask = 0x3F;
    // With EFER.LMA set above, the L bit makes this 64-bit code. 0x9B in bits 40 to 47 is the
    // access byte: present, ring 0, readable code, already accessed.
    MonStateShare[0].aSegRegDescrs[SEG_CS].Descr64[0] = DESCR_L_BIT | 0x9Bull << 40;
    RegsGetFn* slot = reinterpret_cast<RegsGetFn*>(&g_Regs);
    // The table is treated as an array of pointers and only the even slots get the getter. The odd
    // ones stay null, so a call through one of them would fault.
    for (size_t i = 0; i < sizeof g_Regs / sizeof(void*); i += 2)
        slot[i] = Zero;
    g_pRegsVTable = &g_Regs;
    MonState.Vcpu[0].pGuestFrame = &g_Frame;
}

// Resolve is handed to the decoder as a constant, so the two instances differ only in that
// argument and their rates show what it costs.
template <bool Resolve>
void BM_MonitorDecoder(benchmark::State& state)
{
    BuildCorpus();
    uint64_t decoded = 0;
    for (auto _ : state) {
        for (uint32_t start : g_Starts) {
            DcInstruction* instr;
            u32 status = DcDecodeInstruction((u64)(uintptr_t)&g_Code[start], &instr, Resolve, DC_FETCH_MONITOR, 0);
            // Nothing else uses the status; this keeps the compiler from treating the result as
            // dead. A failed decode is counted like any other.
            benchmark::DoNotOptimize(status);
        }
        // Counted once per pass, which keeps the bookkeeping out of the inner loop.
        decoded += g_Starts.size();
    }
    // kIsRate divides the total by the measured time.
    state.counters["instr/s"] = benchmark::Counter((double)decoded, benchmark::Counter::kIsRate);
}
// The decode core: bytes and mode in, the record out, as Zydis is called.
void BM_MonitorDecodeCore(benchmark::State& state)
{
    BuildCorpus();
    uint64_t decoded = 0;
    DcInstruction instr;
    for (auto _ : state) {
        for (uint32_t start : g_Starts) {
            // The window is 16 bytes for each start, as in the Zydis loop; the padding after the
            // corpus covers it for the last instruction.
            u32 status = DcDecodeCode(&g_Code[start], 16, start, DC_CODE_64, &instr);
            benchmark::DoNotOptimize(status);
        }
        decoded += g_Starts.size();
    }
    state.counters["instr/s"] = benchmark::Counter((double)decoded, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonitorDecodeCore)->Name("MonitorDecoder/core");
BENCHMARK_TEMPLATE(BM_MonitorDecoder, false)->Name("MonitorDecoder/decode");
BENCHMARK_TEMPLATE(BM_MonitorDecoder, true)->Name("MonitorDecoder/decode+operands");

template <bool Operands>
void BM_Zydis(benchmark::State& state)
{
    BuildCorpus();
    ZydisDecoder decoder;
    // Initialised once, outside the timed loop, in the same 64-bit mode as the monitor's decoder.
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction instr;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    uint64_t decoded = 0;
    for (auto _ : state) {
        for (uint32_t start : g_Starts) {
            // Operands is a compile-time constant, so the choice costs nothing in the loop. The
            // null context is allowed because no operands are decoded from it afterwards.
            ZyanStatus status = Operands
                ? ZydisDecoderDecodeFull(&decoder, &g_Code[start], 16, &instr, operands)
                : ZydisDecoderDecodeInstruction(&decoder, nullptr, &g_Code[start], 16, &instr);
            benchmark::DoNotOptimize(status);
        }
        decoded += g_Starts.size();
    }
    state.counters["instr/s"] = benchmark::Counter((double)decoded, benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_Zydis, false)->Name("Zydis/decode");
BENCHMARK_TEMPLATE(BM_Zydis, true)->Name("Zydis/decode+operands");

} // namespace
