// The sanitizer runtimes' defaults for the ARM unit tests under qemu-arm.
// The leak checker cannot run under the emulator (it stops the program's
// threads the way a debugger does); the fake firmware's ledger finds the
// stub's leaks instead.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1";
}
