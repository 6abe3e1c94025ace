// The 82545EM's register file and rings.
#include "E1000Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<e1000fuzz::Fuzzer<Mon::NET_MODEL_E1000>, e1000fuzz::Step>(data, size);
}
