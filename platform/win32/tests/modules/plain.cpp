// A library without an ordinal table that links one which has a table.
extern "C" int EntryOne();
extern "C" __attribute__((visibility("default"))) int PlainEntry() {
    return EntryOne() + 10;
}
