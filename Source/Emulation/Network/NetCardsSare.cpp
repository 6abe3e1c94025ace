// The network cards in the state image: the cards of the machine, each
// card's NE2000 registers and memory, its port base and interrupt source,
// and the words the card shares with the host (the cable, the receive
// filter) and its model, copied aside before the save. After the load each
// card is attached again by its model and the host is asked for a notify
// pass. The poll timer is not saved.
#include "Emulation/Network/NetRow.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include "Emulation/Mainboard/DevIrqSare.h"
#include "Emulation/Network/E1000.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/NetDev.h"
#include "Emulation/Network/OemNet.h"
#include "Emulation/Network/VirtioNet.h"
#include "Emulation/VirtIO/PciVirtIO.h"

#define MON_SOURCE_FILE "Emulation\\Network\\netsusp"

namespace Mon {

namespace {

u32 g_bCableUnplugged[MAX_NET_DEVICES];
u32 g_uRecFilter[MAX_NET_DEVICES];
u8 g_cAdapterType[MAX_NET_DEVICES];

void* CardOf(u32 index) { return NetCard(index); }
void* VirtioCardOf(u32 index)
{
    NETCARDS_STATE* card = NetCard(index);
    return card && card->cConfiguredType == NET_MODEL_VIRTIO ? card : nullptr;
}

#define NE2K_MEMBER(member)                                                                                 \
    SareClassField("NETCARDS_STATE::" #member,                                                              \
                   (i32)(__builtin_offsetof(NETCARDS_STATE, ne2k) + __builtin_offsetof(Ne2kRegs, member)), \
                   (u32)sizeof(((Ne2kRegs*)nullptr)->member))

const SareItem g_Emulate_NetCardsState_Single[] = {
    SARE_START(g_Emulate_NetCardsState_Single, nullptr, 0),
    NE2K_MEMBER(CR),
    NE2K_MEMBER(ISR),
    NE2K_MEMBER(IMR),
    NE2K_MEMBER(DCR),
    NE2K_MEMBER(TCR),
    NE2K_MEMBER(TSR),
    NE2K_MEMBER(RCR),
    NE2K_MEMBER(RSR),
    NE2K_MEMBER(cr9346),
    NE2K_MEMBER(Config2),
    NE2K_MEMBER(Config3),
    NE2K_MEMBER(uLocalDmaAddress),
    NE2K_MEMBER(cPageStart),
    NE2K_MEMBER(cPageStop),
    NE2K_MEMBER(cBoundaryPointer),
    NE2K_MEMBER(cTransmitPageStart),
    NE2K_MEMBER(CollisionCnt),
    NE2K_MEMBER(TransmitByteCount),
    NE2K_MEMBER(Fifo),
    NE2K_MEMBER(uRemoteDmaAddr),
    NE2K_MEMBER(uRemoteByteCount),
    NE2K_MEMBER(cFrameAlignError),
    NE2K_MEMBER(cCrcError),
    NE2K_MEMBER(cMissedPacketError),
    SARE_MEMBER(NETCARDS_STATE, aPhyAddress),
    NE2K_MEMBER(cCurrentPage),
    NE2K_MEMBER(aMulticastHash),
    NE2K_MEMBER(cRemotePacketPointer),
    NE2K_MEMBER(cLocalPacketPointer),
    NE2K_MEMBER(uAddressCounter),
    NE2K_MEMBER(aProm),
    NE2K_MEMBER(aNetMemBuffer),
    NE2K_MEMBER(uFifoLoopback),
    NE2K_MEMBER(cFifoNextByte),
    NE2K_MEMBER(uCrc),
    NE2K_MEMBER(Eeprom9346),
    SARE_MEMBER(NETCARDS_STATE, uBaseAddress),
    SARE_PCI_IRQ_SOURCE(NETCARDS_STATE, Int),
    // The paravirtual card's status, mask and data-port counts.
    SareClassField("NETCARDS_STATE::uStatus", __builtin_offsetof(NETCARDS_STATE, oem.uStatus), 4),
    SareClassField("NETCARDS_STATE::uMask", __builtin_offsetof(NETCARDS_STATE, oem.uMask), 4),
    SareClassField("NETCARDS_STATE::uDataRead", __builtin_offsetof(NETCARDS_STATE, oem.uDataRead), 4),
    SareClassField("NETCARDS_STATE::uDataWrite", __builtin_offsetof(NETCARDS_STATE, oem.uDataWrite), 4),
    SARE_END(g_Emulate_NetCardsState_Single),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_NetCardsState_Single);

#undef NE2K_MEMBER

// The ports are claimed at the loaded base after the load: a base whose
// window would run past the last port is refused, and so is a model the
// card cannot take.
u32 Loaded(u32, void*, u32)
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        const NETCARDS_STATE* card = NetCard(n);
        if (!card)
            continue;
        if (card->uBaseAddress > 0x10000 - NE2K_PORTS) {
            OutputToLog(0, "Network card %u: ports at 0x%x in the state image", n, card->uBaseAddress);
            return 0;
        }
        const u8 type = g_cAdapterType[n];
        const bool ne2kFunction = card->cConfiguredType < NET_MODEL_VIRTIO;
        const bool virtio = card->cConfiguredType == NET_MODEL_VIRTIO;
        if ((ne2kFunction && type != NET_MODEL_NE2K && type != NET_MODEL_OEM && type != card->cConfiguredType) ||
            (virtio && type != NET_MODEL_VIRTIO && type != NET_MODEL_OEM)) {
            OutputToLog(0, "Network card %u: model %u in the state image is not emulated", n, g_cAdapterType[n]);
            return 0;
        }
        if (virtio) {
            const PciVirtIODevice& d = card->virtio.vdev;
            if (d.io_base > 0x10000 - d.num_io_ports || !PciVirtIOQueueLoadable(&d)) {
                OutputToLog(0, "Network card %u: virtio ports at 0x%x or rings in the state image are not this "
                            "machine's", n, d.io_base);
                return 0;
            }
        }
    }
    return 1;
}

