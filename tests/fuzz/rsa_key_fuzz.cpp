// RSA's key parsers over untrusted DER (user space hands keys in): the first input byte picks
// the public or the private grammar, the key sits in a block of exactly its length. A parsed
// key's fields must lie inside the block, within the modulus's length, and read as numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/crypto/rsa.h>
#include <varnu/mpi.h>

using namespace varnu;

namespace {

bool inside(const u8* p, u32 len, const u8* start, size_t size)
{
    return !len || (p >= start && p + len <= start + size);
}

void read_number(const u8* p, u32 len)
{
    if (!len)
        return;
    mpi_number* n = mpi_read_raw_data(p, len);
    if (n) {
        u8 out[8];
        int sign;
        (void)mpi_write_to_buffer(n, out, sizeof(out), &sign);
        mpi_free(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t len = size - 1;
    auto* key = static_cast<u8*>(malloc(len ? len : 1));
    memcpy(key, data + 1, len);
    rsa_key_fields f;
    bool priv = data[0] & 1;
    int err = priv ? rsa_parse_priv_key(&f, key, unsigned(len)) : rsa_parse_pub_key(&f, key, unsigned(len));
    if (!err) {
        const u8* fields[] = {f.n, f.e, f.d, f.p, f.q, f.dp, f.dq, f.qinv};
        const u32 sizes[] = {f.n_sz, f.e_sz, f.d_sz, f.p_sz, f.q_sz, f.dp_sz, f.dq_sz, f.qinv_sz};
        if (!f.n_sz || !f.e_sz || (priv && !f.d_sz))
            abort();
        for (int i = 0; i < 8; i++) {
            if (!inside(fields[i], sizes[i], key, len) || sizes[i] > f.n_sz)
                abort();
            read_number(fields[i], sizes[i]);
        }
    }
    free(key);
    return 0;
}
