// PLACEHOLDER for BTF objects (see include/varnu/btf.h): no descriptor names a BTF object yet,
// so every lookup by descriptor fails as for a descriptor of another kind; the record
// accessors serve objects their owners built.
#include <varnu/btf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>

namespace varnu {

btf* btf_get_from_fd(int fd)
{
    filp* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return ERR_PTR<btf>(-EBADF);
    fput(f);
    return ERR_PTR<btf>(-EINVAL);
}

void btf_release_ref(btf* btf)
{
    if (btf && atomic_dec_and_test(&btf->refcnt) && btf->release)
        btf->release(btf);
}

const btf_type* btf_type_at(const btf* btf, u32 id)
{
    if (!id || id > btf->type_count)
        return nullptr;
    return btf->types[id - 1];
}

const char* btf_name_at(const btf* btf, u32 off)
{
    return off < btf->str_len ? btf->strings + off : nullptr;
}

}  // namespace varnu
