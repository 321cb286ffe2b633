// The tests' own program type (tests/host/bpf/verifier_test_type.h) in the test image: put in
// the program-type tables at boot, so that user-space checks load and run programs of it
// through the bpf system call.
#include <varnu/init.h>
#include <varnu/printk.h>

#include "../../host/bpf/verifier_test_type.h"

namespace varnu {

namespace {

int test_prog_type_init()
{
    int err = bpf_prog_type_install(TEST_PROG_TYPE, &test_prog_verifier_ops, &test_prog_run_ops);
    if (err)
        pr_err("bpf: the tests' program type %u: error %d\n", TEST_PROG_TYPE, err);
    return err;
}

}  // namespace

late_initcall(test_prog_type_init);

}  // namespace varnu
