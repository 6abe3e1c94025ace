// The EHCI controller's registers under the shared USB steps.
#include "UsbFuzzSteps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return RunFuzzSteps<UsbFuzzer<Mon::USB_EHC>, UsbStep>(data, size);
}
