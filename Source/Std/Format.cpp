// The formatter behind every log line, message and dump: one pass over the
// format, digits in a small local buffer, nothing written past the end.
#include "Std/Runtime.h"

namespace Mon {

namespace {

enum FmtFlag : u32 {
    FMT_LEFT = 1,    // '-'
    FMT_PLUS = 2,    // '+'
    FMT_SPACE = 4,   // ' '
    FMT_ALT = 8,     // '#'
    FMT_ZERO = 16,   // '0'
};

enum FmtLength : u32 {
    FMT_LEN_NONE,
    FMT_LEN_HH,
    FMT_LEN_H,
    FMT_LEN_L,       // 32 bits
    FMT_LEN_LL,
    FMT_LEN_I64,
    FMT_LEN_I32,
    FMT_LEN_I,       // lone I: 64 bits
    FMT_LEN_Z,       // z and t: 64 bits for the unsigned conversions
};

struct FmtOut {
    char* pPos;
    char* pEnd;
};

struct FmtSpec {
    u32 uFlags;
    i32 iWidth;
    i32 iPrecision;  // -1 when none was given
};

inline bool FmtPut(FmtOut& out, char c)
{
    if (out.pPos == out.pEnd)
        return false;
    *out.pPos++ = c;
    return true;
}

bool FmtRepeat(FmtOut& out, char c, i64 count)
{
    for (; count > 0; count--)
        if (!FmtPut(out, c))
            return false;
    return true;
}

bool FmtWrite(FmtOut& out, const char* s, size_t n)
{
    for (; n; n--)
        if (!FmtPut(out, *s++))
            return false;
    return true;
}

// Pads to the width before the field, or after it with '-'.
bool FmtPadded(FmtOut& out, const FmtSpec& spec, const char* s, size_t n)
{
    i64 fill = (i64)spec.iWidth - (i64)n;
    if (!(spec.uFlags & FMT_LEFT) && !FmtRepeat(out, ' ', fill))
        return false;
    if (!FmtWrite(out, s, n))
        return false;
    return !(spec.uFlags & FMT_LEFT) || FmtRepeat(out, ' ', fill);
}

// Fill, prefix, precision zeros, digits; the fill comes before the prefix
// even when it is zeros ("%05d" of -42 is "00-42").
bool FmtNumber(FmtOut& out, const FmtSpec& spec, u64 magnitude, bool bNegative, u32 base, bool bUpper,
               u32 minDigits)
{
    const char* digitSet = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    u32 n = 0;
    if (base == 10) {
        do {
            digits[sizeof digits - ++n] = digitSet[magnitude % 10];
            magnitude /= 10;
        } while (magnitude);
    } else {
        u32 shift = base == 16 ? 4 : 3;
        do {
            digits[sizeof digits - ++n] = digitSet[magnitude & (base - 1)];
            magnitude >>= shift;
        } while (magnitude);
    }

    const char* prefix = "";
    if (bNegative)
        prefix = "-";
    else if (base == 10 && (spec.uFlags & FMT_PLUS))
        prefix = "+";
    else if (base == 10 && (spec.uFlags & FMT_SPACE))
        prefix = " ";
    else if (spec.uFlags & FMT_ALT)
        prefix = base == 8 ? "0" : base == 16 ? (bUpper ? "0X" : "0x") : "";
    size_t prefixLen = strlen(prefix);

    i64 minimum = spec.iPrecision > (i64)minDigits ? spec.iPrecision : (i64)minDigits;
    i64 zeros = minimum > (i64)n ? minimum - (i64)n : 0;
    i64 fill = (i64)spec.iWidth - (i64)(prefixLen + zeros + n);

    if (!(spec.uFlags & FMT_LEFT) && !FmtRepeat(out, (spec.uFlags & FMT_ZERO) ? '0' : ' ', fill))
        return false;
    if (!FmtWrite(out, prefix, prefixLen) || !FmtRepeat(out, '0', zeros) ||
        !FmtWrite(out, digits + sizeof digits - n, n))
        return false;
    return !(spec.uFlags & FMT_LEFT) || FmtRepeat(out, ' ', fill);
}

// Widths and precisions beyond what an int holds stand at its maximum:
// such a field fills any buffer anyway.
constexpr i32 FMT_NUMBER_MAX = 0x7FFFFFFF;

const char* FmtParseNumber(const char* p, i32* pValue)
{
    i32 value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        i32 digit = *p - '0';
        value = value > (FMT_NUMBER_MAX - digit) / 10 ? FMT_NUMBER_MAX : value * 10 + digit;
    }
    *pValue = value;
    return p;
}

const char* FmtParseLength(const char* p, FmtLength* pLength)
{
    switch (*p) {
    case 'h':
        if (p[1] == 'h') {
            *pLength = FMT_LEN_HH;
            return p + 2;
        }
        *pLength = FMT_LEN_H;
        return p + 1;
    case 'l':
        if (p[1] == 'l') {
            *pLength = FMT_LEN_LL;
            return p + 2;
        }
        *pLength = FMT_LEN_L;
        return p + 1;
    case 'I':
        if (p[1] == '6' && p[2] == '4') {
            *pLength = FMT_LEN_I64;
            return p + 3;
        }
        if (p[1] == '3' && p[2] == '2') {
            *pLength = FMT_LEN_I32;
            return p + 3;
        }
        *pLength = FMT_LEN_I;
        return p + 1;
    case 'z':
    case 't':
        *pLength = FMT_LEN_Z;
        return p + 1;
    default:
        *pLength = FMT_LEN_NONE;
        return p;
    }
}

} // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    if (!buf || !fmt || !args)
        return -1;
    FmtOut out = { buf, buf + size };

    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            if (!FmtPut(out, *p))
                return -1;
            continue;
        }
        const char* directive = p++;
        if (*p == '%') {
            if (!FmtPut(out, '%'))
                return -1;
            continue;
        }

        FmtSpec spec = { 0, 0, -1 };
        for (;; p++) {
            if (*p == '-')
                spec.uFlags |= FMT_LEFT;
            else if (*p == '+')
                spec.uFlags |= FMT_PLUS;
            else if (*p == ' ')
                spec.uFlags |= FMT_SPACE;
            else if (*p == '#')
                spec.uFlags |= FMT_ALT;
            else if (*p == '0')
                spec.uFlags |= FMT_ZERO;
            else
                break;
        }
        if (*p == '*') {
            // A negative width is the '-' flag with its magnitude.
            int width = va_arg(args, int);
            if (width < 0) {
                spec.uFlags |= FMT_LEFT;
                width = width < -FMT_NUMBER_MAX ? FMT_NUMBER_MAX : -width;
            }
            spec.iWidth = width;
            p++;
        } else {
            p = FmtParseNumber(p, &spec.iWidth);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                // A negative precision counts as none.
                int precision = va_arg(args, int);
                spec.iPrecision = precision < 0 ? -1 : precision;
                p++;
            } else {
                p = FmtParseNumber(p, &spec.iPrecision);
            }
            if (spec.iPrecision >= 0)
                spec.uFlags &= ~FMT_ZERO;
        }
        FmtLength length;
        p = FmtParseLength(p, &length);
        bool bLong = length == FMT_LEN_LL || length == FMT_LEN_I64 || length == FMT_LEN_I;

        bool bOk;
        switch (*p) {
        case 'd':
        case 'i': {
            i64 value = bLong ? va_arg(args, i64) : (i64)va_arg(args, int);
            u64 magnitude = value < 0 ? 0 - (u64)value : (u64)value;
            bOk = FmtNumber(out, spec, magnitude, value < 0, 10, false, 1);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            u64 value;
            if (bLong || length == FMT_LEN_Z)
                value = va_arg(args, u64);
            else if (length == FMT_LEN_H || length == FMT_LEN_HH)
                value = (u64)(i64)va_arg(args, int);
            else
                value = va_arg(args, u32);
            u32 base = *p == 'u' ? 10 : *p == 'o' ? 8 : 16;
            bOk = FmtNumber(out, spec, value, false, base, *p == 'X', 1);
            break;
        }
        case 'p':
            // Always 16 digits: the precision has no say here.
            bOk = FmtNumber(out, { spec.uFlags, spec.iWidth, -1 }, (u64)va_arg(args, void*), false, 16, false, 16);
            break;
        case 'c': {
            // The width counts the blanks added, not the field.
            char c = (char)va_arg(args, int);
            if (spec.uFlags & FMT_LEFT)
                bOk = FmtPut(out, c) && FmtRepeat(out, ' ', spec.iWidth);
            else
                bOk = FmtRepeat(out, ' ', spec.iWidth) && FmtPut(out, c);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "(NULL)";
            size_t n = spec.iPrecision >= 0 ? strnlen(s, (size_t)spec.iPrecision) : strlen(s);
            bOk = FmtPadded(out, spec, s, n);
            break;
        }
        case 'n': {
            // Formats are string literals of the monitor (the build rejects
            // any other), never guest or host text, so %n cannot be aimed.
            size_t written = (size_t)(out.pPos - buf);
            void* target = va_arg(args, void*);
            if (length == FMT_LEN_NONE || length == FMT_LEN_L)
                *(int*)target = (int)written;
            else if (length == FMT_LEN_H)
                *(short*)target = (short)written;
            else if (length == FMT_LEN_HH)
                *(char*)target = (char)written;
            else
                *(u64*)target = written;
            bOk = true;
            break;
        }
        case '\0':
            // The format ends inside a directive: copy what there is and stop
            // at the terminator rather than read past it.
            bOk = FmtWrite(out, directive, (size_t)(p - directive));
            p--;
            break;
        default:
            bOk = FmtWrite(out, directive, (size_t)(p + 1 - directive));
            break;
        }
        if (!bOk)
            return -1;
    }

    if (!FmtPut(out, '\0'))
        return -1;
    return (int)(out.pPos - 1 - buf);
}

int (snprintf)(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int (snprintf_advance)(char** pBuf, size_t* pRemaining, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(*pBuf, *pRemaining, fmt, args);
    va_end(args);
    if (n != -1) {
        *pBuf += n;
        *pRemaining -= (size_t)n;
    }
    return n;
}

} // namespace Mon
