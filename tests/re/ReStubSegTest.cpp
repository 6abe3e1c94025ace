// The segment-register and counter stubs: what placement writes into their
// templates, their roll handlers (the GS switch's record exchange undone
// wherever it stopped), the FS loads they leave to the emulator, the
// GDT-write sites, and the rdpmc fast call with the gate's interface off.
#include <cstring>
#include <vector>

#include "Core/MonParam.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/InstrTable.h"
#include "Re/ReFrames.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStub.h"
#include "Re/ReStubCounter.h"
#include "Re/ReStubMatch.h"
#include "Re/ReStubSeg.h"
#include "Re/ReStubTemplates.h"
#include "re/ReFixture.h"

using namespace Mon;

namespace {

class ReStubSegT : public ReFixture {
protected:
    void SetUp() override
    {
        ReFixture::SetUp();
        g_ReTranslator.m_uStubsMask = ~0ull;
        MonState.SmpData.uVcpuCount = 1;
        std::memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
        ReStubTableInit();
        ReStartCache();
        MonState.Vcpu[0].pGuestFrame = &frame_;
        g_ReTranslator.m_pLastRecovEntry = &entry_;
        TestRegs::Of(0) = {};
        TestRegs::Of(0).rip = 0x401000;
    }
    void TearDown() override
    {
        g_ReTranslator.m_pLastRecovEntry = nullptr;
        ReFixture::TearDown();
    }

    // Places a kind for the bytes at guest address 0x401000.
    u8* Place(u32 kind, const char* bytes)
    {
        instr_ = env_.Decode(DcTest::Bytes(bytes));
        EXPECT_NE(instr_, nullptr);
        instr_->uAddress = 0x401000;
        u8* stub = nullptr;
        EXPECT_EQ(ReStubPlace(ReStubGetType(kind), instr_, nullptr, &stub, nullptr), 0u);
        return stub;
    }
    static std::vector<u8> At(const u8* stub, u32 kind, u32 ref, u32 index = 0)
    {
        const ReStubRef* r = ReStubFindRef(ReStubGetType(kind), ref, index);
        return std::vector<u8>(stub + r->uOffset, stub + r->uOffset + r->uSize);
    }
    // The stub's roll point n stops there: the handler's result.
    u32 RollAt(u32 kind, u32 n)
    {
        entry_.Kind = (u8)kind;
        const ReStubPrototype* p = ReStubGetType(kind)->pProto;
        return ReStubRoll(p, 0x1000, 0x1000 + p->pRollPoints[n].uOffset);
    }
    static u32* Words(DESCRIPTOR_INFO& d) { return reinterpret_cast<u32*>(&d); }

