// The BusLogic adapter: its PCI function and I/O ports, the adapter
// commands with their parameter and reply bytes, the resets and the host's
// completion event.
#include "Emulation/Scsi/BusLogic.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Scsi/LsiState.h"
#include "Std/Runtime.h"

// Emulates the adapter's register ports and command protocol, while the host carries out the disk
// requests. Bytes written to the command port gather in CommandWrite until Execute has the opcode
// and its parameters; RunCommand then fills Reply, which the guest drains through
// BusLogicPortRead. Status, interrupt and mailbox registers lie in a page shared with the host,
// and changes to them after start-up are made under regLock. Starting the mailboxes only counts up
// a word and wakes the host, whose completions return through BusLogicProcessCompletions. A null
// pShared means there is no adapter, and the port handlers and completions then do nothing.
#define MON_SOURCE_FILE "Emulation\\Scsi\\SCSI"

namespace Mon {

BusLogicState g_BusLogic;

namespace {

constexpr u32 PORT_CONTROL = 0;
constexpr u32 PORT_COMMAND = 1;
constexpr u32 PORT_INTERRUPT = 2;
constexpr u32 PORT_GEOMETRY = 3;
constexpr u8 CMD_START_MAILBOX = 0x02;
constexpr u8 CMD_NO_COMPLETE_INTERRUPT = 0x95;
constexpr u8 SETUP_DATA[42] = {0x46, 0x41, 0x40, 0x39, 0x35, 0x38, 0x20, 0x20, 0x20, 0x00, 0x04, 0x81, 0x83, 0x00,
                               0x07, 0x3F, 0x07, 0x04, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};

BusLogicState& S() { return g_BusLogic; }
u8* Sh(u32 offset) { return S().pShared + offset; }
// Volatile because the host works on the same memory; the words are read and written with the
// atomic helpers.
volatile u32* ShWord(u32 offset) { return reinterpret_cast<volatile u32*>(S().pShared + offset); }
u8 Status() { return *Sh(BL_SH_STATUS); }
// Callers often pass Status() with bits changed, a read and a separate write, so regLock must be
// held or an update in between is lost.
void SetStatus(u8 v) { *Sh(BL_SH_STATUS) = v; }
u8 Interrupt() { return *Sh(BL_SH_INTERRUPT); }
void SetInterrupt(u8 v) { *Sh(BL_SH_INTERRUPT) = v; }
// Gates only the interrupt line. The interrupt register is set even when this is off, so a guest
// can poll it.
bool InterruptsOn() { return AtomicRead32(ShWord(BL_SH_INTERRUPTS)) != 0; }

void Lock() { SpinLockAcquire(&S().regLock, MON_LOCK_SITE("&scsi->regLock")); }
void Unlock() { SpinLockRelease(&S().regLock, MON_LOCK_SITE("&scsi->regLock")); }

// How many bytes must follow an opcode before it runs. 0x81 takes five, a mailbox count and a
// four-byte address. Opcodes not listed give 0 and run at once.
u8 ParameterCount(u8 op)
{
    switch (op) {
    case 0x81: return 5;
    case 0x91: return 2;
    case 0x07: case 0x0D: case 0x25: case 0x8B: case 0x8C: case 0x8D: case 0x8F: case 0x95: case 0x96: return 1;
    default: return 0;
    }
}

u8 Irq() { return S().pPci ? (u8)PciConfRead(S().pPci, PCI_INTERRUPT_LINE, 1) : 0; }

// The bit is irq - 9: interrupt 11 gives bit 2, 0x04, and 15 gives bit 6, 0x40. Interrupt 13 and
// numbers outside 9 to 15 give 0.
u8 IrqBit(u8 irq)
{
    switch (irq) {
    case 9: return 0x01;
    case 10: return 0x02;
    case 11: return 0x04;
    case 12: return 0x08;
    case 14: return 0x20;
    case 15: return 0x40;
    default: return 0;
    }
}

// A reply of n bytes (the buffer's 64 at most), the first cleared.
u8* Reply(u32 n)
{
    // The guest can ask for up to 255 bytes, so the count is capped at the buffer; that also keeps
    // it within ucReplyLength's one byte.
    n = n < BUSLOGIC_REPLY_BYTES ? n : BUSLOGIC_REPLY_BYTES;
    memset(S().Reply, 0, n);
    S().ucReplyLength = (u8)n;
    SetStatus(Status() | BL_STATUS_DATA_IN_READY);
    return S().Reply;
}

// The reply is as long as the guest asked, not as long as the data: 20 bytes of data with 30 asked
// end in 10 zeros, and with 8 asked only the first 8 are sent.
void ReplyBytes(const u8* bytes, u32 n, u32 asked)
{
    u8* r = Reply(asked);
    const u32 copy = n < S().ucReplyLength ? n : S().ucReplyLength;
    memcpy(r, bytes, copy);
}

void AdapterReset()
{
    u64 tsc;
    OutputToLog(0, "[BusLogic] controller reset: st:%llu gt:%llu", GetSystemTime(&tsc) / 1000, VirtTimeAdvance() / 1000);
    *Sh(BL_SH_GEOMETRY) = 0x80;
    PicLowerIrq(&S().Int);
    // The next byte at the command port counts as an opcode again, dropping a half-entered
    // command.
    S().bCmdParam = 1;
    AtomicWrite32(ShWord(BL_SH_INTERRUPTS), 1);
}

// Ends a reset: the adapter is ready for commands but still wants its mailboxes set up with
// command 0x81.
void ResetDone()
{
    SetStatus(BL_STATUS_INIT_REQUIRED | BL_STATUS_READY);
    SetInterrupt(0);
}

// The words the host reads: the mailbox set-up and the start count.
void ClearHostWords()
{
    AtomicWrite32(ShWord(BL_SH_HOST_1C), 0);
    AtomicWrite32(ShWord(BL_SH_HOST_30), 0);
    AtomicWrite32(ShWord(BL_SH_START_COUNT), 0);
    memset(Sh(BL_SH_HOST_38), 0, 16);
}

// Runs both halves of a reset at once, for resets the guest did not ask for at the control port.
// There the diagnostic status stays until it is read. Takes regLock itself, so callers must not
// hold it.
void ResetWithDone()
{
    Lock();
    AdapterReset();
    Unlock();
    Lock();
    ResetDone();
    Unlock();
}

// The command's action; under regLock.
void RunCommand()
{
    BusLogicState& s = S();
    const u8* p = s.Parameter;
    switch (s.ucOperation) {
    case 0x04: {
        const u8 id[] = {0x41, 0x41, 0x33, 0x33};
        ReplyBytes(id, sizeof id, sizeof id);
        break;
    }
    case 0x0A:
    case 0x23:
        // The installed table has one byte per target: 0x0A returns targets 0 to 7, 0x23 targets 8
        // to 15.
        ReplyBytes(Sh(BL_SH_INSTALLED + (s.ucOperation == 0x23 ? 8 : 0)), 8, 8);
        break;
    case 0x0B:
        if (p[0] > 3) {
            const u8 config[] = {0, IrqBit(Irq()), 7};
            ReplyBytes(config, sizeof config, sizeof config);
        } else {
            memset(s.Reply, 0, p[0]);
            SetStatus(Status() | BL_STATUS_DATA_IN_READY);
        }
        break;
    case 0x0D: {
        const u32 base = AtomicRead32(ShWord(BL_SH_OUT_BASE));
        // The mailbox address goes out as its low 24 bits, lowest byte first: 0x00123456 is sent
        // as 56 34 12.
        u8 setup[34] = {0x02, 0x10, 0x05, 0x20, *Sh(BL_SH_MAILBOX_COUNT), (u8)base, (u8)(base >> 8),
                        (u8)(base >> 16)};
        setup[17] = 0x42;
        setup[18] = 0x44;
        setup[19] = 0x46;
        ReplyBytes(setup, sizeof setup, p[0] < sizeof setup ? p[0] : sizeof setup);
        break;
    }
    case 0x24: {
        u8 mask[2] = {};
        // Packs the 16 installed flags into two bytes; target 9 becomes bit 1 of the second byte.
        for (u32 t = 0; t < 16; t++)
            mask[t / 8] |= (u8)((*Sh(BL_SH_INSTALLED + t) & 1) << (t % 8));
        ReplyBytes(mask, sizeof mask, sizeof mask);
        break;
    }
    case 0x25:
        SetStatus(Status() | BL_STATUS_READY);
        // Bit 0 of the parameter switches the interrupt line. Switching it off also withdraws an
        // interrupt already raised; Execute then still marks the command complete in the register,
        // without raising the line.
        AtomicWrite32(ShWord(BL_SH_INTERRUPTS), p[0] & 1);
        if (!(p[0] & 1)) {
            PicLowerIrq(&s.Int);
            SetInterrupt(0);
        }
        break;
    case 0x81: {
        const u32 base = (u32)p[1] | (u32)p[2] << 8 | (u32)p[3] << 16 | (u32)p[4] << 24;
        *Sh(BL_SH_MAILBOX_COUNT) = p[0];
        AtomicWrite32(ShWord(BL_SH_OUT_BASE), base);
        // The incoming mailboxes follow the outgoing ones, 8 bytes each: 32 mailboxes at 0x10000
        // put the incoming ones at 0x10100.
        AtomicWrite32(ShWord(BL_SH_IN_BASE), base + 8u * p[0]);
        // Both positions go back to the first mailbox, since old ones would point into the
        // previous arrays.
        AtomicWrite32(ShWord(BL_SH_OUT_INDEX), 0);
        AtomicWrite32(ShWord(BL_SH_IN_INDEX), 0);
        // With the mailboxes known, the adapter no longer asks for initialization.
        SetStatus((u8)((Status() & ~BL_STATUS_INIT_REQUIRED) | BL_STATUS_READY));
        break;
    }
    case 0x84: {
        const u8 v = 0x35;
        ReplyBytes(&v, 1, 1);
        break;
    }
    case 0x85: {
        const u8 v = 0x20;
        ReplyBytes(&v, 1, 1);
        break;
    }
    case 0x86: {
        const u8 info[] = {0xFF, Irq(), 0, 0};
        ReplyBytes(info, sizeof info, sizeof info);
        break;
    }
    case 0x8B: {
        const u8 model[] = {0x39, 0x35, 0x38, 0x20, 0x00};
        ReplyBytes(model, sizeof model, p[0] < sizeof model ? p[0] : sizeof model);
        break;
    }
    case 0x8C:
        // Answers with zeros of the length asked.
        Reply(p[0]);
        break;
    case 0x8D: {
        const u32 base = AtomicRead32(ShWord(BL_SH_OUT_BASE));
        const u8 info[20] = {0x45, 0, 0x80, 0, 0xD3, 0, 0, 0, (u8)base, (u8)(base >> 8), (u8)(base >> 16),
                             (u8)(base >> 24), 0x04, 0x33, 0x33, 0x35, 0x01};
        ReplyBytes(info, sizeof info, p[0]);
        break;
    }
    case 0x91:
        // The length is the second parameter here; the first is not looked at.
        ReplyBytes(SETUP_DATA, sizeof SETUP_DATA, p[1]);
        break;
    default:
        // Other opcodes have no effect beyond the ready status, so a driver that sends one is not
        // left waiting.
        SetStatus(Status() | BL_STATUS_READY);
        break;
    }
}

// Runs a command whose parameters are complete. Takes regLock around RunCommand, so it must be
// called without it.
void Execute()
{
    BusLogicState& s = S();
    s.bCmdParam = 1;
    s.ucReplyIndex = 0;
    if (s.ucOperation == CMD_START_MAILBOX) {
        // The count goes up before the host is woken, so the host sees the new start. No
        // command-complete interrupt follows; the guest hears through the mailbox completion.
        AtomicAdd32(ShWord(BL_SH_START_COUNT), 1);
        SendAsyncProcessActivate3(s.iAsyncIndex);
        return;
    }
    Lock();
    RunCommand();
    // With no reply to fetch the command is finished now. Otherwise the interrupt waits until the
    // last reply byte is read in BusLogicPortRead.
    if (s.ucReplyLength == s.ucReplyIndex && s.ucOperation != CMD_NO_COMPLETE_INTERRUPT) {
        SetInterrupt(BL_INT_VALID | BL_INT_COMMAND_COMPLETE);
        if (InterruptsOn())
            PicRaiseIrq(&s.Int);
    }
    Unlock();
}

void ControlWrite(u8 d)
{
    BusLogicState& s = S();
    if (d & (BL_CONTROL_HARD_RESET | BL_CONTROL_SOFT_RESET)) {
        // The host finishes its outstanding requests before anything is reset, and the completion
        // event they may have left is then cleared, so that it does not reach the guest as news
        // after the reset.
        SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
        if (volatile u64* events = AsyncEventWord())
            __atomic_fetch_and(events, ~ASYNC_EVENT_BUSLOGIC, __ATOMIC_SEQ_CST);
        Lock();
        // Only a hard reset lowers the line, turns interrupts back on and drops a half-entered
        // command. Both kinds restart the mailbox positions.
        if (d & BL_CONTROL_HARD_RESET)
            AdapterReset();
        // Left standing for the guest to see; the first read of the control port moves it on to
        // ready.
        SetStatus(BL_STATUS_DIAGNOSTIC);
        AtomicWrite32(ShWord(BL_SH_OUT_INDEX), 0);
        AtomicWrite32(ShWord(BL_SH_IN_INDEX), 0);
        Unlock();
    }
    if (d & BL_CONTROL_INT_RESET) {
        Lock();
        SetInterrupt(0);
        PicLowerIrq(&s.Int);
        Unlock();
    }
    // Done for any control write. Execute compares these two to see whether reply bytes are
    // waiting, so acknowledging an interrupt here also clears the last reply's length for the next
    // command.
    s.ucReplyLength = 0;
    s.ucReplyIndex = 0;
}

// The first byte is the opcode and the following ones its parameters; 0x81 with its five
// parameters runs on the sixth write. Execute sets bCmdParam again, which makes the next byte an
// opcode.
void CommandWrite(u8 d)
{
    BusLogicState& s = S();
    if (s.bCmdParam) {
        s.ucOperation = d;
        s.bCmdParam = 0;
        s.ucParamIndex = 0;
        Lock();
        // Ready and data-in-ready drop while a command is being entered, but not if an interrupt
        // is still waiting to be acknowledged.
        if (!(Interrupt() & BL_INT_VALID)) {
            SetStatus((u8)(Status() & ~(BL_STATUS_DATA_IN_READY | BL_STATUS_READY)));
            SetInterrupt(0);
        }
        Unlock();
        s.ucParamCount = ParameterCount(d);
        if (!s.ucParamCount)
            Execute();
        return;
    }
    if (s.ucParamIndex < s.ucParamCount)
        s.Parameter[s.ucParamIndex++] = d;
    if (s.ucParamIndex >= s.ucParamCount)
        Execute();
}

const IoPortClaim PORT_CLAIMS[] = {
    PortRange(0, BUSLOGIC_PORTS, IOPORT_SIZE_1, BusLogicPortRead, BusLogicPortWrite)};

u32 GetBarSize(PCIDevice_t*, u32 bar) { return bar == 0 ? 4 : bar == 1 ? 32 : 0; }

u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (event != PCI_EVENT_IO)
        return 0;
    // The ports are placed, or taken away, before the reset.
    BusLogicPlacePorts(dev, enabled);
    // Every enable resets the adapter.
    if (enabled)
        ResetWithDone();
    return 0;
}

// A resume claims the ports again without the enable's reset.
const PciDeviceOps BUSLOGIC_OPS = {
    .ResourceChanged = ResourceChanged, .GetBarSize = GetBarSize, .uResumeFlags = PCI_RESUME_OWN_PORTS};

} // namespace

