// Items that older monitors saved in other layouts, loaded through the CPU
// table: descriptor records of the 32-bit monitor and guest FPU areas of
// 512-byte FXSAVE images. The images are this monitor's with the item's
// bytes and length rewritten as the older one wrote them.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareTables.h"
#include "Core/Vcpu/FpuState.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;
using namespace SareTest;

namespace {

class SareConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        TestHost::BecomeVcpu(0);
        MonState.SmpData.uVcpuCount = 2;
        g_Snapshot.m_iSavFileVersionSoft = 0x30010;
        g_SareVerbose = 0;
        root = tables.Root(tables.Make({Tables::Sub("cpu", g_Emulate_Cpu)}));
    }

    // The data slot whose saved bytes are these; the test writes the older
    // layout over it.
    SareFileItemHdr* SlotOf(std::vector<u8>& image, const void* bytes, u32 length)
    {
        SareFileItemHdr* found = nullptr;
        for (size_t at = SARE_ROOT_HDR_OFFSET; at + SARE_HDR_SIZE <= image.size(); at += SARE_HDR_SIZE) {
            auto* h = (SareFileItemHdr*)(image.data() + at);
            if (h->FileType == TypeVar && h->uLength == length && (u64)h->uOffs + length <= image.size() &&
                !memcmp(image.data() + h->uOffs, bytes, length)) {
                EXPECT_EQ(found, nullptr) << "the marker bytes stand once";
                found = h;
            }
        }
        EXPECT_NE(found, nullptr);
        return found;
    }

    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<SareSnapshot> snapshot_{g_Snapshot};
    Saved<EMULATED_CPU_STATE[MAX_VCPUS]> cpus_{MonState.Emulate.Cpu};
    Saved<FpuSaveArea[MAX_VCPUS]> fpu_{g_FxGuestSave};
    Saved<u32> loaded_{g_SareCpuSnapshotLoaded};
    Tables tables;
    const SareItem* root = nullptr;
    LogCapture log;
};

// A 40-byte record is copied; a 20-byte one fills the low half of the
// descriptor, base, limit and valid, and keeps the upper half; any other
// length fails the load.
TEST_F(SareConvert, DescriptorRecordsOfTheThirtyTwoBitMonitor)
{
    DESCRIPTOR_INFO& tr = MonState.Emulate.Cpu[1].ObsoleteTaskRegDescriptor;
    memset(&tr, 0, sizeof tr);
    tr.Descr64[0] = 0x1122334455667788ull;
    tr.Descr64[1] = 0x99AABBCCDDEEFF00ull;
    tr.uBase = 0xFEDCBA9876543210ull;
    tr.uLimitInBytes = 0x123456789ull;
    tr.bValid = 0x5A5A;
    std::vector<u8> image;
    ASSERT_TRUE(Save(root, image, 0x80000)) << log.Text();
    u8 saved[sizeof tr];
    memcpy(saved, &tr, sizeof tr);
    struct Case {
        const char* what;
        u32 length;
        bool loads;
        const char* logged;
    } cases[] = {
        {"whole record", 40, true, nullptr},
        {"32-bit record", 20, true, nullptr},
        {"unknown length", 24, false, "DESCRIPTOR_INFO loading failed. 0x18, 0x28, 0x28"},
        {"longer than the record", 48, false, "Data overhead. Item EMULATED_CPU_STATE::ObsoleteTaskRegDescriptor"},
    };
    const u8 old[20] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x10, 0x20, 0x30, 0x40,
                        0xFF, 0xFF, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> older = image;
        SareFileItemHdr* h = SlotOf(older, saved, sizeof saved);
        ASSERT_NE(h, nullptr);
        h->uLength = c.length;
        if (c.length == 20)
            memcpy(older.data() + h->uOffs, old, sizeof old);
        tr = {{1, 0xC0FFEEull}, 2, 3, 4};
        EXPECT_EQ(Load(root, older), c.loads) << log.Text();
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        if (c.length == 40) {
            EXPECT_EQ(memcmp(&tr, saved, sizeof tr), 0);
        } else if (c.length == 20) {
            EXPECT_EQ(tr.Descr64[0], 0xA8A7A6A5A4A3A2A1ull);
            EXPECT_EQ(tr.Descr64[1], 0xC0FFEEull) << "the upper half is the current one";
            EXPECT_EQ(tr.uBase, 0x40302010ull);
            EXPECT_EQ(tr.uLimitInBytes, 0x000FFFFFull);
            EXPECT_EQ(tr.bValid, 1u);
        }
    }
}

