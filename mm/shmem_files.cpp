// Unnamed shared-memory objects: tmpfs files made on the kernel's internal mount (or a mount
// of the caller's) and never linked anywhere, and the backing of shared anonymous regions.
// The file's inode has no links from birth, so the last close evicts it with its pages.
#include <varnu/shmem_fs.h>

#include <uapi/varnu/stat.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mount.h>
#include <varnu/super.h>

namespace varnu {

namespace {

filp* __shmem_file_setup(mount_public* mnt, const char* name, s64 size, unsigned long flags, u32 i_flags)
{
    if (IS_ERR(mnt))
        return static_cast<filp*>(static_cast<void*>(mnt));
    if (u64(size) > u64(SHMEM_MAX_BYTES))
        return static_cast<filp*>(ERR_PTR(-EINVAL));
    u32 noreserve = u32(flags) & SHMEM_NORESERVE;
    if (shmem_acct_size(noreserve, size))
        return static_cast<filp*>(ERR_PTR(-ENOMEM));
    inode* in = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, u32(flags));
    if (!in) {
        shmem_unacct_size(noreserve, size);
        return static_cast<filp*>(ERR_PTR(-ENOSPC));
    }
    in->i_flags |= i_flags;
    in->i_size = size;
    clear_nlink(in);
    filp* res = alloc_file_pseudo(in, mnt, name, O_RDWR, &shmem_file_operations);
    if (IS_ERR(res))
        iput(in);  // eviction gives the commitment back
    return res;
}

}  // namespace

filp* shmem_kernel_file_setup(const char* name, s64 size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

filp* shmem_file_setup(const char* name, s64 size, unsigned long flags)
{
    return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

filp* shmem_file_setup_with_mnt(mount_public* mnt, const char* name, s64 size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(vm_area_struct* vma)
{
    s64 size = s64(vma->vm_end - vma->vm_start);
    filp* file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return int(PTR_ERR(file));
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

}  // namespace varnu
