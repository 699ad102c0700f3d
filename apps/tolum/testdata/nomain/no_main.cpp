// A library without the plug-in entry: tolum must refuse it.
extern "C" __attribute__((visibility("default"))) int tolum_test_nothing() { return 0; }
