// The host program's command line: good options fill `Options`, every bad
// one ends in one error line and status BAD.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"

namespace {

struct Parsed {
    Host::ParseStatus status;
    Host::Options options;
    std::string out, err;
};

std::string ReadAll(FILE* f)
{
    std::string s;
    std::rewind(f);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "monhost");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Parsed p;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    p.status = Host::ParseOptions(static_cast<int>(argv.size()), argv.data(), &p.options, out, err);
    p.out = ReadAll(out);
    p.err = ReadAll(err);
    return p;
}

TEST(HostOptions, GoodOptionsFillTheirFields)
{
    Parsed p = Parse({"--vcpus", "4", "--run-ms=0", "--setting", "a.b=1", "--setting=c=2", "--speaker", "out.wav",
                      "--log", "run.log", "--verbose"});
    ASSERT_EQ(p.status, Host::ParseStatus::RUN) << p.err;
    EXPECT_EQ(p.options.vcpus, 4u);
    EXPECT_EQ(p.options.runMs, 0u);
    EXPECT_EQ(p.options.settings, "a.b=1\nc=2\n");
    EXPECT_EQ(p.options.speaker, "out.wav");
    EXPECT_EQ(p.options.logPath, "run.log");
    EXPECT_TRUE(p.options.verbose);
    EXPECT_TRUE(p.err.empty());

    Parsed defaults = Parse({});
    EXPECT_EQ(defaults.status, Host::ParseStatus::RUN);
    EXPECT_EQ(defaults.options.vcpus, 2u);
    EXPECT_EQ(defaults.options.runMs, 200u);
    EXPECT_EQ(defaults.options.logPath, "monhost.log");
    EXPECT_FALSE(defaults.options.verbose);
}

TEST(HostOptions, BadOptionsGiveOneErrorLine)
{
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--vcpus", "0"}, "monhost: --vcpus takes a count from 1 to 32, not '0'\n"},
        {{"--vcpus", "33"}, "monhost: --vcpus takes a count from 1 to 32, not '33'\n"},
        {{"--vcpus", "-1"}, "monhost: --vcpus takes a count from 1 to 32, not '-1'\n"},
        {{"--vcpus", "2x"}, "monhost: --vcpus takes a count from 1 to 32, not '2x'\n"},
        {{"--vcpus"}, "monhost: --vcpus needs a value (N)\n"},
        {{"--speaker", "--verbose"}, "monhost: --speaker needs a value (count|FILE.wav)\n"},
        {{"--run-ms="}, "monhost: --run-ms takes milliseconds from 0 to 3600000, not ''\n"},
        {{"--setting", "novalue"}, "monhost: --setting takes KEY=VALUE, not 'novalue'\n"},
        {{"--setting", "=1"}, "monhost: --setting takes KEY=VALUE, not '=1'\n"},
        {{"--speaker", ""}, "monhost: --speaker takes 'count' or a file name, not ''\n"},
        {{"--vcpu", "2"}, "monhost: unknown option '--vcpu' (try --help)\n"},
        {{"--help=1"}, "monhost: unknown option '--help=1' (try --help)\n"},
        {{"--log", ""}, "monhost: --log takes a file name, not ''\n"},
        {{"--verbose=1"}, "monhost: --verbose takes no value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, Host::ParseStatus::BAD);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(HostOptions, HelpListsEveryOption)
{
    Parsed p = Parse({"--vcpus", "3", "--help", "--bogus"});
    EXPECT_EQ(p.status, Host::ParseStatus::HELP);
    for (const char* name : {"--vcpus N", "--run-ms MS", "--setting KEY=VALUE", "--speaker count|FILE.wav", "--help"})
        EXPECT_NE(p.out.find(name), std::string::npos) << name;
    EXPECT_TRUE(p.err.empty());
}

} // namespace
