// The simulated SVM's parts among themselves (Svm.h): the VMRUN path in
// Svm.cpp and the execution mode in SvmExec.cpp.
#pragma once

#include <vector>

#include "Svm.h"

namespace Plat {

// A virtual interrupt (V_IRQ above V_TPR, or with V_IGN_TPR) the guest can
// take with these flags and interrupt shadow.
bool SvmVirtualInterruptReady(const u8* vmcb, u64 rflags, bool shadow);

// Whether the IOPM or the MSRPM of the VMCB intercepts the access (a map
// outside physical memory intercepts everything). exitInfo1 names the
// port and size as an IOIO exit would.
bool SvmPortIntercepted(const u8* vmcb, u64 exitInfo1);
bool SvmMsrIntercepted(const u8* vmcb, u32 msr, bool write);

// The linear pages INVLPGA dropped on the calling thread since the guest
// last ran; the caller empties it as it drops them. Past the bound (a
// scripted run never empties it) the pages give way to one flag: the guest
// forgets every translation instead.
constexpr size_t kSvmInvalidatedPagesLimit = 512;
struct SvmInvalidated {
    std::vector<u64> pages;
    bool all = false;
};
SvmInvalidated& SvmInvalidatedPages();

// Runs the guest of a successful VMRUN on the guest processor, its EVENTINJ
// (valid bit set, or 0) delivered first, until a #VMEXIT the controls ask
// for; the guest state goes back into the VMCB and g.regs, and the exit is
// returned for the VMRUN to write.
SvmExitStep SvmExecRun(SvmGuest& g, u64 eventInj);

// The guest's GS during VMRUN: VMLOAD put it in the processor, and the
// processor's GS is the monitor's per-VCPU one while the stand-in's own code
// and the scripted steps run; the #VMEXIT puts it back for VMSAVE.
SegmentState& SvmGuestGs();

} // namespace Plat
