// Kernel-side creation, checking and conversion of classic filter programs
// (net/core/filter.cpp), and the packet-load routines converted programs call.
#pragma once

#include <uapi/varnu/filter.h>
#include <varnu/bpf.h>

namespace varnu {

struct skbuff;

// A copy of the classic source kept with a program for reading it back.
struct classic_prog_copy {
    u16 len;
    ::classic_insn* filter;
};

// A creator's own check: runs after the generic check on the instructions and may rewrite
// them in place; 0 or a negative error that is returned as it is.
using classic_check_fn = int (*)(::classic_insn* filter, unsigned len);

// The kernel form of a descriptor: count and the user (or kernel) address of the array.
struct classic_prog_kdesc {
    u16 len;
    const ::classic_insn __user* filter;
};

// A program from kernel-supplied instructions (`desc.filter` is a kernel address): 0 with
// *out set, or -EINVAL (count outside 1..4096, null pointer, check failure), -ENOMEM.
[[nodiscard]] int bpf_prog_create(bpf_prog** out, const classic_prog_kdesc* desc);
// The same from user memory (-EFAULT when the copy fails), with `caller_check` run after the
// generic check and the source kept when `save_copy` is set.
[[nodiscard]] int bpf_prog_create_from_user(bpf_prog** out, const classic_prog_kdesc* desc,
                                            classic_check_fn caller_check, bool save_copy);
// Frees a program made by either call.
void bpf_prog_destroy(bpf_prog* prog);
// Keeps a copy of the `len` classic instructions held in `prog` for reading back: 0 or -ENOMEM.
[[nodiscard]] int classic_prog_save_copy(bpf_prog* prog, u16 len);
void classic_copy_free(classic_prog_copy* copy);
// Frees a converted classic program with its saved copy; a socket-filter program loaded
// through the bpf system call (type 1) loses one reference instead.
void filter_prog_release(bpf_prog* prog);

// Checks, checks again with caller_check, and converts the classic instructions held in
// `prog` (len set): the runnable program, or an error pointer with the record released.
[[nodiscard]] bpf_prog* classic_prog_prepare(bpf_prog* prog, classic_check_fn caller_check);
// The generic check alone: 0 or -EINVAL (-ENOMEM when the scratch masks cannot be had).
[[nodiscard]] int classic_prog_check(const ::classic_insn* filter, unsigned len);
// Converts `len` classic instructions into `out` (none: only measure). 0 with *out_len set,
// or -EINVAL / -ENOMEM. *seen_packet_load tells whether the extra prologue was needed.
[[nodiscard]] int classic_prog_convert(const ::classic_insn* filter, unsigned len, bpf_insn* out,
                                       unsigned* out_len, bool* seen_packet_load);

// Bytes at a negative offset of a packet: from CL_NET_OFF relative to the network header, from
// CL_LINK_OFF to the link-layer header; null below that, or when the `size` bytes are not
// all inside the head.
[[nodiscard]] const u8* bpf_skb_neg_offset_pointer(const skbuff* skb, int offset, unsigned size);
// Packet loads at an offset (negative: relative to the network or link-layer header, see
// CL_NET_OFF and CL_LINK_OFF): the value, 16 and 32 bits read in network order, or -EFAULT.
// The cached forms take the linear data's start and length; the others read them from the
// buffer. Called from programs (five 64-bit arguments).
u64 skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 skb_load_helper_8_uncached(u64 skb, u64 offset, u64, u64, u64);
u64 skb_load_helper_16_uncached(u64 skb, u64 offset, u64, u64, u64);
u64 skb_load_helper_32_uncached(u64 skb, u64 offset, u64, u64, u64);
// Metadata routines of the ancillary loads (skb, A, X).
u64 skb_payload_offset_call(u64 skb, u64, u64, u64, u64);
u64 skb_find_nlattr_call(u64 skb, u64 a, u64 x, u64, u64);
u64 skb_find_nested_nlattr_call(u64 skb, u64 a, u64 x, u64, u64);
u64 raw_cpu_id_call(u64, u64, u64, u64, u64);
u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64);
// Expands one internal packet load (modes 0x20, 0x40) into calls of the uncached routines;
// the number of instructions written (at most 7).
unsigned skb_gen_ld_abs(const bpf_insn* orig, bpf_insn* insn_buf);

// Whether the helper behind `entry` may move or resize the packet data that programs point
// into (the verifier then forgets every packet pointer after the call).
[[nodiscard]] bool helper_changes_packet_data(bpf_helper_fn entry);

}  // namespace varnu
