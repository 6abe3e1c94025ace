// The register table over the VMCB: each VCPU's VMCB is its registers' home
// in every engine, except CR0, CR3 and CR4, which live in the register cache
// as under VT-x.
#include "Core/Hvt/Svm/Vmcb.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"

namespace Mon {

namespace {

using Segment = VMCB_SEGMENT VMCB_SAVE_AREA::*;
using Field = u64 VMCB_SAVE_AREA::*;

// Each accessor of save-area state below goes through this lookup, which checks neither the VCPU
// number nor the pointer: g_apVmcb[vcpu] must be set before the table is used for that VCPU. It
// returns a reference, so setters change the VMCB in place.
VMCB_SAVE_AREA& Save(u32 vcpu) { return g_apVmcb[vcpu]->Save; }

template <Segment S> u64 VmcbGetSel(u32 vcpu) { return (Save(vcpu).*S).uSelector; }
// The table passes values as u64, and the cast keeps the 16 bits a selector has.
template <Segment S> void VmcbSetSel(u32 vcpu, u64 value) { (Save(vcpu).*S).uSelector = (u16)value; }
template <Segment S> u64 VmcbGetLimit(u32 vcpu) { return (Save(vcpu).*S).uLimit; }
// The limit is kept in bytes and cut to 32 bits, without any scaling by granularity.
template <Segment S> void VmcbSetLimit(u32 vcpu, u64 value) { (Save(vcpu).*S).uLimit = (u32)value; }
template <Segment S> u64 VmcbGetBase(u32 vcpu) { return (Save(vcpu).*S).uBase; }
template <Segment S> void VmcbSetBase(u32 vcpu, u64 value) { (Save(vcpu).*S).uBase = value; }

// The member pointer is a template argument, so each register gets a plain function that fits a
// table slot. Only u64 members qualify; narrower fields such as uCpl need their own accessor.
template <Field F> u64 VmcbGet(u32 vcpu) { return Save(vcpu).*F; }
template <Field F> void VmcbSet(u32 vcpu, u64 value) { Save(vcpu).*F = value; }

// The attribute slots convert the attrib word to and from the attribute
// bytes of a descriptor image. TR always reads as a busy TSS.
template <Segment S, u16 ForcedBits> DESCRIPTOR_INFO VmcbSegDescriptor(u32 vcpu)
{
    DESCRIPTOR_INFO d = {};
    // ForcedBits is added to the copy being read, and the VMCB stays as it is. For TR a stored
    // 0x89, an available TSS, reads as 0x8B, busy; LDTR passes 0 and reads as stored.
    SvmSetSegAttrib(&d, (u16)((Save(vcpu).*S).uAttrib | ForcedBits));
    return d;
}

// Attributes and validity are separate slots but come from the same conversion, so both reflect
// the attrib word at the time of the call.
template <Segment S, u16 ForcedBits> u64 VmcbGetAttr(u32 vcpu) { return VmcbSegDescriptor<S, ForcedBits>(vcpu).Descr64[0]; }
template <Segment S, u16 ForcedBits> u32 VmcbGetValid(u32 vcpu) { return VmcbSegDescriptor<S, ForcedBits>(vcpu).bValid; }

template <Segment S> void VmcbSetAttr(u32 vcpu, u64 image, u32 valid)
{
    // The descriptor starts zeroed and only its first word and valid flag are filled in, as the
    // caller supplies nothing else. The whole attrib word is replaced, not merged with the old
    // one.
    DESCRIPTOR_INFO d = {};
    d.Descr64[0] = image;
    d.bValid = valid;
    (Save(vcpu).*S).uAttrib = SvmGetSegAttrib(&d);
}

// The VMCB field is 64 bits wide, but only the low 32 are passed in either direction.
u64 VmcbGetSysenterCs(u32 vcpu) { return (u32)Save(vcpu).uSysenterCs; }
void VmcbSetSysenterCs(u32 vcpu, u64 value) { Save(vcpu).uSysenterCs = (u32)value; }

// Each CR getter hands the register cache the matching SVM read function. The setters in the table
// are the cache's own, so a write through the table goes to the cache code and not directly to
// Save.uCr0, uCr3 or uCr4.
u64 VmcbGetCr0(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR0, SvmGetGuestCr0); }
u64 VmcbGetCr3(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR3, SvmGetGuestCr3); }
u64 VmcbGetCr4(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR4, SvmGetGuestCr4); }

constexpr Segment kGdtr = &VMCB_SAVE_AREA::Gdtr;
constexpr Segment kIdtr = &VMCB_SAVE_AREA::Idtr;
constexpr Segment kLdtr = &VMCB_SAVE_AREA::Ldtr;
constexpr Segment kTr = &VMCB_SAVE_AREA::Tr;

} // namespace

