// A VCPU for decoder and execution-engine tests: the decoder initialised
// over provided opcode table buffers, a register access table over plain
// per-VCPU registers, a guest register frame and a segment cache set up for
// a chosen CPU mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Dc/Dc.h"
#include "support/GuestRegs.h"

namespace DcTest {

enum class Mode { Real, Prot16, Prot32, Long64, Compat32, V86 };

using Regs = TestRegs::Regs;

constexpr uint32_t VCPU = 0;

class Env {
public:
    explicit Env(Mode mode = Mode::Prot32);
    ~Env();

    void SetMode(Mode mode);
    void SetCpl(uint32_t cpl);
    void SetIopl(uint32_t iopl);
    void SetSegment(uint32_t seg, uint16_t sel, uint64_t base, uint64_t limit = 0xFFFFFFFF);

    Regs& R();
    Mon::GuestSwitchStack& Frame() { return m_frame; }
    // General register n in the guest frame (RSP through the register table).
    uint64_t& Gpr(uint32_t n);

    // Decodes bytes placed in monitor memory (fetch source 2); resolves them
    // when asked and the decode succeeded.
    Mon::DcInstruction* Decode(const std::vector<uint8_t>& bytes, bool resolve = true);
    // The monitor address the last Decode read its bytes from.
    uint64_t CodeAddress() const { return (uint64_t)(uintptr_t)m_code; }

    struct Outcome {
        uint32_t status = 0;          // of DcDecodeAndExecute; 0 when an exception was raised
        bool raised = false;
        uint32_t vector = 0;
        uint32_t errorCode = 0;
        Mon::GuestFaultInfo fault{};  // the decoder's fault for status 4 or 5
    };
    // Decodes, checks and executes one instruction with DcDecodeAndExecute.
    Outcome Execute(const std::vector<uint8_t>& bytes, uint32_t flags = 0, uint32_t source = Mon::DC_FETCH_MONITOR);

    // "LOCK ADD ..." style text of the last decoded instruction.
    std::string Print();

private:
    Mon::GuestSwitchStack m_frame{};
    alignas(16) uint8_t m_code[64];
};

std::vector<uint8_t> Bytes(const char* hex);

} // namespace DcTest
