// The tools gate: a real-mode guest program that goes through it with the
// host program's own end answering, and the gate's rules at the register
// level: the handshake, the privilege each code needs, and the bounds of
// the guest's sizes on the HID room, the EFI name and data and the
// registration block.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "Ca/Ziva.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Input/KbdMouState.h"
#include "Emulation/IoPorts.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Emulation/ToolsGate/ToolsGateRow.h"
#include "Emulation/Video/VideoState.h"
#include "ToolsGateEnd.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestHost.h"

extern "C" const uint8_t GuestToolsGate[], GuestToolsGateEnd[];

using namespace Mon;

namespace {

constexpr uint32_t kHostSeconds = 1700000000;

// Fixture that stands in for the host. SetUp builds the pointer event ring in the shared buffer
// and takes over the request handler; the handler records what the gate asks for and answers
// through hostHook_, the fixed time or end_, in that order. Rdpmc and OneShot drive the gate
// directly by registers, without running a guest program.
class ToolsGate : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_KbdMouState.pAsyncReq = Async();
        ElementRingInit(&Mouse()->EvRing, MOU_EVENT_SLOTS, MOU_EVENT_BYTES);
        Mouse()->uMarker = MOU_REQ_MARKER;
        // The handler holds a pointer to this fixture, so TearDown has to put the previous one
        // back before the object goes.
        previous_ = TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            AppMessage* m = AppMessageOf(vcpu);
            uint32_t api;
            std::memcpy(&api, m->Data, 4);
            if (reason != HOST_RET_REQUEST || m->uCommand != APP_CMD_API_REQUEST) {
                if (previous_)
                    previous_(vcpu, reason);
                return;
            }
            // Page locking is left out of apis_, so that the tests can expect an empty or exact
            // list of the gate's own requests.
            if (api != API_PMM_LOCK_PAGE && api != API_PMM_UNLOCK_PAGE && api != API_PMM_LOCK_BLOCK)
                apis_.push_back(api);
            uint8_t* payload = m->Data + APP_DATA_API_BYTES;
            // The length counts the 4-byte API number ahead of the payload: 20 means 16 payload
            // bytes. Below 4 the result is 0 instead of wrapping round.
            const uint32_t bytes = m->uLength >= 4 ? m->uLength - 4 : 0;
            if (api == API_OTG_DO_DATA_EXCHANGE)
                chunks_.push_back(OtgRequestIn(Async(), vcpu)->uInSize);
            // A hook that returns true has answered the request itself; it is asked first so that
            // a test can replace any of the answers below.
            if (hostHook_ && hostHook_(api))
                return;
            if (api == API_GET_SYSTEM_TIME) {
                RtcHostTime t = {};
                t.uTimeStamp = kHostSeconds;
                std::memcpy(payload, &t, sizeof t);
                return;
            }
            if (!end_.Serve(Async(), api, payload, bytes) && previous_)
                previous_(vcpu, reason);
        });
    }
    void TearDown() override
    {
        TestHost::SetRequestHandler(previous_);
        GuestMachine::TearDown();
    }

    static uint8_t* Async() { return static_cast<uint8_t*>(g_MonBufPtrs.pAsync); }
    static MouReq* Mouse() { return reinterpret_cast<MouReq*>(Async() + MOU_REQ_OFFSET); }
    // Byte 0 numbers the events from 0xE0 so that a test can tell which came out first; it wraps
    // to 0 at the 33rd. The assertion stops only this helper, not the test that called it.
    static void PostEvents(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            uint8_t event[44] = {};
            event[0] = (uint8_t)(0xE0 + i);
            ASSERT_TRUE(Host::PostPointerEvent(Mouse(), event));
        }
    }

    // One RDPMC through the gate with the registers given (EAX, EBX, ECX,
    // EDX, ESI, EDI); whether the gate took it.
    uint32_t Rdpmc(std::vector<uint64_t> regs)
    {
        // Maps the argument order to the processor's register numbers: EBX is 3, ECX 1, EDX 2, ESI
        // 6 and EDI 7.
        const uint32_t order[] = {0, 3, 1, 2, 6, 7};
        for (size_t i = 0; i < regs.size(); i++)
            env.Gpr(order[i]) = regs[i];
        // Registers not given are cleared, so nothing is left of an earlier call; the handshake,
        // for one, is refused unless ESI is 0.
        for (size_t i = regs.size(); i < 6; i++)
            env.Gpr(order[i]) = 0;
        uint32_t taken = 0;
        // If the command raises an exception, taken stays 0 and raised_ keeps the vector.
        raised_ = Catch([&] { taken = OtgRdpmcCommand(); });
        return taken;
    }
    uint32_t Gpr(uint32_t n) { return (uint32_t)env.Gpr(n); }
    // A one-shot request of `in` bytes at 0x1000, room for `capacity`.
    int32_t OneShot(const std::vector<uint32_t>& words, uint32_t inBytes, uint32_t capacity = 256)
    {
        Poke(0x1000, words.data(), (uint32_t)(words.size() * 4));
        // The size goes in both EBX and ESI, the room in EDX and the buffer in EDI. On return EDI
        // holds the signed status and EDX the number of bytes given back. The size may be less
        // than the words poked, as in the 15-byte case.
        EXPECT_EQ(Rdpmc({OTG_ONE_SHOT, inBytes, 0, capacity, inBytes, 0x1000}), 1u);
        return (int32_t)Gpr(7);
    }

    Host::ToolsGateEnd end_{[](const std::string&) {}, [](uint64_t) {}};
    std::function<bool(uint32_t api)> hostHook_;
    std::vector<uint32_t> apis_, chunks_;
    TestHost::RequestHandler previous_;
    Raised raised_;
    Saved<KbdMouStateRecord> kbd_{g_KbdMouState};
    Saved<VCPU_EXEC_FLAGS> flags_{VcpuExecFlags[VCPU]};
    Saved<u32> pciParam_{MonState.Param.uPciParam};
};

