// PLACEHOLDER for the socket views' field conversions (see include/varnu/bpf_verifier.h):
// until the socket records' program views are built, no access is converted, which the
// verifier's rewrite refuses as a misconfiguration instead of running an unconverted access.
#include <varnu/bpf_verifier.h>

namespace varnu {

u32 sock_convert_access(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }
u32 tcp_sock_convert_access(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }
u32 xdp_sock_convert_access(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

}  // namespace varnu
