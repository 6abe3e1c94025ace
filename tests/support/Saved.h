// Puts a monitor global back as it was when the test ends. The copy lives on
// the heap: a fixture that saves the whole monitor state would otherwise be
// megabytes long, past the object size the sanitizer's vptr check accepts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

template <class T>
struct Saved {
    explicit Saved(T& v) : ref(v), held(std::make_unique<T>(v)), copy(*held) {}
    ~Saved() { ref = copy; }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    T& ref;
    std::unique_ptr<T> held;
    T& copy;
};

// An array of records, such as one per VCPU.
template <class T, std::size_t N>
struct Saved<T[N]> {
    explicit Saved(T (&v)[N]) : ref(v), copy(std::make_unique<T[]>(N)) { std::copy(v, v + N, copy.get()); }
    ~Saved() { std::copy(copy.get(), copy.get() + N, ref); }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    T (&ref)[N];
    std::unique_ptr<T[]> copy;
};
