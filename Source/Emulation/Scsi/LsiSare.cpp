// The LSI MPT controller in the state image: the IOC's handshake state and
// interrupt source, and what it keeps in host-shared memory that the host
// does not save: the register block, the IOC's parameters, the handshake
// buffers and the two IOC FIFOs. The host finishes its targets' requests
// before a save, so the targets' rings are empty then. The windows are
// placed again from the loaded configuration space by the bus's resume.
#include <stddef.h>
#include "Emulation/Scsi/LsiRow.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include "Emulation/Mainboard/DevIrqSare.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/Pci/Pci.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

LsiIoc* Ioc(u8* base) { return reinterpret_cast<LsiIoc*>(base); }

// Bytes [FIRST, END) of the shared area.
template <u32 FIRST, u32 END> void SaveShared(u8* base, const void** data, u32* size)
{
    *data = Ioc(base)->pShared ? Ioc(base)->pShared + FIRST : nullptr;
    *size = END - FIRST;
}
template <u32 FIRST, u32 END> void ResumeShared(u8* base, void** dest, u32, u32* capacity)
{
    *dest = Ioc(base)->pShared ? Ioc(base)->pShared + FIRST : nullptr;
    *capacity = END - FIRST;
}

// A FIFO's positions, and its data.
template <ByteRing LsiIocFifos::*RING> ByteRing* Ring(u8* base)
{
    return Ioc(base)->ioc_data ? &(Ioc(base)->ioc_data->*RING) : nullptr;
}
template <ByteRing LsiIocFifos::*RING> void SavePositions(u8* base, const void** data, u32* size)
{
    *data = Ring<RING>(base);
    *size = BYTE_RING_POSITION_BYTES;
}
template <ByteRing LsiIocFifos::*RING> void ResumePositions(u8* base, void** dest, u32, u32* capacity)
{
    *dest = Ring<RING>(base);
    *capacity = BYTE_RING_POSITION_BYTES;
}
template <ByteRing LsiIocFifos::*RING> void SaveRingData(u8* base, const void** data, u32* size)
{
    ByteRing* ring = Ring<RING>(base);
    *data = ring ? ByteRingData(ring) : nullptr;
    *size = LSI_RING_BYTES;
}
template <ByteRing LsiIocFifos::*RING> void ResumeRingData(u8* base, void** dest, u32, u32* capacity)
{
    ByteRing* ring = Ring<RING>(base);
    *dest = ring ? ByteRingData(ring) : nullptr;
    *capacity = LSI_RING_BYTES;
}

u32 Loaded(u32, void* base, u32)
{
    const LsiIoc* ioc = static_cast<const LsiIoc*>(base);
    if (!ioc)
        return 1;
    // The reply's words are read from the handshake reply buffer.
    if ((u64)ioc->reply_read_word + ioc->reply_sz_word > LSI_HANDSHAKE_REPLY_BYTES / 2) {
        OutputToLog(0, "LSI handshake reply at word %u with %u words to read", ioc->reply_read_word,
                    ioc->reply_sz_word);
        return 0;
    }
    if (ioc->ioc_data && (!ByteRingPositionsValid(&ioc->ioc_data->ReplyFree) ||
                          !ByteRingPositionsValid(&ioc->ioc_data->ReplyPost))) {
        OutputToLog(0, "LSI IOC FIFO positions out of range");
        return 0;
    }
    return 1;
}

// The targets' requests are finished at the host and the replies it
// signalled are taken into the registers, so that the image holds them.
u32 BeforeSuspend()
{
    LsiIoc* ioc = &g_LsiIoc;
    if (!ioc->pShared || !ioc->pPci)
        return 0;
    SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
    volatile u64* events = AsyncEventWord();
    if (events && (AtomicAnd64(events, ~ASYNC_EVENT_LSI) & ASYNC_EVENT_LSI))
        LsiProcessCompletions();
    return 0;
}

// The windows this machine placed are given up before the load.
u32 BeforeResume()
{
    PCIDevice_t* dev = g_LsiIoc.pPci;
    if (dev && dev->Ops.ResourceChanged) {
        dev->Ops.ResourceChanged(dev, PCI_EVENT_IO, 0);
        dev->Ops.ResourceChanged(dev, PCI_EVENT_MEMORY, 0);
    }
    return 0;
}

} // namespace

const SareItem g_Emulate_LsiIoc[] = {
    SARE_START_CHECKED(g_Emulate_LsiIoc, &g_LsiIoc, fSubSysBase, Loaded),
    SareClassField("LsiIoc::IOBAR", offsetof(LsiIoc, IOBAR), 4, ClassField, SarePlaceLoader),
    SareClassField("LsiIoc::Mem0", offsetof(LsiIoc, Mem0), 8, ClassField, SarePlaceLoader),
    SARE_MEMBER(LsiIoc, doorbell_activated),
    SARE_MEMBER(LsiIoc, reset_in_progress),
    SARE_MEMBER(LsiIoc, req_written_dword),
    SARE_MEMBER(LsiIoc, req_sz_dword),
    SARE_MEMBER(LsiIoc, reply_read_word),
    SARE_MEMBER(LsiIoc, reply_sz_word),
    SARE_PCI_IRQ_SOURCE(LsiIoc, irq),
    SareDynDataItem("LsiIoc::pRegs", SaveShared<0, LSI_REG_END>, ResumeShared<0, LSI_REG_END>),
    SareDynDataItem("LsiIoc::pShared.Parameters", SaveShared<LSI_SH_REPLY_PENDING, LSI_SH_PRESENT>,
                    ResumeShared<LSI_SH_REPLY_PENDING, LSI_SH_PRESENT>),
    SareDynDataItem("LsiIoc::pShared.Handshake", SaveShared<LSI_SH_REQUEST, LSI_SH_END>,
                    ResumeShared<LSI_SH_REQUEST, LSI_SH_END>),
    SareDynDataItem("LsiIocFifos::ReplyFree", SavePositions<&LsiIocFifos::ReplyFree>,
                    ResumePositions<&LsiIocFifos::ReplyFree>),
    SareDynDataItem("LsiIocFifos::ReplyFreeData", SaveRingData<&LsiIocFifos::ReplyFree>,
                    ResumeRingData<&LsiIocFifos::ReplyFree>),
    SareDynDataItem("LsiIocFifos::ReplyPost", SavePositions<&LsiIocFifos::ReplyPost>,
                    ResumePositions<&LsiIocFifos::ReplyPost>),
    SareDynDataItem("LsiIocFifos::ReplyPostData", SaveRingData<&LsiIocFifos::ReplyPost>,
                    ResumeRingData<&LsiIocFifos::ReplyPost>),
    SareCallbackItem("LsiBeforeSuspend", BeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("LsiBeforeResume", BeforeResume, SARE_PHASE_BEFORE_RESUME),
    SARE_END(g_Emulate_LsiIoc),
};
static_assert(SareRecordCount(g_Emulate_LsiIoc) == SARE_LSI_RECORDS);

} // namespace Mon
