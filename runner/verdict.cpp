#include "verdict.h"

#include <chrono>
#include <cstdio>

void verdict_write(const char* code, const tVerdict& verdict) {
    if (verdict.passed) {
        return;
    }
    std::string line = std::string(code) + ": " + verdict.reason + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

double verdict_clock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