class ToolsGateGuest : public ToolsGate {
protected:
    void SetUp() override
    {
        ToolsGate::SetUp();
        StartAtResetVector(GuestToolsGate, GuestToolsGateEnd, 0x7000);
        // The table is emptied before the claims are made, since a reset afterwards would drop
        // them; the debug port carries the guest's checkpoints and the gate's ports its requests.
        IoPortTableReset();
        DebugPort::Claim();
        for (const IoPortClaim& c : TOOLS_GATE_PORT_CLAIMS)
            ASSERT_TRUE(IoPortClaimRange(OTG_OWNER, c));
    }
    void TearDown() override
    {
        IoPortTableReset();
        ToolsGate::TearDown();
    }
};

TEST_F(ToolsGateGuest, ARingZeroProgramGoesThroughTheGate)
{
    PostEvents(3);
    std::map<uint32_t, uint32_t> seen;
    const DebugPort::Writes& port = DebugPort::Of(VCPU);
    for (uint32_t n = 0; n < 5000 && !AtHlt(); n++) {
        const uint32_t before = port.count;
        ASSERT_FALSE(Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); }).raised) << n;
        // The count is compared, not the value, so a checkpoint written twice in a row is still
        // seen; EBX holds its result.
        if (port.count != before)
            seen[port.value] = Gpr(3);
    }
    ASSERT_TRUE(AtHlt());
    EXPECT_EQ(seen[1], OTG_HANDSHAKE_ANSWER);
    EXPECT_EQ(seen[2], OTG_PROTOCOL_VERSION);
    EXPECT_EQ(seen[3], OTG_CHUNK_BYTES);
    EXPECT_EQ(seen[4], 0u) << "ping";
    EXPECT_EQ(seen[5], 4u);
    EXPECT_EQ(seen[6], 0u) << "chunked request";
    // The width is in the low 13 bits with the height above: 768 << 13 is 0x600000, and with 1024
    // the word is 0x600400.
    EXPECT_EQ(seen[7], (768u << 13) | 1024) << "the host's answer copied back";
    uint32_t width = 0, height = 0;
    end_.RequestedResolution(&width, &height);
    EXPECT_EQ(width, 1024u);
    EXPECT_EQ(height, 768u);
    EXPECT_EQ(seen[8], (uint32_t)OTG_PORT_KEY) << "AX the key, BX 0";
    EXPECT_EQ(seen[9], 112u) << "two events in 100 bytes of room";
    // 100 / 44 gives two whole events, 88 bytes, behind a 24-byte header; the third stays in the
    // ring.
    EXPECT_EQ(seen[10], 88u);
    EXPECT_EQ(seen[11] & 0xFF, 0xE0u);
    EXPECT_EQ(ElementRingFilled(&Mouse()->EvRing), 1u);
    EXPECT_EQ(seen[12], 0u) << "time synchronisation";
    EXPECT_EQ(seen[13], kHostSeconds);
    EXPECT_EQ(seen[14], 0u) << "EFI variable written";
    EXPECT_EQ(seen[15], 0u) << "and read";
    EXPECT_EQ(seen[16], 0x12345678u);
    EXPECT_EQ(seen[17], 8u);
    EXPECT_EQ(end_.EfiVariableCount(), 1u);
    // The chunked request's input came in two chunks, split at the page.
    ASSERT_GE(chunks_.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(chunks_.begin(), chunks_.begin() + 2), (std::vector<uint32_t>{8, 8}));
}

