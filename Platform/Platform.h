// The platform stand-in: what the hosted build has in place of ring 0 and
// the hardware the build machines lack. The monitor reaches it only through
// the processor layer (Hw*); the host program and the tests drive it here.
#pragma once

#include "Cpu.h"
#include "Cpuid.h"
#include "GuestCpu.h"
#include "Fpu.h"
#include "GuestExecutor.h"
#include "HostApic.h"
#include "Mmu.h"
#include "PhysMem.h"
#include "Ports.h"
#include "Svm.h"
#include "Traps.h"
#include "Uart16550.h"
#include "Vmx.h"
