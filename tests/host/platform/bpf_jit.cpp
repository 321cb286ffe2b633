// The classic filter compiler in the host build: the e500 compiler itself, so that host tests
// read the words it emits. The host never runs an image (the switch is off unless a test of
// the compiler turns it on, and those tests only read the code), and the load helpers that
// generated code calls are the e500's assembly: here they are only addresses, and a call
// would be a fault of the test.
#include "../../../arch/powerpc/net/bpf_jit_comp.cpp"

namespace {
[[noreturn]] void host_has_no_load_helpers() { __builtin_trap(); }
}  // namespace

extern "C" {
void bpf_jit_load_word() { host_has_no_load_helpers(); }
void bpf_jit_load_word_positive_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_word_negative_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_half() { host_has_no_load_helpers(); }
void bpf_jit_load_half_positive_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_half_negative_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_byte() { host_has_no_load_helpers(); }
void bpf_jit_load_byte_positive_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_byte_negative_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_iphdr_len() { host_has_no_load_helpers(); }
void bpf_jit_load_iphdr_len_positive_offset() { host_has_no_load_helpers(); }
void bpf_jit_load_iphdr_len_negative_offset() { host_has_no_load_helpers(); }
}
