// The MSR intercept bitmaps: a passed-through MSR clears exactly its read
// and write bits where the processor manuals place them, in the VT-x and
// the AMD-V layout; an MSR outside both ranges keeps exiting.
#include <gtest/gtest.h>

#include <vector>

#include "Core/Hvt/MsrBitmap.h"

using namespace Mon;

namespace {

struct Case {
    const char* layoutName;
    const MsrBitmapLayout* layout;
    u32 msr;
    u32 readByte, readBit, writeByte, writeBit;
};

TEST(MsrBitmap, PassThroughClearsTheReadAndWriteBitsOfEachLayout)
{
    const Case cases[] = {
        {"vmx", &VMX_MSR_BITMAP, 0x174, 0x2E, 4, 0x82E, 4},
        {"vmx", &VMX_MSR_BITMAP, 0x1FFF, 0x3FF, 7, 0xBFF, 7},
        {"vmx", &VMX_MSR_BITMAP, 0xC0000080, 0x410, 0, 0xC10, 0},
        {"vmx", &VMX_MSR_BITMAP, 0xC0001FFF, 0x7FF, 7, 0xFFF, 7},
        {"svm", &SVM_MSRPM, 0x174, 0x5D, 0, 0x5D, 1},
        {"svm", &SVM_MSRPM, 0x1FFF, 0x7FF, 6, 0x7FF, 7},
        {"svm", &SVM_MSRPM, 0xC0000082, 0x820, 4, 0x820, 5},
        {"svm", &SVM_MSRPM, 0xC0001FFF, 0xFFF, 6, 0xFFF, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layoutName << " msr " << std::hex << c.msr);
        std::vector<u8> map(c.layout->uBytes, 0xFF);
        MsrBitmapPassThrough(*c.layout, map.data(), c.msr);
        std::vector<u8> expect(c.layout->uBytes, 0xFF);
        expect[c.readByte] &= (u8)~(1u << c.readBit);
        expect[c.writeByte] &= (u8)~(1u << c.writeBit);
        EXPECT_EQ(map, expect);
    }
    for (const MsrBitmapLayout* layout : {&VMX_MSR_BITMAP, &SVM_MSRPM}) {
        std::vector<u8> map(layout->uBytes, 0xFF);
        for (u32 msr : {0x2000u, 0x40000000u, 0xBFFFFFFFu, 0xC0002000u, 0xC0010000u})
            MsrBitmapPassThrough(*layout, map.data(), msr);
        EXPECT_EQ(map, std::vector<u8>(layout->uBytes, 0xFF)) << "outside both ranges";
    }
}

} // namespace
