// The data of ramfs regular files: the page cache is the file. Reads, writes and mappings go
// through the generic page-cache paths; a page is made when first written (zeroed around the
// bytes written) or read (all zeroes, for a hole), dirtied, and never written anywhere.
#include <varnu/ramfs.h>

#include <varnu/address_space.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_region.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/splice.h>
#include <varnu/writeback.h>

namespace varnu {

const address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

unsigned long ramfs_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags)
{
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

}  // namespace varnu