    DcTest::Env env_;
    DcInstruction* instr_ = nullptr;
    GuestSwitchStack frame_{};
    ReRecovEntry entry_{};
    Saved<u32> vcpus_{MonState.SmpData.uVcpuCount};
    Saved<MonParamData> param_{MonState.Param};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<GuestSwitchStack*> frameOf_{MonState.Vcpu[0].pGuestFrame};
    Saved<SREG_MODEL> sregs_{MonState.Vcpu[0].SregMod};
    Saved<TscState> tsc_{MonState.Tsc};
};

// The guest's operand lands where the template's opcode expects it.
TEST_F(ReStubSegT, PlacementRebuildsTheGuestOperands)
{
    struct Case {
        const char* bytes;
        u32 kind;
        u32 ref;
        std::vector<u8> slot;
    };
    const Case cases[] = {
        // MOVZX r32, GS:[selector image]: EAX from CS, EBX from FS.
        {"8c c8", RE_SPROTO_TYPE_MOVFROMSR, RE_SREF_SREG_ACCESS, {0x05, 0x1A, 0x10, 0, 0}},
        {"8c e3", RE_SPROTO_TYPE_MOVFROMSR, RE_SREF_SREG_ACCESS, {0x1D, 0x20, 0x10, 0, 0}},
        // The source with the reg field cleared: AX, [ESP+8], a bare displacement.
        {"8e e8", RE_SPROTO_TYPE_MOVSREG, RE_SREF_SREG_ACCESS, {0xC0, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {"8e 6c 24 08", RE_SPROTO_TYPE_MOVSREG, RE_SREF_SREG_ACCESS, {0x44, 0x24, 0x08, 0x90, 0x90, 0x90}},
        {"8e 2d 00 10 40 00", RE_SPROTO_TYPE_MOVSREG, RE_SREF_SREG_ACCESS, {0x05, 0x00, 0x10, 0x40, 0x00, 0x90}},
        // The store becomes CMP of the same memory with the same register.
        {"89 48 04", RE_SPROTO_TYPE_WRITEGDT, RE_SREF_INSN_SLOT, {0x39, 0x48, 0x04, 0x90, 0x90, 0x90, 0x90}},
        {"89 0c 85 00 20 40 00", RE_SPROTO_TYPE_WRITEGDT, RE_SREF_INSN_SLOT, {0x39, 0x0C, 0x85, 0x00, 0x20, 0x40, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const u8* stub = Place(c.kind, c.bytes);
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(At(stub, c.kind, c.ref, 0), c.slot);
        if (c.kind == RE_SPROTO_TYPE_MOVSREG)
            EXPECT_EQ(At(stub, c.kind, c.ref, 1), c.slot);
    }
    // rdpmc's fast-call site: the guest-side address behind its SYSENTER.
    const u8* stub = Place(RE_SPROTO_TYPE_RDPMC, "0f 33");
    const ReStubRef* site = ReStubFindRef(ReStubGetType(RE_SPROTO_TYPE_RDPMC), RE_SREF_FAST_SYSCALL, 0);
    u32 word;
    std::memcpy(&word, stub + site->uOffset, 4);
    EXPECT_EQ(word, u32(kGuestBase + (stub - memory_) + site->uOffset + 13));
    EXPECT_EQ(stub[site->uOffset + 11], 0x0F);
    EXPECT_EQ(stub[site->uOffset + 12], 0x34);
}

// A stop inside the exchange of the GS records: both come back as they
// were before the instruction, EAX, EBX and ECX from their slots, and the
// instruction is emulated.
TEST_F(ReStubSegT, AStoppedGsSwapIsUndoneDoublewordByDoubleword)
{
    enum Stop { LOADS = 3, HALF = 4, NEXT = 5 };
    MON_STATE_SHARE& share = MonStateShare[0];
    for (u32 kind : {RE_SPROTO_TYPE_MOVSREG, RE_SPROTO_TYPE_POPSREG}) {
        for (u32 c = 0; c <= 10; c++) {
            for (Stop stop : {LOADS, HALF, NEXT}) {
                if ((stop != NEXT && c == 0) || (stop == NEXT && c == 10))
                    continue;
                SCOPED_TRACE(testing::Message() << "kind " << kind << " ecx " << c << " stop " << int(stop));
                u32* cur = Words(share.aSegRegDescrs[SEG_GS]);
                u32* alt = Words(share.AltGsDescr);
                for (u32 i = 0; i < 10; i++) {
                    cur[i] = 0x100 + i;
                    alt[i] = 0x200 + i;
                }
                // The loop runs from doubleword 9 down: those above the
                // current one are exchanged, the current one as far as
                // the stop lets it.
                const u32 done = stop == NEXT ? (c ? c - 1 : 0) : c;
                for (u32 i = done; i < 10; i++)
                    std::swap(cur[i], alt[i]);
                if (stop == HALF) {
                    frame_.uEbx = cur[c - 1];
                    cur[c - 1] = alt[c - 1];
                } else {
                    frame_.uEbx = 0xBAD;
                }
                frame_.uEcx = c;
                frame_.uEax = 0xBAD;
                ReShareSetWord(0, 0x11AC, 0x1111);
                ReShareSetWord(0, 0x11B0, 0x2222);
                ReShareSetWord(0, 0x11B4, 0x3333);
                ReShareSetWord(0, 0x11B8, 0x0100 | 0x01);  // CF from LAHF's image, OF
                TestRegs::Of(0).rflags = 0x2;
                EXPECT_EQ(RollAt(kind, stop), RE_RECOVER_EMULATE);
                for (u32 i = 0; i < 10; i++) {
                    EXPECT_EQ(cur[i], 0x100 + i) << i;
                    EXPECT_EQ(alt[i], 0x200 + i) << i;
                }
                EXPECT_EQ(frame_.uEax, 0x1111u);
                EXPECT_EQ(frame_.uEbx, 0x2222u);
                EXPECT_EQ(frame_.uEcx, 0x3333u);
                EXPECT_EQ(TestRegs::Of(0).rflags, 0x803u);
                EXPECT_EQ(TestRegs::Of(0).rip, 0x401000u);
            }
        }
    }
}

// The exit leaves the load to the emulation and keeps what GS held in the
// alternate record; the stops past the load finish the instruction.
TEST_F(ReStubSegT, GsStopsAfterTheLoadFinishItAndTheExitKeepsThePreviousRecord)
{
    MON_STATE_SHARE& share = MonStateShare[0];
    Words(share.aSegRegDescrs[SEG_GS])[0] = 0xFACE;
    Words(share.AltGsDescr)[0] = 0;
    ReShareSetWord(0, 0x11AC, 0x1111);
    ReShareSetWord(0, 0x11B0, 0x2222);
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_MOVSREG, 8), RE_RECOVER_EMULATE);
    EXPECT_EQ(Words(share.AltGsDescr)[0], 0xFACEu);
    EXPECT_EQ(frame_.uEbx, 0x2222u);
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_POPSREG, 9), RE_RECOVER_EMULATE);

    // POP GS stopped behind its POP: the selector popped into EAX becomes
    // the image; behind the image, only the registers come back.
    frame_.uEax = 0x002B;
    share.aSegRegSels[SEG_GS] = 0;
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_POPSREG, 7), RE_RECOVER_DONE);
    EXPECT_EQ(share.aSegRegSels[SEG_GS], 0x2Bu);
    EXPECT_EQ(frame_.uEax, 0x1111u);
    EXPECT_EQ(TestRegs::Of(0).rip, 0x401002u);
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_POPSREG, 8), RE_RECOVER_DONE);
    EXPECT_EQ(TestRegs::Of(0).rip, 0x401004u);
    // PUSH GS stopped behind its push.
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_PUSHSREG, 3), RE_RECOVER_DONE);
    EXPECT_EQ(TestRegs::Of(0).rip, 0x401006u);
}

