// The host program's device back ends: what the driver publishes from
// their table is what the monitor finds, and an activation finds its back
// end.
#include <gtest/gtest.h>

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "DeviceBackEnds.h"
#include "host/MonitorHost.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/AppCallState.h"

using namespace Mon;

namespace {

// Every back end with an async-device entry is found by the monitor under
// its type and instance, and an activation of that entry finds the back
// end; every one with a monitor device has its key at its index, and the
// count says how many there are.
TEST_F(MonitorHost, TheDeviceBackEndsArePublishedFromTheirTable)
{
    MonState.AppCall.pAsyncDevTable =
        reinterpret_cast<AsyncDevTable*>(driver.FindEntry(ASYNCDEV_SHAREDINFO_BUFFER, 0)->uMonAddr);
    const uint8_t* info = driver.HostView(MONEVENT_SHAREDINFO_BUFFER, 0);
    const auto* entries = reinterpret_cast<const MonevDeviceDesc*>(info + MONEV_SHARED_ENTRIES_OFFSET);
    uint32_t asyncDevices = 0, monitorDevices = 0;
    for (uint32_t i = 0; i < Host::BACK_END_COUNT; i++) {
        const Host::DeviceBackEnd& b = Host::kDeviceBackEnds[i];
        SCOPED_TRACE(b.name);
        if (b.asyncType != Host::kNoAsyncDevice) {
            EXPECT_EQ(AsyncDevGetIndex(b.asyncType, b.asyncInstance), (i32)asyncDevices++);
            EXPECT_EQ(Host::BackEndOfAsyncDevice(b.asyncType, b.asyncInstance), &b);
        }
        if (b.monitorDevice) {
            const uint32_t index = Host::MonitorDeviceIndexOf(static_cast<Host::DeviceBackEndId>(i));
            EXPECT_EQ(index, monitorDevices++);
            EXPECT_EQ(entries[index].uKind, b.monitorKey.kind);
            EXPECT_EQ(entries[index].uSubKind, b.monitorKey.subKind);
            EXPECT_EQ(entries[index].uId, b.monitorKey.id);
            EXPECT_EQ(entries[index].monev_index, index);
        }
    }
    EXPECT_EQ(MonState.AppCall.pAsyncDevTable->uCount, asyncDevices);
    uint16_t count;
    std::memcpy(&count, info, sizeof count);
    EXPECT_EQ(count, monitorDevices);
    EXPECT_EQ(AsyncDevGetIndex(ASYNC_DEV_TYPE_LOG, 0), 0) << "the log reader comes first";
    EXPECT_EQ(Host::BackEndOfAsyncDevice(ASYNC_DEV_TYPE_USB, 1), nullptr) << "one USB worker serves every controller";
}

} // namespace