u32 NetBeforeSuspend()
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!(g_NetLayer.uNetCardsMask >> n & 1))
            continue;
        NETCARDS_STATE* card = NetCard(n);
        if (!card || !card->pNetBuf)
            MON_ABORT("Netbuf is NULL for net device %d", (i32)n);
        g_bCableUnplugged[n] = AtomicRead32(&card->pNetBuf->cable);
        g_uRecFilter[n] = AtomicRead32(&card->pNetBuf->rec_filter);
        g_cAdapterType[n] = card->cType;
        if (card->cConfiguredType >= NET_MODEL_E1000)
            e1000_before_suspend(card);
    }
    return 0;
}

// The ports this machine placed are given up before the load.
u32 NetBeforeResume()
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        NETCARDS_STATE* card = NetCard(n);
        if (!card)
            continue;
        if (card->cConfiguredType == NET_MODEL_VIRTIO)
            virtio_before_resume(card);
        // In the paravirtual mode its window holds the ports.
        if (card->cType == NET_MODEL_OEM)
            oem_unregister_ports(card);
        else if (card->cConfiguredType == NET_MODEL_VIRTIO)
            continue;
        else if (card->cConfiguredType >= NET_MODEL_E1000)
            e1000_release_ports(card);
        else
            ne2k_unregister_ports(card);
    }
    return 0;
}

