// Puts a monitor global back as it was when the test ends.
#pragma once

#include <algorithm>
#include <cstddef>

template <class T>
struct Saved {
    explicit Saved(T& v) : ref(v), copy(v) {}
    ~Saved() { ref = copy; }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    T& ref;
    T copy;
};

// An array of records, such as one per VCPU.
template <class T, std::size_t N>
struct Saved<T[N]> {
    explicit Saved(T (&v)[N]) : ref(v) { std::copy(v, v + N, copy); }
    ~Saved() { std::copy(copy, copy + N, ref); }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    T (&ref)[N];
    T copy[N];
};
