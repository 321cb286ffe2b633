// PLACEHOLDER for the XDP socket view's field conversion (see include/varnu/bpf_verifier.h):
// this system has no XDP sockets, so no helper hands out such a view; should one appear, the
// verifier's rewrite refuses the unconverted access as a misconfiguration instead of running
// it.
#include <varnu/bpf_verifier.h>

namespace varnu {

u32 xdp_sock_convert_access(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

}  // namespace varnu
