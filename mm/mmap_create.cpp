// Creating memory regions. do_mmap turns a request's protection and flags into region flags
// and refuses what the file or the limits do not allow; get_unmapped_area picks the address
// with a search of the gap-augmented region tree (each node knows the largest free gap below
// any region of its subtree, so a search visits one path); mmap_region replaces what was
// mapped there, charges the commit counter, merges with a neighbour or links a new region.
#include <uapi/varnu/mman.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/mount.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>

#include "region_services.h"
#include <varnu/shmem_fs.h>
#include "zap_services.h"

namespace varnu {

int sysctl_legacy_va_layout;
// How many random bits mmap_random_offset keeps, counted in pages; writes through the sysctl table
// below are held between the two limits there.
int mmap_rnd_bits = MMAP_RND_BITS_DEFAULT;

// Masks a random word to mmap_rnd_bits bits and shifts it to whole pages, so the result is page
// aligned. With 8 bits the offset runs from 0 to 0xff000, that is 0 to 255 pages. The bit count
// must stay below the width of unsigned long, or the shift that builds the mask is undefined.
unsigned long mmap_random_offset()
{
    return (static_cast<unsigned long>(get_random_u32()) & ((1ul << mmap_rnd_bits) - 1)) << 12;
}

namespace {

// The limits are variables, not constants, because the table entry stores their addresses for
// proc_dointvec_minmax.
int mmap_rnd_bits_min = MMAP_RND_BITS_MIN;
int mmap_rnd_bits_max = MMAP_RND_BITS_MAX;

}  // namespace

// The empty last entry ends the table. The random bit count is readable by its owner only (0600),
// while the layout switch can be read by everyone.
sysctl_table vm_mmap_table[] = {
    {"legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"mmap_rnd_bits", &mmap_rnd_bits, sizeof(int), 0600, nullptr, proc_dointvec_minmax, nullptr,
     &mmap_rnd_bits_min, &mmap_rnd_bits_max},
    {},
};

namespace {

constexpr unsigned long PG = 1ul << PAGE_SHIFT;
constexpr unsigned long HUGE_SIZE_CODES = (21ul << 26) | (30ul << 26);
// Stops the build if the header's mask drifts from this list. do_mmap depends on the mask twice:
// MAP_SHARED drops flags outside it, and MAP_SHARED_VALIDATE refuses them unless the file's
// operations support them.
static_assert(LEGACY_MAP_MASK == (MAP_SHARED | MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_DENYWRITE |
                                  MAP_EXECUTABLE | MAP_UNINITIALIZED | MAP_GROWSDOWN | MAP_LOCKED |
                                  MAP_NORESERVE | MAP_POPULATE | MAP_NONBLOCK | MAP_STACK | MAP_HUGETLB |
                                  HUGE_SIZE_CODES));

// Errors travel in the address itself. The int is widened as a signed value first, so -12 becomes
// 0xfffffff4 with 32-bit longs.
inline unsigned long err_addr(int e) { return static_cast<unsigned long>(long(e)); }
// The top 4095 values count as errors. None of them is page aligned, which is why some callers
// test only the low page bits to detect a failure.
inline bool is_err_addr(unsigned long v) { return v >= static_cast<unsigned long>(-4095L); }
// Rounds up to a page: 0x1001 gives 0x2000. A value above the start of the last page wraps to 0,
// so callers have to handle a zero or smaller result.
inline unsigned long page_align(unsigned long v) { return (v + PG - 1) & ~(PG - 1); }

// Steps from the embedded tree node back to its region; the node must not be null.
vm_area_struct* node_vma(rb_node* n) { return rb_entry(n, &vm_area_struct::vm_rb); }

// The free range below a region: from its predecessor's end (0 for the first) to its start
// gap.
unsigned long gap_start_of(const vm_area_struct* v) { return v->vm_prev ? vm_end_gap(v->vm_prev) : 0; }

// The largest mappable size of a file (0 means no check).
u64 file_mmap_size_max(filp* file, inode* in)
{
    if (S_ISREG(in->i_mode) || S_ISSOCK(in->i_mode) || S_ISBLK(in->i_mode))
        return MAX_LFS_FILESIZE;
    if (file->f_mode & FM_UNSIGNED_OFFSET)
        return 0;
    // Other kinds of file are held to offsets that fit in 32 bits.
    return 0xffffffffull;
}

bool file_mmap_ok(filp* file, inode* in, unsigned long pgoff, unsigned long len)
{
    u64 maxsize = file_mmap_size_max(file, in);
    if (!maxsize)
        return true;
    // Must come before the next test, where maxsize - len would wrap for a longer request.
    if (len > maxsize)
        return false;
    // Compares in pages so that a large pgoff is not shifted out of range. With maxsize 0xffffffff
    // and len 0x1000 the last accepted pgoff is 0xffffe; 0xfffff would end the mapping at 4 GiB,
    // one byte too far.
    return u64(pgoff) <= (maxsize - len) >> PAGE_SHIFT;
}

// A shared region of the file counts as one writable mapping; file seals may forbid them.
int mapping_map_writable(address_space* mapping)
{
    int v = atomic_read(&mapping->i_mmap_writable);
    // A failed exchange reloads v, so the sign is tested again on each retry and a count that
    // turned negative in the meantime is still refused.
    do {
        if (v < 0)
            return -EPERM;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &v, v + 1));
    return 0;
}

// Pages of existing regions inside [addr, end): they go when the new region replaces them.
unsigned long count_vma_pages_range(mm_struct* mm, unsigned long addr, unsigned long end)
{
    unsigned long pages = 0;
    for (vm_area_struct* v = find_vma_intersection(mm, addr, end); v && v->vm_start < end; v = v->vm_next) {
        // Only the overlap counts: a region [0x1000, 0x5000) against the range [0x3000, 0x8000)
        // adds two pages.
        unsigned long s = v->vm_start > addr ? v->vm_start : addr;
        unsigned long e = v->vm_end < end ? v->vm_end : end;
        pages += (e - s) >> PAGE_SHIFT;
    }
    return pages;
}

// A hint the choosers may take as it is: inside [mmap_min_addr_floor, TASK_SIZE - len] and in a
// free range (between the region below's end and the region above's start gap).
bool hint_fits(mm_struct* mm, unsigned long addr, unsigned long len)
{
    // The subtraction relies on the choosers having already refused any len above TASK_SIZE -
    // mmap_min_addr_floor. Zero means that there is no hint, and also catches a hint that
    // page_align wrapped.
    if (!addr || TASK_SIZE - len < addr || addr < mmap_min_addr_floor)
        return false;
    vm_area_struct* prev;
    vm_area_struct* vma = find_vma_prev(mm, addr, &prev);
    // The gap helpers are used instead of vm_start and vm_end so that a hint cannot take the guard
    // space kept next to a region that grows.
    return (!vma || addr + len <= vm_start_gap(vma)) && (!prev || addr >= vm_end_gap(prev));
}

// A search's length with its alignment slack, the lowest end a fitting gap may have and the
// highest start it may have; false when nothing can fit.
bool search_bounds(const vm_unmapped_area_info* info, unsigned long* length, unsigned long* low,
                   unsigned long* high)
{
    *length = info->length + info->align_mask;
    // The first test catches the sum wrapping, the second keeps the next subtraction from
    // wrapping. For a length of 0x2000 without alignment between 0x40000000 and 0xc0000000, a gap
    // must start at or below 0xbfffe000 and end at or above 0x40002000.
    if (*length < info->length || info->high_limit < *length)
        return false;
    *high = info->high_limit - *length;
    if (info->low_limit > *high)
        return false;
    *low = info->low_limit + *length;
    return true;
}

}  // namespace

