// The IOAPIC: its register file, the pins the interrupt sources assert, the
// delivery of a redirection entry, the EOI of level-triggered vectors, and
// the delivery of MSIs.
//
// The IOAPIC takes no lock: of two VCPUs asserting one level-triggered pin
// only the one that sets remote IRR delivers.
#include "Emulation/Mainboard/IoApic.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonStateShare.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/VTd/VTd.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Mainboard/IoApicRow.h"
#include "Emulation/Mainboard/PicState.h"
#include "Emulation/Mainboard/Pit.h"
#include "Emulation/Mmio.h"
#include "Core/MonitorOpenState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\IOApic"

namespace Mon {

constinit IOAPIC_STATE g_IoApicState{};

namespace {

constexpr u32 IOAPIC_RANGE_TYPE = PHY_MEM_TYPE_IOAPIC;
constexpr u32 IOAPIC_NO_SWAP = 0xFFF00000;

// Offsets in the page.
constexpr u32 IOAPIC_IOREGSEL = 0x00;
constexpr u32 IOAPIC_IOWIN = 0x10;

// Register indices.
constexpr u32 IOAPIC_REG_ID = 0;
constexpr u32 IOAPIC_REG_BOOTC = 3;
constexpr u32 IOAPIC_REG_REDIRECTION = 16;
constexpr u32 IOAPIC_REG_LAST = 0x3F;
constexpr u32 IOAPIC_ID_MASK = 0x0F000000;

constexpr u32 ALL_BITS = 0xFFFFFFFF;
constexpr u32 BROADCAST = 0xFF;
constexpr u32 MSI_ADDRESS_BASE = 0xFEE;
constexpr u64 MSI_ADDRESS_LOGICAL = 1ull << 2;
constexpr u64 MSI_ADDRESS_REDIRECTION_HINT = 1ull << 3;
constexpr u32 RUN_STATE_AT_HOST = 1;

// IRQ 0 drives pin 2 and IRQ 2 pin 0; every other IRQ its own pin.
constexpr u8 IRQ_TO_PIN[IOAPIC_PINS] = {2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
static_assert(IRQ_TO_PIN[IOAPIC_PIC_OUTPUT_IRQ] == IOAPIC_PIC_OUTPUT_PIN);
// The reverse map, which the EOI uses to name a pin's IRQ.
u8 g_IoApicPinToIrq[IOAPIC_PINS];

PhyPageInfo g_IoApicPageInfo;

IOAPIC_STATE& State() { return g_IoApicState; }
u64* Entry(u32 pin) { return &State().Registers.Redirection[pin]; }
u64 EntryOf(u32 pin) { return AtomicRead64(Entry(pin)); }

u32 PhysicalTargets(u32 destination)
{
    const u32 count = MonState.SmpData.uVcpuCount;
    if (destination == BROADCAST)
        return VcpuCountMask(count);
    const u32 v = APICFindVcpuById(destination);
    return v < count ? 1u << v : 0;
}

u32 LogicalTargets(u32 destination, u32 mode)
{
    u32 targets = 0;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        if (APICFindVcpusByLogical(v, destination, mode))
            targets |= 1u << v;
    return targets;
}

// The current VCPU when it is addressed; else the addressed VCPU with the
// lowest arbitration priority, where of equals one at the host gives way to
// a later one that is not, and otherwise the lower number stays.
u32 LowestPriorityTarget(u32 destination)
{
    const u32 current = GetCurrentVcpuNumber();
    if (APICFindVcpusByLogical(current, destination, APIC_DELIVERY_LOWEST))
        return 1u << current;
    i32 chosen = -1;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!APICFindVcpusByLogical(v, destination, APIC_DELIVERY_LOWEST))
            continue;
        if (chosen < 0) {
            chosen = (i32)v;
            continue;
        }
        const u32 best = APICGetArbitrationPriority((u32)chosen), apr = APICGetArbitrationPriority(v);
        if (apr < best ||
            (apr == best && GetVcpuRunState((u32)chosen) == RUN_STATE_AT_HOST && GetVcpuRunState(v) != RUN_STATE_AT_HOST))
            chosen = (i32)v;
    }
    return chosen < 0 ? 0 : 1u << chosen;
}

// Of the targets, those running get the vector; the rest are dropped.
// *waiting (when given): those that had it requested already.
u32 AcceptOnRunning(u32 targets, u32 vector, u32 trigger, u32* waiting = nullptr)
{
    u32 delivered = 0;
    for (u32 bits = targets; bits; bits &= bits - 1) {
        const u32 v = (u32)__builtin_ctz(bits);
        if (!VcpuStarted(v))
            continue;
        if (APICAcceptInterrupt(v, vector, trigger, APIC_SOURCE_IOAPIC) && waiting)
            *waiting |= 1u << v;
        delivered |= 1u << v;
    }
    return delivered;
}

// A pin requests delivery: a level-triggered entry delivers only when it
// sets remote IRR; an edge-triggered one consumes the pin's request.
u32 Request(u32 pin, bool* joined = nullptr)
{
    const u64 e = EntryOf(pin);
    if (e & IOAPIC_RTE_LEVEL) {
        if (e & IOAPIC_RTE_REMOTE_IRR)
            return 0;
        if (AtomicOr64(Entry(pin), IOAPIC_RTE_REMOTE_IRR) & IOAPIC_RTE_REMOTE_IRR)
            return 0;
    } else {
        AtomicWrite32(&State().uiActiveIRQ[pin], 0);
    }
    return IOAPICDeliver(pin, joined);
}

bool Masked(u32 pin) { return (EntryOf(pin) & IOAPIC_RTE_MASKED) != 0; }

// The VCPUs an entry's delivery addresses.
u32 EntryTargets(u64 e)
{
    const u32 destination = (u32)(e >> IOAPIC_RTE_DEST_SHIFT);
    const u32 mode = ApicDeliveryModeOf(e);
    if (!(e & IOAPIC_RTE_LOGICAL))
        return PhysicalTargets(destination);
    if (mode == APIC_DELIVERY_LOWEST)
        return LowestPriorityTarget(destination);
    return LogicalTargets(destination, mode);
}

u32 ReadRegister(u32 index)
{
    const IOAPIC_REGISTERS& r = State().Registers;
    if (index >= IOAPIC_REG_REDIRECTION) {
        const u64 e = EntryOf((index - IOAPIC_REG_REDIRECTION) / 2);
        return (index & 1) ? (u32)(e >> 32) : (u32)e;
    }
    switch (index) {
    case 0: return r.ID;
    case 1: return r.Version;
    case 2: return r.Arbitration;
    case 3: return r.Bootc;
    default: return r.Reserved[index - 4];
    }
}

void WriteRedirection(u32 index, u32 value)
{
    const u32 pin = (index - IOAPIC_REG_REDIRECTION) / 2;
    const u32 shift = (index & 1) ? 32 : 0;
    const u64 keep = ~(0xFFFFFFFFull << shift);
    const u64 before = AtomicUpdateLoop(Entry(pin), [&](u64 old) { return (old & keep) | (u64)value << shift; });
    const u64 after = (before & keep) | (u64)value << shift;
    if (!(before & IOAPIC_RTE_MASKED) || (after & IOAPIC_RTE_MASKED))
        return;
    if (MonState.SmpData.uVcpuCount > 1)
        IOAPICUpdateRedirectionRoute(pin);
    if (AtomicRead32(&State().uiActiveIRQ[pin]))
        Request(pin);
}

void WriteWindow(u32 value)
{
    IOAPIC_STATE& s = State();
    const u32 index = s.uiIndex;
    if (index >= IOAPIC_REG_REDIRECTION && index <= IOAPIC_REG_LAST)
        WriteRedirection(index, value);
    else if (index == IOAPIC_REG_ID)
        s.Registers.ID = value & IOAPIC_ID_MASK;
    else if (index == IOAPIC_REG_BOOTC)
        s.Registers.Bootc = value & 1;
}

// One access of at most 4 bytes that stays within one dword of the page.
void AccessDword(u32 offset, u8* bytes, u32 size, u32 operation)
{
    IOAPIC_STATE& s = State();
    const u32 reg = offset & ~3u;
    const u32 shift = (offset & 3) * 8;
    u32 old = 0;
    if (reg == IOAPIC_IOREGSEL)
        old = s.uiIndex;
    else if (reg == IOAPIC_IOWIN && s.uiIndex <= IOAPIC_REG_LAST)
        old = ReadRegister(s.uiIndex);
    if (operation == PHY_ACCESS_READ) {
        const u32 value = old >> shift;
        memcpy(bytes, &value, size);
        return;
    }
    u32 value;
    if (size == 4) {
        memcpy(&value, bytes, 4);
    } else {
        u32 in = 0;
        memcpy(&in, bytes, size);
        const u32 mask = (u32)(((1ull << (size * 8)) - 1) << shift);
        value = (old & ~mask) | ((in << shift) & mask);
    }
    if (reg == IOAPIC_IOREGSEL)
        s.uiIndex = (u8)value;
    else if (reg == IOAPIC_IOWIN)
        WriteWindow(value);
    // The pin assertion and EOI registers are not modelled.
}

// The range's pages have no host page behind them.
u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

const char* const DELIVERY_MODE_NAMES[8] = {"Fixed", "LowPri", "SMI", "...", "NMI", "INIT", "...", "ExtINT"};

} // namespace

