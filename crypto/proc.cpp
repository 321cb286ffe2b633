// /proc/crypto: every algorithm and larval of the registry in list order (the most recent
// first), each as a block of "label : value" lines ended by an empty line. Readers hold the
// registry lock for reading from start to stop, so registrations wait for a read call.
// The frontends' report records share their attribute writer here.
#include <net/netlink.h>
#include <varnu/module.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "internal.h"

namespace varnu {

namespace {

// Serves reads of /proc/crypto and builds the report records for netlink messages. For a read,
// seq_file calls start, then show and next by turns, then stop; it calls stop even when start
// found no entry, so the lock taken here is released on that path too. The lock also keeps the
// entry that show prints on the list. The report helpers are apart from this path: they fill a
// zeroed record and copy it into the message as one attribute.
void* crypto_proc_start(seq_file*, s64* pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void* crypto_proc_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &crypto_alg_list, pos); }

void crypto_proc_stop(seq_file*, void*) { up_read(&crypto_alg_sem); }

int crypto_proc_show(seq_file* m, void* v)
{
    // v points at the link inside the record, so the record's address has to be worked back from
    // it.
    crypto_alg* alg = list_entry(static_cast<list_head*>(v), &crypto_alg::alg_link);
    seq_printf(m, "name         : %s\n", alg->name);
    seq_printf(m, "driver       : %s\n", alg->driver_name);
    seq_printf(m, "module       : %s\n", alg->module ? alg->module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->priority);
    seq_printf(m, "refcnt       : %u\n", unsigned(atomic_read(&alg->ref_count)));
    seq_printf(m, "selftest     : %s\n", (alg->flags & ALGF_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", (alg->flags & ALGF_INTERNAL) ? "yes" : "no");
    // Tested before the kind: a larval is only a placeholder, so its raw flags are printed instead
    // of the sizes of a kind.
    if (crypto_is_larval(alg)) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->flags);
    } else if (alg->frontend && alg->frontend->show) {
        alg->frontend->show(m, alg);
    } else {
        // Reached by records without a frontend show hook; only the cipher kind has sizes to
        // print.
        switch (alg->flags & ALG_KIND_MASK) {
        case ALG_KIND_CIPHER:
            seq_printf(m, "type         : cipher\n");
            seq_printf(m, "blocksize    : %u\n", alg->block_size);
            seq_printf(m, "min keysize  : %u\n", alg->kind_ops.cipher.min_key_size);
            seq_printf(m, "max keysize  : %u\n", alg->kind_ops.cipher.max_key_size);
            break;
        case ALG_KIND_COMPRESS:
            seq_printf(m, "type         : compression\n");
            break;
        default:
            seq_printf(m, "type         : unknown\n");
            break;
        }
    }
    seq_putc(m, '\n');
    return 0;
}

}  // namespace

const seq_operations crypto_proc_ops = {
    .start = crypto_proc_start,
    .stop = crypto_proc_stop,
    .next = crypto_proc_next,
    .show = crypto_proc_show,
};

void crypto_proc_create() { (void)proc_create_seq("crypto", 0, nullptr, &crypto_proc_ops); }

// nla_put takes the length before the data, so the last two arguments change places.
int crypto_report_put(skbuff* skb, int attr, const void* record, int len) { return nla_put(skb, attr, len, record); }

int crypto_report_kind_only(skbuff* skb, int attr, const char* kind)
{
    // The whole record is copied out, so without zeroing, the bytes behind the name would carry
    // old stack contents.
    crypto_report_kind r = {};
    crypto_report_text(r.type, kind);
    return crypto_report(skb, attr, r);
}

int crypto_report_cipher(skbuff* skb, crypto_alg* alg, const char* kind, const char* geniv, u32 min_keysize,
                         u32 max_keysize, u32 ivsize)
{
    crypto_report_blkcipher r = {};
    crypto_report_text(r.type, kind);
    crypto_report_text(r.geniv, geniv);
    r.blocksize = alg->block_size;
    r.min_keysize = min_keysize;
    r.max_keysize = max_keysize;
    r.ivsize = ivsize;
    return crypto_report(skb, CRYPTO_REPORT_BLKCIPHER, r);
}

}  // namespace varnu
