// The 8254x card's EEPROM (Microwire pins of EECD and the EERD read
// register), its PHY behind MDIC (with the 82574L's register pages), and
// the clear-on-read statistics of page 4 made from the host's counters.
#include "Emulation/Network/E1000.h"
#include "Diag.h"
#include "Emulation/Network/NetCards.h"
#include "Std/Runtime.h"

// Answers the guest's accesses to the card's EEPROM, PHY and statistics registers from state kept
// in E1000State. EEPROM words are reached either bit by bit through EECD, where a state machine
// follows the clock and select pins, or in one step through EERD. MDIC writes go to the PHY
// through a table of handlers, with extra paged cells on the 82574L. Statistics are differences
// between running host counters and a baseline held for each slot. e1000_phy_ops_init and
// e1000_stat_map must fill their tables before the first PHY or statistics access.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_eeprom"

namespace Mon {

namespace {

// The last word is chosen so that all the words add up to this value modulo 65536.
constexpr u16 EEPROM_SUM = 0xBABA;
constexpr u32 EECD_SK = 1, EECD_CS = 2, EECD_DI = 4, EECD_DO = 8, EECD_REQ = 0x40, EECD_GNT = 0x80;
// A store ends in EE_PROGRAMMING; dropping chip select moves that to EE_READY, and the next select
// reports completion on the data-out pin.
enum EepromState : u32 { EE_IDLE, EE_PROGRAMMING, EE_READY, EE_SHIFT_IN, EE_SHIFT_OUT };
enum EepromOp : u32 { EE_OP_READ, EE_OP_WRITE, EE_OP_WRITE_ALL, EE_OP_COMMAND };

// A word index with its value for each of the two models; unlisted words stay zero, apart from the
// MAC address and the checksum.
struct EepromWord {
    u8 word;
    u16 e1000e;
    u16 e1000;
};
const EepromWord EEPROM_WORDS[] = {
    {3, 0x0500, 0x0028},  {4, 0xF746, 0xFFFF},  {10, 0x0E6B, 0x4408}, {11, 0x10D3, 0x100F}, {12, 0x8086, 0x8086},
    {13, 0x10D3, 0x100F}, {14, 0x8086, 0x8086}, {15, 0x005C, 0x3080}, {17, 0xFF01, 0},      {18, 0x7E00, 0x0040},
    {21, 0x00A8, 0},      {23, 0x0E04, 0},      {24, 0x6CC9, 0},      {25, 0x2150, 0},      {26, 0x070E, 0},
    {27, 0x4503, 0},      {28, 0x2D80, 0},      {30, 0x4300, 0},      {32, 0xFF00, 0},      {33, 0x8000, 0x7863},
    {34, 0xF004, 0x280C}, {35, 0xFFFF, 0},      {36, 0x6801, 0x4000}, {47, 0, 0x0602},
};

// --- PHY ---
using PhyRead = u16 (*)(E1000State* s, u32 reg);
using PhyWrite = void (*)(E1000State* s, u32 reg, u16 value);
struct PhyOp {
    PhyRead read;
    PhyWrite write;
};
// Accesses call through these pointers without a null test, so the table has to be filled first.
PhyOp g_PhyOps[E1000_PHY_REGS];

u16 PhyReadCell(E1000State* s, u32 reg) { return s->PHY_REG[reg]; }
// Read-only registers swallow writes through this handler.
void PhyWriteNothing(E1000State*, u32, u16) {}
void PhyStore(E1000State* s, u32 reg, u16 value) { s->PHY_REG[reg] = value; }

void PhyControlWrite(E1000State* s, u32, u16 w)
{
    // A write with the reset bit is dropped whole, so the bit reads back clear and the other bits
    // have no effect.
    if (w & 0x8000)
        return;
    // The restart bit clears itself and is not stored: 0x1340 leaves 0x1140 and starts the link
    // change.
    s->PHY_REG[0] = w & ~0x0200;
    if (w & 0x0200)
        e1000_start_lsc(s);
}

// The link bit read is the one the previous read latched.
u16 PhyStatusRead(E1000State* s, u32)
{
    const u16 value = s->PHY_REG[1] | 0x0020;
    // The new link state goes into the cell after the value was taken, so a guest sees a link that
    // came up on its second read.
    if (s->PHY_REG[17] & s->PHY_REG[19])
        s->PHY_REG[1] |= 0x0004;
    else
        s->PHY_REG[1] &= ~0x0004;
    return value;
}

// The 82574L's paged cells: page 2 registers 16, 18, 19, 21; page 3
// registers 16-19; page 5 registers 20-21; page 6 register 17.
i32 PageCell(u32 page, u32 reg)
{
    // The cells are packed as 0-3 for page 2, 4-7 for page 3, 8-9 for page 5 and 10 for page 6.
    // Page 3 register 18 is cell 6; -1 means the register does not exist.
    switch (page) {
    case 2: return reg == 16 ? 0 : reg == 18 ? 1 : reg == 19 ? 2 : reg == 21 ? 3 : -1;
    case 3: return reg >= 16 && reg <= 19 ? (i32)(4 + reg - 16) : -1;
    case 5: return reg == 20 || reg == 21 ? (i32)(8 + reg - 20) : -1;
    case 6: return reg == 17 ? 10 : -1;
    default: return -1;
    }
}
// Must agree with what PageCell gives for page 2 register 21.
constexpr u32 PAGE2_REG21_CELL = 3;

// --- statistics ---
struct StatSlot {
    u16 reg;
    u8 pair;              // 0 no, 1 low half, 2 high half
    u32 counter;          // byte offset of the u64 host counter
};
// A high half must directly follow its low half, because its read resets the baseline at index -
// 1. Registers that share a host counter still have separate baselines, so reading one does not
// clear the other.
const StatSlot STAT_SLOTS[] = {
    {0x4074, 0, 0xC4}, {0x4078, 0, 0xD4}, {0x407C, 0, 0xDC}, {0x4080, 0, 0xCC}, {0x40D0, 0, 0xC4},
    {0x40D4, 0, 0xCC}, {0x4088, 1, 0xB4}, {0x408C, 2, 0xB4}, {0x4090, 1, 0xBC}, {0x4094, 2, 0xBC},
    {0x40C0, 1, 0xB4}, {0x40C4, 2, 0xB4}, {0x40C8, 1, 0xBC}, {0x40CC, 2, 0xBC},
};
// One entry per 32-bit register from 0x4000 to 0x4FFF, holding a STAT_SLOTS index or 0xFFFF for
// none.
u16 g_StatMap[1024];

u64 ReadCounter(E1000State* s, u32 offset)
{
    const u8* at = reinterpret_cast<const u8*>(s->card->pNetBuf) + offset;
    const volatile u32* lo = reinterpret_cast<const volatile u32*>(at);
    const volatile u32* hi = reinterpret_cast<const volatile u32*>(at + 4);
    u64 earlier = (u64)*hi << 32 | *lo;
    for (;;) {
        const u64 later = (u64)*hi << 32 | *lo;
        // The host may carry into the high half between the two 32-bit reads, so a value is
        // accepted once two successive reads agree on that half.
        if ((later >> 32) == (earlier >> 32))
            return earlier;
        earlier = later;
    }
}

} // namespace

void e1000_eeprom_build(E1000State* s)
{
    const bool e = e1000_is_82574(s);
    E1000Eeprom& ee = s->eeprom;
    memset(ee.EEPROM, 0, sizeof ee.EEPROM);
    const u8* mac = s->card->aConfiguredMac;
    // The address is stored low byte first: bytes 0x02, 0x11 become word 0x1102.
    for (u32 i = 0; i < 3; i++)
        ee.EEPROM[i] = (u16)(mac[2 * i] | mac[2 * i + 1] << 8);
    for (const EepromWord& w : EEPROM_WORDS)
        ee.EEPROM[w.word] = e ? w.e1000e : w.e1000;
    u16 sum = 0;
    for (u32 i = 0; i < E1000_EEPROM_WORDS - 1; i++)
        sum = (u16)(sum + ee.EEPROM[i]);
    // This must come after the other words are set. If they add up to 0xC000, the checksum is
    // 0xFABA and the total wraps to 0xBABA.
    ee.EEPROM[E1000_EEPROM_WORDS - 1] = (u16)(EEPROM_SUM - sum);
    ee.state = EE_IDLE;
    ee.op = EE_OP_COMMAND;
    ee.mask = ee.data = ee.addr = 0;
    ee.curr_value = 0;
}

u32 e1000_eeprom_clock(E1000State* s, u32 v)
{
    E1000Eeprom& ee = s->eeprom;
    // Data out holds its last level unless a branch below changes it.
    u32 dout = ee.curr_value & EECD_DO;
    if (!(v & EECD_CS)) {
        // Chip select low ends a command. A finished store becomes ready with data out low, a
        // half-shifted command is abandoned, and a ready device waits for the next select.
        if (ee.state == EE_PROGRAMMING) {
            ee.state = EE_READY;
            dout = 0;
        } else if (ee.state == EE_SHIFT_IN) {
            ee.state = EE_IDLE;
            dout = 0;
        } else if (ee.state != EE_READY) {
            ee.state = EE_IDLE;
        }
    } else if (!(v & EECD_SK) || (ee.curr_value & EECD_SK)) {
        // Selecting the device again after a store, without a rising clock, raises data out as the
        // completion signal the guest polls for.
        if (ee.state == EE_READY) {
            ee.state = EE_IDLE;
            dout = EECD_DO;
        }
    } else {
        bool shift = false;
        switch (ee.state) {
        case EE_IDLE:
            // Zeros before the start bit are ignored. After it come 8 bits, highest first: a 2-bit
            // opcode and a 6-bit address.
            if (v & EECD_DI) {
                ee.mask = 0x80;
                ee.data = 0;
                ee.state = EE_SHIFT_IN;
                ee.op = EE_OP_COMMAND;
            }
            break;
        case EE_SHIFT_IN:
            if (v & EECD_DI)
                ee.data |= ee.mask;
            shift = true;
            break;
        case EE_SHIFT_OUT:
            dout = (ee.data & ee.mask) ? EECD_DO : 0;
            shift = true;
            break;
        default:
            // A rising clock after a store, before the completion was reported, leaves even the
            // remembered pins unchanged.
            return ee.curr_value;
        }
        if (shift) {
            ee.mask >>= 1;
            if (!ee.mask) {
                switch (ee.op) {
                case EE_OP_COMMAND: {
                    // The byte 0x85 splits into opcode 2 and address 5, so word 5 is shifted out
                    // next and addr already points to word 6.
                    const u32 opcode = ee.data >> 6 & 3, address = ee.data & 0x3F;
                    ee.mask = 0x8000;
                    if (opcode == 3) {
                        ee.EEPROM[address] = 0xFFFF;
                        ee.state = EE_PROGRAMMING;
                    } else if (opcode == 2) {
                        ee.op = EE_OP_READ;
                        ee.data = ee.EEPROM[address];
                        ee.addr = (u16)(address + 1);
                        ee.state = EE_SHIFT_OUT;
                    } else if (opcode == 1) {
                        ee.op = EE_OP_WRITE;
                        ee.addr = (u16)address;
                        ee.data = 0;
                        ee.state = EE_SHIFT_IN;
                    } else {
                        // Opcode 0 takes its meaning from the top two address bits: 1 writes one
                        // value to every word and 2 erases every word. The other two just end the
                        // command, as no write-enable state is kept.
                        const u32 sub = ee.data >> 4 & 3;
                        if (sub == 1) {
                            ee.op = EE_OP_WRITE_ALL;
                            ee.data = 0;
                            ee.state = EE_SHIFT_IN;
                        } else if (sub == 2) {
                            ee.data = 0xFFFF;
                            for (u16& w : ee.EEPROM)
                                w = 0xFFFF;
                            ee.state = EE_PROGRAMMING;
                        } else {
                            ee.state = EE_IDLE;
                        }
                    }
                    break;
                }
                case EE_OP_READ:
                    // Further clocks read on through the following words, and the mask wraps from
                    // word 63 to word 0.
                    ee.data = ee.EEPROM[ee.addr & 0x3F];
                    ee.addr++;
                    ee.mask = 0x8000;
                    ee.state = EE_SHIFT_OUT;
                    break;
                case EE_OP_WRITE:
                    ee.addr &= 0x3F;
                    ee.EEPROM[ee.addr] = ee.data;
                    ee.mask = 0x8000;
                    ee.state = EE_PROGRAMMING;
                    break;
                default:
                    // EE_OP_WRITE_ALL is the one operation left for this branch.
                    for (u16& w : ee.EEPROM)
                        w = ee.data;
                    ee.state = EE_PROGRAMMING;
                    break;
                }
            }
        }
    }
    // Keeping the clock pin here is what lets the next call recognise a rising edge.
    ee.curr_value = dout | (v & 7);
    return ee.curr_value;
}

void e1000_eecd_write(E1000State* s, u32 v)
{
    if (!(v & EECD_REQ)) {
        s->EECD.uCell &= ~(EECD_REQ | EECD_GNT);
        return;
    }
    // The first write with the request bit just obtains the grant; its pin levels are not clocked.
    if (!(s->EECD.uCell & EECD_REQ)) {
        s->EECD.uCell |= EECD_REQ | EECD_GNT;
        return;
    }
    const u32 pins = e1000_eeprom_clock(s, v);
    s->EECD.uCell = (s->EECD.uCell & ~0xFu) | (pins & 0xF);
}

void e1000_eerd_write(E1000State* s, u32 v)
{
    u16 word;
    if (e1000_is_82574(s)) {
        // The two models place the address and the done bit differently. For word 5 the 82574L
        // takes 0x15 and returns 0x17 in the low half, while the other card takes 0x0501 and
        // returns 0x0511. The data is ready as soon as the write returns.
        const u32 address = v >> 2 & 0x3FFF;
        word = address < E1000_EEPROM_WORDS ? s->eeprom.EEPROM[address] : 0xFFFF;
        s->EERD.uCell = (v & 0xFFFF) | (u32)word << 16 | 0x2;
    } else {
        word = s->eeprom.EEPROM[v >> 8 & 0x3F];
        s->EERD.uCell = (v & 0xFFFF) | (u32)word << 16 | 0x10;
    }
}

void e1000_mdic_write(E1000State* s, u32 v)
{
    const u32 phy = v >> 21 & 0x1F, opcode = v >> 26 & 3, reg = v >> 16 & 0x1F;
    // Ready (bit 28) is set at once and bits 30 and 31 are cleared; bit 30 returns as the error
    // flag for a PHY address other than 1 or for opcode 0. The value 0x08210000 reads register 1
    // of PHY 1.
    u32 m = (v & 0x3FFFFFFF) | 0x10000000;
    if (phy != 1 || opcode == 0)
        m |= 0x40000000;
    s->MDIC.uCell = m;
    if (phy != 1)
        return;
    if (opcode == 1)
        e1000_phy_write(s, reg, (u16)v);
    else if (opcode == 2)
        s->MDIC.uCell = (s->MDIC.uCell & 0xFFFF0000) | e1000_phy_read(s, reg);
}

u16 e1000_phy_read(E1000State* s, u32 reg)
{
    if (reg >= E1000_PHY_REGS)
        return 0;
    if (!e1000_is_82574(s))
        return g_PhyOps[reg].read(s, reg);
    const u32 page = s->PHY_REG[22];
    // Registers 0-15 and the page selector itself are the same on every page.
    if (reg <= 15 || reg == 22 || page == 0)
        return g_PhyOps[reg].read(s, reg);
    const i32 cell = PageCell(page, reg);
    return cell >= 0 ? s->aPhyPageCells[cell] : 0xFFFF;
}

void e1000_phy_write(E1000State* s, u32 reg, u16 value)
{
    if (reg >= E1000_PHY_REGS)
        return;
    if (!e1000_is_82574(s)) {
        g_PhyOps[reg].write(s, reg, value);
        return;
    }
    if (reg == 22) {
        // Four bits are kept, so the page is 0-15; a page without cells reads as 0xFFFF in its
        // paged registers.
        s->PHY_REG[22] = value & 0xF;
        return;
    }
    const u32 page = s->PHY_REG[22];
    if (reg <= 15 || page == 0) {
        g_PhyOps[reg].write(s, reg, value);
        return;
    }
    // Page 2 register 19 and pages 5 and 6 are read-only.
    const bool writable = (page == 2 && (reg == 16 || reg == 18 || reg == 21)) || page == 3;
    const i32 cell = PageCell(page, reg);
    if (writable && cell >= 0)
        s->aPhyPageCells[cell] = value;
}

void e1000_phy_reset(E1000State* s)
{
    const bool e = e1000_is_82574(s);
    memset(s->PHY_REG, 0, sizeof s->PHY_REG);
    s->PHY_REG[0] = 0x1140;
    // This value carries the link bit 0x0004, so a status read straight after the reset can still
    // report a link. That read then clears the bit, since registers 17 and 19 are zero until the
    // link is set again.
    s->PHY_REG[1] = 0x794D;
    s->PHY_REG[2] = 0x0141;
    s->PHY_REG[3] = e ? 0x0CB1 : 0x0C20;
    s->PHY_REG[4] = e ? 0x0E01 : 0x1E01;
    s->PHY_REG[7] = 0x2001;
    s->PHY_REG[9] = 0x1E00;
    s->PHY_REG[10] = 0x3C00;
    s->PHY_REG[15] = 0x3000;
    s->PHY_REG[16] = 0x0068;
    memset(s->aPhyPageCells, 0, sizeof s->aPhyPageCells);
    s->aPhyPageCells[PAGE2_REG21_CELL] = 0x1006;
}

void e1000_phy_set_link(E1000State* s, u32 up)
{
    const u16 old17 = s->PHY_REG[17];
    if (up) {
        s->PHY_REG[17] |= 0x0400;
    } else {
        s->PHY_REG[1] &= ~0x0004;
        s->PHY_REG[17] &= ~0x0400;
    }
    // Register 19 is compared with the state before this call. The first link-up after a reset
    // finds 0 and sets 0x0400, which PhyStatusRead needs beside register 17; a repeated call with
    // the same state changes nothing.
    if (((s->PHY_REG[19] & old17) != 0) != (up != 0))
        s->PHY_REG[19] = 0x0400;
}

void e1000_stat_map()
{
    for (u16& m : g_StatMap)
        m = 0xFFFF;
    for (u32 i = 0; i < sizeof STAT_SLOTS / sizeof STAT_SLOTS[0]; i++) {
        const u32 reg = STAT_SLOTS[i].reg;
        if (reg < 0x4000 || reg > 0x4FFF || (reg & 3))
            MON_ABORT("Wrong reg 0x%x in e1000_stat_map", reg);
        // Register 0x4088 goes to entry 34, which receives slot 6.
        g_StatMap[(reg - 0x4000) >> 2] = (u16)i;
    }
}

void e1000_phy_ops_init()
{
    // By default a register reads its cell and ignores writes; the lines below name the
    // exceptions.
    for (u32 r = 0; r < E1000_PHY_REGS; r++)
        g_PhyOps[r] = {PhyReadCell, PhyWriteNothing};
    g_PhyOps[0].write = PhyControlWrite;
    g_PhyOps[1].read = PhyStatusRead;
    g_PhyOps[4].write = PhyStore;
    g_PhyOps[7].write = PhyStore;
    g_PhyOps[18].write = PhyStore;
    g_PhyOps[22].write = PhyStore;
}

u32 e1000_stat_read(E1000State* s, u32 reg)
{
    if (reg < 0x4000)
        MON_ABORT("bad offset in e1000_get_stat_map: 0x%x", reg);
    if (reg >= 0x5000 || (reg & 3))
        MON_ABORT("bad offset[1] in e1000_get_stat_map: 0x%x", reg);
    const u32 index = g_StatMap[(reg - 0x4000) >> 2];
    // Registers in the page without a slot read as zero.
    if (index == 0xFFFF)
        return 0;
    if (index >= E1000_STAT_SLOTS)
        MON_ABORT("bad_idx in e1000_stat_read: %d", index);
    const StatSlot& slot = STAT_SLOTS[index];
    const u64 counter = ReadCounter(s, slot.counter);
    u64 delta;
    if (slot.pair == 2) {
        // Reading the high half is what clears the pair: it moves the low slot's baseline and
        // returns 0, so a guest must read the low half first.
        s->aStatBase[index - 1] = counter;
        return 0;
    }
    // With baseline 1000 and counter 1500 the guest gets 500, and a single register then moves its
    // baseline to 1500. A difference beyond 32 bits is reported as 0xFFFFFFFF.
    delta = counter - s->aStatBase[index];
    if (slot.pair == 0)
        s->aStatBase[index] = counter;
    return delta > 0xFFFFFFFFull ? 0xFFFFFFFF : (u32)delta;
}

} // namespace Mon
