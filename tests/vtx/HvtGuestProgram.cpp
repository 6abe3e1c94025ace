#include "vtx/HvtGuestProgram.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/HostCpu.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "GuestCpu.h"
#include "PhysMem.h"
#include "Svm.h"
#include "Vmx.h"
#include "support/TestHost.h"
#include "support/TestLapic.h"
#include "Core/Time/Tsc.h"
#include "Dbg/LoopEmu.h"
#include "AtomicOps.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostCpuState.h"

namespace HvtTest {

using namespace Mon;

namespace {

constexpr uint64_t kResetStack = 0x7000;
// A halt that no interrupt ends within this many waits at the host (a
// millisecond each) ends the run: the program is stuck.
constexpr uint32_t kHaltWaits = 5000;

} // namespace

template <class BackEnd>
void HvtGuestProgram<BackEnd>::SetUp()
{
    if constexpr (!kSvm)
        Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    BackEnd::Vcpu::SetUp();
    if (this->HasFatalFailure())
        return;
    ASSERT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
    CpuDefaultFeatureMasks(1, &MonState.CpuFeatures, &MonState.CpuFeatures.Masks);
    MonState.CpuFeatures.Masks.uPhysAddrWidth = this->kPhysWidth;
    CpuidInit();
    GuestMsrInitVcpu(VCPU);

    if constexpr (!kSvm) {
        // Monitor init's shadow APIC buffer: with it the VT-x start path
        // puts the TPR in the virtual-APIC page (the TPR shadow).
        shadowApic_ = Plat::PhysMemAllocPage();
        ASSERT_NE(shadowApic_, Plat::PHYS_NO_PAGE);
        std::memset(Plat::PhysMemPtr(shadowApic_), 0, 4096);
        g_ShadowApicPhyPages[VCPU] = shadowApic_;
        g_MonBufPtrs.pShadowApic[VCPU] = Plat::PhysMemPtr(shadowApic_);
    }
    board_.Start({.lapic = true, .cmos = true, .checkPort = kCheckPort});

    if constexpr (kSvm) {
        SvmTest::SvmConfig config;
        config.capability = BackEnd::kCapability;
        config.growRamPages = this->growPages_;
        config.taggedTlbSlot = BackEnd::kTaggedTlbSlot;
        this->StartSvm(config);
        Plat::SvmSetExecution(VCPU, true);
    } else {
        VtxTest::VtxConfig config;
        config.capability = BackEnd::kCapability;
        if (config.capability & VtxTest::kCapNested)
            config.taggedTlbSlot = 1;
        this->StartVtx(config);
        Plat::VmxSetExecution(VCPU, true);
    }
    // Monitor init's I/O permission map: every port exits but the few that
    // pass through.
    HvtInitIoBitmap();

    // The host: a halt waits a millisecond of the host's clock, which
    // virtual time follows; one with interrupts off is the program's end.
    // The guest memory's host answers first.
    previous_ = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
        if (previous_)
            previous_(vcpu, reason);
        // The emulator's halt with interrupts off stops the VCPU.
        if (TestHost::Exchange(vcpu).uCommand == APP_CMD_CLI_HALT)
            cliHalted_ = true;
        if (TestHost::Exchange(vcpu).uCommand != APP_CMD_HALT)
            return;
        if (!(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) || ++halts_ > kHaltWaits) {
            ended_ = !(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF);
            JumpToPrepareStartGuest();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

template <class BackEnd>
void HvtGuestProgram<BackEnd>::TearDown()
{
    if constexpr (kSvm)
        Plat::SvmSetExecution(VCPU, false);
    else
        Plat::VmxSetExecution(VCPU, false);
    Plat::GuestCpuClose();
    if (shadowApic_ != Plat::PHYS_NO_PAGE) {
        g_MonBufPtrs.pShadowApic[VCPU] = nullptr;
        Plat::PhysMemFreePage(shadowApic_);
    }
    board_.Stop();
    BackEnd::Vcpu::TearDown();
    Plat::SetCpuidProfile(nullptr);
}

template <class BackEnd>
void HvtGuestProgram<BackEnd>::Load(const uint8_t* program, const uint8_t* end)
{
    this->StartAtResetVector(program, end, kResetStack);
    ended_ = false;
    halts_ = 0;
    // Every engine reaches the guest's registers through the back end's
    // register table (the VMCS's on an Intel host, the VMCB's on an AMD one).
    const TestRegs::Regs& r = this->R();
    RegsVTable& t = kSvm ? RegsVTableAmd : RegsVTableIntel;
    t.SetCr0(VCPU, CR0_ET);
    t.SetCr3(VCPU, 0);
    t.SetCr4(VCPU, 0);
    t.SetRip(VCPU, r.rip);
    t.SetRsp(VCPU, r.rsp);
    t.SetRflags(VCPU, r.rflags);
    t.SetGdtrBase(VCPU, 0);
    t.SetGdtrLimit(VCPU, 0xFFFF);
    t.SetIdtrBase(VCPU, 0);
    t.SetIdtrLimit(VCPU, 0x3FF);
    t.SetLdtrSel(VCPU, 0);
    t.SetLdtrAttr(VCPU, 0, 0);
    t.SetTrSel(VCPU, 0);
    t.SetTrAttr(VCPU, 0, 0);
    t.SetDr7(VCPU, 0x400);
    g_pRegsVTable = &t;
    g_pRegsPlainFile = kSvm ? &g_RegsPlainAmd : nullptr;
    this->Vs().uMonGdtIndex = 0;
    this->Vs().SregMod.uModelNo = SEG_MODEL_EMULATED;
    ModeInitRealMode(VCPU);
    CheckMode();
}

template <class BackEnd>
typename HvtGuestProgram<BackEnd>::Result HvtGuestProgram<BackEnd>::RunToEnd(uint32_t steps)
{
    Result out;
    constexpr uint32_t kLoopSteps = 200000;
    for (uint32_t emulated = 0; !ended_ && emulated < steps && out.loopSteps < kLoopSteps;) {
        if ((AtomicRead32(&MonState.MonPendingWork) & MON_WORK_LOOP_EMULATION) && LoopEmuCheck()) {
            out.loopSteps++;
            cliHalted_ = false;
            const EventTest::Outcome o = this->Run([] { LoopEmuStep(VCPU); });
            if (o.aborted) {
                out.abortMessage = o.abortMessage;
                break;
            }
            ended_ = cliHalted_;
            continue;
        }
        // The run loop's choice of engine.
        if (kSvm || VtxCheckSegmentsForEntry(VCPU)) {
            const EventTest::Outcome o = this->Run([] {
                if constexpr (kSvm)
                    SvmInitMonitor();
                else
                    VtxStart();
            });
            if (o.aborted) {
                out.abortMessage = o.abortMessage;
                break;
            }
            if (halts_ > kHaltWaits)
                break;
            continue;
        }
        const EventTest::Outcome o = this->Run([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        if (o.aborted) {
            out.abortMessage = o.abortMessage;
            break;
        }
        emulated++;
    }
    out.ended = ended_;
    out.stream = DebugPort::Stream(VCPU);
    out.entries = kSvm ? Plat::SvmEntryCount(VCPU) : Plat::VmxEntryCount(VCPU);
    return out;
}

template <class BackEnd>
bool HvtGuestProgram<BackEnd>::ProcessorFollowsPaging()
{
    // A page directory, a page table and a page of code and data: the code
    // runs where it lies (a 4 MB page of itself) and reads linear
    // kLinear, which the page table maps to its data. Without paging that
    // read is of memory far beyond the file, all ones.
    constexpr uint64_t kLinear = 0x7FC00000;
    constexpr uint32_t kMagic = 0x600DF00D;
    const uint64_t pages = Plat::PhysMemAllocContiguous(3, true);
    if (pages == Plat::PHYS_NO_PAGE)
        return false;
    const uint64_t dir = pages << 12, table = (pages + 1) << 12, code = (pages + 2) << 12;
    auto* pd = static_cast<uint32_t*>(Plat::PhysMemPtr(pages));
    auto* pt = static_cast<uint32_t*>(Plat::PhysMemPtr(pages + 1));
    auto* bytes = static_cast<uint8_t*>(Plat::PhysMemPtr(pages + 2));
    std::memset(pd, 0, 4096);
    std::memset(pt, 0, 4096);
    std::memset(bytes, 0, 4096);
    pd[code >> 22] = static_cast<uint32_t>(code & ~0x3FFFFFull) | 0x83;
    pd[kLinear >> 22] = static_cast<uint32_t>(table) | 0x3;
    pt[0] = static_cast<uint32_t>(code) | 0x3;
    const uint8_t probe[] = {0xA1, 0x00, 0x08, 0xC0, 0x7F, 0xF4};   // mov eax, [kLinear + 0x800]; hlt
    std::memcpy(bytes, probe, sizeof probe);
    std::memcpy(bytes + 0x800, &kMagic, 4);

    Plat::GuestCpuState s;
    s.cr0 = 0x80000011;
    s.cr3 = dir;
    s.cr4 = 0x10;
    s.rip = code;
    s.seg[Plat::GSEG_CS] = {0x08, 0, 0xFFFFFFFF, 0xC09B};
    for (uint32_t i : {Plat::GSEG_DS, Plat::GSEG_SS, Plat::GSEG_ES})
        s.seg[i] = {0x10, 0, 0xFFFFFFFF, 0xC093};
    s.seg[Plat::GSEG_FS].accessRights = s.seg[Plat::GSEG_GS].accessRights = Plat::GUEST_AR_UNUSABLE;
    s.ldtr.accessRights = Plat::GUEST_AR_UNUSABLE;
    s.tr = {0, 0, 0x67, 0x8B};
    Plat::GuestCpuLoad(s);
    Plat::GuestRunLimits limits;
    limits.instructions = 16;
    const Plat::GuestStop stop = Plat::GuestCpuRun(limits);
    Plat::GuestCpuSave(&s);
    Plat::GuestCpuClose();
    for (uint64_t p = pages; p < pages + 3; p++)
        Plat::PhysMemFreePage(p);
    return stop.kind == Plat::GuestStopKind::Instruction && stop.insn == Plat::GuestInsn::Hlt &&
           static_cast<uint32_t>(s.gpr[Plat::GPR_RAX]) == kMagic;
}

template class HvtGuestProgram<VtxBackEnd>;
template class HvtGuestProgram<VtxEptBackEnd>;
template class HvtGuestProgram<SvmBackEnd>;
template class HvtGuestProgram<RviBackEnd>;

} // namespace HvtTest
