// A library for the dynamic-library tests: one exported entry and, unlike an
// executable, no version block.
extern "C" __attribute__((visibility("default"))) int kv_test_entry() { return 4242; }
