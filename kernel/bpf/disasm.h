// The instruction printer: one extended instruction as one line of text, handed to the
// caller's print function, and the names of the helper functions by number. It knows nothing
// of where the text goes (the verifier's log is its main user).
#pragma once

#include <varnu/bpf.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_insn_print_cbs {
    // Receives every line.
    void (*print)(void* private_data, const char* fmt, ...) __printf(2, 3);
    // Names a call target that the helper table does not know (optional).
    const char* (*call_name)(void* private_data, const bpf_insn* insn);
    // The text of a 64-bit immediate (optional; "0x%llx" without it).
    const char* (*imm_name)(void* private_data, const bpf_insn* insn, u64 value);
    void* private_data;
};

// Helpers 0 to BPF_HELPER_NAME_COUNT - 1 have names: every helper number there is.
constexpr unsigned BPF_HELPER_NAME_COUNT = BPF_HELPER_COUNT;
extern const char* const bpf_helper_names[];

// The helper's name, or "unknown" outside the table.
[[nodiscard]] const char* bpf_helper_name(s32 id);

// The printed form of an arithmetic operation ("+=", "<<=", ...) by opcode.
[[nodiscard]] const char* bpf_alu_op_text(u8 code);

// The text for a call's target: a helper name, the call-name callback's text, a subprogram's
// relative offset ("%+d") formatted into buf (64 bytes), or buf as the caller left it.
[[nodiscard]] const char* bpf_call_target_text(const bpf_insn_print_cbs* cbs, const bpf_insn* insn, char* buf);

// Prints insn (and, for a 64-bit immediate load, the slot after it). Map references in such
// a load show as 0 unless allow_ptr_leaks is set.
void bpf_insn_print(const bpf_insn_print_cbs* cbs, const bpf_insn* insn, bool allow_ptr_leaks);

}  // namespace varnu