// The registers as the reset line leaves them: every entry masked, the
// ID and the selector cleared. The pin words are the lines as their
// sources drive them and stay.
void IOAPICPowerOn()
{
    IOAPIC_STATE& s = State();
    u32 lines[IOAPIC_PINS];
    memcpy(lines, s.uiActiveIRQ, sizeof lines);
    memset(&s, 0, sizeof s);
    memcpy(s.uiActiveIRQ, lines, sizeof lines);
    s.Registers.Version = IOAPIC_VERSION;
    for (u32 pin = 0; pin < IOAPIC_PINS; pin++)
        s.Registers.Redirection[pin] = IOAPIC_RTE_MASKED;
}

void IOAPICInit()
{
    memset(&State(), 0, sizeof(IOAPIC_STATE));
    IOAPICPowerOn();
    for (u32 irq = 0; irq < IOAPIC_PINS; irq++) {
        if (IRQ_TO_PIN[irq] >= IOAPIC_PINS)
            MON_ABORT("PANIC@91.17(0x%x)", IRQ_TO_PIN[irq]);
        g_IoApicPinToIrq[IRQ_TO_PIN[irq]] = (u8)irq;
    }
    if (MonState.Param.uPlatformFlags & PLATFORM_FLAG_X2APIC) {
        PhyMemCreateGuestPhyPagesRangeEx(IOAPIC_PAGE, 1, IOAPIC_RANGE_TYPE, IOAPIC_NO_SWAP, &g_IoApicPageInfo,
                                         NoHostPage, nullptr, 0);
        MmioClaimRange(IOAPIC_OWNER, IOAPIC_MMIO[0]);
    }
    SpinLockInit(&IOApicLock, MON_LOCK_SITE_AT("&IOApicLock", 94));
}

