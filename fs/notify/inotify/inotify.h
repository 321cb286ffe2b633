// Inotify's records, shared by its event side (inotify_fsnotify.cpp: what the notification
// core calls) and its user side (inotify_user.cpp: the system calls and the instance file).
#pragma once

#include <varnu/fsnotify_core.h>
#include <varnu/kernel.h>

namespace varnu {

// A watch: a mark on one inode, numbered by its watch descriptor.
struct inotify_inode_mark {
    fsnotify_mark fsn_mark;  // first: the core hands out fsnotify_mark pointers
    s32 wd;                  // -1 while not in the instance's map
};

inline inotify_inode_mark* inotify_watch_of(fsnotify_mark* m)
{
    return container_of(m, &inotify_inode_mark::fsn_mark);
}

// One queued record: the core's event, then what read returns, the name stored with its
// terminator right after the record (allocated together with it).
struct inotify_record {
    notify_event base;  // first: the queue links notify_events
    u32 mask;
    s32 wd;
    u32 cookie;
    s32 name_len;      // bytes without the terminator
    char name[];
};

inline inotify_record* to_inotify_record(notify_event* e)
{
    return container_of(e, &inotify_record::base);
}

// The events a watch can ask for, and the bits a read record can report.
constexpr u32 INOTIFY_EVENT_BITS = 0xfff;
constexpr u32 INOTIFY_REPORTED = 0x4000efff;
// What every watch also carries: its removal, its children's events and the unmount.
constexpr u32 INOTIFY_MARK_ALWAYS = FSN_IGNORED | FSN_ON_CHILD | FSN_UNMOUNT;

extern const notify_group_ops inotify_group_ops;
extern kmem_cache* inotify_marks_cache;

// The core's handle-event slot for instances.
int inotify_deliver(notify_group* group, inode* inode, u32 mask, const void* data, int data_kind,
                    const hashed_name* name, u32 cookie, notify_iter_info* iter_info);
// Takes a mark out of the instance's watch-descriptor map (dropping the map's reference).
void inotify_remove_from_idr(notify_group* group, inotify_inode_mark* i_mark);

}  // namespace varnu
