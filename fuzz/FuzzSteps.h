// The shared shape of the register-file fuzz targets: one machine started
// on the first input and kept, each input cut into fixed-size steps that the
// machine's Run applies in turn (a trailing partial step is ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

template <class Fuzzer, class Step>
int RunFuzzSteps(const uint8_t* data, size_t size)
{
    static Fuzzer* fuzzer = [] {
        auto* f = new Fuzzer;
        f->Begin();
        return f;
    }();
    std::vector<Step> steps(size / sizeof(Step));
    if (!steps.empty())
        std::memcpy(steps.data(), data, steps.size() * sizeof(Step));
    fuzzer->Run(steps.data(), steps.size());
    return 0;
}
