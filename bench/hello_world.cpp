// The yardstick of the whole-process benchmarks: the least a C++ console
// program costs to start, print a line and end.
#include <iostream>

int main() {
    std::cout << "Hello, world!\n";
}
