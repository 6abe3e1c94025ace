// A VCPU with guest RAM for tests of guest paging, segments and memory
// access: the decoder tests' VCPU (plain registers, register frame, segment
// cache) over guest-physical memory, with builders for the page tables of
// every paging mode and for descriptor tables, and a way to run monitor code
// that raises a guest exception.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "Core/HostCpuState.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "dc/DcTestEnv.h"
#include "phymem/PhyMemFixture.h"
#include "support/Saved.h"

class GuestMachine : public PhyMemFixture {
public:
    enum class Paging { Off, Legacy, Pae, Long };
    static uint64_t Descriptor(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags = 0);

protected:
    static constexpr uint32_t VCPU = DcTest::VCPU;
    // The guest physical-address width unless a test sets another: the one
    // the reference processor model implements.
    static constexpr uint8_t kPhysWidth = 40;
    // Page tables are taken from here up (bit 20 clear: the A20 gate
    // leaves them where they are).
    static constexpr uint64_t kTablePages = 0x200000;

    void SetUp() override;
    // VCPUs started by SetUp (threads other than VCPU 0 come from SpawnVcpu).
    uint32_t vcpus_ = 1;
    // Swap-backed pages behind guest RAM (video memory), set before SetUp.
    uint32_t extraPages_ = 0;
    // General pages of the monitor's page pool, set before SetUp.
    uint32_t poolPages_ = 64;
    // The monitor area as a window of the simulated MMU with its pool
    // inside, as the monitor's shadow tables need it; set before SetUp.
    bool physicalArea_ = false;
    // RAM pages a memory hot-add may grow the guest to, set before SetUp
    // (0: fixed RAM).
    uint32_t growPages_ = 0;

    // --- guest-physical memory ---
    void Poke(uint64_t phys, const void* data, uint32_t size);
    template <class T>
    void Poke(uint64_t phys, T value)
    {
        Poke(phys, &value, sizeof value);
    }
    std::vector<uint8_t> Peek(uint64_t phys, uint32_t size);
    template <class T>
    T Peek(uint64_t phys)
    {
        T value;
        auto bytes = Peek(phys, sizeof value);
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    // A zeroed page for tables.
    uint64_t NewPage();
    // Every page a builder or Poke wrote, for copies into a reference model.
    const std::vector<uint64_t>& TouchedPages() const { return touched_; }

    // --- paging ---
    // Sets CR0 (PE, PG, WP), CR4 (PAE, PSE and extra bits), EFER (LME,
    // LMA, NXE) and CR3 for the mode, with a new empty top table, and makes
    // it the VCPU's mode.
    void UsePaging(Paging mode, uint64_t cr4Extra = 0, bool nxe = true, bool wp = true);
    // Real mode as reset leaves it, paging off, with a guest program loaded
    // as the 64 KB segment F000 (at 0xF0000) and started at F000:FFF0.
    void StartAtResetVector(const uint8_t* program, const uint8_t* end, uint64_t rsp);
    // Whether the instruction at CS:IP is HLT: where the test programs end.
    bool AtHlt();
    Paging CurrentPaging() const { return paging_; }
    uint32_t EntrySize() const { return paging_ == Paging::Legacy ? 4 : 8; }
    uint32_t Levels() const;
    // Maps a 4 KB page (level 1) or a large page (level 2: 2 MB, or 4 MB
    // in legacy mode with CR4.PSE). Missing tables are created with
    // tableFlags (PAE PDPTEs with P alone). Returns the leaf entry's
    // guest-physical address.
    uint64_t Map(uint64_t linear, uint64_t phys, uint64_t flags, uint32_t level = 1,
                 uint64_t tableFlags = Mon::GPTE_P | Mon::GPTE_RW | Mon::GPTE_US);
    // The guest-physical address of the entry at a level (top = Levels())
    // on the way to a linear address; 0 when a table on the way is missing.
    uint64_t EntryAddress(uint64_t linear, uint32_t level);
    uint64_t Entry(uint64_t linear, uint32_t level);
    void SetEntry(uint64_t linear, uint32_t level, uint64_t value);

    // --- descriptor tables (at guest-physical = linear addresses) ---
    void SetGdt(uint64_t base, uint32_t limit);
    void SetLdt(uint16_t selector, uint64_t base, uint32_t limit);
    void PutDescriptor(uint64_t tableBase, uint16_t selector, uint64_t raw);

    // --- the reference processor model ---
    // The same memory and control registers run through the CPU emulator
    // library, with a supervisor probe at kRefCode (the caller maps it,
    // supervisor and writable, below kRefRam): a read or write of size 1,
    // 4 or 8 bytes at the address, or a jump to it. The library reports a
    // fault's vector and CR2 but no error code; it reads and writes data at
    // the linear address itself (its walk only decides faults and sets the
    // table bits); it cannot set EFER.NXE; it applies privilege rules only
    // after an IRET to an outer ring.
    static constexpr uint64_t kRefCode = 0x1000;
    static constexpr uint64_t kRefRam = 16ull << 20;
    struct RefRun {
        bool faulted = false;
        uint64_t cr2 = 0;
        std::vector<uint64_t> entries;     // the values at entryAddresses afterwards
    };
    RefRun Reference(uint64_t linear, uint32_t access, const std::vector<uint64_t>& entryAddresses,
                     uint32_t size = 1);

    // --- running monitor code ---
    struct Raised {
        bool raised = false;
        uint32_t vector = 0;
        uint32_t errorCode = 0;
    };
    // Runs fn on the VCPU; tells whether it raised a guest exception.
    Raised Catch(const std::function<void()>& fn);
    // One instruction, or the delivery of the PIC's pending interrupt when
    // the guest takes interrupts: what the run loop does between
    // instructions.
    void StepWithInterrupts();
    // Runs a guest program by emulation alone, as the run loop would: at a
    // HLT with interrupts on, wake (when given) plays what ends the halt
    // and an interrupt must then be pending; a pending interrupt is
    // delivered while IF allows; after each write to the checkpoint port,
    // onCheck(value, EBX). Ends at a HLT with interrupts off, at an
    // exception (a test failure), or after limit instructions.
    void RunProgram(uint32_t limit, const std::function<void(uint32_t step, uint32_t ebx)>& onCheck,
                    const std::function<void()>& wake = {});

    DcTest::Env env{DcTest::Mode::Prot32};
    DcTest::Regs& R() { return env.R(); }
    Mon::EMULATED_CPU_STATE& Cpu() { return Mon::MonState.Emulate.Cpu[VCPU]; }

private:
    Saved<Mon::CPU_FEATURES_INFO> features_{Mon::MonState.CpuFeatures};
    Saved<Mon::LinPhysCache> linPhys_{Mon::g_LinPhysCache[VCPU]};
    Paging paging_ = Paging::Off;
    uint64_t nextPage_ = kTablePages;
    std::vector<uint64_t> touched_;
};
