// An open-file record for tests of code that compares, counts and hands back file pointers
// (memory regions, reverse maps). Their fixtures build regions without taking the
// references the region code later drops, so the record holds a great many of its own: no
// put by the code under test ever releases it. It carries its own inode and page-cache
// mapping, set up as a fresh inode's are, so regions mapping it join a real region tree and
// take real write denials.
#pragma once

#include <varnu/address_space.h>
#include <varnu/atomic.h>
#include <varnu/backing-dev.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu::host {

// The superblock of every held file's inode (as every inode has one): no operations, the
// no-op backing device, and the list where writeback keeps inodes with pages under writeback.
inline superblock* held_file_superblock()
{
    static const super_operations no_operations = {};
    static superblock* sb = [] {
        auto* s = new superblock();
        s->s_op = &no_operations;
        s->s_bdi = &noop_backing_dev_info;
        list_init(&s->s_inodes);
        list_init(&s->s_inodes_wb);
        spin_lock_init(&s->s_inodes_wb_lock);
        return s;
    }();
    return sb;
}

struct held_file : filp {
    inode ino;

    held_file()
    {
        atomic_set(&f_count, 1 << 30);
        inode_init_once(&ino);
        ino.i_sb = held_file_superblock();
        ino.i_mapping = &ino.i_data;
        ino.i_data.host = &ino;
        ino.i_data.a_ops = &empty_aops;  // as a fresh inode's
        f_inode = &ino;
        f_mapping = &ino.i_data;
    }
};

}  // namespace varnu::host
