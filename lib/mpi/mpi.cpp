// The MPI layer over GMP's integer calls. The library allocates through the kernel's
// allocator, and every block it gives back is wiped first: numbers hold keys, and the
// library's own temporaries hold parts of them.
#include <gmp.h>

#include <varnu/errno.h>
#include <varnu/mpi.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

struct mpi_number {
    mpz_t z;
};

namespace {

void* mpi_mem_alloc(size_t size) { return kmalloc(size, GFP_KERNEL | __GFP_NOFAIL); }

// The library may not pass the old size: the block's own size bounds the copy.
void* mpi_mem_realloc(void* old, size_t old_size, size_t new_size)
{
    void* p = kmalloc(new_size, GFP_KERNEL | __GFP_NOFAIL);
    if (old) {
        size_t keep = old_size ? old_size : ksize(old);
        memcpy(p, old, keep < new_size ? keep : new_size);
        kzfree(old);
    }
    return p;
}

void mpi_mem_free(void* p, size_t size) { kzfree(p); }

// Installed before the first number; installing them again changes nothing.
void mpi_memory_setup()
{
    static bool installed;
    if (!installed) {
        mp_set_memory_functions(mpi_mem_alloc, mpi_mem_realloc, mpi_mem_free);
        installed = true;
    }
}

}  // namespace

mpi_number* mpi_alloc()
{
    mpi_memory_setup();
    auto* a = static_cast<mpi_number*>(kmalloc(sizeof(mpi_number), GFP_KERNEL));
    if (a)
        mpz_init(a->z);
    return a;
}

void mpi_free(mpi_number* a)
{
    if (!a)
        return;
    mpz_clear(a->z);
    kzfree(a);
}

mpi_number* mpi_read_raw_data(const void* buffer, size_t nbytes)
{
    auto* p = static_cast<const u8*>(buffer);
    while (nbytes && !*p) {
        p++;
        nbytes--;
    }
    if (nbytes) {
        unsigned bits = unsigned(nbytes) * 8 - unsigned(__builtin_clz(*p) - 24);
        if (nbytes > MAX_EXTERN_MPI_BITS / 8 + 1 || bits > MAX_EXTERN_MPI_BITS) {
            pr_info("MPI: mpi too large (%u bits)\n", nbytes > MAX_EXTERN_MPI_BITS / 8 + 1 ? unsigned(nbytes) * 8 : bits);
            return nullptr;
        }
    }
    mpi_number* a = mpi_alloc();
    if (a && nbytes)
        mpz_import(a->z, nbytes, 1, 1, 1, 0, p);
    return a;
}

mpi_number* mpi_read_raw_from_sgl(scatterlist* sgl, unsigned nbytes)
{
    int nents = sg_nents_for_len(sgl, nbytes);
    if (nents < 0)
        return nullptr;
    auto* buf = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!buf)
        return nullptr;
    mpi_number* a = nullptr;
    if (sg_copy_to_buffer(sgl, unsigned(nents), buf, nbytes) == nbytes)
        a = mpi_read_raw_data(buf, nbytes);
    kzfree(buf);
    return a;
}

unsigned mpi_get_size32(mpi_number* a)
{
    if (!mpz_sgn(a->z))
        return 0;
    return unsigned((mpz_sizeinbase(a->z, 2) + 31) / 32);
}

int mpi_write_to_buffer(mpi_number* a, u8* buf, unsigned nbytes, int* sign)
{
    if (mpi_get_size32(a) * 4 > nbytes)
        return -EOVERFLOW;
    size_t len = mpz_sgn(a->z) ? (mpz_sizeinbase(a->z, 2) + 7) / 8 : 0;
    memset(buf, 0, nbytes - len);
    size_t written = 0;
    if (len)
        mpz_export(buf + nbytes - len, &written, 1, 1, 1, 0, a->z);
    if (sign)
        *sign = mpz_sgn(a->z) < 0;
    return 0;
}

int mpi_write_to_sgl(mpi_number* a, scatterlist* sgl, unsigned nbytes, int* sign)
{
    if (mpi_get_size32(a) * 4 > nbytes)
        return -EOVERFLOW;
    int nents = sg_nents_for_len(sgl, nbytes);
    if (nents < 0)
        return -EINVAL;
    auto* buf = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int err = mpi_write_to_buffer(a, buf, nbytes, sign);
    if (!err && sg_copy_from_buffer(sgl, unsigned(nents), buf, nbytes) != nbytes)
        err = -EINVAL;
    kzfree(buf);
    return err;
}

int mpi_powm(mpi_number* res, mpi_number* base, mpi_number* exp, mpi_number* mod)
{
    if (!mpz_sgn(mod->z))
        return -EINVAL;
    mpz_powm(res->z, base->z, exp->z, mod->z);
    return 0;
}

int mpi_cmp(mpi_number* u, mpi_number* v) { return mpz_cmp(u->z, v->z); }

int mpi_cmp_ui(mpi_number* u, unsigned long v) { return mpz_cmp_ui(u->z, v); }

}  // namespace varnu
