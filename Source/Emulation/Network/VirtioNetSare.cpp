// The virtio-net cards' transport words in the state image: interrupt
// routing, status, ISR, the queue selector, the driver's features, the port
// base and each queue's ring page, position and vector. The configuration
// area, the reported link and the last status are rebuilt after the load.
#include "Emulation/Network/VirtioNet.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"

namespace Mon {

namespace {

constexpr i32 VDEV = (i32)(__builtin_offsetof(NETCARDS_STATE, virtio) + __builtin_offsetof(VirtioNetState, vdev));

#define VDEV_MEMBER(member, ...)                                                                     \
    SareClassField("NETCARDS_STATE::virtio.vdev." #member,                                          \
                   VDEV + (i32)__builtin_offsetof(PciVirtIODevice, member),                         \
                   (u32)sizeof(((PciVirtIODevice*)nullptr)->member) __VA_OPT__(, ) __VA_ARGS__)
#define QUEUE_MEMBER(member)                                                                          \
    SareClassField("VIRTIO_QUEUE::" #member, (i32)__builtin_offsetof(VIRTIO_QUEUE, member),         \
                   (u32)sizeof(((VIRTIO_QUEUE*)nullptr)->member))

const SareItem g_Emulate_VirtioQueues[] = {
    SARE_START(g_Emulate_VirtioQueues, nullptr, 0),
    QUEUE_MEMBER(vq.pfn),
    QUEUE_MEMBER(vq.last_avail_idx),
    QUEUE_MEMBER(msix_vector),
    SARE_END(g_Emulate_VirtioQueues),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_VirtioQueues);

} // namespace

const SareItem g_Emulate_VirtioState_Single[] = {
    SARE_START(g_Emulate_VirtioState_Single, nullptr, 0),
    // Routed when the function was created: the image holds them as this
    // machine has them.
    VDEV_MEMBER(irq_info.PicInt, ClassField, SareSameWordLoader),
    VDEV_MEMBER(irq_info.PicMask, ClassField, SareSameWordLoader),
    VDEV_MEMBER(irq_info.ApicInt, ClassField, SareSameWordLoader),
    VDEV_MEMBER(irq_info.ApicMask, ClassField, SareSameWordLoader),
    VDEV_MEMBER(status_reg),
    VDEV_MEMBER(isr_reg),
    VDEV_MEMBER(current_queue),
    VDEV_MEMBER(acked_features),
    VDEV_MEMBER(io_base),
    VDEV_MEMBER(num_io_ports, ClassField, SareSameWordLoader),
    VDEV_MEMBER(config_len, ClassField, SareSameWordLoader),
    SareArray("g_Emulate_VirtioQueues", g_Emulate_VirtioQueues_array_element, VIRTIO_MAX_QUEUES,
              sizeof(VIRTIO_QUEUE), fArrEmbedded, (u32)(VDEV + __builtin_offsetof(PciVirtIODevice, queues))),
    VDEV_MEMBER(msix_vector),
    VDEV_MEMBER(msix_vectors_num, ClassField, SareSameWordLoader),
    SARE_END(g_Emulate_VirtioState_Single),
};
static_assert(SareRecordCount(g_Emulate_VirtioState_Single) == 14);
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_VirtioState_Single);

#undef VDEV_MEMBER
#undef QUEUE_MEMBER

} // namespace Mon
