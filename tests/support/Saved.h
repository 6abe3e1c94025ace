// Puts a monitor global back as it was when the test ends.
#pragma once

template <class T>
struct Saved {
    explicit Saved(T& v) : ref(v), copy(v) {}
    ~Saved() { ref = copy; }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    T& ref;
    T copy;
};
