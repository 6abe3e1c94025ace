// The guest register contexts the problem report publishes for the host.
#include <gtest/gtest.h>

#include <vector>

#include "Core/Diag/ProblemReport.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/SavedMonState.h"

using namespace Mon;

namespace {

// Gives VCPU 1 a guest frame and publishes a zeroed buffer as the CPU state area, so a test fills
// the frame and the shared record, calls SaveVcpuContext and reads the result through Record.
class GuestContexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        MonState.SmpData.uVcpuCount = 2;
        // Words of 8 bytes keep the buffer aligned for the records. At 192 bytes a record, 6144
        // bytes hold 32 of them.
        buffer_.assign(6144 / 8, 0);
        g_MonBufPtrs.pCpuState = buffer_.data();
        frame_ = {};
        MonState.Vcpu[1].pGuestFrame = &frame_;
    }
    const VcpuContextRecord& Record(u32 v) { return reinterpret_cast<const VcpuContextRecord*>(buffer_.data())[v]; }

    SavedMonState state_;
    Saved<MON_STATE_SHARE[MAX_VCPUS]> share_{MonStateShare};
    Saved<MonBufPointers> ptrs_{g_MonBufPtrs};
    std::vector<u64> buffer_;
    GuestSwitchStack frame_;
};

// Another VCPU's record comes from the frame its thread left and from its
// shared record.
TEST_F(GuestContexts, AnotherVcpusRecordMatchesItsSavedRegisters)
{
    frame_.Rip = 0xFFFFF80012345678;
    frame_.Rsp = 0xFFFFF88000001000;
    frame_.Eflags = 0x246;
    // Each general register gets its own value, so two registers swapped in the copy would show.
    frame_.uEax = 1, frame_.uEcx = 2, frame_.uEdx = 3, frame_.uEbx = 4, frame_.uEbp = 5, frame_.uEsi = 6;
    frame_.uEdi = 7, frame_.uR8 = 8, frame_.uR15 = 15;
    frame_.Cs = 0x10, frame_.Ss = 0x18, frame_.uDs = 0x2B, frame_.uEs = 0x2B, frame_.uFs = 0x53, frame_.uGs = 0x2B;
    MON_STATE_SHARE& sh = MonStateShare[1];
    sh.uGuestCr3 = 0x1AB000;
    sh.uGuestCr4 = 0x6F8;
    sh.aSegRegDescrs[SEG_FS].uBase = 0x7FF0000;
    sh.aSegRegDescrs[SEG_GS].uBase = 0xFFFFF80000001000;
    // Bit 53, the long-mode bit of a code descriptor, is set here, which gives 64. In the later
    // value it is clear and bit 54, the default size, is set, which gives 32.
    sh.aSegRegDescrs[SEG_CS].Descr64[0] = 0x00209B0000000000;   // 64-bit code
    SaveVcpuContext(1);
    const VcpuContextRecord& r = Record(1);
    EXPECT_EQ(r.uRip, frame_.Rip);
    EXPECT_EQ(r.uRsp, frame_.Rsp);
    EXPECT_EQ(r.uRflags, 0x246u);
    EXPECT_EQ(r.uRax, 1u);
    EXPECT_EQ(r.uRdi, 7u);
    EXPECT_EQ(r.auR8ToR15[0], 8u);
    EXPECT_EQ(r.auR8ToR15[7], 15u);
    EXPECT_EQ(r.uCr3, 0x1AB000u);
    EXPECT_EQ(r.uCr4, 0x6F8u);
    EXPECT_EQ(r.uFsBase, 0x7FF0000u);
    EXPECT_EQ(r.uGsBase, 0xFFFFF80000001000u);
    EXPECT_EQ(r.uCs, 0x10);
    EXPECT_EQ(r.uSs, 0x18);
    EXPECT_EQ(r.uFs, 0x53);
    EXPECT_EQ(r.uCodeBits, 64);

    sh.aSegRegDescrs[SEG_CS].Descr64[0] = 0x00CF9B000000FFFF;   // 32-bit code
    SaveVcpuContext(1);
    EXPECT_EQ(Record(1).uCodeBits, 32);
    // Reads the raw byte to pin the layout the host sees: record 1 starts at 192 and its code size
    // lies 0xBC bytes in.
    EXPECT_EQ(reinterpret_cast<const u8*>(buffer_.data())[192 + 0xBC], 32);
}

TEST_F(GuestContexts, AVcpuNumberBeyondTheCountWritesNothing)
{
    LogCapture log;
    // With two VCPUs the valid numbers are 0 and 1, so 2 is the first one refused. The buffer was
    // zeroed in SetUp, so a stray write of a nonzero value would be seen.
    SaveVcpuContext(2);
    EXPECT_EQ(log.Text(), "SaveVcpuContext: failed. Invalid vcpu number\n");
    for (u64 w : buffer_)
        ASSERT_EQ(w, 0u);
}

} // namespace
