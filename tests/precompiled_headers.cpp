// The source of test_precompiled_headers (tests/CMakeLists.txt): the target exists for the
// precompiled header the test executables share, and a target needs a source.