void BusLogicPlacePorts(PCIDevice_t* dev, u32 enabled)
{
    // Strips the low type bits of an I/O BAR and keeps 16 bits of port address: 0xE001 becomes
    // 0xE000.
    const u32 base = PciConfRead(dev, PCI_BAR0, 4) & ~3u & 0xFFFF;
    pci_relocate_ports(BUSLOGIC_OWNER, enabled, &S().dwBaseIoAddr, base, PORT_CLAIMS, MON_ARRAY_SIZE(PORT_CLAIMS));
}

void BusLogicInit()
{
    // Zeroing leaves pShared null, so each early return below leaves an absent adapter behind.
    memset(&g_BusLogic, 0, sizeof g_BusLogic);
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    if (DeviceConfigU32(MonState.DeviceConfig, DEVCFG_SCSI_TYPE) != 0 || !async)
        return;
    BusLogicState& s = S();
    s.pShared = async + BUSLOGIC_SHARED_OFFSET;
    // No disk, no adapter: the host describes its targets before the start.
    bool any = false;
    // Only bit 0 of a target's byte counts as installed, as in command 0x24.
    for (u32 t = 0; t < 16; t++)
        any |= (*Sh(BL_SH_INSTALLED + t) & 1) != 0;
    if (!any) {
        s.pShared = nullptr;
        return;
    }
    s.iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_SCSI, 0);
    if (s.iAsyncIndex < 0)
        MON_ABORT("Failed to get SCSI-Adapter adev.");
    DevIrqInitSource(&s.Int, 0, "scsi");
    PCIDevice_t* dev = PCIeDeviceOn(&BUSLOGIC_OPS, BUSLOGIC_BDF, 1, &s.Int);
    if (!dev) {
        OutputToLog(0, "SCSI: initialization failed. Unable to register device");
        // Without the PCI function the adapter counts as absent again.
        s.pShared = nullptr;
        return;
    }
    s.pPci = dev;
    dev->DevContext = &s;
    // One 4-byte write sets both identifiers: vendor 0x104B in the low half, device 0x1040 in the
    // high half.
    PciConfSet(dev, PCI_VENDOR_ID, 0x1040104B, 4);
    PciConfInit(dev, PCI_COMMAND, 0, 2, 0x0007);
    PciConfSet(dev, PCI_COMMAND + 2, 0x0280, 2);
    // The revision is the low byte, 0; the three bytes above it are class 0x010000, a SCSI storage
    // controller.
    PciConfSet(dev, PCI_REVISION, 0x01000000, 4);
    PciConfSet(dev, PCI_HEADER_TYPE, 0, 1);
    // Bit 0 marks the BAR as I/O space; the address stays 0 until one is assigned.
    PciConfSet(dev, PCI_BAR0, 1, 4);
    for (u32 bar = 1; bar < 6; bar++)
        PciConfSet(dev, PCI_BAR0 + 4 * bar, 0, 4);
    ClearHostWords();
    // Must come before ResetWithDone, which takes this lock.
    SpinLockInit(&s.regLock, "&scsi->regLock");
    ResetWithDone();
}

