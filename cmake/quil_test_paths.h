#pragma once
// Paths of this build that a test executable needs at run time: its data folder, the
// source and build folders, programs it starts. Each test executable gets one generated
// source that holds them (see quil_test_path in the top CMakeLists.txt), and macros such
// as QUIL_TEST_DATA_DIR call this function. No other object's command line then carries
// the paths of this checkout, so the compiler cache serves a clone at another path.

// The value of the named path; a name the executable was not given is a fault of the
// build and ends the program.
const char* quil_test_path(const char* name);
