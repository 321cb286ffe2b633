// Test runs of networking programs (net/bpf/test_run.cpp): a program run on a packet the
// caller supplies, `repeat` times, with the result, the packet as the program left it, the
// average run time and the changed context written back into the caller's request.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#include <uapi/varnu/bpf_test_run.h>

namespace varnu {

struct bpf_prog;

// `kattr` is the kernel's copy of the request, `uattr` the caller's, which gets the results.
// 0, or a negative error; the program's own result goes to the request's retval.
[[nodiscard]] int skb_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr,
                                    prog_test_run_request __user* uattr);
// The same for XDP programs (type 6): the data after 256 bytes of headroom, no context.
[[nodiscard]] int xdp_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr,
                                    prog_test_run_request __user* uattr);
// The same for flow-dissector programs (type 22): the dissection with the program on the
// caller's frame (its Ethernet type, the network header at 14), the keys as the data out; an
// input context is a keys record of which only the flags may be set.
[[nodiscard]] int flow_dissector_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr,
                                               prog_test_run_request __user* uattr);

}  // namespace varnu