// The handshake needs exactly its registers; other commands leave RDPMC to
// the counters.
TEST_F(ToolsGate, TheHandshakeAndUnknownCommandsAreLeftAlone)
{
    EXPECT_EQ(Rdpmc({OTG_HANDSHAKE, OTG_HANDSHAKE}), 1u);
    EXPECT_EQ(Gpr(0), OTG_HANDSHAKE_ANSWER);
    EXPECT_EQ(Rdpmc({OTG_HANDSHAKE, OTG_HANDSHAKE, 0, 0, 1}), 0u) << "ESI not 0";
    EXPECT_EQ(Rdpmc({OTG_RDPMC_SUBCOMMAND, 99}), 0u);
    EXPECT_EQ(Rdpmc({0}), 0u);
}

// Code 0 is answered without the host; a 15-byte input is the host's.
TEST_F(ToolsGate, ShortInputsGoToTheHostAndCodeZeroStaysPending)
{
    EXPECT_EQ(OneShot({0, 0, 0, 0}, 16), OTG_STATUS_PENDING);
    EXPECT_TRUE(apis_.empty());
    // With 16 bytes this ping would be answered locally; one byte short, it is passed on, and the
    // status is the host end's answer.
    EXPECT_EQ(OneShot({2, 0, 0, 0}, 15), OTG_STATUS_NOT_HERE);
    EXPECT_EQ(apis_, (std::vector<uint32_t>{API_OTG_DO_DATA_EXCHANGE}));
    EXPECT_EQ(OneShot({2, 0, 0, 0}, 16, 8), OTG_STATUS_BAD_SIZE) << "input above the capacity";
    EXPECT_EQ(Rdpmc({OTG_ONE_SHOT, 16, 0, 64, 16, 0}), 1u);
    EXPECT_EQ((int32_t)Gpr(7), OTG_STATUS_NO_BUFFER);
}

// A user program keeps the tools' requests but none of the kernel's.
TEST_F(ToolsGate, KernelRequestsNeedCplZero)
{
    env.SetCpl(3);
    EXPECT_EQ(OneShot({2, 0, 0, 0}, 16), 0) << "ping stays open";
    for (uint32_t code : {8u, 9u, 21u}) {
        std::vector<uint32_t> words(60, 0);
        words[0] = code;
        EXPECT_EQ(OneShot(words, 200), OTG_STATUS_PRIVILEGED) << code;
    }
    EXPECT_TRUE(apis_.empty());
    Rdpmc({OTG_RDPMC_SUBCOMMAND, OTG_SUBCOMMAND_VMCALL});
    EXPECT_TRUE(raised_.raised) << "a monitor call from user mode";
    EXPECT_EQ(raised_.vector, 13u);
    apis_.clear();
    for (uint32_t command : {1u, 2u, 17u, 24u, 27u}) {
        // The gate takes the command even when it refuses it: the call returns 1 and EAX reads all
        // ones.
        EXPECT_EQ(Rdpmc({OTG_RDPMC_SUBCOMMAND, OTG_SUBCOMMAND_GENERIC, 0, command, 1}), 1u);
        EXPECT_EQ(Gpr(0), 0xFFFFFFFFu) << command;
    }
    EXPECT_FALSE(VcpuExecFlags[VCPU].uFlags & VCPU_EXEC_TOOLS_GATE_CHECK) << "the admission check is the kernel's";
    EXPECT_TRUE(apis_.empty()) << "no stop, halt or disk request reached the host";
    env.SetCpl(0);
    // The same command 24 from ring 0 sets the flag, which shows that the privilege level made the
    // difference.
    Rdpmc({OTG_RDPMC_SUBCOMMAND, OTG_SUBCOMMAND_GENERIC, 0, 24, 1});
    EXPECT_TRUE(VcpuExecFlags[VCPU].uFlags & VCPU_EXEC_TOOLS_GATE_CHECK);
}

