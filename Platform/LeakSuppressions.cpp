// Leaks inside the reference CPU emulator library (it keeps translation
// blocks of code pages that the guest wrote to) are not ours to report.
// Read by the leak checker of sanitizer builds; unused otherwise.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libunicorn.so\n";
}
