// The host program's state image: --suspend-to writes the machine's image
// under its final name only once complete; --resume refuses a missing,
// truncated or foreign file before the monitor starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/Sare/SareImage.h"
#include "host/HostProgram.h"

namespace {

std::string TempName(const char* what) { return ::testing::TempDir() + "monhost-" + what + "-" + std::to_string(getpid()); }

std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

TEST(MonHostStateImage, SuspendWritesTheImageUnderItsNameWhenComplete)
{
    const std::string image = TempName("suspend") + ".img";
    std::remove(image.c_str());
    HostRun r = RunHost("--vcpus 2 --run-ms 300 --suspend-to " + image);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: the machine's state is saved in " + image), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
    EXPECT_EQ(access((image + ".part").c_str(), F_OK), -1) << "the temporary name is gone";

    std::vector<char> bytes = ReadFile(image);
    ASSERT_GE(bytes.size(), Mon::SARE_IMAGE_MIN);
    Mon::SareFileItemHdr file, root;
    std::memcpy(&file, bytes.data(), sizeof file);
    std::memcpy(&root, bytes.data() + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
    EXPECT_EQ(file.FileType, (uint32_t)Mon::TypeFile);
    EXPECT_EQ(root.FileType, (uint32_t)Mon::TypeSubSys);
    EXPECT_EQ(root.uOffs + root.uLength, bytes.size()) << "the image's own length";
    std::remove(image.c_str());
}

TEST(MonHostStateImage, ResumeRefusesFilesThatAreNoImageBeforeTheMonitorStarts)
{
    const std::string good = TempName("resume-good") + ".img";
    std::remove(good.c_str());
    ASSERT_EQ(RunHost("--vcpus 1 --run-ms 200 --suspend-to " + good).status, 0);
    const std::vector<char> bytes = ReadFile(good);
    ASSERT_GE(bytes.size(), 64u);

    const std::string truncated = TempName("resume-short") + ".img";
    WriteFile(truncated, std::vector<char>(bytes.begin(), bytes.end() - 1));
    const std::string foreign = TempName("resume-foreign") + ".img";
    std::vector<char> other = bytes;
    other[4] ^= 0x55;
    WriteFile(foreign, other);
    const std::string tiny = TempName("resume-tiny") + ".img";
    WriteFile(tiny, std::vector<char>(bytes.begin(), bytes.begin() + 20));

    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {good + ".missing", "cannot open the state image '" + good + ".missing': No such file or directory"},
        {truncated, "the state image '" + truncated + "' is truncated: " + std::to_string(bytes.size() - 1) +
                        " bytes of " + std::to_string(bytes.size())},
        {tiny, "the state image '" + tiny + "' is truncated: 20 bytes of 64"},
        {foreign, "'" + foreign + "' is not a state image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HostRun r = RunHost("--vcpus 1 --resume " + c.path);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("monhost: " + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("monitor open"), std::string::npos) << "the monitor did not start\n" << r.out;
    }
    for (const std::string& p : {good, truncated, foreign, tiny})
        std::remove(p.c_str());
}

} // namespace
