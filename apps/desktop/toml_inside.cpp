// toml++'s compiled part, built into the executable rather than loaded from libtomlplusplus at
// every helper start (the way toml++ documents for building it into a program).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
