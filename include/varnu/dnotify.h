// Directory notification: fcntl(F_DIR_NOTIFY) asks for a signal when entries of a directory
// change. All registrations belong to one notification group; each directory has at most one
// mark of it, listing the registrations made on that directory.
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/types.h>

namespace varnu {

struct files_table;

constexpr u32 DIRN_ACCESS = 0x1;
constexpr u32 DIRN_MODIFY = 0x2;
constexpr u32 DIRN_CREATE = 0x4;
constexpr u32 DIRN_DELETE = 0x8;
constexpr u32 DIRN_RENAME = 0x10;
constexpr u32 DIRN_ATTRIB = 0x20;
constexpr u32 DIRN_MULTISHOT = 0x80000000;

// "dir-notify-enable" (/proc/sys/fs): 0 refuses new requests.
extern int dir_notify_enable;

// The fcntl command: 0 or a negative error.
[[nodiscard]] int dnotify_fcntl_set(int fd, filp* file, unsigned long arg);
// The registration of (owner, file) on a directory's mark, if there is one.
void __dnotify_drop_owner(filp* file, files_table* owner);
// At every close of a descriptor: drops the registration of (owner, file). Only a directory
// can carry one, so the other files' closes stop at the test here.
inline void dnotify_drop_owner(filp* file, files_table* owner)
{
    const inode* ino = file->f_inode;
    if (ino && S_ISDIR(ino->i_mode))
        __dnotify_drop_owner(file, owner);
}
// Start-up: the caches, the group and the sysctl.
void dirn_init();

}  // namespace varnu
