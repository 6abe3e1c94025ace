// The dual 8259A PIC (cascaded, 8086 mode), and the raise and lower of an
// interrupt source, which update the IOAPIC pin first and then, below IRQ
// 16, the PIC input.
//
// The PIC takes no lock: IRR and the source words change by atomic
// operations, the rest of a chip by the VCPU that programs it.
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonStateShare.h"
#include "Core/Diag/PerfCounters.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/MonitorMisc.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pit.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Pic"

namespace Mon {

PicStateRecord g_PicState;

DevIrqInfo picCasc;

namespace {

// The master's output on IOAPIC input 0: an edge there at each new request.
DevIrqInfo g_PicOutput;

// The VCPUs input 0 delivered the new request to; *joined as for
// IOAPICRaisePin.
u32 RaiseOutputPin(bool* joined = nullptr)
{
    return g_PicOutput.ApicMask ? IOAPICRaisePin(g_PicOutput.ApicInt, g_PicOutput.ApicMask, joined) : 0;
}

void LowerOutputPin()
{
    if (g_PicOutput.ApicMask)
        IOAPICLowerPin(g_PicOutput.ApicInt, g_PicOutput.ApicMask);
}

constexpr u8 PIC_MASTER_VECTOR_BASE = 0x08;
constexpr u8 PIC_SLAVE_VECTOR_BASE = 0x70;
constexpr u8 PIC_VECTOR_BASE_MASK = 0xF8;
constexpr u8 PIC_LOWEST_PRIORITY_AT_RESET = 7;
// Inputs that are always edge-triggered: 0, 1 and 2 of the master, 0 and
// 5 (IRQ 8 and 13) of the slave.
constexpr u8 PIC_MASTER_ELCR_MASK = 0xF8;
constexpr u8 PIC_SLAVE_ELCR_MASK = 0xDE;
// Slave inputs 6 and 7 (IRQ 14 and 15) when the IDE lines are level-triggered.
constexpr u8 PIC_SLAVE_IDE_LEVEL = 0xC0;

// Command port words.
constexpr u8 PIC_ICW1 = 0x10;
constexpr u8 PIC_ICW1_ICW4 = 0x01;
constexpr u8 PIC_ICW4_AEOI = 0x02;
constexpr u8 PIC_OCW_KIND_MASK = 0x18;
constexpr u8 PIC_OCW3 = 0x08;
constexpr u8 PIC_OCW3_POLL = 0x04;
constexpr u8 PIC_OCW3_READ_MASK = 0x03;
constexpr u8 PIC_OCW3_READ_IRR = 0x02;
constexpr u8 PIC_OCW3_READ_ISR = 0x03;
constexpr u8 PIC_OCW3_SMM_MASK = 0x60;
constexpr u8 PIC_OCW3_SMM_CLEAR = 0x40;
constexpr u8 PIC_OCW3_SMM_SET = 0x60;
constexpr u8 PIC_OCW2_COMMAND_MASK = 0xE0;
constexpr u8 PIC_OCW2_LEVEL_MASK = 0x07;
constexpr u8 PIC_OCW2_ROTATE_AEOI_CLEAR = 0x00;
constexpr u8 PIC_OCW2_EOI = 0x20;
constexpr u8 PIC_OCW2_NOP = 0x40;
constexpr u8 PIC_OCW2_SPECIFIC_EOI = 0x60;
constexpr u8 PIC_OCW2_ROTATE_AEOI_SET = 0x80;
constexpr u8 PIC_OCW2_ROTATE_EOI = 0xA0;
constexpr u8 PIC_OCW2_SET_PRIORITY = 0xC0;
constexpr u8 PIC_OCW2_ROTATE_SPECIFIC_EOI = 0xE0;
constexpr u8 PIC_POLL_REQUEST = 0x80;

constexpr u32 ALL_BITS = 0xFFFFFFFF;

enum PicRegisterRead : u8 {
    PIC_READ_IRR = 0,
    PIC_READ_ISR = 1,
};

PicChip& Master() { return g_PicState.PicMaster; }
PicChip& Slave() { return g_PicState.PicSlave; }

// Evaluations read the chips on any VCPU without a lock (see below): the
// registers they look at are read and stored whole.
template <class T> T Get(const T& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
template <class T, class U> void Set(T& field, U value) { __atomic_store_n(&field, (T)value, __ATOMIC_RELAXED); }

u8 Irr(const PicChip& c) { return __atomic_load_n(&c.cRegIRR, __ATOMIC_RELAXED); }
u8 InputBit(u32 input) { return (u8)(1u << input); }

// The input served n places after the lowest-priority one.
u32 InPriorityOrder(const PicChip& c, u32 n) { return (Get(c.cLineMinPrior) + 1 + n) & (PIC_INPUTS - 1); }

// An input still asserted at its EOI requests again when level-triggered.
void EndOfInterrupt(PicChip& c, u32 input)
{
    Set(c.cRegISR, Get(c.cRegISR) & (u8)~InputBit(input));
    if ((c.cELCR & InputBit(input)) && AtomicRead32(&c.cIRQ[input]))
        AtomicOr8(&c.cRegIRR, InputBit(input));
}

void NonSpecificEoi(PicChip& c)
{
    for (u32 n = 0; n < PIC_INPUTS; n++) {
        const u32 input = InPriorityOrder(c, n);
        if (Get(c.cRegISR) & InputBit(input)) {
            EndOfInterrupt(c, input);
            return;
        }
    }
}

u32 Evaluate(PicChip& c) { return &c == &Master() ? PicCheckMasterIntRequest() : PicCheckSlaveIntRequest(); }

// The input the chip presents now in priority order, or -1. An input in
// service stops the scan unless special mask mode skips it; stopped is
// then set and nothing may change.
i32 ChooseInput(const PicChip& c, bool* stopped)
{
    *stopped = false;
    const u8 pending = Irr(c) & (u8)~Get(c.cRegIMR);
    if (!pending)
        return -1;
    for (u32 n = 0; n < PIC_INPUTS; n++) {
        const u32 input = InPriorityOrder(c, n);
        if (Get(c.cRegISR) & InputBit(input)) {
            if (!Get(c.bModeSMM)) {
                *stopped = true;
                return -1;
            }
            continue;
        }
        if (pending & InputBit(input))
            return (i32)input;
    }
    return -1;
}

// The acknowledge of one chip's input: into service unless automatic EOI,
// which rotates priorities when asked; its request is taken.
void AcknowledgeInput(PicChip& c, u32 input)
{
    if (!c.cModeAEOI)
        Set(c.cRegISR, Get(c.cRegISR) | InputBit(input));
    else if (c.bModeRotateAEOI)
        Set(c.cLineMinPrior, (u8)input);
    AtomicAnd8(&c.cRegIRR, (u8)~InputBit(input));
}

void WriteCommand(PicChip& c, u8 value)
{
    if (value & PIC_ICW1) {
        c.InitModeInfo.bInitFl = 1;
        c.InitModeInfo.bICW4GetCmd = value & PIC_ICW1_ICW4;
        c.InitModeInfo.iICWByteType = 2;
        c.bModeRotateAEOI = 0;
        Set(c.cRegIMR, 0);
        Set(c.cRegISR, 0);
        __atomic_store_n(&c.cRegIRR, (u8)0, __ATOMIC_RELAXED);
        Set(c.INT, 0);
        if (&c == &Master())
            LowerOutputPin();
        Set(c.cLineMinPrior, PIC_LOWEST_PRIORITY_AT_RESET);
        if (!(value & PIC_ICW1_ICW4))
            c.cModeAEOI = 0;
        return;
    }
    if ((value & PIC_OCW_KIND_MASK) == PIC_OCW3) {
        if (value & PIC_OCW3_POLL)
            c.Poll = 1;
        if ((value & PIC_OCW3_READ_MASK) == PIC_OCW3_READ_IRR)
            c.cCurRegForRead = PIC_READ_IRR;
        else if ((value & PIC_OCW3_READ_MASK) == PIC_OCW3_READ_ISR)
            c.cCurRegForRead = PIC_READ_ISR;
        if ((value & PIC_OCW3_SMM_MASK) == PIC_OCW3_SMM_CLEAR) {
            Set(c.bModeSMM, 0);
        } else if ((value & PIC_OCW3_SMM_MASK) == PIC_OCW3_SMM_SET) {
            Set(c.bModeSMM, 1);
            Evaluate(c);
        }
        return;
    }
    if (value & PIC_OCW_KIND_MASK)
        return;
    // OCW2. The non-specific and no-operation commands take no level.
    const u32 level = value & PIC_OCW2_LEVEL_MASK;
    switch (value & PIC_OCW2_COMMAND_MASK) {
    case PIC_OCW2_ROTATE_AEOI_CLEAR:
    case PIC_OCW2_ROTATE_AEOI_SET:
        if (level == 0)
            c.bModeRotateAEOI = value == PIC_OCW2_ROTATE_AEOI_SET;
        return;
    case PIC_OCW2_EOI:
        if (level == 0) {
            NonSpecificEoi(c);
            Evaluate(c);
        }
        return;
    case PIC_OCW2_ROTATE_EOI:
        if (level == 0) {
            NonSpecificEoi(c);
            Set(c.cLineMinPrior, (u8)((Get(c.cLineMinPrior) + 1) & (PIC_INPUTS - 1)));
            Evaluate(c);
        }
        return;
    case PIC_OCW2_NOP:
        return;
    case PIC_OCW2_SPECIFIC_EOI:
        EndOfInterrupt(c, level);
        Evaluate(c);
        return;
    case PIC_OCW2_SET_PRIORITY:
        Set(c.cLineMinPrior, (u8)level);
        return;
    case PIC_OCW2_ROTATE_SPECIFIC_EOI:
        EndOfInterrupt(c, level);
        Set(c.cLineMinPrior, (u8)level);
        Evaluate(c);
        return;
    }
}

void WriteData(PicChip& c, u8 value)
{
    PicInitModeInfo& init = c.InitModeInfo;
    if (!init.bInitFl) {
        Set(c.cRegIMR, value);
        Evaluate(c);
        return;
    }
    switch (init.iICWByteType) {
    case 2:
        c.cIntVectorOff = value & PIC_VECTOR_BASE_MASK;
        init.iICWByteType = 3;
        return;
    case 3:
        if (init.bICW4GetCmd)
            init.iICWByteType = 4;
        else
            init.bInitFl = 0;
        return;
    case 4:
        // 8080 mode (bit 0 clear) is not modelled; the sequence ends as for
        // 8086 mode.
        c.cModeAEOI = (value & PIC_ICW4_AEOI) ? 1 : 0;
        init.bInitFl = 0;
        return;
    default:
        MON_ABORT("PANIC@95.6");
    }
}

// The read after a poll command is the chip's interrupt acknowledge: the
// highest-priority input requesting service goes into service as an INTA
// would put it there, and the byte names it with bit 7 set; with no
// request the byte is 0. The guest ends the interrupt with its own EOI.
u8 PollRead(PicChip& c)
{
    bool stopped;
    const i32 input = ChooseInput(c, &stopped);
    if (input < 0)
        return 0;
    AcknowledgeInput(c, (u32)input);
    Evaluate(c);
    if (&c == &Master() && input == 0)
        PitIrq0Acknowledged();
    return (u8)(PIC_POLL_REQUEST | input);
}

// Which chip and register a port reaches.
enum PicPortKind : u32 {
    PIC_PORT_COMMAND,
    PIC_PORT_DATA,
    PIC_PORT_ELCR,
    PIC_PORT_NONE,
};

PicPortKind KindOf(u16 port, PicChip** chip)
{
    switch (port) {
    case PIC_MASTER_COMMAND: *chip = &Master(); return PIC_PORT_COMMAND;
    case PIC_MASTER_DATA: *chip = &Master(); return PIC_PORT_DATA;
    case PIC_SLAVE_COMMAND: *chip = &Slave(); return PIC_PORT_COMMAND;
    case PIC_SLAVE_DATA: *chip = &Slave(); return PIC_PORT_DATA;
    case PIC_MASTER_ELCR: *chip = &Master(); return PIC_PORT_ELCR;
    case PIC_SLAVE_ELCR: *chip = &Slave(); return PIC_PORT_ELCR;
    default: *chip = nullptr; return PIC_PORT_NONE;
    }
}

// A port's number as the master's would be.
u16 ChipRelative(u16 port) { return (u16)(port & ~0x80u); }

struct SourcesOfInput {
    u32 uIrq;
    u32 uWord;
};

u32 AssertsInput(u64 key, const DevIrqInfo* s)
{
    const u32 irq = (u32)key, word = (u32)(key >> 32);
    return s->PicInt == irq && (s->PicMask & word) != 0;
}

void DumpChip(const char* name, const PicChip& c, u32 firstIrq)
{
    auto onOff = [](u32 v) { return v ? "on" : "off"; };
    OutputToLog(0, "pic.%s INT_off=%u AEOI=%s EOIrotation=%s SMM=%s poll=%s", name, c.cIntVectorOff,
                onOff(c.cModeAEOI), onOff(c.bModeRotateAEOI), onOff(Get(c.bModeSMM)), onOff(c.Poll));
    const u8 irr = Irr(c);
    const u8 isr = Get(c.cRegISR), imr = Get(c.cRegIMR);
    OutputToLog(0, "pic.%s INT#=%s IRQ#=0x%02x ELCR=%02x IRR=%02x ISR=%02x IMR=%02x", name, onOff(Get(c.INT)),
                Get(c.Irq), c.cELCR, irr, isr, imr);
    char line[256];
    char* pos = line;
    size_t room = sizeof line;
    line[0] = 0;
    for (u32 input = 0; input < PIC_INPUTS; input++) {
        const u8 bit = InputBit(input);
        const u32 word = AtomicRead32(&c.cIRQ[input]);
        snprintf_advance(&pos, &room, "\t%02d: %c%c%c%c:%08x", firstIrq + input, (c.cELCR & bit) ? 'L' : 'E',
                         (irr & bit) ? 'R' : '.', (isr & bit) ? 'S' : '.', (imr & bit) ? 'M' : '.', word);
        const i32 n = DevIrqListSources(pos, (i32)room, AssertsInput, (u64)word << 32 | (firstIrq + input));
        if (n > 0) {
            pos += n;
            room -= (size_t)n;
        }
        if (input & 1) {
            OutputToLog(0, "pic.%s%s", name, line);
            pos = line;
            room = sizeof line;
            line[0] = 0;
        }
    }
    if (pos != line)
        OutputToLog(0, "pic.%s %s", name, line);
}

} // namespace

// The reset line's state of both chips. The source words are the lines as
// their devices drive them and stay, but for the cascade input: the slave's
// output falls with it.
void PicPowerOn()
{
    PicChip& m = Master();
    PicChip& s = Slave();
    u32 lines[2][PIC_INPUTS];
    for (u32 i = 0; i < PIC_INPUTS; i++) {
        lines[0][i] = AtomicRead32(&m.cIRQ[i]);
        lines[1][i] = AtomicRead32(&s.cIRQ[i]);
    }
    lines[0][PIC_CASCADE_INPUT] &= ~picCasc.PicMask;
    memset(&g_PicState, 0, sizeof g_PicState);
    for (u32 i = 0; i < PIC_INPUTS; i++) {
        AtomicWrite32(&m.cIRQ[i], lines[0][i]);
        AtomicWrite32(&s.cIRQ[i], lines[1][i]);
    }
    m.cIntVectorOff = PIC_MASTER_VECTOR_BASE;
    s.cIntVectorOff = PIC_SLAVE_VECTOR_BASE;
    Set(m.cRegIMR, 0xFF);
    Set(s.cRegIMR, 0xFF);
    Set(m.cLineMinPrior, PIC_LOWEST_PRIORITY_AT_RESET);
    Set(s.cLineMinPrior, PIC_LOWEST_PRIORITY_AT_RESET);
    m.cELCR = 0;
    s.cELCR = MonState.Param.uIdeIrqLevel ? PIC_SLAVE_IDE_LEVEL : 0;
}

void PicInit()
{
    memset(&g_PicState, 0, sizeof g_PicState);
    PicPowerOn();
    DevIrqInitSource(&picCasc, PIC_CASCADE_INPUT, "picc");
    DevIrqRegister(&picCasc, DEVIRQ_EDGE);
    DevIrqInitSource(&g_PicOutput, IOAPIC_PIC_OUTPUT_IRQ, "pico");
    DevIrqRegister(&g_PicOutput, DEVIRQ_EDGE);
}

void PicUninit()
{
    Set(Master().cRegIMR, 0xFF);
    Set(Slave().cRegIMR, 0xFF);
    IoPortReleaseOwner(PIC_OWNER);
    DevIrqUnregister(&picCasc);
    DevIrqUnregister(&g_PicOutput);
}

IoPortStatus PicPortRead(u16 port, u32, u64, void* data, void*)
{
    PicChip* c;
    const PicPortKind kind = KindOf(port, &c);
    if (kind == PIC_PORT_NONE) {
        OutputToLog(0, "PANIC@95.1(0x%04x)", ChipRelative(port));
        return IOPORT_FAILED;
    }
    u8 value;
    if (c->Poll && kind != PIC_PORT_ELCR) {
        value = PollRead(*c);
        c->Poll = 0;
    } else if (kind == PIC_PORT_COMMAND) {
        value = c->cCurRegForRead == PIC_READ_ISR ? Get(c->cRegISR) : Irr(*c);
    } else if (kind == PIC_PORT_DATA) {
        value = Get(c->cRegIMR);
    } else {
        value = c->cELCR;
    }
    *(u8*)data = value;
    return IOPORT_DONE;
}

IoPortStatus PicPortWrite(u16 port, u32, u64, void* data, void*)
{
    PicChip* c;
    const u8 value = *(const u8*)data;
    switch (KindOf(port, &c)) {
    case PIC_PORT_COMMAND:
        WriteCommand(*c, value);
        return IOPORT_DONE;
    case PIC_PORT_DATA:
        WriteData(*c, value);
        return IOPORT_DONE;
    case PIC_PORT_ELCR:
        c->cELCR = value & (c == &Master() ? PIC_MASTER_ELCR_MASK : PIC_SLAVE_ELCR_MASK);
        return IOPORT_DONE;
    case PIC_PORT_NONE:
        break;
    }
    OutputToLog(0, "PANIC@95.1(0x%04x)", ChipRelative(port));
    return IOPORT_FAILED;
}

void PicSetTriggerMode(u32 irq, bool level)
{
    if (irq >= 2 * PIC_INPUTS)
        return;
    PicChip& c = irq < PIC_INPUTS ? Master() : Slave();
    const u8 bit = InputBit(irq % PIC_INPUTS);
    if (level)
        c.cELCR |= bit;
    else
        c.cELCR &= (u8)~bit;
}

// Evaluations run on any VCPU without a lock. One that finds nothing to
// request lowers the output only after it looked, so a request raised in
// between may have been evaluated by its raiser against the output still
// high: when the requests moved, it looks again rather than leave that
// request waiting for the next evaluation.
u32 PicCheckSlaveIntRequest()
{
    PicChip& s = Slave();
    for (;;) {
        const u8 requests = Irr(s);
        bool stopped;
        const i32 input = ChooseInput(s, &stopped);
        if (stopped)
            return 0;
        if (input >= 0) {
            Set(s.Irq, (u8)input);
            Set(s.INT, 1);
            AtomicOr8(&Master().cRegIRR, InputBit(PIC_CASCADE_INPUT));
            break;
        }
        Set(s.INT, 0);
        AtomicAnd8(&Master().cRegIRR, (u8)~InputBit(PIC_CASCADE_INPUT));
        if (AtomicRead8(&s.cRegIRR) == requests)
            break;
    }
    return PicCheckMasterIntRequest();
}

u32 PicCheckMasterIntRequest(bool* outputJoined)
{
    PicChip& m = Master();
    i32 input;
    for (;;) {
        const u8 requests = Irr(m);
        bool stopped;
        input = ChooseInput(m, &stopped);
        if (stopped)
            return 0;
        if (input >= 0)
            break;
        __atomic_store_n(&m.INT, 0u, __ATOMIC_SEQ_CST);
        if (AtomicRead8(&m.cRegIRR) == requests) {
            LowerOutputPin();
            return 0;
        }
    }
    Set(m.Irq, (u8)input);
    if (Get(m.INT))
        return 0;

    // Input 0 of the IOAPIC sees the output rise; where it sends it on as
    // ExtINT, the output stays high for that VCPU's acknowledge, which
    // must find it so.
    if (IOAPICExtIntTargets())
        Set(m.INT, 1);
    const u32 viaIoApic = RaiseOutputPin(outputJoined);

    // The output reaches every started VCPU's LINT0; a VCPU whose local
    // APIC is software-disabled takes it as ExtINT on VCPU 0 alone.
    u32 served = 0;
    const u32 started = AtomicRead32(&MonState.SmpData.uRunningMask) & VcpuCountMask(MonState.SmpData.uVcpuCount);
    for (u32 bits = started; bits; bits &= bits - 1) {
        const u32 v = (u32)__builtin_ctz(bits);
        if (!APICIsSoftwareEnabled(v)) {
            if (v == 0) {
                Set(m.INT, 1);
                SetVcpuPendingBits(1, 0);
                served |= 1;
            }
            continue;
        }
        const u32 lint0 = APICGetLint0(v);
        if (lint0 & APIC_LVT_MASKED)
            continue;
        switch (ApicDeliveryModeOf(lint0)) {
        case APIC_DELIVERY_EXTINT:
            Set(m.INT, 1);
            SetVcpuPendingBits(1, v);
            break;
        case APIC_DELIVERY_FIXED:
            APICAcceptInterrupt(v, ApicVectorOf(lint0), (lint0 & APIC_LVT_TRIGGER_LEVEL) ? APIC_TRIGGER_LEVEL
                                                                                         : APIC_TRIGGER_EDGE,
                                APIC_SOURCE_PIC);
            break;
        case APIC_DELIVERY_NMI:
            AtomicOr32(&MonState.System.Vcpu[v].uReqFlags, VCPU_REQ_NMI);
            break;
        default:
            // SMI, INIT and the reserved modes are not modelled.
            continue;
        }
        served |= 1u << v;
    }
    WakeFromHlt(served);
    return served | viaIoApic;
}

bool PicAcknowledgedBy(u32 vcpu) { return vcpu == 0 || ((IOAPICExtIntTargets() >> vcpu) & 1); }

i32 PicAcknowledge()
{
    PicChip& m = Master();
    if (!Get(m.INT))
        return -1;
    const u32 line = Get(m.Irq);
    Set(m.INT, 0);
    AcknowledgeInput(m, line);
    u32 vector;
    if (line == PIC_CASCADE_INPUT) {
        PicChip& s = Slave();
        const u32 slaveLine = Get(s.Irq);
        vector = (u32)s.cIntVectorOff + slaveLine;
        AtomicWrite32(&m.cIRQ[PIC_CASCADE_INPUT], 0);
        AcknowledgeInput(s, slaveLine);
        Set(s.INT, 0);
        PicCheckSlaveIntRequest();
    } else {
        vector = (u32)m.cIntVectorOff + line;
    }
    PicCheckMasterIntRequest();
    if (line == 0)
        PitIrq0Acknowledged();
    return (i32)(vector & 0xFF);
}

i32 PicPeekVector()
{
    const PicChip& m = Master();
    if (!Get(m.INT))
        return -1;
    if (Get(m.Irq) == PIC_CASCADE_INPUT)
        return (i32)(u8)(Slave().cIntVectorOff + Get(Slave().Irq));
    return (i32)(u8)(m.cIntVectorOff + Get(m.Irq));
}

void PicDump()
{
    DumpChip("master", Master(), 0);
    DumpChip("slave", Slave(), PIC_INPUTS);
}

u32 PicRaiseIrq(DevIrqInfo* source, bool* joined)
{
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pPicSetIntRequest);
    if (!source->PicMask)
        MON_ABORT("PANIC@95.7 IRQ=%u", source->PicInt);
    bool apicJoined = false, outputJoined = false;
    u32 delivered = IOAPICRaisePin(source->ApicInt, source->ApicMask, &apicJoined);
    if (joined)
        *joined = apicJoined;
    const u32 irq = source->PicInt;
    if (irq >= 2 * PIC_INPUTS)
        return delivered;
    PicChip& c = irq < PIC_INPUTS ? Master() : Slave();
    const u32 input = irq % PIC_INPUTS;
    AtomicOr32(&c.cIRQ[input], source->PicMask);
    const u8 bit = InputBit(input);
    const u8 requested = AtomicOr8(&c.cRegIRR, bit);
    delivered |= irq < PIC_INPUTS ? PicCheckMasterIntRequest(&outputJoined) : PicCheckSlaveIntRequest();
    // A request still waiting merges the edge only where a processor takes
    // the master's output by an acknowledge: its INT is then held high, or
    // an input is in service. Where the output goes through IOAPIC input 0
    // as a fixed vector, nothing acknowledges the chip and the merge is that
    // vector's.
    const PicChip& m = Master();
    const bool acknowledged = Get(m.INT) || Get(m.cRegISR);
    if (joined && (outputJoined || ((requested & bit) && !(Get(c.cRegIMR) & bit) && acknowledged)))
        *joined = true;
    return delivered;
}

void PicLowerIrq(DevIrqInfo* source)
{
    if (!source->PicMask)
        MON_ABORT("PANIC@95.9 IRQ=%u", source->PicInt);
    IOAPICLowerPin(source->ApicInt, source->ApicMask);
    const u32 irq = source->PicInt;
    if (irq >= 2 * PIC_INPUTS)
        return;
    PicChip& c = irq < PIC_INPUTS ? Master() : Slave();
    const u32 input = irq % PIC_INPUTS;
    u32* word = &c.cIRQ[input];
    const u32 was = AtomicRead32(word);
    if (!was)
        return;
    if (was == ALL_BITS)
        AtomicWrite32(word, 0);
    else
        AtomicAnd32(word, ~source->PicMask);
    if (AtomicRead32(word))
        return;
    AtomicAnd8(&c.cRegIRR, (u8)~InputBit(input));
    if (Get(c.INT) && !(Irr(c) & (u8)~Get(c.cRegIMR))) {
        Set(c.INT, 0);
        if (&c == &Master())
            LowerOutputPin();
        // After the switch-off of a legacy-free platform the cascade source
        // is gone, while the slave's output may still have been high.
        if (&c == &Slave() && picCasc.PicMask)
            PicLowerIrq(&picCasc);
    }
}

} // namespace Mon