// The HID room is the guest's word, bounded by its buffer and the payload:
// a full ring never writes past the block.
TEST_F(ToolsGate, HidEventsFitTheRoomTheBufferAndThePayload)
{
    struct Case {
        uint32_t room, capacity, queued, copied;
    };
    // Events are copied whole, 44 bytes each, behind 24 header bytes. Room 100 gives 2, or 88
    // bytes. Capacity 4096 leaves 4072, so 92 fit though 128 wait; capacity 200 leaves 176,
    // exactly 4 of the 5.
    const Case cases[] = {
        {100, 256, 3, 88}, {100, 256, 0, 0}, {0xFFFFFFFF, 4096, 128, 92 * 44}, {0xFFFFFFFF, 200, 5, 176},
    };
    for (const Case& c : cases) {
        // Empties the ring: the first case leaves one event behind, which would spoil the second,
        // where none may be waiting.
        Mouse()->EvRing.uReadPos = Mouse()->EvRing.uWritePos;
        PostEvents(c.queued);
        const int32_t status = OneShot({1, 0, 8, 0, 1, c.room, 0}, 28, c.capacity);
        EXPECT_EQ(status, 0) << c.room << " " << c.capacity;
        // With nothing copied the 28 bytes of the request come back; otherwise the events start at
        // offset 24, over its last word.
        EXPECT_EQ(Gpr(2), c.copied ? 24 + c.copied : 28u);
        EXPECT_LE(Gpr(2), c.capacity);
        EXPECT_EQ(Peek<uint32_t>(0x1000 + 20), c.copied);
    }
    EXPECT_EQ(OneShot({1, 0, 8, 0, 1, 43, 0}, 28), OTG_STATUS_BAD_SIZE);
    EXPECT_EQ(OneShot({1, 0, 8, 0, 2, 100, 0}, 28), OTG_STATUS_NOT_HERE) << "format 2";
}

// The name reaches the host cut to 255 units and terminated; the data goes
// back to the guest no larger than its own buffer.
TEST_F(ToolsGate, EfiNamesAndDataAreBoundedByTheirAreas)
{
    std::vector<uint16_t> name(300, 'A');
    Poke(0x3000, name.data(), (uint32_t)(name.size() * 2));
    Poke<uint64_t>(0x5000, 0x1111111111111111ull);
    EfiVarGuestRequest r = {};
    r.uOperation = EFI_OP_READ;
    r.uNameAddress = 0x3000;
    // Claims far more than the 300 characters, none of which is a terminator, so the cut and the
    // closing 0 must come from the gate.
    r.uNameUnits = 0xFFFF;
    r.uDataAddress = 0x5000;
    r.uDataSize = 4;
    Poke(0x2000, &r, sizeof r);
    std::vector<uint16_t> hostName;
    hostHook_ = [&](uint32_t api) {
        if (api != API_EFI_VAR_REQUEST)
            return false;
        auto* x = reinterpret_cast<EfiVarExchange*>(Async() + EFI_EXCHANGE_OFFSET);
        hostName.assign(x->aName, x->aName + EFI_NAME_UNITS);
        x->uStatus = 0;
        x->uDataSize = 8;
        std::memset(x->aData, 0x22, 8);
        return true;
    };
    EXPECT_EQ(Rdpmc({OTG_RDPMC_SUBCOMMAND, OTG_SUBCOMMAND_GENERIC, 0, 9, 0x2000}), 1u);
    EXPECT_EQ(Gpr(0), 0u);
    ASSERT_EQ(hostName.size(), EFI_NAME_UNITS);
    EXPECT_EQ(hostName[254], 'A');
    EXPECT_EQ(hostName[255], 0);
    EXPECT_EQ(Peek<uint64_t>(0x5000), 0x1111111122222222ull) << "four bytes of eight";
    EXPECT_EQ(Peek<EfiVarGuestRequest>(0x2000).uDataSize, 8u) << "the host's size goes back";
    r.uOperation = EFI_OP_WRITE;
    r.uDataSize = 4097;
    Poke(0x2000, &r, sizeof r);
    EXPECT_EQ(Rdpmc({OTG_RDPMC_SUBCOMMAND, OTG_SUBCOMMAND_GENERIC, 0, 9, 0x2000}), 1u);
    EXPECT_EQ(Gpr(0), 0x80000007u) << "more than a page is not sent";
}

