// A debugger instance for tests over a fake back end: 64 KB of "guest"
// memory at kMemBase, recorded trap-flag and DR-state calls, and a front
// end that answers the host channel from the test host's request handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dbg/Debugger.h"
#include "support/Saved.h"
#include "support/SmpFixture.h"
#include "Core/HostLink/MonitorBuffersState.h"

struct DbgFake;

class DbgFixture : public SmpFixture {
    friend struct DbgFake;
protected:
    static constexpr uint64_t kMemBase = 0x10000;
    static constexpr uint32_t kMemSize = 0x10000;

    void SetUp() override;
    void TearDown() override;

    // The front end: messages the monitor posted, in order, and commands
    // to post when the monitor next looks.
    struct Msg {
        Mon::DebuggerCmdBody body;
    };
    std::vector<Msg> Sent();
    void Post(const Mon::DebuggerCmdBody& cmd);
    // Into the in mailbox at once, whether the monitor asked or not.
    void PostNow(const Mon::DebuggerCmdBody& cmd);
    // The texts of the printf replies (data packets joined by identifier).
    std::vector<std::string> Texts();
    static Mon::DebuggerCmdBody Cmd(int32_t type, uint32_t vcpu = 0);

    void SetAsyncBit() { Mon::AtomicOr64(asyncWord(), d->AsyncMask); }

    std::unique_ptr<Mon::Debugger> d;
    Mon::DebuggerHostBuffer host{};
    std::vector<uint8_t> mem = std::vector<uint8_t>(kMemSize);
    std::vector<uint8_t> asyncArea = std::vector<uint8_t>(0x12000);
    std::atomic<uint32_t> forceEnterMask{0};
    std::atomic<uint32_t> patchAllowed{1};
    std::atomic<uint64_t> ip[Mon::MAX_VCPUS] = {};
    Mon::DebuggerDrState written[Mon::MAX_VCPUS] = {};
    std::atomic<uint32_t> tf[Mon::MAX_VCPUS] = {};

private:
    volatile uint64_t* asyncWord();
    void Serve(uint32_t vcpu);
    std::mutex mutex_;
    std::vector<Msg> sent_;
    std::deque<Mon::DebuggerCmdBody> queue_;
    std::unique_ptr<Saved<Mon::MonBufPointers>> ptrs_;
};