// GDTR and IDTR have only limit and base slots, because their selector and attrib are unused. DR0
// to DR3 go to the processor, since the VMCB has fields only for DR6 and DR7. CR2 is read and
// written in the VMCB, unlike the other control registers here.
RegsVTable RegsVTableAmd = {
    .GetGdtrLimit = VmcbGetLimit<kGdtr>,
    .SetGdtrLimit = VmcbSetLimit<kGdtr>,
    .GetGdtrBase = VmcbGetBase<kGdtr>,
    .SetGdtrBase = VmcbSetBase<kGdtr>,
    .GetIdtrLimit = VmcbGetLimit<kIdtr>,
    .SetIdtrLimit = VmcbSetLimit<kIdtr>,
    .GetIdtrBase = VmcbGetBase<kIdtr>,
    .SetIdtrBase = VmcbSetBase<kIdtr>,
    .GetLdtrSel = VmcbGetSel<kLdtr>,
    .SetLdtrSel = VmcbSetSel<kLdtr>,
    .GetLdtrLimit = VmcbGetLimit<kLdtr>,
    .SetLdtrLimit = VmcbSetLimit<kLdtr>,
    .GetLdtrBase = VmcbGetBase<kLdtr>,
    .SetLdtrBase = VmcbSetBase<kLdtr>,
    .GetLdtrAttr = VmcbGetAttr<kLdtr, 0>,
    .SetLdtrAttr = VmcbSetAttr<kLdtr>,
    .GetLdtrValid = VmcbGetValid<kLdtr, 0>,
    .GetTrSel = VmcbGetSel<kTr>,
    .SetTrSel = VmcbSetSel<kTr>,
    .GetTrLimit = VmcbGetLimit<kTr>,
    .SetTrLimit = VmcbSetLimit<kTr>,
    .GetTrBase = VmcbGetBase<kTr>,
    .SetTrBase = VmcbSetBase<kTr>,
    .GetTrAttr = VmcbGetAttr<kTr, VMCB_ATTRIB_TSS_BUSY>,
    .SetTrAttr = VmcbSetAttr<kTr>,
    .GetTrValid = VmcbGetValid<kTr, VMCB_ATTRIB_TSS_BUSY>,
    .GetRsp = VmcbGet<&VMCB_SAVE_AREA::uRsp>,
    .SetRsp = VmcbSet<&VMCB_SAVE_AREA::uRsp>,
    .GetRip = VmcbGet<&VMCB_SAVE_AREA::uRip>,
    .SetRip = VmcbSet<&VMCB_SAVE_AREA::uRip>,
    .GetRflags = VmcbGet<&VMCB_SAVE_AREA::uRflags>,
    .SetRflags = VmcbSet<&VMCB_SAVE_AREA::uRflags>,
    .GetSysenterCs = VmcbGetSysenterCs,
    .SetSysenterCs = VmcbSetSysenterCs,
    .GetSysenterEsp = VmcbGet<&VMCB_SAVE_AREA::uSysenterEsp>,
    .SetSysenterEsp = VmcbSet<&VMCB_SAVE_AREA::uSysenterEsp>,
    .GetSysenterEip = VmcbGet<&VMCB_SAVE_AREA::uSysenterEip>,
    .SetSysenterEip = VmcbSet<&VMCB_SAVE_AREA::uSysenterEip>,
    .GetKernelGSBase = VmcbGet<&VMCB_SAVE_AREA::uKernelGsBase>,
    .SetKernelGSBase = VmcbSet<&VMCB_SAVE_AREA::uKernelGsBase>,
    .GetDr0 = RegsGetProcessorDr<0>,
    .SetDr0 = RegsSetProcessorDr<0>,
    .GetDr1 = RegsGetProcessorDr<1>,
    .SetDr1 = RegsSetProcessorDr<1>,
    .GetDr2 = RegsGetProcessorDr<2>,
    .SetDr2 = RegsSetProcessorDr<2>,
    .GetDr3 = RegsGetProcessorDr<3>,
    .SetDr3 = RegsSetProcessorDr<3>,
    .GetDr6 = VmcbGet<&VMCB_SAVE_AREA::uDr6>,
    .SetDr6 = VmcbSet<&VMCB_SAVE_AREA::uDr6>,
    .GetDr7 = VmcbGet<&VMCB_SAVE_AREA::uDr7>,
    .SetDr7 = VmcbSet<&VMCB_SAVE_AREA::uDr7>,
    .GetCr0 = VmcbGetCr0,
    .SetCr0 = RegsCacheSetCr0,
    .GetCr2 = VmcbGet<&VMCB_SAVE_AREA::uCr2>,
    .SetCr2 = VmcbSet<&VMCB_SAVE_AREA::uCr2>,
    .GetCr3 = VmcbGetCr3,
    .SetCr3 = RegsCacheSetCr3,
    .GetCr4 = VmcbGetCr4,
    .SetCr4 = RegsCacheSetCr4,
};

// Gives the VMCB pointers and the offsets of RIP and RFLAGS, 0x578 and 0x570, so both can be
// reached without a call through the table. That holds only while their accessors stay plain loads
// and stores; a conversion added there would make the two ways disagree.
const RegsPlainFile g_RegsPlainAmd = {&RegsVTableAmd, g_apVmcb, offsetof(VMCB, Save.uRip), offsetof(VMCB, Save.uRflags)};

} // namespace Mon
