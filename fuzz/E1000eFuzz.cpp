// The 82574L's register file and rings, MSI-X and packet split among them.
#include "E1000Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<e1000fuzz::Fuzzer<Mon::NET_MODEL_E1000E>, e1000fuzz::Step>(data, size);
}