u32 IOAPICReadWriteFunc(u32, u32 offset, void* data, u32 size, u32 operation, void*)
{
    if (operation != PHY_ACCESS_READ && operation != PHY_ACCESS_WRITE) {
        OutputToLog(0, "IOAPICReadWriteFunc: Unknown operation 0x%x", operation);
        MON_ABORT("PANIC@91.3(0x%x)", operation);
    }
    if (size == 0) {
        OutputToLog(0, "APICReadWriteFunc: Unknown data size (0x%x)", size);
        if (operation == PHY_ACCESS_READ)
            MON_ABORT("PANIC@91.1(0x%x)", size);
        MON_ABORT("PANIC@91.2(0x%x)", size);
    }
    // A wider operand reaches the registers one dword piece at a time.
    auto* bytes = static_cast<u8*>(data);
    while (size) {
        const u32 room = 4 - (offset & 3);
        const u32 piece = size < room ? size : room;
        AccessDword(offset, bytes, piece, operation);
        offset += piece;
        bytes += piece;
        size -= piece;
    }
    return 0;
}

void IoApicMmioRead(u64 address, u32 size, void* data, void*)
{
    IOAPICReadWriteFunc(IOAPIC_PAGE, (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_READ, nullptr);
}

void IoApicMmioWrite(u64 address, u32 size, void* data, void*)
{
    IOAPICReadWriteFunc(IOAPIC_PAGE, (u32)(address & (PAGE_SIZE - 1)), data, size, PHY_ACCESS_WRITE, nullptr);
}

u32 IOAPICPinOfIrq(u32 irq) { return irq < IOAPIC_PINS ? IRQ_TO_PIN[irq] : ALL_BITS; }

u32 IOAPICRaisePin(u32 irq, u32 bits, bool* joined)
{
    if (irq >= IOAPIC_PINS)
        MON_ABORT("PANIC 91.14 IRQ=%u", irq);
    if (!bits)
        MON_ABORT("PANIC@91.18 IRQ=%u", irq);
    const u32 pin = IRQ_TO_PIN[irq];
    u32* word = &State().uiActiveIRQ[pin];
    if ((AtomicRead32(word) & bits) != bits)
        AtomicOr32(word, bits);
    if (Masked(pin) || !AtomicRead32(word))
        return 0;
    return Request(pin, joined);
}

void IOAPICLowerPin(u32 irq, u32 bits)
{
    if (irq >= IOAPIC_PINS)
        MON_ABORT("PANIC@91.15 IRQ=%u", irq);
    if (!bits)
        MON_ABORT("PANIC@91.19 IRQ=%u", irq);
    const u32 pin = IRQ_TO_PIN[irq];
    u32* word = &State().uiActiveIRQ[pin];
    const u32 was = AtomicRead32(word);
    if (was == ALL_BITS)
        AtomicWrite32(word, 0);
    else if (was & bits)
        AtomicAnd32(word, ~bits);
    if (Masked(pin) || !AtomicRead32(word))
        return;
    Request(pin);
}

u32 IOAPICExtIntTargets()
{
    const u64 e = EntryOf(IOAPIC_PIC_OUTPUT_PIN);
    if ((e & (IOAPIC_RTE_MASKED | IOAPIC_RTE_LEVEL)) || ApicDeliveryModeOf(e) != APIC_DELIVERY_EXTINT)
        return 0;
    u32 started = 0;
    for (u32 bits = EntryTargets(e); bits; bits &= bits - 1)
        if (VcpuStarted((u32)__builtin_ctz(bits)))
            started |= bits & (0u - bits);
    return started;
}

u32 IOAPICPinTargets(u32 pin)
{
    const u64 entry = EntryOf(pin);
    const u32 destination = (u32)(entry >> IOAPIC_RTE_DEST_SHIFT);
    if (!(entry & IOAPIC_RTE_LOGICAL))
        return PhysicalTargets(destination);
    return LogicalTargets(destination, APIC_DELIVERY_FIXED);
}

u32 IOAPICMsiTargets(u64 address, u32 data)
{
    const u32 destination = (u32)(address >> 12) & 0xFF;
    const u64 logical = MSI_ADDRESS_LOGICAL | MSI_ADDRESS_REDIRECTION_HINT;
    if ((address & logical) != logical)
        return PhysicalTargets(destination);
    const u32 mode = ApicDeliveryModeOf(data);
    return mode == APIC_DELIVERY_LOWEST ? LowestPriorityTarget(destination) : LogicalTargets(destination, mode);
}

u32 IOAPICDeliver(u32 pin, bool* joined)
{
    const u64 e = EntryOf(pin);
    const u32 mode = ApicDeliveryModeOf(e);
    const u32 targets = EntryTargets(e);
    u32 delivered = 0, waiting = 0;
    switch (mode) {
    case APIC_DELIVERY_FIXED:
    case APIC_DELIVERY_LOWEST:
        delivered = AcceptOnRunning(targets, ApicVectorOf(e),
                                    (e & IOAPIC_RTE_LEVEL) ? APIC_TRIGGER_LEVEL : APIC_TRIGGER_EDGE, &waiting);
        if (joined && delivered && waiting == delivered && !(e & IOAPIC_RTE_LEVEL))
            *joined = true;
        break;
    case APIC_DELIVERY_EXTINT:
        // The vector comes from the PIC's acknowledge; a level-triggered
        // ExtINT entry is not modelled.
        if (e & IOAPIC_RTE_LEVEL)
            break;
        for (u32 bits = targets; bits; bits &= bits - 1) {
            const u32 v = (u32)__builtin_ctz(bits);
            if (!VcpuStarted(v))
                continue;
            SetVcpuPendingBits(1, v);
            delivered |= 1u << v;
        }
        break;
    default:
        // SMI, NMI, INIT and the reserved modes are not modelled.
        break;
    }
    WakeFromHlt(delivered);
    return delivered;
}

namespace {

// The pin's entry is unmasked, edge-triggered, in fixed or lowest-priority
// mode.
bool DeliversFixedEdge(u32 pin)
{
    const u64 e = EntryOf(pin);
    const u32 mode = ApicDeliveryModeOf(e);
    return !(e & (IOAPIC_RTE_MASKED | IOAPIC_RTE_LEVEL)) && (mode == APIC_DELIVERY_FIXED || mode == APIC_DELIVERY_LOWEST);
}

} // namespace

// The firmware's MP table, made without word from its host, places ISA
// IRQ 0 on input 0, and a guest that trusts it rather than testing the
// timer (Linux on the KVM interface) programs that input with IRQ 0 masked
// at the 8259A. Input 0 then sees the 8254 itself, as the table says; while
// the 8259A passes IRQ 0, its output is what input 0 carries.
u32 IOAPICRaiseIrq0OnInput0(bool* joined)
{
    if (!(AtomicRead8(&g_PicState.PicMaster.cRegIMR) & 1) || !DeliversFixedEdge(IOAPIC_PIC_OUTPUT_PIN))
        return 0;
    return Request(IOAPIC_PIC_OUTPUT_PIN, joined);
}

void IOAPICVectorInService(u32 vector)
{
    if (!AtomicRead32(&g_PitState.uLateTicks) || pitIrq.ApicInt >= IOAPIC_PINS)
        return;
    // IRQ 0 on its own pin, or on input 0: through the 8259A's output while
    // the chip passes it, directly while the chip masks it.
    const u32 pins[] = {IRQ_TO_PIN[pitIrq.ApicInt], IOAPIC_PIC_OUTPUT_PIN};
    for (u32 pin : pins)
        if (DeliversFixedEdge(pin) && ApicVectorOf(EntryOf(pin)) == vector) {
            PitIrq0Acknowledged();
            return;
        }
}

void IOAPICEoi(u32 vector)
{
    bool matched = false;
    for (u32 pin = 0; pin < IOAPIC_PINS; pin++) {
        const u64 e = EntryOf(pin);
        if (ApicVectorOf(e) != vector || !(e & IOAPIC_RTE_REMOTE_IRR) || !(e & IOAPIC_RTE_LEVEL))
            continue;
        matched = true;
        AtomicAnd64(Entry(pin), ~IOAPIC_RTE_REMOTE_IRR);
        VTdIntxEoi(g_IoApicPinToIrq[pin]);
        if (!Masked(pin) && AtomicRead32(&State().uiActiveIRQ[pin]))
            Request(pin);
    }
    if (!matched) {
        OutputToLog(0, "Undefined EOI for vector 0x%x", vector);
        OutputToLog(0, "PANIC@91.13(0x%x)", vector);
    }
}

u32 IOAPICInjectMsi(u64 address, u32 data)
{
    if (((address >> 20) & 0xFFF) != MSI_ADDRESS_BASE) {
        OutputToLog(0, "Trying to inject MSI with malformed address field 0x%llx", address);
        return 0;
    }
    const u32 targets = IOAPICMsiTargets(address, data);
    u32 delivered = 0;
    switch (const u32 mode = ApicDeliveryModeOf(data)) {
    case APIC_DELIVERY_FIXED:
    case APIC_DELIVERY_LOWEST:
        delivered = AcceptOnRunning(targets, data & 0xFF, APIC_TRIGGER_EDGE);
        break;
    case APIC_DELIVERY_NMI:
    case APIC_DELIVERY_INIT:
        for (u32 bits = targets; bits; bits &= bits - 1) {
            const u32 v = (u32)__builtin_ctz(bits);
            APICDeliverSystemMessage(v, mode);
            delivered |= 1u << v;
        }
        break;
    default:
        // SMI, ExtINT and the reserved modes deliver nothing.
        break;
    }
    WakeFromHlt(delivered);
    return delivered;
}

void IOAPICDump()
{
    const IOAPIC_STATE& s = State();
    const IOAPIC_REGISTERS& r = s.Registers;
    OutputToLogNoFlags("ioapic ID=%08x(id=%x) VER=%08x(ver=%02x max=%02x%s) ARB=%08x(id=%x) SEL=%08x", r.ID,
                       (r.ID >> 24) & 0xF, r.Version, r.Version & 0xFF, (r.Version >> 16) & 0xFF,
                       (r.Version & (1u << 15)) ? " PRQ" : "", r.Arbitration, (r.Arbitration >> 24) & 0xF,
                       (u32)s.uiIndex);
    const u32 highest = (r.Version >> 16) & 0xFF;
    for (u32 pin = 0; pin <= highest && pin < IOAPIC_PINS; pin++) {
        const u64 e = EntryOf(pin);
        const u32 mode = ApicDeliveryModeOf(e);
        const u32 destination = (u32)(e >> IOAPIC_RTE_DEST_SHIFT);
        OutputToLogNoFlags("ioapic #%02d %016llx: int=%02x delmod=%x:%-6s %c%c%c%c%c%c dest=%x", pin, e,
                           ApicVectorOf(e), mode, DELIVERY_MODE_NAMES[mode], (e & IOAPIC_RTE_LOGICAL) ? 'L' : 'P',
                           (e & IOAPIC_RTE_DELIVERY_STATUS) ? 'P' : '.', (e & IOAPIC_RTE_POLARITY_LOW) ? 'L' : 'H',
                           (e & IOAPIC_RTE_REMOTE_IRR) ? 'R' : '.', (e & IOAPIC_RTE_LEVEL) ? 'L' : 'E',
                           (e & IOAPIC_RTE_MASKED) ? 'M' : '.',
                           (e & IOAPIC_RTE_LOGICAL) ? destination : destination & 0xF);
    }
}

} // namespace Mon
