// Simplest bodies of what program load calls in neighbouring files not merged yet: the
// verifier's entry (tag, log, last-instruction check), the socket filter's records.
#include <net/filter_prog_types.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "syscall.h"
#include "verifier_internal.h"

namespace varnu {

int bpf_verify_program(bpf_prog** progp, const ::bpf_attr* attr, ::bpf_attr __user*)
{
    bpf_prog* prog = *progp;
    auto* env = static_cast<verifier_env*>(kzalloc(sizeof(verifier_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    const auto& a = attr->load;
    int err = verifier_log_setup(&env->log, a.log_level, static_cast<char __user*>(bpf_user_ptr(a.log_buf)),
                                 a.log_size);
    if (err) {
        kfree(env);
        return err;
    }
    err = bpf_prog_compute_tag(prog);
    if (!err && prog->insns[prog->len - 1].code != (BPF_CLASS_JMP | BPF_OP_EXIT)) {
        verifier_msg(env, "last insn is not an exit or jmp\n");
        err = -EINVAL;
    }
    if (!err)
        verifier_msg(env, "processed %u insns\n", prog->len);
    err = verifier_log_result(&env->log, err);
    kfree(env);
    return err;
}

const bpf_verifier_ops socket_filter_verifier_ops = {};

int skb_test_run_op(bpf_prog*, const ::bpf_attr*, ::bpf_attr __user*) { return -ENOTSUPP; }

}  // namespace varnu