// The reset line: the host's requests finish first (their completions are
// dropped), then the adapter starts as it did, its mailboxes unset.
void BusLogicMachineReset()
{
    BusLogicState& s = S();
    // Also covers an adapter that was never set up, for which there is nothing to reset.
    if (!s.pShared || !s.pPci)
        return;
    SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
    if (volatile u64* events = AsyncEventWord())
        __atomic_fetch_and(events, ~ASYNC_EVENT_BUSLOGIC, __ATOMIC_SEQ_CST);
    Lock();
    ClearHostWords();
    constexpr u32 MAILBOX_WORDS[] = {BL_SH_OUT_BASE, BL_SH_IN_BASE, BL_SH_OUT_INDEX, BL_SH_IN_INDEX};
    // Forgets the guest's mailbox addresses, so the host does not touch memory the restarted guest
    // uses for something else. The installed flags are kept, as the disks are still there.
    for (u32 word : MAILBOX_WORDS)
        AtomicWrite32(ShWord(word), 0);
    memset(Sh(BL_SH_MAILBOX_COUNT), 0, 2);
    s.ucOperation = 0;
    memset(s.Parameter, 0, sizeof s.Parameter);
    s.ucParamCount = s.ucParamIndex = 0;
    memset(s.Reply, 0, sizeof s.Reply);
    s.ucReplyLength = s.ucReplyIndex = 0;
    // ResetWithDone takes regLock itself, so it is released first.
    Unlock();
    ResetWithDone();
}

