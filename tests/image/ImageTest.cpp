// The freestanding image: a host driver loads it with no help from any
// library, so it must need none.
#include <gtest/gtest.h>

#include "support/RunCommand.h"

#include <cstdio>
#include <string>
#include "TestPaths.h"

namespace {

TEST(Image, HasNoImportsAndExportsTheEntryPoints)
{
    std::string dyn = RunCommand(std::string("readelf --dyn-syms -W ") + MON_IMAGE_PATH);
    ASSERT_FALSE(dyn.empty());
    for (const char* sym : {"ProcessRemoteHPCCall", "MonStateShare", "sizeof_MON_STATE_SHARE",
                            "offset_MON_STATE_SHARE_DbgCtx"})
        EXPECT_NE(dyn.find(sym), std::string::npos) << sym;
    EXPECT_EQ(RunCommand(std::string("readelf -d -W ") + MON_IMAGE_PATH + " | grep NEEDED"), "");
}

} // namespace
