// PLACEHOLDER for the TCP and XDP socket views' field conversions (see
// include/varnu/bpf_verifier.h): no helper hands out such a view yet, and should one appear
// before these are built, the verifier's rewrite refuses the unconverted access as a
// misconfiguration instead of running it.
#include <varnu/bpf_verifier.h>

namespace varnu {

u32 tcp_sock_view_convert(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }
u32 xdp_sock_view_convert(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

}  // namespace varnu
