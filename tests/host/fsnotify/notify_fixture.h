// A ramfs tree that is the task's root, with recording notification groups: each group's
// handler notes every call (which group, the event bits, the name, the kinds reported), and
// its marks note when they stop being alive and when the reaper frees them. Groups made
// through the fixture are destroyed at the end of each case, so that every mark is freed
// before the allocation balance is checked.
#pragma once

#include "../ramfs/rooted_fixture.h"

#include <host_hooks.h>
#include <host_uaccess.h>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/dirops.h>
#include <varnu/dnotify.h>
#include <varnu/fsnotify.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/stat.h>

namespace varnu::notify_test {

using ramfs_test::rooted_fixture;

struct call {
    notify_group* group;
    u32 mask;
    std::string name;  // "" when the event came without one
    inode* ino;        // the inode the event was sent to
    unsigned report;   // NOBJ_BIT_* of the reported marks
    u32 cookie;
    int freeing_then;  // freeing-mark calls made before this call
};

struct rec_mark {
    fsnotify_mark m;
    int* freeing;  // counts freeing-mark calls
    int* freed;    // counts free-mark calls (from the reaper)
};

inline std::vector<call>* calls;
inline int* freeing_count;
// What the handler of each group returns (by group; 0 when not listed).
inline notify_group* refusing_group;

inline int record_event(notify_group* group, inode* ino, u32 mask, const void* data,
                        int data_kind, const hashed_name* name, u32 cookie, notify_iter_info* it)
{
    calls->push_back({group, mask, name ? std::string(name->name, name->len) : std::string(), ino,
                      it->report_mask, cookie, *freeing_count});
    return group == refusing_group ? -EPERM : 0;
}

inline void record_freeing(fsnotify_mark* m, notify_group*)
{
    ++*container_of(m, &rec_mark::m)->freeing;
}

inline void record_free_mark(fsnotify_mark* m)
{
    rec_mark* r = container_of(m, &rec_mark::m);
    ++*r->freed;
    kfree(r);
}

struct rec_event {
    notify_event ev;
    int id;
};

inline void free_rec_event(notify_event* e) { kfree(container_of(e, &rec_event::ev)); }

inline const notify_group_ops rec_ops = {
    .handle_event = record_event,
    .freeing_mark = record_freeing,
    .free_event = free_rec_event,
    .free_mark = record_free_mark,
};

struct notify_fixture : rooted_fixture {
    std::vector<call> seen;
    std::vector<notify_group*> groups;
    int freeing = 0;
    int freed = 0;

    static void SetUpTestSuite()
    {
        rooted_fixture::SetUpTestSuite();
        // Made once, as at start-up: the connector cache and the dnotify group stay.
        workqueue_host_setup();
        fsnotify_init();
        dirn_init();
    }

    void SetUp() override
    {
        rooted_fixture::SetUp();
        calls = &seen;
        freeing_count = &freeing;
        refusing_group = nullptr;
    }

    void TearDown() override
    {
        for (notify_group* g : groups)
            notify_group_destroy(g);
        fsnotify_wait_marks_destroyed();
        rooted_fixture::TearDown();
        calls = nullptr;
    }

    notify_group* new_group(u32 priority = 0)
    {
        notify_group* g = fsnotify_alloc_group(&rec_ops);
        EXPECT_FALSE(IS_ERR(g));
        g->priority = priority;
        groups.push_back(g);
        return g;
    }

    rec_mark* new_mark(notify_group* g, u32 mask, u32 flags = 0)
    {
        auto* r = static_cast<rec_mark*>(kzalloc(sizeof(rec_mark), GFP_KERNEL));
        fsnotify_init_mark(&r->m, g);
        r->m.mask = mask;
        r->m.flags = flags;
        r->freeing = &freeing;
        r->freed = &freed;
        return r;
    }

    // A mark of g on the object, attached, the creator's reference given back: the group's
    // list holds the only one, as a front end leaves it.
    rec_mark* watch(notify_group* g, void** connp, unsigned kind, u32 mask, u32 flags = 0)
    {
        rec_mark* r = new_mark(g, mask, flags);
        int err = fsnotify_add_mark(&r->m, connp, kind, false, nullptr);
        EXPECT_EQ(err, 0);
        fsnotify_put_mark(&r->m);
        return err ? nullptr : r;
    }
    rec_mark* watch(notify_group* g, inode* ino, u32 mask, u32 flags = 0)
    {
        return watch(g, notify_inode_connp(ino), NOBJ_INODE, mask, flags);
    }

    inode* ino(const char* name) { return inode_of(root, name); }

    int open(const char* name, int flags = O_RDWR, unsigned mode = 0644)
    {
        return int(sys_openat(AT_FDCWD, name, flags, mode));
    }
    void write(int fd, const char* text = "x")
    {
        EXPECT_EQ(sys_write(unsigned(fd), text, strlen(text)), long(strlen(text)));
    }
    // As on the way back to user space: the final release of the file runs too.
    void close(int fd)
    {
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
        task_work_run_all();
        flush_delayed_fput();
    }
    // Creates a file by name (and closes it).
    void make_file(const char* name)
    {
        int fd = open(name, O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
};

}  // namespace varnu::notify_test
