// A library that registers as an extension but exports no entry point.
extern "C" __attribute__((visibility("default"))) int NotAnEntryPoint() {
    return 0;
}
