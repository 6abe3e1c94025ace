// PLAT_ASAN: whether this file is built with AddressSanitizer. GCC says so
// with __SANITIZE_ADDRESS__, Clang 14 only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PLAT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAT_ASAN 1
#endif
#endif
#ifndef PLAT_ASAN
#define PLAT_ASAN 0
#endif
