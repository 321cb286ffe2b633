// Runs every in-image suite after the last initcall level and prints
// "kernel tests: N passed, N failed".
#include "ktest.h"

namespace varnu::ktest {

result* current;

extern const test_case library_cases[];
extern const unsigned library_case_count;

}  // namespace varnu::ktest

using namespace varnu;

extern "C" void kernel_tests_run()
{
    unsigned passed = 0, failed = 0;
    for (unsigned i = 0; i < ktest::library_case_count; i++) {
        const ktest::test_case& c = ktest::library_cases[i];
        ktest::result r = {0, 0};
        ktest::current = &r;
        c.run();
        ktest::current = nullptr;
        if (r.failures || !r.checks) {
            failed++;
            printk(KERN_ERR "ktest: %s FAILED (%u of %u checks)\n", c.name, r.failures, r.checks);
        } else {
            passed++;
            printk(KERN_INFO "ktest: %s ok (%u checks)\n", c.name, r.checks);
        }
    }
    printk(KERN_NOTICE "kernel tests: %u passed, %u failed\n", passed, failed);
}