u32 NetAfterResume()
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        if (!(g_NetLayer.uNetCardsMask >> n & 1))
            continue;
        NETCARDS_STATE* card = NetCard(n);
        if (!card || !card->pNetBuf)
            MON_ABORT("Netbuf is NULL for net device %d", (i32)n);
        AtomicWrite32(&card->pNetBuf->cable, g_bCableUnplugged[n]);
        AtomicWrite32(&card->pNetBuf->rec_filter, g_uRecFilter[n]);
        // The host of a resumed machine has not heard that the card receives.
        if (g_uRecFilter[n] & NET_REC_FILTER_ON)
            net_post_reriz_request(card, NETREQ_RX_ENABLE, (g_uRecFilter[n] & NET_REC_FILTER_PROMISC) ? 1 : 0);
        // The paravirtual card's transfers in flight are gone; the driver
        // hears of it through the space-free status.
        OemNicState& o = card->oem;
        o.uReadPos = o.uDataRead = 0;
        o.bRecvEntry = 0;
        o.bSendEntry = 0;
        o.uSendEntry = o.uWritePos = o.uDataWrite = 0;
        o.uStatus |= OEM_STATUS_TX_SPACE;
        net_schedule_notify(card);
        if (card->cConfiguredType >= NET_MODEL_E1000) {
            e1000_resume_attach(card);
            continue;
        }
        card->cType = g_cAdapterType[n];
        // An NE2000 whose I/O window the guest never enabled has nothing
        // to attach.
        const bool ne2kFunction = card->cConfiguredType < NET_MODEL_VIRTIO;
        if (ne2kFunction && card->cType == NET_MODEL_NE2K) {
            ne2k_resume_attach(card);
        } else if (ne2kFunction && card->cType == NET_MODEL_OEM) {
            NetPollMaskSet(n);
            oem_resume_attach(card);
        } else if (card->cConfiguredType == NET_MODEL_VIRTIO) {
            virtio_resume_attach(card);
        } else {
            card->uBaseAddress = 0;
        }
    }
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    return 0;
}

} // namespace

const SareItem g_Emulate_NetCardsState[] = {
    SARE_START_CHECKED(g_Emulate_NetCardsState, &g_NetLayer, fSubSysBase, Loaded),
    SareClassField("MonState.Emulate.uNetCardsMask", __builtin_offsetof(NetLayerState, uNetCardsMask), 4, ClassField,
                   SareSameWordLoader),
    SareArray("g_Emulate_NetCardsState_Single", g_Emulate_NetCardsState_Single_array_element, MAX_NET_DEVICES,
              sizeof(NETCARDS_STATE), fArrSysPtrOpt, 0, CardOf),
    SareClassField("MonState.Emulate.uNetE1000Mask", __builtin_offsetof(NetLayerState, uNetE1000Mask), 4),
    SareArray("g_Emulate_e1000State_Single", g_Emulate_e1000State_Single_array_element, MAX_NET_DEVICES,
              sizeof(NETCARDS_STATE), fArrSysPtrOpt, 0, CardOf),
    SareCustom("e1000_shared_suspend", e1000_shared_suspend, e1000_shared_resume),
    SareClassField("MonState.Emulate.uNetVirtIoMask", __builtin_offsetof(NetLayerState, uNetVirtIoMask), 4,
                   ClassField, SareSameWordLoader),
    SareArray("g_Emulate_VirtioState_Single", g_Emulate_VirtioState_Single_array_element, MAX_NET_DEVICES,
              sizeof(NETCARDS_STATE), fArrSysPtrOpt, 0, VirtioCardOf),
    SareField("g_bCableUnplugged", g_bCableUnplugged, sizeof g_bCableUnplugged),
    SareField("g_uRecFilter", g_uRecFilter, sizeof g_uRecFilter),
    SareField("g_cAdapterType", g_cAdapterType, sizeof g_cAdapterType),
    SarePlaceholder("g_NetTimer"),
    SareCallbackItem("NetBeforeSuspend", NetBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("NetBeforeResume", NetBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareCallbackItem("NetAfterResume", NetAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_NetCardsState),
};
static_assert(SareRecordCount(g_Emulate_NetCardsState) == NET_SARE_RECORDS);

} // namespace Mon
