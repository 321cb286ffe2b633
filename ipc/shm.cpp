// System V shared memory: shmget, shmctl, shmat and shmdt.
//
// A segment is backed by an unlinked shmem file named after its key. Each attach maps a fresh
// open file on that backing file, whose mapping operations count attachments (every copy or
// split of the mapping opens, every unmap closes), so a segment removed while attached lives
// on, keyless, until its last detach. The attachment's file holds a reference on the
// namespace, which therefore outlives its last task while a segment stays mapped.
//
// Locking: creation, removal and the attach bookkeeping hold the set's rwsem for writing;
// the mapping work holds the address space's lock; a task's list of created segments is
// changed under that task's lock.
#include <stddef.h>

#include <uapi/varnu/ipc.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mman.h>
#include <uapi/varnu/resource.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gup.h>
#include <varnu/inode.h>
#include <varnu/init.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/pid.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/shmem_fs.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "util.h"

namespace varnu {

// These records are copied whole to user memory, so their sizes are part of the call interface. A
// field added to one would make ipc_copy_out write past the buffer of a program built with the old
// layout.
IMAGE_LAYOUT_ASSERT(sizeof(shm_segment_status) == 104);
IMAGE_LAYOUT_ASSERT(sizeof(shm_segment_status_old) == 60);
IMAGE_LAYOUT_ASSERT(sizeof(shm_limits_record) == 36);
IMAGE_LAYOUT_ASSERT(sizeof(shm_limits_record_old) == 20);
IMAGE_LAYOUT_ASSERT(sizeof(shm_usage_record) == 24);

struct sysv_shm_segment {
    ipc_object header;
    filp* file;  // none once destroyed
    // Attached mappings, plus one for each shm_attach call still in progress. It changes under the
    // object lock, and while it is above zero shm_may_destroy says no.
    u32 nattch;
    // The size in bytes as asked for, not rounded. pages_of turns it into the amount charged to
    // shm_tot at creation and returned at destruction.
    u32 segsz;
    s64 atime;
    s64 dtime;
    s64 ctime;
    pid* cpid;
    pid* lpid;
    // Who is charged for the pinned pages: set by the first successful SHM_PIN, handed back to
    // shmem_lock when the pin ends, null while unpinned.
    user_record* mlock_user;
    // No reference is held on the task, so this may be followed only while creator_link is on that
    // task's list; shm_exit_detach empties the list.
    task_struct* creator;
    list_head creator_link;  // in the creator's shm_created; empty once unlinked
    ipc_namespace* ns;
};

namespace {

constexpr unsigned long SHM_PAGE = 4096;
// In bytes, for one segment, while SHMALL counts pages over the whole namespace. Both are only
// starting values for the namespace's own limits.
constexpr unsigned SHMMAX = 0xfeffffff;
constexpr unsigned SHMALL = 0xfeffffff;
// A count of segments; ipc_object_insert lowers it to ipc_index_limit if that is smaller.
constexpr int SHMMNI = 4096;

// Hangs on private_data of the file cloned by shm_attach and owns one reference on ns and one on
// file, both returned by shm_file_release. Copies and splits of a mapping share it through
// vm_file.
struct shm_attach_data {
    // Only the index part is used to find the segment again; comparing file then tells whether
    // that index still belongs to the same segment.
    int id;
    ipc_namespace* ns;
    filp* file;  // the backing file
    // Null until shm_file_mmap has run; the mapping hooks forward through it.
    const vm_operations* vm_ops;  // the backing file's, saved when mapped
};

ipc_id_set* shm_ids(ipc_namespace* ns) { return &ns->shm_id_set; }
sysv_shm_segment* to_seg(ipc_object* obj) { return container_of(obj, &sysv_shm_segment::header); }
shm_attach_data* attach_data(filp* file) { return static_cast<shm_attach_data*>(file->private_data); }

// Reached through call_rcu, because a lookup that holds only the RCU read lock may still be
// looking at the object when its last reference goes. kvfree matches the kvzalloc in
// shm_segment_create.
void shm_segment_free(rcu_head* head)
{
    ipc_object* obj = container_of(head, &ipc_object::rcu);
    kvfree(to_seg(obj));
}

// Rounds up: 1 and 4096 bytes give 1 page, 4097 gives 2. A size within 4094 of the type's maximum
// wraps in the addition and gives 0, which shm_segment_create tests for.
unsigned long pages_of(unsigned long size) { return (size + SHM_PAGE - 1) / SHM_PAGE; }

// Having no attachments is not enough: the segment must also be marked by IPC_RMID or its
// namespace must force removal. An ordinary segment with nattch 0 keeps its contents for the next
// shmat.
bool shm_may_destroy(const sysv_shm_segment* seg)
{
    return seg->nattch == 0 && (seg->ns->shm_rmid_forced || (seg->header.mode & SHM_MARKED_FOR_REMOVAL));
}

// The segment by the index part of `id`, locked: a mapping names its segment by index,
// since a removed segment keeps its index until the last detach.
sysv_shm_segment* shm_lock_by_index(ipc_namespace* ns, int id)
{
    // On success the RCU read section stays open and the object lock is held, and the caller's
    // ipc_unlock ends both. On failure neither is held.
    rcu_read_lock();
    ipc_object* obj = ipc_lookup_by_index(shm_ids(ns), id);
    if (IS_ERR(obj)) {
        rcu_read_unlock();
        return ERR_PTR<sysv_shm_segment>(PTR_ERR(obj));
    }
    ipc_lock_object(obj);
    // The object can be removed between the lookup and the locking, while RCU keeps its memory
    // readable, so the flag counts only once the lock is held.
    if (obj->deleted) {
        ipc_unlock(obj);
        return ERR_PTR<sysv_shm_segment>(-EIDRM);
    }
    return to_seg(obj);
}

void shm_unlink_creator(sysv_shm_segment* seg)
{
    if (list_empty(&seg->creator_link))
        return;
    task_struct* creator = seg->creator;
    task_lock(creator);
    // The link is re-initialised, not just removed, because list_empty on it is how
    // shm_reap_orphans recognises a segment without a creator.
    list_unlink_init(&seg->creator_link);
    task_unlock(creator);
}

// The segment locked (its set's rwsem held for writing): it goes for good.
void shm_segment_destroy(ipc_namespace* ns, sysv_shm_segment* seg)
{
    // Kept in a local because the file work below runs after the object lock is released, when the
    // segment no longer names its file.
    filp* file = seg->file;
    seg->file = nullptr;
    // Returns exactly what shm_segment_create added, since segsz does not change in between. The
    // rwsem held for writing guards the sum.
    ns->shm_tot -= pages_of(seg->segsz);
    shm_unlink_creator(seg);
    ipc_object_remove(shm_ids(ns), &seg->header);
    ipc_unlock(&seg->header);
    (void)shmem_lock(file, false, seg->mlock_user);
    fput(file);
    ipc_update_pid(&seg->cpid, nullptr);
    ipc_update_pid(&seg->lpid, nullptr);
    // Drops the reference set up by ipc_object_insert. The memory stays if shm_exit_detach holds
    // another one while it waits for the rwsem.
    ipc_object_put_ref(&seg->header, shm_segment_free);
}

// IPC_RMID and the namespace's end: an attached segment loses its key and waits for its
// last detach; a detached one goes at once. The segment locked.
void shm_segment_remove(ipc_namespace* ns, ipc_object* obj)
{
    // Both branches release the object lock, so a caller must not unlock after this.
    sysv_shm_segment* seg = to_seg(obj);
    WARN_ON_ONCE(seg->ns != ns);
    if (seg->nattch) {
        // The mark lets the last shm_vm_close destroy the segment. The index stays allocated for
        // shm_lock_by_index, but a shmget with the old key no longer finds the segment and can
        // create a new one.
        seg->header.mode |= SHM_MARKED_FOR_REMOVAL;
        ipc_object_make_private(shm_ids(ns), obj);
        ipc_unlock(obj);
    } else {
        shm_segment_destroy(ns, seg);
    }
}

// ipc_get_object calls this with the set's rwsem held for writing, which also covers the limit
// test and the later change of shm_tot. The result is the new identifier or an error.
int shm_segment_create(ipc_namespace* ns, const ipc_get_request* req)
{
    unsigned long size = req->size;
    if (size == 0 || size > ns->shm_ctlmax)
        return -EINVAL;
    unsigned long pages = pages_of(size);
    // Catches the wrap in pages_of: with a 32-bit unsigned long, a size of 0xffffffff gives 0
    // pages, while size / SHM_PAGE is 0xfffff.
    if (pages < size / SHM_PAGE)
        return -ENOSPC;
    // The first comparison catches a sum that wraps, which would otherwise look small and pass the
    // test against shm_ctlall.
    if (ns->shm_tot + pages < ns->shm_tot || ns->shm_tot + pages > ns->shm_ctlall)
        return -ENOSPC;

    auto* seg = static_cast<sysv_shm_segment*>(kvzalloc(sizeof(sysv_shm_segment), GFP_KERNEL_ACCOUNT));
    if (!seg)
        return -ENOMEM;
    seg->header.key = req->key;
    // Keeps only the permission bits. The same field later carries SHM_MARKED_FOR_REMOVAL and
    // SHM_PINNED, so no request flag may slip in here.
    seg->header.mode = u16(req->flags & 0777);
    seg->mlock_user = nullptr;
    list_init(&seg->creator_link);

    // Four letters, eight hex digits and the terminator fill it exactly: key 0x1234 gives
    // SYSV00001234.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", unsigned(req->key));
    // The reference count is first set by ipc_object_insert, so the failures before that call
    // queue the free themselves instead of using ipc_object_put_ref.
    if (req->flags & SHM_HUGE_PAGES) {
        // No huge-page backing on this system.
        call_rcu(&seg->header.rcu, shm_segment_free);
        return -EINVAL;
    }
    unsigned long acct = 0;
    // SHM_NO_RESERVE has no effect while sysctl_overcommit_memory is 2.
    if ((req->flags & SHM_NO_RESERVE) && sysctl_overcommit_memory != 2)
        acct = VM_NORESERVE;
    filp* file = shmem_kernel_file_setup(name, s64(size), acct);
    if (IS_ERR(file)) {
        call_rcu(&seg->header.rcu, shm_segment_free);
        return int(PTR_ERR(file));
    }
    seg->cpid = get_pid(ipc_caller_tgid());
    seg->lpid = nullptr;
    seg->atime = seg->dtime = 0;
    seg->ctime = ipc_now();
    seg->segsz = u32(size);
    seg->nattch = 0;
    seg->file = file;
    seg->creator = current;

    // Success returns with the object visible and locked. Failure returns with it unlocked and
    // holding one reference, hence the put below.
    int idx = ipc_object_insert(shm_ids(ns), &seg->header, ns->shm_ctlmni);
    if (idx < 0) {
        ipc_update_pid(&seg->cpid, nullptr);
        fput(file);
        ipc_object_put_ref(&seg->header, shm_segment_free);
        return idx;
    }
    // Still under the object lock, so whoever finds the new segment and locks it sees ns, the
    // creator link and the inode number in place.
    seg->ns = ns;
    task_lock(current);
    list_push_front(&seg->creator_link, &current->shm_created);
    task_unlock(current);
    // The backing file's inode number is the identifier, as the listings of a mapping show.
    file->f_inode->i_ino = unsigned(seg->header.id);
    ns->shm_tot += pages;
    int id = seg->header.id;
    ipc_unlock(&seg->header);
    return id;
}

// ipc_get_object calls associate without a null test, unlike extra_check, so a hook that does
// nothing is needed.
int shm_associate(ipc_object*, int) { return 0; }

// Compares with the exact size given at creation: a segment made with 5000 bytes refuses a request
// for 8192, though both take two pages. A size of 0 fits any segment.
int shm_extra_check(ipc_object* obj, const ipc_get_request* req)
{
    return req->size > to_seg(obj)->segsz ? -EINVAL : 0;
}

const ipc_kind_ops shm_kind_ops = {
    .create = shm_segment_create,
    .associate = shm_associate,
    .extra_check = shm_extra_check,
};

// ---- the attachment's mapping ----

// A new mapping of an attachment (mmap, fork's copy, a split): 0 or an error.
int shm_mapping_attach(vm_area_struct* vma)
{
    // The object lock is enough here, without the set's rwsem, because raising nattch cannot lead
    // to destruction.
    shm_attach_data* sfd = attach_data(vma->vm_file);
    sysv_shm_segment* seg = shm_lock_by_index(sfd->ns, sfd->id);
    if (IS_ERR(seg))
        return int(PTR_ERR(seg));
    // The identifier was reused by another segment since this attachment was made.
    if (seg->file != sfd->file) {
        ipc_unlock(&seg->header);
        return -EINVAL;
    }
    seg->atime = ipc_now();
    ipc_update_pid(&seg->lpid, ipc_caller_tgid());
    seg->nattch++;
    ipc_unlock(&seg->header);
    return 0;
}

void shm_vm_open(vm_area_struct* vma)
{
    // The open hook has no result, so a failure can only be warned about.
    int err = shm_mapping_attach(vma);
    WARN_ON_ONCE(err);
}

void shm_vm_close(vm_area_struct* vma)
{
    shm_attach_data* sfd = attach_data(vma->vm_file);
    ipc_namespace* ns = sfd->ns;
    // Taken before the object lock because dropping the last count may destroy the segment, which
    // needs the rwsem for writing. shm_detach gets here with the address space's lock held, so
    // that lock comes first and must not be taken under the rwsem.
    rwsem_write_guard w(&shm_ids(ns)->rwsem);
    sysv_shm_segment* seg = shm_lock_by_index(ns, sfd->id);
    if (WARN_ON_ONCE(IS_ERR(seg)))
        return;
    ipc_update_pid(&seg->lpid, ipc_caller_tgid());
    seg->dtime = ipc_now();
    seg->nattch--;
    // For a marked segment with two mappings, the first close leaves nattch at 1 and only unlocks;
    // the second brings it to 0 and destroys the segment.
    if (shm_may_destroy(seg))
        shm_segment_destroy(ns, seg);
    else
        ipc_unlock(&seg->header);
}

int shm_vm_split(vm_area_struct* vma, unsigned long addr)
{
    shm_attach_data* sfd = attach_data(vma->vm_file);
    // Only asks the backing file. The additional piece is counted by the open hook, not here.
    return sfd->vm_ops->split ? sfd->vm_ops->split(vma, addr) : 0;
}

unsigned shm_vm_fault(vm_fault* vmf)
{
    shm_attach_data* sfd = attach_data(vmf->vma->vm_file);
    // Forwarded without a null test, which is why shm_file_mmap warns if the backing operations
    // have no fault hook.
    return sfd->vm_ops->fault(vmf);
}

unsigned long shm_vm_pagesize(vm_area_struct* vma)
{
    shm_attach_data* sfd = attach_data(vma->vm_file);
    return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : SHM_PAGE;
}

const vm_operations shm_mapping_ops = {
    .open = shm_vm_open,
    .close = shm_vm_close,
    .split = shm_vm_split,
    .fault = shm_vm_fault,
    .pagesize = shm_vm_pagesize,
};

// ---- the attachment's file ----

int shm_file_mmap(filp* file, vm_area_struct* vma)
{
    shm_attach_data* sfd = attach_data(file);
    // Counted before the backing file maps anything, so the segment cannot be destroyed meanwhile.
    // If that mapping fails, shm_vm_close takes the count back.
    int err = shm_mapping_attach(vma);
    if (err)
        return err;
    err = sfd->file->f_op->mmap(sfd->file, vma);
    if (err) {
        shm_vm_close(vma);
        return err;
    }
    // The backing mmap has just installed its own operations. They must be saved before
    // shm_mapping_ops replaces them, or the hooks would forward to themselves.
    sfd->vm_ops = vma->vm_ops;
    WARN_ON(!sfd->vm_ops->fault);
    vma->vm_ops = &shm_mapping_ops;
    return 0;
}

int shm_file_release(inode* in, filp* file)
{
    // Runs when the last reference to the attachment's file goes: after its last mapping, or from
    // an fput in shm_attach when the mapping failed.
    shm_attach_data* sfd = attach_data(file);
    ipc_ns_put(sfd->ns);
    fput(sfd->file);
    kfree(sfd);
    file->private_data = nullptr;
    return 0;
}

int shm_file_fsync(filp* file, s64 start, s64 end, int datasync)
{
    shm_attach_data* sfd = attach_data(file);
    // The attachment's operations table offers fsync and fallocate in any case, so a hook missing
    // in the backing file becomes an error here.
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_file_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    shm_attach_data* sfd = attach_data(file);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

unsigned long shm_file_get_unmapped_area(filp* file, unsigned long addr, unsigned long len,
                                         unsigned long pgoff, unsigned long flags)
{
    shm_attach_data* sfd = attach_data(file);
    return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

s64 shm_file_llseek(filp*, s64, int) { return 0; }

const file_operations shm_attach_file_ops = {
    .llseek = shm_file_llseek,
    .mmap = shm_file_mmap,
    .release = shm_file_release,
    .fsync = shm_file_fsync,
    .get_unmapped_area = shm_file_get_unmapped_area,
    .fallocate = shm_file_fallocate,
};

}  // namespace

// ---- the calls ----

long sys_shmget(s32 key, unsigned long size, int flags)
{
    ipc_namespace* ns = current_ipc_ns();
    ipc_get_request req = {};
    req.key = key;
    req.flags = flags;
    req.size = size;
    return ipc_get_object(ns, shm_ids(ns), &shm_kind_ops, &req);
}

// Holds the segment by its count, clones the backing file, maps the clone and drops the count: a
// first attach takes nattch from 0 to 1 here, to 2 in shm_file_mmap and back to 1 at the end. The
// masks need alignment to be a power of two. A failed mapping leaves the error value in *out too,
// so callers test the result first.
long shm_attach(int shmid, void __user* uaddr, int flags, unsigned long* out, unsigned long alignment)
{
    ipc_namespace* ns = current_ipc_ns();
    unsigned long addr = reinterpret_cast<unsigned long>(uaddr);
    unsigned long map_flags = MAP_SHARED;
    if (shmid < 0)
        return -EINVAL;
    if (addr) {
        if (addr & (alignment - 1)) {
            if (!(flags & SHM_RND))
                return -EINVAL;
            // With an alignment of 4096, 0x40001234 becomes 0x40001000.
            addr &= ~(alignment - 1);
            // An address below the alignment rounds to 0, and a replacing attach needs a real
            // address.
            if (!addr && (flags & SHM_REPLACE_MAPPING))
                return -EINVAL;
        }
        map_flags |= MAP_FIXED;
    } else if (flags & SHM_REPLACE_MAPPING) {
        return -EINVAL;
    }

    unsigned long prot;
    int access;
    unsigned o_flags;
    if (flags & SHM_RDONLY) {
        prot = PROT_READ;
        access = 0444;
        o_flags = O_RDONLY;
    } else {
        prot = PROT_READ | PROT_WRITE;
        access = 0666;
        o_flags = O_RDWR;
    }
    if (flags & SHM_EXECUTABLE) {
        prot |= PROT_EXEC;
        access |= 0111;
    }

    ipc_object* obj = ipc_lock_by_id(shm_ids(ns), shmid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    if (ipc_check_access(ns, obj, access)) {
        ipc_unlock(obj);
        return -EACCES;
    }
    // Set only once the segment is really gone. One that is merely marked for removal but still
    // attached passes and can gain further attachments through its identifier.
    if (obj->deleted) {
        ipc_unlock(obj);
        return -EIDRM;
    }
    sysv_shm_segment* seg = to_seg(obj);
    // The count held from here to the end keeps the segment while its lock is dropped.
    filp* base = get_file(seg->file);
    seg->nattch++;
    unsigned long size = static_cast<unsigned long>(i_size_read(base->f_inode));
    ipc_unlock(obj);

    long err;
    auto* sfd = static_cast<shm_attach_data*>(kzalloc(sizeof(shm_attach_data), GFP_KERNEL));
    if (!sfd) {
        fput(base);
        err = -ENOMEM;
        goto out_nattch;
    }
    {
        // The clone has operations and private_data of its own, so each attachment can carry its
        // own sfd while the inode, whose size shm_detach reads, is that of the backing file.
        filp* file = clone_open_file(base, o_flags, &shm_attach_file_ops);
        if (IS_ERR(file)) {
            // No file owns sfd and base yet, so both are released by hand. Once private_data is
            // set, fput(file) does this through shm_file_release.
            kfree(sfd);
            fput(base);
            err = PTR_ERR(file);
            goto out_nattch;
        }
        sfd->id = shmid;
        sfd->ns = ipc_ns_get(ns);
        sfd->file = base;
        sfd->vm_ops = nullptr;
        file->private_data = sfd;

        mm_struct* mm = current->mm;
        if (down_write_killable(&mm->mmap_sem)) {
            fput(file);
            err = -EINTR;
            goto out_nattch;
        }
        unsigned long populate = 0;
        err = -EINVAL;
        // MAP_FIXED would silently replace whatever is mapped there, so an overlap is refused
        // unless replacing was asked for. The sum test catches a range that wraps. The lock stays
        // held through do_mmap, so the answer cannot go stale.
        if (addr && !(flags & SHM_REPLACE_MAPPING)) {
            if (addr + size < addr || find_vma_intersection(mm, addr, addr + size)) {
                up_write(&mm->mmap_sem);
                fput(file);
                goto out_nattch;
            }
        }
        // Reaches shm_file_mmap, which adds the mapping's own count to nattch.
        addr = do_mmap(file, addr, size, prot, map_flags, 0, 0, &populate, nullptr);
        *out = addr;
        err = IS_ERR_VALUE(addr) ? long(addr) : 0;
        up_write(&mm->mmap_sem);
        if (populate)
            (void)__mm_populate(addr, populate, 1);
        // A successful mapping holds its own reference to the file. After a failed one this is the
        // last, and it releases sfd with all it owns.
        fput(file);
    }

out_nattch:
    {
        // Taken only after mmap_sem is released, which keeps the lock order of shm_vm_close.
        rwsem_write_guard w(&shm_ids(ns)->rwsem);
        rcu_read_lock();
        // The count taken at the start keeps the object in the index map, so this lookup finds the
        // same segment even if IPC_RMID came in meanwhile.
        ipc_object* again = ipc_lookup_by_index(shm_ids(ns), shmid);
        ipc_lock_object(again);
        seg = to_seg(again);
        seg->nattch--;
        // An IPC_RMID during the attach only marked the segment, so when the mapping failed it may
        // have to be destroyed here.
        if (shm_may_destroy(seg))
            shm_segment_destroy(ns, seg);
        else
            ipc_unlock(again);
    }
    return err;
}

// The attach address is the result: user addresses end at 0xc0000000, so none of them can
// be read as an error number by the system-call exit.
long sys_shmat(int shmid, void __user* addr, int flags)
{
    unsigned long out = 0;
    long err = shm_attach(shmid, addr, flags, &out, SHM_PAGE);
    return err ? err : long(out);
}

long shm_detach(void __user* uaddr)
{
    unsigned long addr = reinterpret_cast<unsigned long>(uaddr);
    mm_struct* mm = current->mm;
    if (addr & (SHM_PAGE - 1))
        return -EINVAL;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    long result = -EINVAL;
    filp* file = nullptr;
    unsigned long size = 0;
    // A piece belongs to the attachment at addr if its distance from addr equals its page offset:
    // for an attach at 0x40000000, the piece at 0x40003000 must have vm_pgoff 3. A start below
    // addr wraps to a huge distance.
    auto is_attachment = [&](const vm_area_struct* v) {
        return v->vm_ops == &shm_mapping_ops && (v->vm_start - addr) / SHM_PAGE == v->vm_pgoff;
    };
    // This is the first mapping that ends above addr. The front of the attachment may already be
    // unmapped, so the search moves upward until a piece matches.
    vm_area_struct* vma = find_vma(mm, addr);
    while (vma) {
        if (is_attachment(vma)) {
            // Later only compared, not followed, since the unmapping may drop the last reference
            // to the file. The size is therefore read before it.
            file = vma->vm_file;
            size = static_cast<unsigned long>(i_size_read(file->f_inode));
            unsigned long end = vma->vm_end;
            (void)do_munmap(mm, vma->vm_start, end - vma->vm_start, nullptr);
            result = 0;
            vma = find_vma(mm, end);
            break;
        }
        vma = vma->vm_next;
    }
    // The rest of the same attachment (split by mprotect and the like).
    size = (size + SHM_PAGE - 1) & ~(SHM_PAGE - 1);
    // A 5000-byte segment has size 8192 by now, so the scan stops at mappings that end more than
    // two pages past addr. If nothing matched above, vma is already null.
    while (vma && vma->vm_end - addr <= size) {
        unsigned long end = vma->vm_end;
        // Another attachment placed in a hole of this range could pass the offset test, but it has
        // a file of its own.
        if (is_attachment(vma) && vma->vm_file == file)
            (void)do_munmap(mm, vma->vm_start, end - vma->vm_start, nullptr);
        vma = find_vma(mm, end);
    }
    up_write(&mm->mmap_sem);
    return result;
}

long sys_shmdt(void __user* addr) { return shm_detach(addr); }

// ---- control ----

namespace {

long shm_copy_status(void __user* buf, const shm_segment_status* st, int layout)
{
    if (layout == IPC_NEW_LAYOUT)
        return ipc_copy_out(buf, st, sizeof(*st));
    if (layout != 0)
        return -EINVAL;
    // The old fields are narrower: times lose their high halves, and the pids and nattch keep 16
    // bits, so pid 70000 is reported as 4464.
    shm_segment_status_old old = {};
    ipc_perm_to_old_user(&st->perm, &old.perm);
    old.segsz = st->segsz;
    old.atime = st->atime_low;
    old.dtime = st->dtime_low;
    old.ctime = st->ctime_low;
    old.cpid = u16(st->cpid);
    old.lpid = u16(st->lpid);
    old.nattch = u16(st->nattch);
    return ipc_copy_out(buf, &old, sizeof(old));
}

long shm_stat(ipc_namespace* ns, int shmid, int cmd, shm_segment_status* st)
{
    // The whole record goes to user memory, so bytes the callback does not set must not carry old
    // stack contents.
    memset(st, 0, sizeof(*st));
    return ipc_stat_locked(ns, shm_ids(ns), shmid, cmd != IPC_STAT, cmd != SHM_STAT_BY_INDEX_NOCHECK,
                           [st](ipc_object* obj) {
                               sysv_shm_segment* seg = to_seg(obj);
                               ipc_perm_to_user(obj, &st->perm);
                               st->atime_high = time_high(seg->atime);
                               st->atime_low = time_low(seg->atime);
                               st->dtime_high = time_high(seg->dtime);
                               st->dtime_low = time_low(seg->dtime);
                               st->ctime_high = time_high(seg->ctime);
                               st->ctime_low = time_low(seg->ctime);
                               st->segsz = seg->segsz;
                               st->cpid = pid_vnr(seg->cpid);
                               st->lpid = pid_vnr(seg->lpid);
                               st->nattch = seg->nattch;
                           });
}

// perm is null for IPC_RMID, which returns before using it.
long shm_set_or_remove(ipc_namespace* ns, int shmid, int cmd, const ipc_perm_record* perm)
{
    ipc_id_set* set = shm_ids(ns);
    rwsem_write_guard w(&set->rwsem);
    ipc_object* obj = ipc_find_owned(ns, set, shmid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    ipc_lock_object(obj);
    if (cmd == IPC_RMID) {
        // The removal has released the object lock itself.
        shm_segment_remove(ns, obj);
        return 0;
    }
    long err = ipc_set_perm_from_user(perm, obj);
    if (!err)
        to_seg(obj)->ctime = ipc_now();
    ipc_unlock(obj);
    return err;
}

long shm_pin(ipc_namespace* ns, int shmid, int cmd)
{
    ipc_object* obj = ipc_lock_by_id(shm_ids(ns), shmid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    long err = -EIDRM;
    if (obj->deleted)
        goto out_unlock;
    // CAP_IPC_LOCK skips these tests. Others must be the owner or creator, and pinning also needs
    // a nonzero RLIMIT_MEMLOCK; unpinning works with a limit of zero.
    if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
        kuid_t euid = current_euid();
        err = -EPERM;
        if (!uid_eq(euid, obj->uid) && !uid_eq(euid, obj->cuid))
            goto out_unlock;
        if (cmd == SHM_PIN && !READ_ONCE(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur))
            goto out_unlock;
    }
    {
        sysv_shm_segment* seg = to_seg(obj);
        filp* file = seg->file;
        if (cmd == SHM_PIN) {
            user_record* user = current_cred()->user;
            err = shmem_lock(file, true, user);
            // Pinning a pinned segment again keeps the first mlock_user, the one that the unpin
            // will pass back.
            if (!err && !(obj->mode & SHM_PINNED)) {
                obj->mode |= SHM_PINNED;
                seg->mlock_user = user;
            }
            goto out_unlock;
        }
        err = 0;
        // Unpinning a segment that is not pinned succeeds and changes nothing.
        if (!(obj->mode & SHM_PINNED))
            goto out_unlock;
        (void)shmem_lock(file, false, seg->mlock_user);
        obj->mode &= u16(~SHM_PINNED);
        seg->mlock_user = nullptr;
        // Once the lock is dropped the segment may be destroyed along with its reference to the
        // file, so a separate one keeps f_mapping valid for the call below.
        get_file(file);
        ipc_unlock(obj);
        shmem_unlock_mapping(file->f_mapping);
        fput(file);
        return 0;
    }
out_unlock:
    ipc_unlock(obj);
    return err;
}

void shm_usage(ipc_namespace* ns, shm_usage_record* u)
{
    ipc_id_set* set = shm_ids(ns);
    // The caller holds the set's rwsem, so no segment loses its file during the walk, and passes a
    // zeroed record, since rss and swp are added to.
    u->used_ids = set->in_use;
    u->tot = u32(ns->shm_tot);
    int seen = 0;
    // idr_get_next moves next to the index it found, so gaps cost nothing: with segments at 0 and
    // 7 the body runs twice.
    for (int next = 0; seen < set->in_use; next++) {
        auto* obj = static_cast<ipc_object*>(idr_get_next(&set->index_map, &next));
        if (!obj)
            break;
        seen++;
        sysv_shm_segment* seg = to_seg(obj);
        inode* in = seg->file->f_inode;
        u->rss += u32(in->i_mapping->nr_pages);
        u->swp += SHMEM_I(in)->swapped;
    }
}

}  // namespace

long shm_ctl(int shmid, int cmd, void __user* buf, int layout)
{
    ipc_namespace* ns = current_ipc_ns();
    // Tested for every command, so the namespace-wide queries refuse a negative shmid too.
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_QUERY_LIMITS: {
        int highest;
        {
            // Held only to read the index and released before the copy to user memory, which may
            // fault and need the address space's lock.
            rwsem_read_guard r(&shm_ids(ns)->rwsem);
            highest = ipc_highest_index(shm_ids(ns));
        }
        long err;
        if (layout == IPC_NEW_LAYOUT) {
            shm_limits_record lim = {};
            lim.max = ns->shm_ctlmax;
            lim.min = 1;
            lim.mni = unsigned(ns->shm_ctlmni);
            lim.seg = unsigned(ns->shm_ctlmni);
            lim.all = ns->shm_ctlall;
            err = ipc_copy_out(buf, &lim, sizeof(lim));
        } else if (layout == 0) {
            shm_limits_record_old lim = {};
            // The old field is signed: the default shm_ctlmax of 0xfeffffff does not fit and is
            // reported as 0x7fffffff.
            lim.max = ns->shm_ctlmax > 0x7fffffffu ? 0x7fffffff : int(ns->shm_ctlmax);
            lim.min = 1;
            lim.mni = ns->shm_ctlmni;
            lim.seg = ns->shm_ctlmni;
            lim.all = int(ns->shm_ctlall);
            err = ipc_copy_out(buf, &lim, sizeof(lim));
        } else {
            err = -EINVAL;
        }
        if (err)
            return err;
        // An empty set gives -1, which a caller would take for an error, so it is reported as 0,
        // the same as a set whose highest index is 0.
        return highest < 0 ? 0 : highest;
    }
    case SHM_QUERY_USAGE: {
        shm_usage_record u = {};
        int highest;
        {
            rwsem_read_guard r(&shm_ids(ns)->rwsem);
            shm_usage(ns, &u);
            highest = ipc_highest_index(shm_ids(ns));
        }
        if (ipc_copy_out(buf, &u, sizeof(u)))
            return -EFAULT;
        return highest < 0 ? 0 : highest;
    }
    case IPC_STAT:
    case SHM_STAT_BY_INDEX:
    case SHM_STAT_BY_INDEX_NOCHECK: {
        shm_segment_status st;
        long res = shm_stat(ns, shmid, cmd, &st);
        if (res < 0)
            return res;
        long err = shm_copy_status(buf, &st, layout);
        return err ? err : res;
    }
    case SHM_PIN:
    case SHM_UNPIN:
        return shm_pin(ns, shmid, cmd);
    case IPC_SET: {
        ipc_perm_record perm = {};
        // Copied in before any lock is taken, because the copy may fault and sleep.
        if (long err = ipc_copy_perm_in<shm_segment_status, shm_segment_status_old>(&perm, buf, layout))
            return err;
        return shm_set_or_remove(ns, shmid, cmd, &perm);
    }
    case IPC_RMID:
        return shm_set_or_remove(ns, shmid, cmd, nullptr);
    default:
        return -EINVAL;
    }
}

long sys_shmctl(int shmid, int cmd, void __user* buf) { return shm_ctl(shmid, cmd, buf, IPC_NEW_LAYOUT); }

// ---- exit, orphans and namespaces ----

void shm_exit_detach(task_struct* tsk)
{
    for (;;) {
        task_lock(tsk);
        if (list_empty(&tsk->shm_created)) {
            task_unlock(tsk);
            break;
        }
        // Each pass unlinks the first entry, so the loop ends. While the segment is linked and the
        // task lock held, a concurrent shm_segment_destroy waits in shm_unlink_creator.
        sysv_shm_segment* seg = list_first_entry(&tsk->shm_created, &sysv_shm_segment::creator_link);
        ipc_namespace* ns = seg->ns;
        // Without forced removal the segment becomes an orphan and stays.
        if (!ns->shm_rmid_forced || !ipc_ns_get_not_zero(ns)) {
            // Also taken when the namespace's count has already reached zero, since shm_ns_exit
            // then removes the segment.
            list_unlink_init(&seg->creator_link);
            task_unlock(tsk);
            continue;
        }
        // shm_segment_destroy takes the task lock under the rwsem, so here the task lock must go
        // before the rwsem is taken. The reference keeps the segment's memory in between.
        bool referenced = ipc_object_get_ref(&seg->header);
        WARN_ON_ONCE(!referenced);
        list_unlink_init(&seg->creator_link);
        task_unlock(tsk);

        {
            rwsem_write_guard w(&shm_ids(ns)->rwsem);
            rcu_read_lock();
            ipc_lock_object(&seg->header);
            if (referenced)
                ipc_object_put_ref(&seg->header, shm_segment_free);
            // The segment may have been removed while no lock was held. If it is still attached,
            // its last detach destroys it, provided removal is still forced or it was marked.
            if (!seg->header.deleted && shm_may_destroy(seg))
                shm_segment_destroy(ns, seg);
            else
                ipc_unlock(&seg->header);
        }
        // Comes after the rwsem is released, because that lock lies inside the namespace.
        ipc_ns_put(ns);
    }
}

void shm_reap_orphans(ipc_namespace* ns)
{
    ipc_id_set* set = shm_ids(ns);
    rwsem_write_guard w(&set->rwsem);
    if (!set->in_use)
        return;
    for (int next = 0;; next++) {
        auto* obj = static_cast<ipc_object*>(idr_get_next(&set->index_map, &next));
        if (!obj)
            break;
        sysv_shm_segment* seg = to_seg(obj);
        // A segment still on its creator's list is left to shm_exit_detach.
        if (!list_empty(&seg->creator_link) || !shm_may_destroy(seg))
            continue;
        rcu_read_lock();
        ipc_lock_object(obj);
        shm_segment_destroy(ns, seg);
    }
}

void shm_ns_init(ipc_namespace* ns)
{
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_id_set_init(shm_ids(ns));
}

void shm_ns_exit(ipc_namespace* ns)
{
    // Goes first, because removing a segment still uses the index map and the key table.
    ipc_free_all(ns, shm_ids(ns), shm_segment_remove);
    ipc_id_set_destroy(shm_ids(ns));
}

namespace {

int shm_proc_show(seq_file* m, ipc_object* obj)
{
    sysv_shm_segment* seg = to_seg(obj);
    user_namespace* uns = sysvipc_user_ns(m);
    // sysvipc_start holds the set's rwsem, so the segment still has its file, and the object lock
    // makes the fields agree with each other. No RCU section was opened here, hence
    // ipc_unlock_object and not ipc_unlock below.
    ipc_lock_object(obj);
    inode* in = seg->file->f_inode;
    unsigned long rss = in->i_mapping->nr_pages * SHM_PAGE;
    unsigned long swp = (unsigned long)SHMEM_I(in)->swapped * SHM_PAGE;
    // The widths line up with the heading given in shm_init, so the two change together.
    seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n",
               obj->key, obj->id, unsigned(obj->mode), (unsigned long)seg->segsz,
               unsigned(sysvipc_pid_nr(m, seg->cpid)), unsigned(sysvipc_pid_nr(m, seg->lpid)),
               (unsigned long)seg->nattch, from_kuid_munged(uns, obj->uid),
               from_kgid_munged(uns, obj->gid), from_kuid_munged(uns, obj->cuid),
               from_kgid_munged(uns, obj->cgid), (unsigned long long)seg->atime,
               (unsigned long long)seg->dtime, (unsigned long long)seg->ctime, rss, swp);
    ipc_unlock_object(obj);
    return 0;
}

// The initial namespace's limits are there before anything else starts.
int shm_init_ns_initial()
{
    shm_ns_init(&ipc_ns_initial);
    return 0;
}
pure_initcall(shm_init_ns_initial);

}  // namespace

void shm_init()
{
    sysvipc_proc_register("sysvipc/shm",
                          "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n",
                          sysvipc_kind::shm, shm_proc_show);
}

}  // namespace varnu