// A registration block larger than the monitor's copy is refused with
// status 4 before the driver interface sees it.
TEST_F(ToolsGate, ARegistrationBlockAboveItsRecordIsRefused)
{
    std::vector<uint32_t> words(300 / 4, 0);
    words[0] = 8;
    // The block starts at byte 16, and 16 + 284 is the whole input of 300, so the sizes agree and
    // only the monitor's own limit can refuse it. The 512 bytes of room are needed as the default
    // 256 is below the input.
    words[4] = 284;
    EXPECT_EQ(OneShot(words, 300, 512), 0);
    EXPECT_EQ(Peek<uint32_t>(0x1000 + 0x0C), 4u);
    EXPECT_EQ(Gpr(2), 300u) << "the whole payload goes back";
    EXPECT_TRUE(apis_.empty());
}

// The local handlers' answers.
TEST_F(ToolsGate, ResolutionAndTimeAnswers)
{
    VgaState vga = {};
    Saved<VgaState*> pvga{g_VideoState.pVga};
    g_VideoState.pVga = &vga;
    EXPECT_EQ(OneShot({11, 0, 1, 0}, 16), 0);
    EXPECT_EQ(Gpr(2), 0u) << "nothing pending";
    vga.bResolutionPending = 1;
    // The height sits 16 bits up here but 13 in the answer, so 0x3000400 reaches the guest as
    // 0x600400. Giving it out clears the pending flag.
    vga.uResolution = 768u << 16 | 1024;
    EXPECT_EQ(OneShot({11, 0, 1, 0}, 16), 0);
    EXPECT_EQ(Peek<uint32_t>(0x1000 + 12), 0x600400u);
    EXPECT_EQ(vga.bResolutionPending, 0u);
    EXPECT_EQ(OneShot({11, 0, 9, 0}, 16), OTG_STATUS_BAD_SUBCOMMAND);
    EXPECT_EQ(OneShot({11, 0, 0, 2}, 16), OTG_STATUS_BAD_DATA);
    std::vector<uint32_t> time(0x98 / 4, 0);
    time[0] = 12;
    time[0x90 / 4] = 0x69;
    EXPECT_EQ(OneShot(time, 0x98), -1);
    time[0x90 / 4] = 0x60;
    time[0x94 / 4] = 0x81;
    EXPECT_EQ(OneShot(time, 0x98), OTG_STATUS_BAD_SIZE);
}

TEST_F(ToolsGate, ThePortGateNeedsItsKey)
{
    env.Gpr(3) = 0x1234;
    uint32_t data = 0;
    // The request travels in the registers, not in the data written: BX must hold a key, and AX
    // selects the command.
    EXPECT_EQ(OtgPortWrite(OTG_PORT_LOW, 2, 1, &data, nullptr), IOPORT_FAILED);
    env.Gpr(3) = OTG_PORT_KEY_ALT;
    env.Gpr(0) = OTG_PORT_PRESENCE;
    EXPECT_EQ(OtgPortWrite(OTG_PORT_LOW, 2, 1, &data, nullptr), IOPORT_DONE);
    EXPECT_EQ(Gpr(0) & 0xFFFF, OTG_PORT_KEY);
    EXPECT_EQ(Gpr(3) & 0xFFFF, 0u);
    MonState.Param.uPciParam = 1;
    EXPECT_TRUE(OtgPortsOpenToAll());
    MonState.Param.uPciParam = 2;
    EXPECT_FALSE(OtgPortsOpenToAll());
}

} // namespace
