// CPUID emulation. Its entries (CpuidInit, EmulateCpuid) are among the
// emulator calls the monitor makes; the feature bits and tests it answers
// from are the host processor's.
#pragma once

#include "MonTypes.h"
#include "Core/HostCpu.h"
#include "Core/Vcpu/EmulatorCalls.h"
