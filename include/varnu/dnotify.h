// Directory notification: fcntl(F_DIR_NOTIFY) asks for a signal when entries of a directory
// change. All registrations belong to one notification group; each directory has at most one
// mark of it, listing the registrations made on that directory.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct filp;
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
// At every close of a descriptor: drops the registration of (owner, file).
void dnotify_drop_owner(filp* file, files_table* owner);
// Start-up: the caches, the group and the sysctl.
void dirn_init();

}  // namespace varnu
