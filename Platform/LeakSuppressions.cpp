// Leaks inside libraries are not ours to report: the reference CPU emulator
// keeps translation blocks of code pages that the guest wrote to, and the
// user-mode network's clean-up misses a packet still queued for output when
// the machine stops with one in flight (a suspend catches one now and then).
// Read by the leak checker of sanitizer builds; unused otherwise.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libunicorn.so\n"
           "leak:libslirp.so\n";
}
