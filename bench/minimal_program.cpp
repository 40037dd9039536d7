// The yardstick of the hook helper benchmark: a C++ program that starts and exits.
#include <cstdio>

int main() { return std::fflush(stdout); }
