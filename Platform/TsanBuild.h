// PLAT_TSAN: whether this file is built with ThreadSanitizer (GCC says so
// with __SANITIZE_THREAD__, Clang only through __has_feature), and the
// tool's annotation that makes it forget a range instead of counting a
// change of mapping as a write to it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_TSAN 1
#endif
#endif
#ifndef PLAT_TSAN
#define PLAT_TSAN 0
#endif

#if PLAT_TSAN
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace Plat {

// While a thread ignores its writes, the tool resets the shadow of what it
// maps rather than recording a write by the mapping thread.
struct TsanForgetMappedRange {
    TsanForgetMappedRange()
    {
#if PLAT_TSAN
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~TsanForgetMappedRange()
    {
#if PLAT_TSAN
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
    }
};

} // namespace Plat
