// An open-file record for tests of code that compares, counts and hands back file pointers
// (memory regions, reverse maps). Their fixtures build regions without taking the
// references the region code later drops, so the record holds a great many of its own: no
// put by the code under test ever releases it. It carries its own inode and page-cache
// mapping, set up as a fresh inode's are, so regions mapping it join a real region tree and
// take real write denials.
#pragma once

#include <varnu/address_space.h>
#include <varnu/atomic.h>
#include <varnu/file.h>
#include <varnu/inode.h>

namespace varnu::host {

struct held_file : filp {
    inode ino;

    held_file()
    {
        atomic_set(&f_count, 1 << 30);
        inode_init_once(&ino);
        ino.i_mapping = &ino.i_data;
        ino.i_data.host = &ino;
        ino.i_data.a_ops = &empty_aops;  // as a fresh inode's
        f_inode = &ino;
        f_mapping = &ino.i_data;
    }
};

}  // namespace varnu::host