// Whole 832-byte areas are copied; legacy 512-byte FXSAVE images go into
// the front of the first VCPUs' areas field by field (bytes 16-23, the x87
// slots' upper six bytes and everything from byte 512 keep their value);
// lengths of neither kind fail the load.
TEST_F(SareConvert, GuestFpuAreasOfOlderMonitors)
{
    for (u32 i = 0; i < MAX_VCPUS; i++)
        for (u32 b = 0; b < FPU_AREA_SIZE; b++)
            g_FxGuestSave[i].abBytes[b] = (u8)(i * 7 + b * 3 + 1);
    std::vector<u8> image;
    ASSERT_TRUE(Save(root, image, 0x80000)) << log.Text();
    std::vector<u8> savedAreas(sizeof g_FxGuestSave);
    memcpy(savedAreas.data(), g_FxGuestSave, sizeof g_FxGuestSave);
    struct Case {
        const char* what;
        u32 length;
        u32 version;
        bool loads;
        const char* logged;
    } cases[] = {
        {"three whole areas", 3 * FPU_AREA_SIZE, 0x30010, true, nullptr},
        {"two FXSAVE images", 2 * 512, 0x30010, true, "Restoring FxGuestSave saved with old x64 monitor...OK"},
        {"FXSAVE images in a newer image", 2 * 512, 0x30031, true, "read as 512-byte FXSAVE areas"},
        {"thirty-two FXSAVE images", 32 * 512, 0x30010, true, "Restoring FxGuestSave saved with old x64 monitor...OK"},
        {"not a whole image", 700, 0x30010, false, "Invalid data size. Item FxGuestSave 0x2bc"},
        {"more images than VCPUs", 0x4200, 0x30010, false, "Data overhead. Item FxGuestSave 0x4200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> older = image;
        SareFileItemHdr* h = SlotOf(older, savedAreas.data(), (u32)savedAreas.size());
        ASSERT_NE(h, nullptr);
        h->uLength = c.length;
        u8* data = older.data() + h->uOffs;
        for (u32 b = 0; b < c.length; b++)
            data[b] = (u8)(0x80 ^ b);
        g_Snapshot.m_iSavFileVersionSoft = c.version;
        for (FpuSaveArea& a : g_FxGuestSave)
            memset(a.abBytes, 0x5C, sizeof a.abBytes);
        EXPECT_EQ(Load(root, older), c.loads) << log.Text();
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        if (!c.loads)
            continue;
        if (c.length % FPU_AREA_SIZE == 0) {
            EXPECT_EQ(memcmp(g_FxGuestSave, data, c.length), 0);
            EXPECT_EQ(g_FxGuestSave[3].abBytes[0], 0x5C);
            continue;
        }
        for (u32 i = 0; i < MAX_VCPUS; i++) {
            const u8* to = g_FxGuestSave[i].abBytes;
            const u8* from = data + 512 * i;
            for (u32 b = 0; b < FPU_AREA_SIZE; b++) {
                const bool x87Tail = b >= 32 && b < 160 && (b - 32) % 16 >= 10;
                const bool taken = i < c.length / 512 && b < 512 && !(b >= 16 && b < 24) && !x87Tail;
                ASSERT_EQ(to[b], taken ? from[b] : 0x5C) << "VCPU " << i << " byte " << b;
            }
        }
    }
}

} // namespace
