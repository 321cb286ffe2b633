// The file operations of FIFO nodes.
//
// PLACEHOLDER until the pipe system calls and FIFO open are built (they come with the pipe
// file system; fs/pipe.cpp holds the pipe record they will open): opening a FIFO fails as
// opening a device node without a device does.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/pipe_fs_i.h>

namespace varnu {

namespace {

int fifo_open_unbuilt(inode* ino, filp* file)
{
    return -ENXIO;
}

}  // namespace

const file_operations pipefifo_fops = {
    .open = fifo_open_unbuilt,
};

}  // namespace varnu
