// Fanotify's records, shared by its event side (fanotify.cpp) and its user side
// (fanotify_user.cpp).
#pragma once

#include <varnu/fsnotify_core.h>
#include <varnu/kernel.h>
#include <varnu/dcache.h>

namespace varnu {

struct pid;

// Handle types of a record: 0 holds a path, 1 to 254 a file handle of that type, 255 neither.
constexpr u8 FANOTIFY_HANDLE_PATH = 0;
constexpr u8 FANOTIFY_HANDLE_NONE = 255;
// Handles up to this many bytes live inside the record.
constexpr unsigned FANOTIFY_HANDLE_INLINE_BYTES = 12;

struct fanotify_event {
    notify_event base;  // first: the queue links notify_events
    u32 mask;
    u8 handle_type;
    u8 handle_len;
    u16 pad;
    union {
        varnu::path path;  // handle type 0: referenced
        struct {
            notify_fsid fsid;
            union {
                u8 inline_bytes[FANOTIFY_HANDLE_INLINE_BYTES];
                u8* ext_bytes;  // handle_len above the inline room
            };
        } ident;
    };
    varnu::pid* pid;  // the task that caused the event (referenced)
};

inline fanotify_event* fanotify_record_of(notify_event* e)
{
    return container_of(e, &fanotify_event::base);
}

inline bool fanotify_holds_handle(const fanotify_event* ev)
{
    return ev->handle_type != FANOTIFY_HANDLE_PATH && ev->handle_type != FANOTIFY_HANDLE_NONE;
}

inline const u8* fanotify_handle_bytes(const fanotify_event* ev)
{
    return ev->handle_len > FANOTIFY_HANDLE_INLINE_BYTES ? ev->ident.ext_bytes
                                                         : ev->ident.inline_bytes;
}

// Event bits a record can report, and the same without "is a directory" (classic mode).
constexpr u32 FANOTIFY_REPORTED = 0x40075fff;
constexpr u32 FANOTIFY_REPORTED_CLASSIC = 0x75fff;
// Events about directory entries: the record's identity is the directory.
constexpr u32 FANOTIFY_ENTRY_EVENTS = 0x3c0;

extern const notify_group_ops fanotify_group_ops;
extern kmem_cache* fanotify_records_cache;
extern kmem_cache* fanotify_marks_cache;

int fanotify_deliver(notify_group* group, inode* inode, u32 mask, const void* data, int data_kind,
                     const hashed_name* name, u32 cookie, notify_iter_info* iter_info);
void fanotify_event_release(notify_event* event);
// The free-private slot: the owning user's group count and reference go back.
void fanotify_group_release(notify_group* group);
// The pid a record of this group carries for the current task (referenced).
varnu::pid* fanotify_current_pid(const notify_group* group);

}  // namespace varnu
