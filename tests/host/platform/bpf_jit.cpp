// The classic filter compiler in the host build: the e500 compiler itself, so that host tests
// read the words it emits. The host never runs an image (the switch is off unless a test of
// the compiler turns it on, and those tests only read the code), and the load helpers that
// generated code calls are the e500's assembly: here they are only addresses, and a call
// would be a fault of the test.
#include "../../../arch/powerpc/net/bpf_jit_comp.cpp"

namespace {
[[noreturn]] void host_has_no_load_helpers() { __builtin_trap(); }
}  // namespace

// A helper's three entries.
#define HOST_LOAD_HELPER(name)                                                 \
    extern "C" void name() { host_has_no_load_helpers(); }                     \
    extern "C" void name##_positive_offset() { host_has_no_load_helpers(); }   \
    extern "C" void name##_negative_offset() { host_has_no_load_helpers(); }

HOST_LOAD_HELPER(bpf_jit_load_word)
HOST_LOAD_HELPER(bpf_jit_load_half)
HOST_LOAD_HELPER(bpf_jit_load_byte)
HOST_LOAD_HELPER(bpf_jit_load_iphdr_len)