IoPortStatus BusLogicPortRead(u16 port, u32 size, u64, void* data, void*)
{
    BusLogicState& s = S();
    u32 value = 0;
    if (s.pShared) {
        Lock();
        switch ((port - s.dwBaseIoAddr) & 3) {
        case PORT_CONTROL:
            value = Status();
            // Diagnostics finish on the first read.
            if (value == BL_STATUS_DIAGNOSTIC)
                SetStatus(BL_STATUS_INIT_REQUIRED | BL_STATUS_READY);
            break;
        case PORT_COMMAND:
            // Hands out one reply byte per read; reads past the end return 0. In a 4-byte reply
            // the first three reads keep data-in-ready set, and the fourth clears it and raises
            // the command-complete interrupt that Execute held back.
            if (s.ucReplyIndex < s.ucReplyLength && s.ucReplyIndex < BUSLOGIC_REPLY_BYTES) {
                value = s.Reply[s.ucReplyIndex++];
                if (s.ucReplyIndex < s.ucReplyLength) {
                    SetStatus(Status() | BL_STATUS_DATA_IN_READY);
                } else {
                    SetStatus((u8)((Status() & ~BL_STATUS_DATA_IN_READY) | BL_STATUS_READY));
                    SetInterrupt(BL_INT_VALID | BL_INT_COMMAND_COMPLETE);
                    if (InterruptsOn())
                        PicRaiseIrq(&s.Int);
                }
            }
            break;
        case PORT_INTERRUPT:
            value = Interrupt();
            break;
        case PORT_GEOMETRY:
            value = *Sh(BL_SH_GEOMETRY);
            break;
        }
        Unlock();
    }
    // The whole destination is cleared first, so bytes beyond the 4 of value are defined.
    memset(data, 0, size);
    memcpy(data, &value, size < 4 ? size : 4);
    return IOPORT_DONE;
}

IoPortStatus BusLogicPortWrite(u16 port, u32, u64, void* data, void*)
{
    BusLogicState& s = S();
    if (!s.pShared)
        return IOPORT_DONE;
    const u8 d = *static_cast<const u8*>(data);
    // The interrupt and geometry registers are read-only, so writes to them are ignored.
    switch ((port - s.dwBaseIoAddr) & 3) {
    case PORT_CONTROL:
        ControlWrite(d);
        break;
    case PORT_COMMAND:
        CommandWrite(d);
        break;
    default:
        break;
    }
    return IOPORT_DONE;
}

void BusLogicProcessCompletions()
{
    BusLogicState& s = S();
    if (!s.pShared)
        return;
    Lock();
    // The register holds one cause at a time: a waiting interrupt is left as it is and not
    // overwritten by the mailbox one.
    if (!(Interrupt() & BL_INT_VALID)) {
        SetStatus(Status() | BL_STATUS_READY);
        SetInterrupt(BL_INT_VALID | BL_INT_MAILBOX_LOADED);
        if (InterruptsOn())
            PicRaiseIrq(&s.Int);
    }
    Unlock();
}

} // namespace Mon