// FS loads the slot cannot hold run by the emulator; mov.from.sr only for
// the emulated registers and a register destination.
TEST_F(ReStubSegT, PredicatesLeaveToTheEmulatorWhatTheStubsCannotDo)
{
    DcInstruction* longLoad = env_.Decode(DcTest::Bytes("66 66 66 66 66 66 66 66 66 66 66 8e e0"));
    ASSERT_NE(longLoad, nullptr);
    ASSERT_EQ(longLoad->uLength, 13u);
    longLoad->uReAttributes = DC_ATTR_RUNS_UNCHANGED;
    EXPECT_EQ(ReStubUpdateFsAccepts(longLoad), 0u);
    MonState.Vcpu[0].SregMod.uEmulateMask = 1u << SEG_CS;
    for (auto [bytes, accepted] : {std::pair{"8c c8", 1u}, {"8c d8", 0u}, {"8c 08", 0u}}) {
        DcInstruction* i = env_.Decode(DcTest::Bytes(bytes));
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(ReStubMovFromSrAccepts(i), accepted) << bytes;
    }
    MonState.Tsc.bNativeRdtscEnabled = 0;
    EXPECT_EQ(ReStubRdtscAccepts(nullptr), 0u);
    MonState.Tsc.bNativeRdtscEnabled = 1;
    EXPECT_EQ(ReStubRdtscAccepts(nullptr), 1u);
}

TEST_F(ReStubSegT, GdtWriteSitesAreKeyedByAddressAndLength)
{
    DcInstruction a{}, b{};
    a.uAddress = b.uAddress = 0xC0101000;
    a.uLength = 3;
    b.uLength = 2;
    EXPECT_EQ(ReGdtWriteSiteFind(&a), 0u);
    ReGdtWriteSiteAdd(&a);
    ReGdtWriteSiteAdd(&a);
    EXPECT_EQ(ReGdtWriteSiteFind(&a), 1u);
    EXPECT_EQ(ReGdtWriteSiteFind(&b), 0u);
    ReGdtWriteSiteAdd(&b);
    EXPECT_EQ(ReGdtWriteSiteFind(&b), 1u);
}

// rdtsc stopped before its own read gives the TSC recorded at the last
// exit; after it, its own value.
TEST_F(ReStubSegT, RdtscStopsGiveTheRecordedOrTheReadValue)
{
    MonState.Tsc.Vcpu[0].u64AsyncGuestTSC = 0x123456789ABull;
    ReShareSetWord(0, 0x11B8, 0x0100);
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_RDTSC, 0), RE_RECOVER_DONE);
    EXPECT_EQ(frame_.uEax, 0x456789ABu);
    EXPECT_EQ(frame_.uEdx, 0x123u);
    EXPECT_EQ(TestRegs::Of(0).rip, 0x401002u);
    ReShareSetWord(0, 0x11AC, 0x77);
    frame_.uEdx = 0x5;
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_RDTSC, 2), RE_RECOVER_DONE);
    EXPECT_EQ(frame_.uEax, 0x77u);
    EXPECT_EQ(frame_.uEdx, 0x5u);
    EXPECT_EQ(TestRegs::Of(0).rflags & 0x8D5, 0x1u);
}

// With the gate's RDPMC interface off, the fast call's handler leaves the
// instruction to the emulation, where it is a plain RDPMC.
TEST_F(ReStubSegT, WithTheGateOffTheRdpmcFastCallIsEmulated)
{
    MonState.Param.bRdpmcTgDisable = 1;
    ReShareSetWord(0, 0x11AC, 0x5F9E652);
    frame_.uEax = 0;
    EXPECT_EQ(RollAt(RE_SPROTO_TYPE_RDPMC, 5), RE_RECOVER_EMULATE);
    EXPECT_EQ(frame_.uEax, 0x5F9E652u);
    EXPECT_EQ(TestRegs::Of(0).rip, 0x401000u);
}

} // namespace