// Finds the lowest fitting gap by walking the tree in address order and skipping subtrees whose
// largest gap is too small. Each region stands for the gap below it, so the space above the last
// region belongs to no node and is tried at the end. Reads current->mm, whose tree must not change
// during the walk. Returns an aligned start or -ENOMEM as an address.
unsigned long unmapped_area(const vm_unmapped_area_info* info)
{
    mm_struct* mm = current->mm;
    unsigned long length, low_limit, high_limit;
    if (!search_bounds(info, &length, &low_limit, &high_limit))
        return err_addr(-ENOMEM);

    unsigned long gap_start, gap_end;
    rb_node* root = mm->mm_rb.node;
    // With no regions, or no gap between them that is large enough, only the space above the
    // highest region is left.
    if (!root || node_vma(root)->rb_subtree_gap < length)
        goto check_highest;
    {
        vm_area_struct* vma = node_vma(root);
        for (;;) {
            gap_end = vm_start_gap(vma);
            // Gaps to the left lie lower still, so if this one ends below low_limit none of them
            // can qualify and the descent is skipped.
            if (gap_end >= low_limit && vma->vm_rb.rb_left) {
                vm_area_struct* left = node_vma(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            gap_start = gap_start_of(vma);
        check_current:
            // Gaps are met in ascending order, so once one starts too high all later ones do too,
            // including the space above the last region.
            if (gap_start > high_limit)
                return err_addr(-ENOMEM);
            // gap_end can lie at or below gap_start when the guard gaps of two neighbours meet;
            // without the middle test the subtraction would wrap to a huge size.
            if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_right) {
                vm_area_struct* right = node_vma(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
            // Climb to the first ancestor reached from its left child.
            for (;;) {
                rb_node* prev = &vma->vm_rb;
                rb_node* parent = rb_parent(prev);
                if (!parent)
                    goto check_highest;
                vma = node_vma(parent);
                // Coming up from a left child means that this region's own gap is next in order. A
                // left subtree also guarantees a predecessor, so vm_prev needs no null test here.
                // Coming up from a right child means the region was already checked, and the climb
                // goes on.
                if (prev == vma->vm_rb.rb_left) {
                    gap_start = vm_end_gap(vma->vm_prev);
                    gap_end = vm_start_gap(vma);
                    goto check_current;
                }
            }
        }
    }

check_highest:
    // The last candidate is open ended; only high_limit bounds it.
    gap_start = mm->highest_vm_end;
    gap_end = ~0ul;
    if (gap_start > high_limit)
        return err_addr(-ENOMEM);

found:
    // The gap may begin below the permitted range, so the start is raised before it is aligned.
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    // Moves up to the next address that matches align_offset under the mask. With mask 0x3fff,
    // offset 0x1000 and start 0x6000 it adds 0x3000, giving 0x9000. The slack that search_bounds
    // added to the length ensures the mapping still fits after this move.
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

// The mirror image of unmapped_area: it visits gaps from the highest address down, so the space
// above the last region is tried first and right subtrees come before left ones. The result is
// placed at the top of the gap found, not at its bottom.
unsigned long unmapped_area_topdown(const vm_unmapped_area_info* info)
{
    mm_struct* mm = current->mm;
    unsigned long length, low_limit, high_limit;
    if (!search_bounds(info, &length, &low_limit, &high_limit))
        return err_addr(-ENOMEM);

    unsigned long gap_start = mm->highest_vm_end;
    unsigned long gap_end = ~0ul;
    // Here gap_end is still ~0, and the clipping at the end brings it down to high_limit.
    if (gap_start <= high_limit)
        goto found_highest;

    {
        rb_node* root = mm->mm_rb.node;
        if (!root)
            return err_addr(-ENOMEM);
        vm_area_struct* vma = node_vma(root);
        if (vma->rb_subtree_gap < length)
            return err_addr(-ENOMEM);
        for (;;) {
            gap_start = gap_start_of(vma);
            // Gaps to the right start higher still, so they are worth a visit only if this one
            // starts low enough.
            if (gap_start <= high_limit && vma->vm_rb.rb_right) {
                vm_area_struct* right = node_vma(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
        check_current:
            gap_end = vm_start_gap(vma);
            // Gaps are met in descending order, so once one ends too low all the remaining ones do
            // too.
            if (gap_end < low_limit)
                return err_addr(-ENOMEM);
            if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_left) {
                vm_area_struct* left = node_vma(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            // Climb to the first ancestor reached from its right child.
            for (;;) {
                rb_node* prev = &vma->vm_rb;
                rb_node* parent = rb_parent(prev);
                if (!parent)
                    return err_addr(-ENOMEM);
                vma = node_vma(parent);
                // Coming up from a right child means that this region's own gap is next; from a
                // left child it was already checked. gap_start_of is needed because this may be
                // the first region, which has no predecessor.
                if (prev == vma->vm_rb.rb_right) {
                    gap_start = gap_start_of(vma);
                    goto check_current;
                }
            }
        }
    }

found:
found_highest:
    // The gap can reach past the permitted range, so its end is cut before the length is taken
    // off.
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
    gap_end -= info->length;
    // Rounds down to the wanted alignment: with mask 0x3fff, offset 0x1000 and 0xa000 left after
    // the length is taken off, it removes 0x1000 and gives 0x9000.
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

unsigned long vm_unmapped_area(const vm_unmapped_area_info* info)
{
    return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}

// The bottom-up chooser: takes a usable hint as it is, otherwise searches upwards from mmap_base.
// file and pgoff play no part here, and the zeroed request asks for no alignment beyond what the
// gaps have.
unsigned long arch_get_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    mm_struct* mm = current->mm;
    if (len > TASK_SIZE - mmap_min_addr_floor)
        return err_addr(-ENOMEM);
    // A fixed address is returned unchecked; get_unmapped_area tests its range and alignment
    // afterwards.
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = page_align(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    vm_unmapped_area_info info{};
    info.length = len;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    return vm_unmapped_area(&info);
}

// The top-down chooser: here mmap_base is the upper limit of the search, where the bottom-up
// chooser uses it as the lower one.
unsigned long arch_get_unmapped_area_topdown(filp* file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    mm_struct* mm = current->mm;
    if (len > TASK_SIZE - mmap_min_addr_floor)
        return err_addr(-ENOMEM);
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = page_align(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    vm_unmapped_area_info info{};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    // Starts at one page at least, so that address 0 is not handed out even when the floor is 0.
    info.low_limit = PG > mmap_min_addr_floor ? PG : mmap_min_addr_floor;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(&info);
    // Nothing fits below the base: the whole of user space above the old bottom-up base.
    if (addr & (PG - 1)) {
        // An unaligned result should only be an error code; anything else is reported, and the
        // second search runs in either case.
        WARN_ON_ONCE(!is_err_addr(addr));
        info.flags = 0;
        info.low_limit = TASK_UNMAPPED_BASE;
        info.high_limit = TASK_SIZE;
        addr = vm_unmapped_area(&info);
    }
    return addr;
}

// Asks one chooser for an address and then checks the answer the same way whoever gave it. The
// file's own chooser comes first, then the address space's, then the bottom-up default. Returns a
// page-aligned address or an error as an address.
unsigned long get_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    // Also keeps TASK_SIZE - len below from wrapping.
    if (len > TASK_SIZE)
        return err_addr(-ENOMEM);

    mm_struct* mm = current->mm;
    auto chooser = mm ? mm->get_unmapped_area : nullptr;
    if (file && file->f_op && file->f_op->get_unmapped_area)
        chooser = file->f_op->get_unmapped_area;
    else if (!file && (flags & MAP_SHARED))
        pgoff = 0;  // shared anonymous memory has no file offset to colour by
    if (!chooser)
        chooser = arch_get_unmapped_area;

    addr = chooser(file, addr, len, pgoff, flags);
    if (is_err_addr(addr))
        return addr;
    // Matters most for MAP_FIXED, where the choosers pass the caller's address through. Comparing
    // against TASK_SIZE - len avoids an addr + len that could wrap.
    if (addr > TASK_SIZE - len)
        return err_addr(-ENOMEM);
    if (addr & (PG - 1))
        return err_addr(-EINVAL);
    int err = cap_check_mmap_addr(addr);
    return err ? err_addr(err) : addr;
}

// Puts a region at an address that is already chosen and page aligned. The caller holds mmap_sem
// for writing and has checked the request, as do_mmap does. Anything mapped in the range is
// removed first, and a later failure does not bring it back. Returns the region's start or an
// error as an address.
unsigned long mmap_region(filp* file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head* uf)
{
    mm_struct* mm = current->mm;
    unsigned long pages = len >> PAGE_SHIFT;

    // Pages about to be replaced do not add to the total, so a request over the limit is tried
    // again without them. Replacing 3 of 10 pages needs room for only 7 more. The count walks the
    // regions, so it is done only when the plain test fails.
    if (!may_expand_vm(mm, vm_flags, pages)) {
        unsigned long replaced = count_vma_pages_range(mm, addr, addr + len);
        if (!may_expand_vm(mm, vm_flags, pages - replaced))
            return err_addr(-ENOMEM);
    }

    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;
    // A nonzero result means something still overlaps. Looking again after each unmap also
    // refreshes prev and the link position, which the unmap makes stale.
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len, uf))
            return err_addr(-ENOMEM);
    }

    unsigned long charged = 0;
    // Only private writable memory without VM_NORESERVE is charged. VM_ACCOUNT records that on the
    // region, and it has to be set before the merge attempt, which is given these flags.
    if ((vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
        if (vm_commit_check(mm, long(pages), cap_vm_admin_check(mm, long(pages))))
            return err_addr(-ENOMEM);
        charged = pages;
        vm_flags |= VM_ACCOUNT;
    }

    // On a merge the neighbour covers the new range, so this function takes no further file
    // reference and does not call the file's mmap operation.
    vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
    if (!vma) {
        vma = vma_alloc_for_mm(mm);
        if (!vma) {
            if (charged)
                vm_unacct_memory(long(charged));
            return err_addr(-ENOMEM);
        }
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_flags = vm_flags;
        vma->vm_page_prot = vm_get_page_prot(vm_flags);
        vma->vm_pgoff = pgoff;

        // Remember which counts were taken here, so that the paths below give back exactly those.
        bool denied = false, writable = false;
        int err = 0;
        if (file) {
            if (vm_flags & VM_DENYWRITE) {
                err = deny_write_access(file);
                denied = !err;
            }
            if (!err && (vm_flags & VM_SHARED)) {
                err = mapping_map_writable(file->f_mapping);
                writable = !err;
            }
            if (!err) {
                // The region gets its own file reference, independent of the caller's. It must be
                // in place before the operation runs, which receives the region.
                vma->vm_file = get_file(file);
                err = file->f_op->mmap(file, vma);
                if (err) {
                    vma->vm_file = nullptr;
                    fput(file);
                    // Whatever the operation mapped already goes with the record.
                    unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
                } else {
                    // The operation may change the region; its start must not move.
                    WARN_ON_ONCE(addr != vma->vm_start);
                    addr = vma->vm_start;
                    // The operation may have changed the flags; the accounting and lock handling
                    // below must use the new ones.
                    vm_flags = vma->vm_flags;
                }
            }
        } else if (vm_flags & VM_SHARED) {
            err = shmem_zero_setup(vma);
        } else {
            vma->vm_ops = nullptr;  // anonymous
        }

        if (err) {
            // Undoes the steps in reverse order. The flags are false for a step that failed or was
            // not reached, so nothing is given back twice.
            if (writable)
                mapping_unmap_writable(file->f_mapping);
            if (denied)
                allow_write_access(file);
            vma_free_record(vma);
            if (charged)
                vm_unacct_memory(long(charged));
            return err_addr(err);
        }

        // The operation may have moved the region's neighbours: find its place again.
        if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent) == 0) {
            vma_link(mm, vma, prev, rb_link, rb_parent);
        } else {
            WARN_ON_ONCE(1);
        }
        // The linked region holds its own denial and writable count.
        if (writable)
            mapping_unmap_writable(file->f_mapping);
        if (denied)
            allow_write_access(file);
    }

    vm_stat_account(mm, vm_flags, long(pages));
    if (vm_flags & VM_LOCKED) {
        // Special regions are not locked: the flag is cleared and their pages stay out of
        // locked_vm, although the request asked for locking.
        if (vm_flags & VM_SPECIAL)
            vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
        else
            mm->locked_vm += pages;
    }
    // Runs last because the flags may have changed since the protection was first computed,
    // through the file's operation or the clearing just above.
    vma_set_page_prot(vma);
    return addr;
}

// Checks a request and hands it to mmap_region. The caller holds mmap_sem for writing. vm_flags
// brings in extra region flags, and prot and flags add to them. *populate is 0 unless the caller
// should fault the pages in after releasing the lock; then it is the rounded length.
unsigned long do_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
                      unsigned long* populate, list_head* uf)
{
    mm_struct* mm = current->mm;
    *populate = 0;
    if (!len)
        return err_addr(-EINVAL);

    // Old-style programs expect readable memory to be executable too. A file on a noexec mount is
    // left out, because the added PROT_EXEC would make the mapping fail below with -EPERM.
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!(file && path_is_noexec(&file->f_path)))
            prot |= PROT_EXEC;

    // Fixed placement makes the choosers keep the address; the overlap test further down supplies
    // the no-replace part.
    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED) && addr && addr < mmap_min_addr_floor)
        addr = page_align(mmap_min_addr_floor);

    // len is not 0 here, so a zero result means the rounding wrapped, as for 0xfffff001 with
    // 32-bit longs.
    unsigned long plen = page_align(len);
    if (!plen)
        return err_addr(-ENOMEM);
    len = plen;
    // The page offset of the mapping's end must not wrap either.
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return err_addr(-EOVERFLOW);

    if (mm->map_count > sysctl_max_map_count)
        return err_addr(-ENOMEM);

    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    // Errors are not page aligned, so this one test catches them all.
    if (addr & (PG - 1))
        return addr;

    if (flags & MAP_FIXED_NOREPLACE) {
        // find_vma gives the first region ending above addr, so that region alone decides whether
        // the range is occupied. This must come before mmap_region, which would unmap it.
        vm_area_struct* v = find_vma(mm, addr);
        if (v && v->vm_start < addr + len)
            return err_addr(-EEXIST);
    }

    // The protection bits go in untranslated, which relies on PROT_READ, PROT_WRITE and PROT_EXEC
    // having the same values as the matching VM_ flags.
    vm_flags |= (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
                VM_MAYEXEC;
    if (flags & MAP_GROWSDOWN)
        vm_flags |= VM_GROWSDOWN;
    if (flags & MAP_DENYWRITE)
        vm_flags |= VM_DENYWRITE;
    if (flags & MAP_LOCKED)
        vm_flags |= VM_LOCKED;

    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return err_addr(-EPERM);
    // Tests vm_flags and not flags, because def_flags can ask for locking without MAP_LOCKED.
    if (vm_flags & VM_LOCKED) {
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        unsigned long want = len >> PAGE_SHIFT;
        // The first comparison keeps lock_limit - want from wrapping. With a limit of 16 pages and
        // a request for 4, up to 12 pages may be locked already. CAP_IPC_LOCK lifts the limit.
        if ((want > lock_limit || mm->locked_vm > lock_limit - want) && !capable(CAP_IPC_LOCK))
            return err_addr(-EAGAIN);
    }

    if (file) {
        inode* in = file->f_inode;
        if (!file_mmap_ok(file, in, pgoff, len))
            return err_addr(-EOVERFLOW);
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            // The old shared type ignores flags it never knew.
            flags &= LEGACY_MAP_MASK;
            [[fallthrough]];
        case MAP_SHARED_VALIDATE:
            if (flags & ~(LEGACY_MAP_MASK | file->f_op->mmap_supported_flags))
                return err_addr(-EOPNOTSUPP);
            // Only a validated request keeps synchronous faults: the old shared type has
            // dropped the flag above, and private and anonymous mappings ignore it.
            if (flags & MAP_SYNC)
                vm_flags |= VM_SYNC;
            if (prot & PROT_WRITE) {
                if (!(file->f_mode & FM_WRITE))
                    return err_addr(-EACCES);
                if (file->f_mapping && file->f_mapping->host && (file->f_mapping->host->i_flags & S_SWAPFILE))
                    return err_addr(-ETXTBSY);
            }
            // A shared mapping could overwrite existing data, so an append-only file open for
            // writing is refused even when only reading is asked for.
            if ((in->i_flags & S_APPEND) && (file->f_mode & FM_WRITE))
                return err_addr(-EACCES);
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // A file open only for reading keeps VM_MAYSHARE but loses VM_SHARED, so mmap_region
            // does not count it as a writable mapping. It loses VM_MAYWRITE as well, the
            // permission to become writable later.
            if (!(file->f_mode & FM_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(file->f_mode & FM_READ))
                return err_addr(-EACCES);
            if (path_is_noexec(&file->f_path)) {
                // Asking for execution is an error; otherwise only the permission to gain it later
                // is taken away.
                if (vm_flags & VM_EXEC)
                    return err_addr(-EPERM);
                vm_flags &= ~VM_MAYEXEC;
            }
            if (!file->f_op->mmap)
                return err_addr(-ENODEV);
            if (vm_flags & VM_GROWSDOWN)
                return err_addr(-EINVAL);
            break;
        default:
            return err_addr(-EINVAL);
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return err_addr(-EINVAL);
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_PRIVATE:
            // Takes the offset from the address, so neighbouring private anonymous regions have
            // continuous offsets and can merge: 0x40000000 gives page 0x40000, and a region one
            // page higher gives 0x40001.
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return err_addr(-EINVAL);
        }
    }

    // Under strict overcommit the flag is ignored, so mmap_region still charges private writable
    // memory.
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
    // Locked memory is populated in any case; MAP_POPULATE counts only without MAP_NONBLOCK.
    if (!is_err_addr(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

unsigned long do_mmap_pgoff(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long* populate, list_head* uf)
{
    return do_mmap(file, addr, len, prot, flags, 0, pgoff, populate, uf);
}

// Holds mmap_sem for writing around the mapping and populates only after releasing it. Returns
// -EINTR as an address if the wait for the lock is interrupted, with nothing mapped.
unsigned long vm_mmap_pages(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff)
{
    mm_struct* mm = current->mm;
    unsigned long populate = 0;
    if (down_write_killable(&mm->mmap_sem))
        return err_addr(-EINTR);
    unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flags, pgoff, &populate, nullptr);
    up_write(&mm->mmap_sem);
    if (populate)
        mm_populate(ret, populate);
    return ret;
}

// Takes the offset in bytes, so it must be a whole number of pages. The length test rejects only a
// rounding that wraps; a zero length passes here and is refused by do_mmap.
unsigned long vm_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset)
{
    if (page_align(len) < len)
        return err_addr(-EINVAL);
    if (offset & (PG - 1))
        return err_addr(-EINVAL);
    return vm_mmap_pages(file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

// Resolves the descriptor unless MAP_ANONYMOUS is set, in which case fd is ignored. The reference
// from fget lasts only for the call, since a new region takes its own.
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff)
{
    filp* file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget(unsigned(fd));
        if (!file)
            return -EBADF;
        if (flags & MAP_HUGETLB) {
            fput(file);
            return -EINVAL;
        }
    } else if (flags & MAP_HUGETLB) {
        return -EINVAL;
    }
    // Drops these two flags from the request, so a caller of this function cannot block writers of
    // a file through MAP_DENYWRITE; vm_mmap passes the flag on.
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    unsigned long ret = vm_mmap_pages(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return long(ret);
}

}  // namespace varnu
