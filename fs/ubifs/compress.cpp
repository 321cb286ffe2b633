// Compression of data blocks through the crypto API: one transform per compressor, shared by
// every mount and serialised by the compressor's locks; a block that does not shrink enough is
// stored plainly.
#include "ubifs.h"

#include <varnu/crypto/algapi.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

// Blocks shorter than this are stored plainly without trying the compressor.
constexpr int UBIFS_MIN_COMPR_LEN = 128;
// The least saving worth keeping. A 4096-byte block that shrinks to 4032 saves 64 and is kept
// compressed; one that shrinks to 4033 saves 63 and is stored plainly.
constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;

// LZO has no decompress lock, so its blocks can be decompressed in parallel, while the other two
// allow one decompression at a time across all mounts.
static DEFINE_MUTEX(lzo_compress_lock);
static DEFINE_MUTEX(zlib_compress_lock);
static DEFINE_MUTEX(zlib_decompress_lock);
static DEFINE_MUTEX(zstd_compress_lock);
static DEFINE_MUTEX(zstd_decompress_lock);

static ubifs_compr_desc none_compr = {UBIFS_COMPR_NONE, nullptr, nullptr, nullptr, "none", ""};
static ubifs_compr_desc lzo_compr = {UBIFS_COMPR_LZO, nullptr, &lzo_compress_lock, nullptr, "lzo", "lzo"};
static ubifs_compr_desc zlib_compr = {UBIFS_COMPR_ZLIB, nullptr, &zlib_compress_lock, &zlib_decompress_lock, "zlib", "deflate"};
static ubifs_compr_desc zstd_compr = {UBIFS_COMPR_ZSTD, nullptr, &zstd_compress_lock, &zstd_decompress_lock, "zstd", "zstd"};

// Indexed by compressor type. An entry is null until its setup has succeeded and again after
// release, so lookups test both the range and the pointer.
ubifs_compr_desc* ubifs_compr_table[UBIFS_COMPR_TYPES_CNT];

bool ubifs_compr_present(int type)
{
    if (type < 0 || type >= UBIFS_COMPR_TYPES_CNT || !ubifs_compr_table[type])
        return false;
    return ubifs_compr_table[type]->crypto_name != nullptr;
}

const char* ubifs_compr_name(int type)
{
    if (type < 0 || type >= UBIFS_COMPR_TYPES_CNT || !ubifs_compr_table[type])
        return "unknown";
    return ubifs_compr_table[type]->name;
}

// Cannot fail: the fallback is a plain copy. On entry `*out_len` is the room offered to the
// compressor and `*compr_type` the wanted type; on return they hold the stored length and the type
// really used, which the caller must record. `out` needs room for `in_len` bytes whatever
// `*out_len` says.
void ubifs_compress_block(const ubifs_fs* fs, const void* in, int in_len, void* out, int* out_len, int* compr_type)
{
    ubifs_compr_desc* c = *compr_type >= 0 && *compr_type < UBIFS_COMPR_TYPES_CNT ? ubifs_compr_table[*compr_type] : nullptr;
    if (*compr_type != UBIFS_COMPR_NONE && in_len >= UBIFS_MIN_COMPR_LEN && c && c->tfm) {
        unsigned dlen = unsigned(*out_len);
        if (c->compress_lock)
            mutex_lock(c->compress_lock);
        int err = crypto_comp_compress(c->tfm, static_cast<const u8*>(in), unsigned(in_len), static_cast<u8*>(out), &dlen);
        if (c->compress_lock)
            mutex_unlock(c->compress_lock);
        // Not fatal, since the input is untouched and the copy below overwrites any partial
        // output.
        if (err) {
            ubifs_warning(fs, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                          c->name, err);
        } else if (in_len - int(dlen) >= UBIFS_MIN_COMPRESS_DIFF) {
            *out_len = int(dlen);
            return;
        }
    }
    memcpy(out, in, size_t(in_len));
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

// On error `*out_len` keeps the caller's value.
int ubifs_decompress_block(const ubifs_fs* fs, const void* in, int in_len, void* out, int* out_len, int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_error(fs, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    ubifs_compr_desc* c = ubifs_compr_table[compr_type];
    if (!c || !c->crypto_name || (compr_type != UBIFS_COMPR_NONE && !c->tfm)) {
        // Indexed by type, so the order must follow the UBIFS_COMPR_* values. The name comes from
        // here because `c` may be null.
        const ubifs_compr_desc* names[] = {&none_compr, &lzo_compr, &zlib_compr, &zstd_compr};
        ubifs_error(fs, "%s compression is not compiled in", names[compr_type]->name);
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        memcpy(out, in, size_t(in_len));
        *out_len = in_len;
        return 0;
    }
    unsigned dlen = unsigned(*out_len);
    if (c->decompress_lock)
        mutex_lock(c->decompress_lock);
    int err = crypto_comp_decompress(c->tfm, static_cast<const u8*>(in), unsigned(in_len), static_cast<u8*>(out), &dlen);
    if (c->decompress_lock)
        mutex_unlock(c->decompress_lock);
    if (err) {
        ubifs_error(fs, "cannot decompress %d bytes, compressor %s, error %d", in_len, c->name, err);
        return err;
    }
    *out_len = int(dlen);
    return 0;
}

// The table entry is set last, so a compressor whose transform could not be allocated never
// becomes visible to lookups.
static int ubifs_compressor_setup(ubifs_compr_desc* c)
{
    if (c->crypto_name && c->crypto_name[0]) {
        // Kept in a local until checked: an error pointer in `c->tfm` would pass the null tests
        // and be used or freed.
        crypto_tfm* tfm = crypto_alloc_base(c->crypto_name, ALG_KIND_COMPRESS, ALG_KIND_MASK);
        if (IS_ERR(tfm)) {
            pr_err("UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n", current->pid, c->name,
                   PTR_ERR(tfm));
            return int(PTR_ERR(tfm));
        }
        c->tfm = tfm;
    }
    ubifs_compr_table[c->compr_type] = c;
    return 0;
}

// Clearing both pointers makes a repeated call harmless and lets the static descriptor be set up
// again.
static void compressor_release(ubifs_compr_desc* c)
{
    if (c->tfm)
        crypto_free_tfm(c->tfm);
    c->tfm = nullptr;
    ubifs_compr_table[c->compr_type] = nullptr;
}

int ubifs_compressors_setup()
{
    int err = ubifs_compressor_setup(&lzo_compr);
    if (err)
        return err;
    err = ubifs_compressor_setup(&zstd_compr);
    if (err)
        goto out_lzo;
    err = ubifs_compressor_setup(&zlib_compr);
    if (err)
        goto out_zstd;
    ubifs_compr_table[UBIFS_COMPR_NONE] = &none_compr;
    return 0;

// The labels fall through, undoing in reverse order: a zlib failure releases zstd, then LZO.
out_zstd:
    compressor_release(&zstd_compr);
out_lzo:
    compressor_release(&lzo_compr);
    return err;
}

// Takes none of the locks, so no compression or decompression may still be running.
void ubifs_compressors_release()
{
    compressor_release(&lzo_compr);
    compressor_release(&zlib_compr);
    compressor_release(&zstd_compr);
    ubifs_compr_table[UBIFS_COMPR_NONE] = nullptr;
}

}  // namespace varnu
