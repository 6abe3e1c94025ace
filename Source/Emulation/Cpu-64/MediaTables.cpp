// The media tables: every supported MMX, SSE and AVX form of the 0F map (by
// media identifier and prefix column), the 0F 38 map (by opcode and 66) and
// the 0F 3A map (by opcode), with its feature code, rules, memory size and
// route. They are read-only data built at compile time.
#include "Emulation/Cpu-64/Media.h"

namespace Mon {

namespace {

using E = MediaTableEntry;

// Short names keep the rows below readable. Each of these flags lies above the low 12 bits, so it
// can be joined with a feature code without changing the code.
constexpr u64 L0 = MEDIA_VEX_L0, L1 = MEDIA_VEX_L1, NM = MEDIA_NO_MEM, NOVEX = MEDIA_NO_VEX, W0 = MEDIA_W0,
              AL = MEDIA_ALIGNED, MO = MEDIA_MEM_ONLY, NV = MEDIA_NO_VVVV, N66R = MEDIA_NO_66_REG,
              VNM = MEDIA_VVVV_NO_MEM, FX = MEDIA_FIXED_SIZE, SW = MEDIA_SWAP;
// An entry takes exactly one of these. They are numbers and not bits, so joining two yields a
// different feature: SSE2 | SSE3 is 11 | 12 = 15, which is SSE42.
constexpr u64 SSE = MEDIA_SSE, SSE2 = MEDIA_SSE2, SSE3 = MEDIA_SSE3, SSSE3 = MEDIA_SSSE3, SSE41 = MEDIA_SSE41,
              SSE42 = MEDIA_SSE42, AVX = MEDIA_AVX, AES = MEDIA_AES, PCLMUL = MEDIA_PCLMUL, F16C = MEDIA_F16C;

// Stands for every form that is not supported. Its flags are 0, so MediaRun makes no feature check
// for it, and its route is a real function that raises #UD, which lets MediaRun call the route
// without a null test.
constexpr E X = {0, UnknownMediaInstruction, "UNKNOWN INSTRUCTION", 0};

// The default route expects a memory operand in slot 1, as a load has it. An entry whose memory
// operand is the destination needs Store or a route that looks in slot 0.
constexpr E Ent(u64 flags, u64 size, const char* name, MediaRoute route = MediaRouteDefault)
{
    // The arguments come in another order than the fields: size is passed second but stored last,
    // so the initializer must follow the structure and not the parameter list.
    return {flags, route, name, size};
}
// MediaRouteStore looks for memory in slot 0 and writes the buffer back there after the copy has
// run. With a register in slot 0 the copy runs as decoded.
constexpr E Store(u64 flags, u64 size, const char* name) { return {flags, MediaRouteStore, name, size}; }
// An MMX register form: always its own size.
constexpr E Mmx(const char* name, u64 size = 8, MediaRoute route = MediaRouteDefault)
{
    return {MEDIA_MMX | FX, route, name, size};
}

// The columns are no prefix, 66, F2 and F3, in the order PrefixColumn numbers them. A form placed
// in the wrong column would run under another prefix's rules.
struct Row {
    E a[4];
};

// A row from 0F 60 on: the MMX form without prefix, the SSE form with 66.
constexpr Row Int(const char* mmx, const char* v, u64 mmxSize = 8, u64 code = SSE2)
{
    // mmxSize affects only the first column: punpcklbw reads 4 bytes from memory in its MMX form,
    // yet 16 with 66. L0 makes a VEX.L = 1 encoding of the second form #UD, so no 32-byte integer
    // operation is accepted through these rows.
    return {{Mmx(mmx, mmxSize), Ent(code | L0, 16, v), X, X}};
}
// Packed single / packed double / scalar double / scalar single arithmetic.
constexpr Row Arith(const char* ps, const char* pd, const char* sd, const char* ss)
{
    // The parameters follow the column order, so the scalar double name comes before the scalar
    // single one. The scalar entries are fixed in size: with VEX.L = 1 vaddss still reads 4 bytes,
    // where vaddps goes from 16 to 32.
    return {{Ent(SSE, 16, ps), Ent(SSE2, 16, pd), Ent(SSE2 | FX, 8, sd), Ent(SSE | FX, 4, ss)}};
}
// Packed bitwise operations, single and double.
constexpr Row Logic(const char* ps, const char* pd) { return {{Ent(SSE, 16, ps), Ent(SSE2, 16, pd), X, X}}; }
// A shift-group member: MMX, and for a v-form name the SSE form with 66.
constexpr Row Shift(const char* mmx, const char* v)
{
    // A null name leaves its column empty, as for vpsrldq and vpslldq, which have no MMX form. NM
    // refuses the memory encodings, since the operand is a register shifted by an immediate. The
    // sizes given here are not used by MediaRouteShiftImm, which works out its own.
    return {{mmx ? Ent(MEDIA_MMX | NM, 8, mmx, MediaRouteShiftImm) : X, v ? Ent(SSE2 | NM | L0, 16, v, MediaRouteShiftImm) : X,
             X, X}};
}

// In media-identifier order: 0 is not assigned, 1 to 107 follow the media
// opcodes of the 0F map from 0F 10 to 0F FE, 108 to 117 the shift groups.
constexpr Row kRows0F[MEDIA_0F_ROWS] = {
    {{X, X, X, X}},
    // 0F 10, 11
    {{Ent(SSE | NV, 16, "vmovups"), Ent(SSE2 | NV, 16, "vmovupd"), Ent(SSE2 | VNM | FX, 8, "vmovsd"),
      Ent(SSE | VNM | FX, 4, "vmovss")}},
    {{Store(SSE | NV, 16, "vmovups"), Store(SSE2 | NV, 16, "vmovupd"), Store(SSE2 | VNM | FX, 8, "vmovsd"),
      Store(SSE | VNM | FX, 4, "vmovss")}},
    // 0F 12, 13
    {{Ent(SSE | L0 | FX, 8, "vmovlps"), Ent(SSE2 | L0 | MO | FX, 8, "vmovlpd"), Ent(SSE3 | NV, 8, "vmovddup"),
      Ent(SSE3 | NV, 16, "vmovsldup")}},
    {{Store(SSE | L0 | NV | MO | FX, 8, "vmovlps"), Store(SSE2 | L0 | NV | MO | N66R | FX, 8, "vmovlpd"), X, X}},
    // 0F 14, 15
    {{Ent(SSE, 16, "vunpcklps"), Ent(SSE2, 16, "vunpcklpd"), X, X}},
    {{Ent(SSE, 16, "vunpckhps"), Ent(SSE2, 16, "vunpckhpd"), X, X}},
    // 0F 16, 17
    {{Ent(SSE | L0 | FX, 8, "vmovhps"), Ent(SSE2 | L0 | MO | FX, 8, "vmovhpd"), X, Ent(SSE3 | NV, 16, "vmovshdup")}},
    {{Store(SSE | L0 | NV | MO | FX, 8, "vmovhps"), Store(SSE2 | L0 | NV | MO | N66R | FX, 8, "vmovhpd"), X, X}},
    // 0F 28, 29
    {{Ent(SSE | NV | AL, 16, "vmovaps"), Ent(SSE2 | NV | AL, 16, "vmovapd"), X, X}},
    {{Store(SSE | NV | AL, 16, "vmovaps"), Store(SSE2 | NV | AL, 16, "vmovapd"), X, X}},
    // 0F 2A
    {{Ent(SSE | NOVEX, 8, "cvtpi2ps"), Ent(SSE2 | NOVEX, 8, "cvtpi2pd"),
      Ent(SSE2 | FX, 8, "vcvtsi2sd", MediaRouteMovdLoad), Ent(SSE | FX, 4, "vcvtsi2ss", MediaRouteMovdLoad)}},
    // 0F 2B
    {{Store(SSE2 | NV | MO | AL, 16, "vmovntps"), Store(SSE2 | NV | MO | AL, 16, "vmovntpd"), X, X}},
    // 0F 2C, 2D
    {{Ent(SSE | NOVEX | FX, 8, "cvttps2pi"), Ent(SSE2 | NOVEX | FX, 16, "cvttpd2pi"),
      Ent(SSE2 | NV | L0, 8, "vcvttsd2si", MediaRouteCvtToGpr), Ent(SSE | NV | L0, 4, "vcvttss2si", MediaRouteCvtToGpr)}},
    {{Ent(SSE | NOVEX | FX, 8, "cvtps2pi"), Ent(SSE2 | NOVEX | FX, 16, "cvtpd2pi"),
      Ent(SSE2 | NV | L0, 8, "vcvtsd2si", MediaRouteCvtToGpr), Ent(SSE | NV | L0, 4, "vcvtss2si", MediaRouteCvtToGpr)}},
    // 0F 2E, 2F
    {{Ent(SSE | NV | FX, 4, "vucomiss"), Ent(SSE2 | NV | FX, 8, "vucomisd"), X, X}},
    {{Ent(SSE | NV | FX, 4, "vcomiss"), Ent(SSE2 | NV | FX, 8, "vcomisd"), X, X}},
    // 0F 50
    {{Ent(SSE | NV | NM, 0, "vmovmskps", MediaRouteMoveMask), Ent(SSE2 | NV | NM, 0, "vmovmskpd", MediaRouteMoveMask),
      X, X}},
    // 0F 51 to 53
    {{Ent(SSE | NV, 16, "vsqrtps"), Ent(SSE2 | NV, 16, "vsqrtpd"), Ent(SSE2 | FX, 8, "vsqrtsd"),
      Ent(SSE | FX, 4, "vsqrtss")}},
    {{Ent(SSE | NV, 16, "vrsqrtps"), X, X, Ent(SSE | FX, 4, "vrsqrtss")}},
    {{Ent(SSE | NV, 16, "vrcpps"), X, X, Ent(SSE | FX, 4, "vrcpss")}},
    // 0F 54 to 57
    Logic("vandps", "vandpd"),
    Logic("vandnps", "vandnpd"),
    Logic("vorps", "vorpd"),
    Logic("vxorps", "vxorpd"),
    // 0F 58, 59
    Arith("vaddps", "vaddpd", "vaddsd", "vaddss"),
    Arith("vmulps", "vmulpd", "vmulsd", "vmulss"),
    // 0F 5A, 5B
    // The widening conversions read half their result's width: 16 bytes
    // with VEX.L = 1, as VCVTPH2PS does.
    {{Ent(SSE2 | NV, 8, "vcvtps2pd", MediaRouteCvtPh2Ps), Ent(SSE2 | NV, 16, "vcvtpd2ps"), Ent(SSE2 | FX, 8, "vcvtsd2ss"),
      Ent(SSE2 | FX, 4, "vcvtss2sd")}},
    {{Ent(SSE2 | NV, 16, "vcvtdq2ps"), Ent(SSE2 | NV, 16, "vcvtps2dq"), X, Ent(SSE2 | NV, 16, "vcvttps2dq")}},
    // 0F 5C to 5F
    Arith("vsubps", "vsubpd", "vsubsd", "vsubss"),
    Arith("vminps", "vminpd", "vminsd", "vminss"),
    Arith("vdivps", "vdivpd", "vdivsd", "vdivss"),
    Arith("vmaxps", "vmaxpd", "vmaxsd", "vmaxss"),
    // 0F 60 to 6B
    Int("punpcklbw", "vpunpcklbw", 4, SSE),
    Int("punpcklwd", "vpunpcklwd", 4, SSE),
    Int("punpckldq", "vpunpckldq", 4, SSE),
    Int("packsswb", "vpacksswb", 8, SSE),
    Int("pcmpgtb", "vpcmpgtb", 8, SSE),
    Int("pcmpgtw", "vpcmpgtw", 8, SSE),
    Int("pcmpgtd", "vpcmpgtd", 8, SSE),
    Int("packuswb", "vpackuswb", 8, SSE),
    Int("punpckhbw", "vpunpckhbw", 8, SSE),
    Int("punpckhwd", "vpunpckhwd", 8, SSE),
    Int("punpckhdq", "vpunpckhdq", 8, SSE),
    Int("packssdw", "vpackssdw", 8, SSE),
    // 0F 6C, 6D
    {{X, Ent(SSE2 | L0, 16, "vpunpcklqdq"), X, X}},
    {{X, Ent(SSE2 | L0, 16, "vpunpckhqdq"), X, X}},
    // 0F 6E, 6F
    {{Mmx("movd", 4, MediaRouteMovdLoad), Ent(SSE2 | NV | L0, 4, "vmovd", MediaRouteMovdLoad), X, X}},
    {{Mmx("movq"), Ent(SSE2 | NV | AL, 16, "vmovdqa"), X, Ent(SSE2 | NV, 16, "vmovdqu")}},
    // 0F 70
    {{Ent(SSE | NOVEX | FX, 8, "pshufw"), Ent(SSE2 | NV | L0, 16, "vpshufd"), Ent(SSE2 | NV | L0, 16, "vpshuflw"),
      Ent(SSE2 | NV | L0, 16, "vpshufhw")}},
    // 0F 74 to 76
    Int("pcmpeqb", "vpcmpeqb"),
    Int("pcmpeqw", "vpcmpeqw"),
    Int("pcmpeqd", "vpcmpeqd"),
    // 0F 7C, 7D
    {{X, Ent(SSE3, 16, "vhaddpd"), Ent(SSE3, 16, "vhaddps"), X}},
    {{X, Ent(SSE3, 16, "vhsubpd"), Ent(SSE3, 16, "vhsubps"), X}},
    // 0F 7E, 7F
    {{Mmx("movd", 4, MediaRouteMovdStore), Ent(SSE2 | NV | L0, 4, "vmovd", MediaRouteMovdStore), X,
      Ent(SSE | NV | L0 | FX | SW, 8, "vmovq")}},
    {{{MEDIA_MMX | FX, MediaRouteStore, "movq", 8}, Store(SSE2 | NV | AL, 16, "vmovdqa"), X,
      Store(SSE2 | NV, 16, "vmovdqu")}},
    // 0F C2
    Arith("vcmpps", "vcmppd", "vcmpsd", "vcmpss"),
    // 0F C4 to C6
    {{Ent(SSE | NOVEX | FX, 2, "pinsrw", MediaRouteInsertWord), Ent(SSE2 | L0 | FX, 2, "vpinsrw", MediaRouteInsertWord),
      X, X}},
    {{Ent(SSE | NOVEX | NM, 0, "pextrw", MediaRouteMoveMask), Ent(SSE | NV | NM | L0, 0, "vpextrw", MediaRouteMoveMask),
      X, X}},
    Logic("vshufps", "vshufpd"),
    // 0F D0
    {{X, Ent(SSE3, 16, "vaddsubpd"), Ent(SSE3, 16, "vaddsubps"), X}},
    // 0F D1 to D5
    Int("psrlw", "vpsrlw"),
    Int("psrld", "vpsrld"),
    Int("psrlq", "vpsrlq"),
    Int("paddq", "vpaddq"),
    Int("pmullw", "vpmullw"),
    // 0F D6, D7
    {{X, Store(SSE2 | NV | L0 | FX, 8, "vmovq"), Ent(SSE2 | NOVEX | NM, 8, "movdq2q", MediaRouteShiftImm),
      Ent(SSE2 | NOVEX | NM, 8, "movq2dq", MediaRouteShiftImm)}},
    {{Ent(SSE | NOVEX | NM, 0, "pmovmskb", MediaRouteMoveMask),
      Ent(SSE2 | NV | NM | L0, 0, "vpmovmskb", MediaRouteMoveMask), X, X}},
    // 0F D8 to DF
    Int("psubusb", "vpsubusb"),
    Int("psubusw", "vpsubusw"),
    Int("pminub", "vpminub"),
    Int("pand", "vpand"),
    Int("paddusb", "vpaddusb"),
    Int("paddusw", "vpaddusw"),
    Int("pmaxub", "vpmaxub"),
    Int("pandn", "vpandn"),
    // 0F E0 to E5
    Int("pavgb", "vpavgb"),
    Int("psraw", "vpsraw"),
    Int("psrad", "vpsrad"),
    Int("pavgw", "vpavgw"),
    Int("pmulhuw", "vpmulhuw"),
    Int("pmulhw", "vpmulhw"),
    // 0F E6, E7
    {{X, Ent(SSE2 | NV, 16, "vcvttpd2dq"), Ent(SSE2 | NV, 16, "vcvtpd2dq"), Ent(SSE2 | NV, 8, "vcvtdq2pd", MediaRouteCvtPh2Ps)}},
    {{Store(SSE2 | NOVEX | MO | NV | FX, 8, "movntq"), Store(SSE2 | NV | MO | AL, 16, "vmovntdq"), X, X}},
    // 0F E8 to EF
    Int("psubsb", "vpsubsb"),
    Int("psubsw", "vpsubsw"),
    Int("pminsw", "vpminsw"),
    Int("por", "vpor"),
    Int("paddsb", "vpaddsb"),
    Int("paddsw", "vpaddsw"),
    Int("pmaxsw", "vpmaxsw"),
    Int("pxor", "vpxor"),
    // 0F F0
    {{X, X, Ent(SSE3 | NV | MO, 16, "vlddqu"), X}},
    // 0F F1 to F6
    Int("psllw", "vpsllw"),
    Int("pslld", "vpslld"),
    Int("psllq", "vpsllq"),
    Int("pmuludq", "vpmuludq"),
    Int("pmaddwd", "vpmaddwd"),
    Int("psadbw", "vpsadbw"),
    // 0F F7
    {{Ent(SSE | NOVEX | NM, 8, "maskmovq", MediaRouteMaskMove),
      Ent(SSE2 | NV | NM | L0, 16, "vmaskmovdqu", MediaRouteMaskMove), X, X}},
    // 0F F8 to FE
    Int("psubb", "vpsubb"),
    Int("psubw", "vpsubw"),
    Int("psubd", "vpsubd"),
    Int("psubq", "vpsubq"),
    Int("paddb", "vpaddb"),
    Int("paddw", "vpaddw"),
    Int("paddd", "vpaddd"),
    // 0F 71 /2, /4, /6; 0F 72 /2, /4, /6; 0F 73 /2, /3, /6, /7
    Shift("psrlw", "vpsrlw"),
    Shift("psraw", "vpsraw"),
    Shift("psllw", "vpsllw"),
    Shift("psrld", "vpsrld"),
    Shift("psrad", "vpsrad"),
    Shift("pslld", "vpslld"),
    Shift("psrlq", "vpsrlq"),
    Shift(nullptr, "vpsrldq"),
    Shift("psllq", "vpsllq"),
    Shift(nullptr, "vpslldq"),
};

// Rows missing from the initializer are zero-filled at the end of the array, whichever row was
// left out. The last name would then be a null pointer, and reading it in a constant expression
// stops the build. Column 1 is tested because column 0 of that row is the empty entry.
constexpr bool RowsComplete()
{
    // The last row is a shift-group member: an entry left out above would
    // leave it empty.
    return kRows0F[MEDIA_0F_ROWS - 1].a[1].pszMnemonic[0] == 'v';
}
// This proves the number of rows and not their order: two rows exchanged in the middle still pass,
// and each identifier would then run under the other's rules. Too many rows already fail to
// compile, because the array's size is given.
static_assert(RowsComplete(), "one row per media identifier");

constexpr void Build0F(MediaTables& t)
{
    // A row's position is its media identifier, so a0F[1][3] is the F3 form of 0F 10, vmovss with
    // 4 bytes. Every cell is written, with unsupported forms already holding the empty entry.
    for (u32 r = 0; r < MEDIA_0F_ROWS; r++)
        for (u32 c = 0; c < 4; c++)
            t.a0F[r][c] = kRows0F[r].a[c];
}


// 0F 38: the SSSE3 rows have an MMX form without 66; every other row only
// a form with 66.
constexpr void Build0F38(MediaTables& t)
{
    // The fill has to come first. The structure starts out zeroed, which would leave a null route
    // in each opcode not listed below, and MediaRun calls the route without testing it.
    for (auto& row : t.a0F38)
        row[0] = row[1] = X;
    // One opcode with two names, because these instructions exist for MMX registers and, with 66,
    // for XMM registers.
    struct Ssse3Row {
        // The opcode byte that follows 0F 38; it is used directly as the row number.
        u8 uOpcode;
        const char* pszMmx;
        // The leading "v" is required: MediaInstrName skips it when it names the legacy encoding.
        const char* pszV;
    };
    constexpr Ssse3Row kSsse3[] = {
        {0x00, "pshufb", "vpshufb"},     {0x01, "phaddw", "vphaddw"},     {0x02, "phaddd", "vphaddd"},
        {0x03, "phaddsw", "vphaddsw"},   {0x04, "pmaddubsw", "vpmaddubsw"}, {0x05, "phsubw", "vphsubw"},
        {0x06, "phsubd", "vphsubd"},     {0x07, "phsubsw", "vphsubsw"},   {0x08, "psignb", "vpsignb"},
        {0x09, "psignw", "vpsignw"},     {0x0A, "psignd", "vpsignd"},     {0x0B, "pmulhrsw", "vpmulhrsw"},
        {0x1C, "pabsb", "vpabsb"},       {0x1D, "pabsw", "vpabsw"},       {0x1E, "pabsd", "vpabsd"},
    };
    for (const Ssse3Row& r : kSsse3) {
        // The absolute-value instructions, 1C to 1E, have a single source, so their VEX.vvvv must
        // be 1111. The others, 00 to 0B, take their first source from vvvv and leave it free.
        const u64 vvvv = r.uOpcode >= 0x1C ? NV : 0;
        // The MMX form carries the SSSE3 code and not MEDIA_MMX, so it goes through
        // SseCheckException at level 3. NOVEX is needed for the same reason: the MMX test in
        // MediaVexCheck does not catch it.
        t.a0F38[r.uOpcode][0] = Ent(SSSE3 | NOVEX, 8, r.pszMmx, MediaRouteSsse3);
        // The 8 and 16 given in these two entries agree with what MediaRouteSsse3 chooses itself
        // from the 66 prefix; the route does not use the size passed to it.
        t.a0F38[r.uOpcode][1] = Ent(SSSE3 | L0 | vvvv, 16, r.pszV, MediaRouteSsse3);
    }
    // The entry is stored whole, since these forms differ in feature code, flags and route and not
    // just in name.
    struct With66 {
        u8 uOpcode;
        E entry;
    };
    // The size is what is read from memory, not the register width. The widening moves read 16
    // bytes divided by their ratio: byte to word 8, byte to dword 4, byte to qword 2. The
    // broadcasts need FX because VEX.L = 1 would otherwise make vbroadcastsd read 32 bytes instead
    // of 8. The stores 2E and 2F carry SW so that their memory operand is in slot 0 for
    // MediaRouteStore, while the loads 2C and 2D use the default route. The entries with NOVEX
    // have names without "v".
    const With66 kWith66[] = {
        {0x0C, Ent(AVX | W0, 16, "vpermilps")},
        {0x0D, Ent(AVX | W0, 16, "vpermilpd")},
        {0x0E, Ent(AVX | W0 | NV, 16, "vtestps")},
        {0x0F, Ent(AVX | W0 | NV, 16, "vtestpd")},
        {0x10, Ent(SSE41 | NOVEX, 16, "pblendvb", MediaRouteSsse3)},
        {0x13, Ent(F16C | W0 | NV, 8, "vcvtph2ps", MediaRouteCvtPh2Ps)},
        {0x14, Ent(SSE41 | NOVEX, 16, "blendvps", MediaRouteSsse3)},
        {0x15, Ent(SSE41 | NOVEX, 16, "blendvpd", MediaRouteSsse3)},
        {0x17, Ent(SSE41 | NV, 16, "vptest")},
        {0x18, Ent(AVX | L0 | W0 | NV | MO | FX, 4, "vbroadcastss")},
        {0x19, Ent(AVX | L1 | W0 | NV | MO | FX, 8, "vbroadcastsd")},
        {0x1A, Ent(AVX | L1 | W0 | NV | MO | FX, 16, "vbroadcastf128")},
        {0x20, Ent(SSE41 | NV | L0 | FX, 8, "vpmovsxbw")},
        {0x21, Ent(SSE41 | NV | L0 | FX, 4, "vpmovsxbd")},
        {0x22, Ent(SSE41 | NV | L0 | FX, 2, "vpmovsxbq")},
        {0x23, Ent(SSE41 | NV | L0 | FX, 8, "vpmovsxwd")},
        {0x24, Ent(SSE41 | NV | L0 | FX, 4, "vpmovsxwq")},
        {0x25, Ent(SSE41 | NV | L0 | FX, 8, "vpmovsxdq")},
        {0x28, Ent(SSE41 | L0, 16, "vpmuldq", MediaRouteSsse3)},
        {0x29, Ent(SSE41 | L0, 16, "vpcmpeqq", MediaRouteSsse3)},
        {0x2A, Ent(SSE41 | NV | L0 | MO | AL, 16, "vmovntdqa")},
        {0x2B, Ent(SSE41 | L0, 16, "vpackusdw", MediaRouteSsse3)},
        {0x2C, Ent(AVX | W0 | MO, 16, "vmaskmovps")},
        {0x2D, Ent(AVX | W0 | MO, 16, "vmaskmovpd")},
        {0x2E, Store(AVX | W0 | MO | SW, 16, "vmaskmovps")},
        {0x2F, Store(AVX | W0 | MO | SW, 16, "vmaskmovpd")},
        {0x30, Ent(SSE41 | NV | L0 | FX, 8, "vpmovzxbw")},
        {0x31, Ent(SSE41 | NV | L0 | FX, 4, "vpmovzxbd")},
        {0x32, Ent(SSE41 | NV | L0 | FX, 2, "vpmovzxbq")},
        {0x33, Ent(SSE41 | NV | L0 | FX, 8, "vpmovzxwd")},
        {0x34, Ent(SSE41 | NV | L0 | FX, 4, "vpmovzxwq")},
        {0x35, Ent(SSE41 | NV | L0 | FX, 8, "vpmovzxdq")},
        {0x37, Ent(SSE42 | L0, 16, "vpcmpgtq", MediaRouteSsse3)},
        {0x38, Ent(SSE41 | L0, 16, "vpminsb", MediaRouteSsse3)},
        {0x39, Ent(SSE41 | L0, 16, "vpminsd", MediaRouteSsse3)},
        {0x3A, Ent(SSE41 | L0, 16, "vpminuw", MediaRouteSsse3)},
        {0x3B, Ent(SSE41 | L0, 16, "vpminud", MediaRouteSsse3)},
        {0x3C, Ent(SSE41 | L0, 16, "vpmaxsb", MediaRouteSsse3)},
        {0x3D, Ent(SSE41 | L0, 16, "vpmaxsd", MediaRouteSsse3)},
        {0x3E, Ent(SSE41 | L0, 16, "vpmaxuw", MediaRouteSsse3)},
        {0x3F, Ent(SSE41 | L0, 16, "vpmaxud", MediaRouteSsse3)},
        {0x40, Ent(SSE41 | L0, 16, "vpmulld", MediaRouteSsse3)},
        {0x41, Ent(SSE41 | NV | L0, 16, "vphminposuw", MediaRouteSsse3)},
        {0xDB, Ent(AES | NV | L0, 16, "vaesimc", MediaRouteSsse3)},
        {0xDC, Ent(AES | L0, 16, "vaesenc", MediaRouteSsse3)},
        {0xDD, Ent(AES | L0, 16, "vaesenclast", MediaRouteSsse3)},
        {0xDE, Ent(AES | L0, 16, "vaesdec", MediaRouteSsse3)},
        {0xDF, Ent(AES | L0, 16, "vaesdeclast", MediaRouteSsse3)},
    };
    // Only the column with 66 is written. The same opcode without 66 keeps the empty entry and
    // raises #UD. None of these opcodes is also in the SSSE3 list; a repeated one would silently
    // replace the earlier entry.
    for (const With66& r : kWith66)
        t.a0F38[r.uOpcode][1] = r.entry;
}

// One entry per opcode is enough here, because Em_SSE4_3A_func refuses every opcode but 0F when 66
// is absent.
constexpr void Build0F3A(MediaTables& t)
{
    // As in the 0F 38 map, the empty entry goes everywhere first, so that an unlisted opcode has a
    // route to call.
    for (E& e : t.a0F3A)
        e = X;
    struct Entry3A {
        // The opcode byte after 0F 3A, again the index into the table.
        u8 uOpcode;
        E entry;
    };
    // SW puts the destination of the extracts, and the memory operand of the implicit-length
    // string compares, in slot 0, where their routes look for it; the explicit-length compares are
    // read from slot 1 and have no SW. Several sizes are only nominal. vpextrd and vpinsrd move 8
    // bytes with REX.W and 4 without, vpinsrb reads 1 byte from memory but takes 4 from a
    // register, and palignr without 66 uses 8. For vcvtps2ph with VEX.L = 1 MediaRun passes 32 and
    // the route replaces it with 16.
    const Entry3A kEntries[] = {
        {0x04, Ent(AVX | NV | W0, 16, "vpermilps")},
        {0x05, Ent(AVX | NV | W0, 16, "vpermilpd")},
        {0x06, Ent(AVX | L1 | W0, 16, "vperm2f128")},
        {0x08, Ent(SSE41 | NV, 16, "vroundps")},
        {0x09, Ent(SSE41 | NV, 16, "vroundpd")},
        {0x0A, Ent(SSE41 | FX, 4, "vroundss")},
        {0x0B, Ent(SSE41 | FX, 8, "vroundsd")},
        {0x0C, Ent(SSE41, 16, "vblendps")},
        {0x0D, Ent(SSE41, 16, "vblendpd")},
        {0x0E, Ent(SSE41 | L0, 16, "vpblendw", MediaRouteSsse3)},
        // Also the MMX form without 66.
        {0x0F, Ent(SSSE3 | L0, 16, "vpalignr", MediaRouteSsse3)},
        {0x14, Ent(SSE41 | NV | L0 | FX | SW, 1, "vpextrb", MediaRouteExtract)},
        {0x15, Ent(SSE41 | NV | L0 | FX | SW, 2, "vpextrw", MediaRouteExtract)},
        {0x16, Ent(SSE41 | NV | L0 | SW, 4, "vpextrd", MediaRouteExtractDword)},
        {0x17, Ent(SSE41 | NV | L0 | FX | SW, 4, "vextractps", MediaRouteExtract)},
        {0x18, Ent(AVX | L1 | W0 | FX, 16, "vinsertf128")},
        {0x19, Store(AVX | L1 | W0 | NV | FX | SW, 16, "vextractf128")},
        {0x1D, Ent(F16C | W0 | NV | SW, 8, "vcvtps2ph", MediaRouteCvtPs2Ph)},
        {0x20, Ent(SSE41 | L0, 1, "vpinsrb", MediaRouteInsertByte)},
        {0x21, Ent(SSE41 | L0 | FX, 4, "vinsertps")},
        {0x22, Ent(SSE41 | L0, 4, "vpinsrd", MediaRouteMovdLoad)},
        {0x40, Ent(SSE41, 16, "vdpps")},
        {0x41, Ent(SSE41 | L0, 16, "vdppd")},
        {0x42, Ent(SSE41 | L0, 16, "vmpsadbw", MediaRouteSsse3)},
        {0x44, Ent(PCLMUL | L0, 16, "vpclmulqdq")},
        {0x4A, Ent(AVX | W0, 16, "vblendvps")},
        {0x4B, Ent(AVX | W0, 16, "vblendvpd")},
        {0x4C, Ent(AVX | W0 | L0, 16, "vpblendvb")},
        {0x60, Ent(SSE42 | NV | L0, 16, "vpcmpestrm", MediaRouteStrCmpExplicit)},
        {0x61, Ent(SSE42 | NV | L0, 16, "vpcmpestri", MediaRouteStrCmpExplicit)},
        {0x62, Ent(SSE42 | NV | L0 | SW, 16, "vpcmpistrm", MediaRouteStrCmpImplicit)},
        {0x63, Ent(SSE42 | NV | L0 | SW, 16, "vpcmpistri", MediaRouteStrCmpImplicit)},
        {0xDF, Ent(AES | NV | L0, 16, "vaeskeygenassist", MediaRouteSsse3)},
    };
    // Opcodes are unique in the list, so its order has no effect; with a duplicate, the later
    // entry would win without any message.
    for (const Entry3A& r : kEntries)
        t.a0F3A[r.uOpcode] = r.entry;
}

// Each of the three builders writes its own member of the structure, so they can run in any order,
// but all must run: a skipped one would leave null routes behind.
constexpr MediaTables BuildTables()
{
    // The braces zero the whole structure, so that nothing in the constant result is left
    // indeterminate before the builders fill it.
    MediaTables t{};
    Build0F(t);
    Build0F38(t);
    Build0F3A(t);
    return t;
}

} // namespace

// constinit makes the build fail if the tables cannot be computed at compile time. They are
// therefore complete before any start-up code runs, and as const data they can be read from every
// processor without a lock.
constinit const MediaTables g_MediaTables = BuildTables();

} // namespace Mon
