// The in-image test suites: each case runs on the e500 itself (big-endian, 32-bit) and
// reports through printk; the runner prints one summary line that the emulator test reads.
#pragma once

#include <varnu/printk.h>
#include <varnu/types.h>

namespace varnu::ktest {

struct result {
    unsigned checks;
    unsigned failures;
};

// The case being run; KTEST_EXPECT counts into it.
extern result* current_result;

inline bool expect(bool ok, const char* what, const char* file, int line)
{
    current_result->checks++;
    if (!ok) {
        current_result->failures++;
        printk(KERN_ERR "ktest: %s:%d: expected %s\n", file, line, what);
    }
    return ok;
}

struct test_case {
    const char* name;
    void (*run)();
};

}  // namespace varnu::ktest

#define KTEST_EXPECT(cond) ::varnu::ktest::expect((cond), #cond, __FILE__, __LINE__)
