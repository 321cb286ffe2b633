/* The bpf system call as the BPF test programs make it: the call itself, a map made from
 * its attributes, the element commands, a map's id, and program loads. Used by the BPF checks and /bin/packetck. */
#ifndef BPFLIB_H
#define BPFLIB_H

#include <varnu/bpf.h>

/* The call with a record of `size` bytes at `attr`: its result, or -errno. */
long bpf_call(int cmd, void *attr, unsigned size);
/* A map of the given type and sizes (`name` or NULL; `inner_fd` the template of an outer map,
 * else 0): its descriptor, or -errno. */
long bpf_map_make(unsigned type, unsigned key_size, unsigned value_size, unsigned max_entries,
                  unsigned flags, const char *name, int inner_fd);
/* One element command (lookup, update, delete, next key, lookup-and-delete) on map `fd`. */
long bpf_elem(int cmd, long fd, const void *key, void *value, unsigned long long flags);
/* A program-load record: the type, `n` instructions, `name` (NULL: none; 16 characters leave no
 * NUL) and the verifier's log of `log_level` into `log` (NULL: no log). */
void bpf_prog_load_attr(union bpf_attr *a, unsigned type, const struct bpf_user_insn *insns, unsigned n,
                        const char *name, char *log, unsigned log_size, unsigned log_level);
/* The program of such a record: its descriptor, or -errno. */
long bpf_prog_make(unsigned type, const struct bpf_user_insn *insns, unsigned n, const char *name, char *log,
                   unsigned log_size, unsigned log_level);
/* Loads a BTF blob of the given type records and string section (starting with its NUL): the
 * descriptor, or -errno with the loader's log in `log` when one is given. */
long bpf_btf_load(const void *types, unsigned types_len, const char *strings, unsigned strings_len, char *log,
                  unsigned log_size);
/* The id of the map behind `fd`, or -errno. */
long bpf_map_id(long fd);
/* The id of the program behind `fd`, or -errno. */
long bpf_prog_id(long fd);

#endif
