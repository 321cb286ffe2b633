// Function and line information of a program being loaded: the loader's tables are checked
// against the subprogram layout and the BTF object, copied into the program (which owns them,
// and the BTF reference, from then on) and kept in step with the rewrites.
#include <uapi/varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

#include "verifier_internal.h"

namespace varnu {

namespace {

// Kernel-side record sizes: the least a loader's record may hold, and the number of bytes kept of
// each.
constexpr u32 FUNC_INFO_BYTES = sizeof(::bpf_func_info);
constexpr u32 LINE_INFO_BYTES = sizeof(::bpf_line_info);
constexpr u32 INFO_REC_MAX = 252;
constexpr u32 LINE_INFO_COUNT_MAX = (1u << 27) - 1;  // count * 16 stays below 2^31

// The load attribute carries addresses as 64-bit integers, so they are narrowed to pointer width
// before the cast.
const void __user* user_addr(u64 field) { return reinterpret_cast<const void __user*>(uintptr_t(field)); }

// The loader may use longer records than the kernel's, but only in steps of 4 bytes. With a
// minimum of 16, sizes 16, 20 and 252 pass, while 12, 18 and 256 fail.
bool rec_size_ok(u32 size, u32 min_size)
{
    return size >= min_size && size <= INFO_REC_MAX && size % 4 == 0;
}

// One record of a loader's table: the tail past the kernel's bytes must be zero; when it is
// not, the expected size goes back into the loader's record-size field so that it learns it.
int copy_info_rec(verifier_env* env, void* dst, const u8 __user* src, u32 kernel_size, u32 rec_size,
                  u32 __user* size_field, const char* tail_msg)
{
    // With kernel_size 16 and rec_size 20, bytes 16 to 19 are the tail. Equal sizes leave no tail
    // to check.
    int err = bpf_check_uattr_tail(src, kernel_size, rec_size);
    if (err == -E2BIG) {
        verifier_msg(env, "%s", tail_msg);
        // If the write-back faults, the loader gets -EFAULT in place of -E2BIG, as it has not
        // learned the size.
        if (put_user(kernel_size, size_field))
            return -EFAULT;
        return -E2BIG;
    }
    if (err)
        return err;
    if (user_copy_in(dst, src, kernel_size))
        return -EFAULT;
    return 0;
}

}  // namespace

int verify_func_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_prog_load& load = attr->load;
    const u32 count = load.func_info_cnt;
    if (!count)
        return 0;
    // Records pair with subprograms by index, so the counts must be equal. This also bounds the
    // allocation below by the subprogram count.
    if (count != env->subprog_count) {
        verifier_msg(env, "number of funcs in func_info doesn't match number of subprogs\n");
        return -EINVAL;
    }
    const u32 rec_size = load.func_info_rec_size;
    if (!rec_size_ok(rec_size, FUNC_INFO_BYTES)) {
        verifier_msg(env, "invalid func info rec size %u\n", rec_size);
        return -EINVAL;
    }
    auto* table = static_cast<::bpf_func_info*>(kcalloc(count, FUNC_INFO_BYTES, GFP_KERNEL | __GFP_NOWARN));
    if (!table)
        return -ENOMEM;
    const btf* types = static_cast<const btf*>(env->prog->aux->btf);
    const auto* src = static_cast<const u8 __user*>(user_addr(load.func_info));
    u32 prev = 0;
    int err = 0;
    // The source advances by the loader's record size and the table by the kernel's, so longer
    // records are packed down as they are copied.
    for (u32 i = 0; i < count; i++, src += rec_size) {
        err = copy_info_rec(env, &table[i], src, FUNC_INFO_BYTES, rec_size, &uattr->load.func_info_rec_size,
                            "nonzero tailing record in func info");
        if (err)
            break;
        const u32 off = table[i].insn_off;
        // Preset for the checks that follow, each of which just breaks out; it is cleared only
        // once the record has passed them all.
        err = -EINVAL;
        if (i == 0 && off) {
            verifier_msg(env, "nonzero insn_off %u for the first func info record", off);
            break;
        }
        if (i > 0 && off <= prev) {
            verifier_msg(env, "same or smaller insn offset (%u) than previous func info record (%u)", off, prev);
            break;
        }
        // Record i must start exactly where subprogram i does. align_func_info relies on this
        // pairing when it rewrites the offsets by index.
        if (off != env->subprogs[i].start) {
            verifier_msg(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
            break;
        }
        const btf_type* type = btf_type_at(types, table[i].type_id);
        if (!type || btf_type_kind(type) != BTF_KIND_FUNC) {
            verifier_msg(env, "invalid type id %d in func info", table[i].type_id);
            break;
        }
        prev = off;
        err = 0;
    }
    // The table reaches the program only when every record has passed, so until then it is freed
    // here.
    if (err) {
        kfree(table);
        return err;
    }
    env->prog->aux->func_info = table;
    env->prog->aux->func_info_count = count;
    return 0;
}

int verify_line_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_prog_load& load = attr->load;
    const u32 count = load.line_info_cnt;
    if (!count)
        return 0;
    // Bounds the table before anything is allocated, as the count comes straight from the loader.
    if (count > LINE_INFO_COUNT_MAX)
        return -EINVAL;
    const u32 rec_size = load.line_info_rec_size;
    if (!rec_size_ok(rec_size, LINE_INFO_BYTES))
        return -EINVAL;
    auto* table = static_cast<::bpf_line_info*>(kcalloc(count, LINE_INFO_BYTES, GFP_KERNEL | __GFP_NOWARN));
    if (!table)
        return -ENOMEM;
    bpf_prog* prog = env->prog;
    const btf* types = static_cast<const btf*>(prog->aux->btf);
    const auto* src = static_cast<const u8 __user*>(user_addr(load.line_info));
    // Index of the first subprogram that has no line record yet; it moves forward by at most one
    // per record.
    u32 next_sub = 0;
    u32 prev = 0;
    int err = 0;
    for (u32 i = 0; i < count; i++, src += rec_size) {
        err = copy_info_rec(env, &table[i], src, LINE_INFO_BYTES, rec_size, &uattr->load.line_info_rec_size,
                            "nonzero tailing record in line_info");
        if (err)
            break;
        const ::bpf_line_info& rec = table[i];
        err = -EINVAL;
        // Offsets must rise strictly, so duplicates fail too. The first record is exempt because
        // prev is still 0 and offset 0 is valid. The length test must precede the insns lookup
        // below.
        if ((i > 0 && rec.insn_off <= prev) || rec.insn_off >= prog->len) {
            verifier_msg(env, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i, rec.insn_off,
                         prev, prog->len);
            break;
        }
        // The second slot of a 64-bit immediate load has opcode 0, so a record cannot point into
        // the middle of such an instruction.
        if (!prog->insns[rec.insn_off].code) {
            verifier_msg(env, "Invalid insn code at line_info[%u].insn_off\n", i);
            break;
        }
        if (!btf_name_at(types, rec.line_off) || !btf_name_at(types, rec.file_name_off)) {
            verifier_msg(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
            break;
        }
        // Every subprogram needs a record at its first instruction. With starts 0 and 5, records
        // at 0, 3 and 5 set first_line_rec to 0 and 2; records at 0, 3 and 7 fail at 7, since 5
        // was passed over. Once all subprograms are matched, further records skip this test.
        if (next_sub < env->subprog_count) {
            if (rec.insn_off == env->subprogs[next_sub].start) {
                env->subprogs[next_sub].first_line_rec = i;
                next_sub++;
            } else if (env->subprogs[next_sub].start < rec.insn_off) {
                verifier_msg(env, "missing bpf_line_info for func#%u\n", next_sub);
                break;
            }
        }
        prev = rec.insn_off;
        err = 0;
    }
    // Catches subprograms that start after the last record, which the loop never gets to compare.
    // With starts 0 and 5 and records at 0 and 3, next_sub ends at 1 and one function is reported.
    if (!err && next_sub < env->subprog_count) {
        verifier_msg(env, "missing bpf_line_info for %u funcs starting from func#%u\n", env->subprog_count - next_sub,
                     next_sub);
        err = -EINVAL;
    }
    if (err) {
        kfree(table);
        return err;
    }
    prog->aux->line_info = table;
    prog->aux->line_info_count = count;
    return 0;
}

int check_btf_info(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_prog_load& load = attr->load;
    if (!load.func_info_cnt && !load.line_info_cnt)
        return 0;
    btf* types = btf_get_from_fd(int(load.prog_btf_fd));
    // Returning before the assignment below keeps an error pointer out of aux->btf.
    if (IS_ERR(types))
        return int(PTR_ERR(types));
    // From here the program owns the reference, whatever the checks decide.
    env->prog->aux->btf = types;
    // Both checks read the BTF object from aux, so it must be stored first. If the line check then
    // fails, the function table already attached stays with the program.
    int err = verify_func_info(env, attr, uattr);
    if (err)
        return err;
    return verify_line_info(env, attr, uattr);
}

// Only insn_off is refreshed; type ids stay as loaded. Without function information there is
// nothing to do.
void align_func_info(verifier_env* env)
{
    bpf_prog_auxiliary* aux = env->prog->aux;
    if (!aux->func_info)
        return;
    auto* table = static_cast<::bpf_func_info*>(aux->func_info);
    // Bounded by both counts, so neither array is overrun should they differ.
    for (u32 i = 0; i < env->subprog_count && i < aux->func_info_count; i++)
        table[i].insn_off = env->subprogs[i].start;
}

}  // namespace varnu
