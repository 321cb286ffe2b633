// Marks and connectors: the attach errors, the object mask as the union of the marks, the
// connector that goes with its object's last mark and lets go of the inode (and the count of
// attached connectors with it), the reaper that frees marks only after a grace period, the
// race for an object's first connector; and the group queue with its single overflow event.
#include "notify_fixture.h"

#include <host_hooks.h>

namespace varnu::notify_test {
namespace {

using marks = notify_fixture;

TEST_F(marks, AttachRefusesDuplicatesAndBadObjects)
{
    make_file("f");
    inode* f = ino("f");
    notify_group* g = new_group();
    notify_fsid one = {{1, 2}};
    notify_fsid other = {{3, 4}};
    notify_fsid zero = {{0, 0}};
    rec_mark* first = new_mark(g, FSN_MODIFY);
    ASSERT_EQ(fsnotify_add_mark(&first->m, notify_inode_connp(f), NOBJ_INODE, false, &one), 0);
    fsnotify_put_mark(&first->m);

    struct {
        const char* what;
        unsigned kind;
        bool allow_dups;
        const notify_fsid* fsid;
        int err;
    } cases[] = {
        {"a second mark of the group", NOBJ_INODE, false, nullptr, -EEXIST},
        {"another file-system identifier", NOBJ_INODE, true, &other, -EXDEV},
        {"a zero file-system identifier", NOBJ_INODE, true, &zero, -ENODEV},
        {"a kind that is no object", NOBJ_DETACHED, true, nullptr, -EINVAL},
        {"a duplicate where allowed", NOBJ_INODE, true, &one, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        rec_mark* r = new_mark(g, FSN_ACCESS);
        EXPECT_EQ(fsnotify_add_mark(&r->m, notify_inode_connp(f), tc.kind, tc.allow_dups, tc.fsid), tc.err);
        if (tc.err) {
            // The refused mark never became alive: its list reference went, ours frees it.
            EXPECT_FALSE(r->m.flags & (NMARK_ALIVE | NMARK_ATTACHED));
            EXPECT_EQ(f->i_fsnotify_mask, FSN_MODIFY);
        } else {
            EXPECT_EQ(f->i_fsnotify_mask, FSN_MODIFY | FSN_ACCESS);
        }
        fsnotify_put_mark(&r->m);
    }
    EXPECT_EQ(atomic_read(&g->num_marks), 2);
    EXPECT_EQ(freeing, 0);
}

// The object mask is the union of its marks; the connector goes with the last mark and
// gives back its inode reference; marks are freed by the reaper, not at their last put.
TEST_F(marks, ObjectMaskAndConnectorFollowTheMarks)
{
    make_file("f");
    inode* f = ino("f");
    int count_before = atomic_read(&f->i_count);
    int attached_before = atomic_read(&notify_connectors_attached);
    notify_group* a = new_group();
    notify_group* b = new_group();
    rec_mark* ma = watch(a, f, FSN_MODIFY);
    rec_mark* mb = watch(b, f, FSN_ATTRIB | FSN_OPEN);
    EXPECT_EQ(f->i_fsnotify_mask, FSN_MODIFY | FSN_ATTRIB | FSN_OPEN);
    EXPECT_EQ(atomic_read(&f->i_count), count_before + 1) << "one reference for the connector";
    EXPECT_EQ(atomic_read(&notify_connectors_attached), attached_before + 1) << "one connector counted";
    fsnotify_mark* found = fsnotify_find_inode_mark(f, b);
    EXPECT_EQ(found, &mb->m);
    fsnotify_put_mark(found);

    fsnotify_destroy_mark(&ma->m, a);
    EXPECT_EQ(freeing, 1);
    EXPECT_EQ(f->i_fsnotify_mask, FSN_ATTRIB | FSN_OPEN);
    EXPECT_EQ(fsnotify_find_inode_mark(f, a), nullptr);
    EXPECT_EQ(freed, 0) << "freed before a grace period";

    EXPECT_EQ(atomic_read(&notify_connectors_attached), attached_before + 1);

    fsnotify_destroy_mark(&mb->m, b);
    EXPECT_EQ(f->i_fsnotify_marks, nullptr);
    EXPECT_EQ(atomic_read(&notify_connectors_attached), attached_before) << "the count follows the detach";
    EXPECT_EQ(f->i_fsnotify_mask, 0u);
    EXPECT_EQ(atomic_read(&f->i_count), count_before);
    EXPECT_EQ(atomic_read(&f->i_sb->s_fsnotify_inode_refs), 0);
    EXPECT_EQ(freed, 0);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(freeing, 2);
}

// A delivery that holds a mark keeps it readable after its last list reference goes.
TEST_F(marks, AHeldMarkOutlivesItsDestruction)
{
    make_file("f");
    notify_group* g = new_group();
    rec_mark* m = watch(g, ino("f"), FSN_MODIFY);
    fsnotify_get_mark(&m->m);
    fsnotify_destroy_mark(&m->m, g);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(m->m.group, g);
    // The connector goes only with the last reference.
    EXPECT_NE(ino("f")->i_fsnotify_marks, nullptr);
    fsnotify_put_mark(&m->m);
    EXPECT_EQ(ino("f")->i_fsnotify_marks, nullptr);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(freed, 1);
}

// Two creators of an object's first connector: the loser frees its own and drops its
// inode reference, and both marks end on the winner's.
TEST_F(marks, TheLoserOfTheConnectorRaceGivesItsConnectorBack)
{
    make_file("f");
    inode* f = ino("f");
    int count_before = atomic_read(&f->i_count);
    int attached_before = atomic_read(&notify_connectors_attached);
    notify_group* a = new_group();
    notify_group* b = new_group();
    static notify_fixture* self;
    static notify_group* rival;
    self = this;
    rival = b;
    notify_conn_race_hook = [](void** connp) {
        notify_conn_race_hook = nullptr;
        self->watch(rival, connp, NOBJ_INODE, FSN_ATTRIB);
    };
    watch(a, f, FSN_MODIFY);
    notify_conn_race_hook = nullptr;
    EXPECT_EQ(atomic_read(&f->i_count), count_before + 1);
    EXPECT_EQ(atomic_read(&notify_connectors_attached), attached_before + 1) << "the loser's not counted";
    EXPECT_EQ(f->i_fsnotify_mask, FSN_MODIFY | FSN_ATTRIB);
    auto* conn = static_cast<fsnotify_mark_connector*>(f->i_fsnotify_marks);
    int on_list = 0;
    for (fsnotify_mark* m : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        EXPECT_EQ(m->connector, conn);
        on_list++;
    }
    EXPECT_EQ(on_list, 2);
}

// The marks of a connector stay in dispatch order whatever order they were added in.
TEST_F(marks, AConnectorListsItsMarksInGroupOrder)
{
    make_file("f");
    notify_group* g[4] = {new_group(0), new_group(1), new_group(0), new_group(2)};
    for (notify_group* x : g)
        watch(x, ino("f"), FSN_MODIFY);
    auto* conn = static_cast<fsnotify_mark_connector*>(ino("f")->i_fsnotify_marks);
    notify_group* prev = nullptr;
    int n = 0;
    for (fsnotify_mark* m : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        if (prev)
            EXPECT_LT(notify_group_order(prev, m->group), 0);
        prev = m->group;
        n++;
    }
    EXPECT_EQ(n, 4);
    EXPECT_EQ(container_of(conn->list.first, &fsnotify_mark::obj_list)->group, g[3]);
}

// Clearing a group's marks of one kind leaves its marks of the others.
TEST_F(marks, ClearingAGroupTakesOnlyTheKindsAsked)
{
    make_file("f");
    notify_group* g = new_group();
    watch(g, ino("f"), FSN_MODIFY);
    watch(g, notify_mount_connp(real_mount(mnt)), NOBJ_MOUNT, FSN_MODIFY);
    notify_clear_group_marks(g, NOBJ_BIT_MOUNT);
    EXPECT_EQ(atomic_read(&g->num_marks), 1);
    EXPECT_EQ(real_mount(mnt)->mnt_marks, nullptr);
    EXPECT_NE(ino("f")->i_fsnotify_marks, nullptr);
    EXPECT_EQ(freeing, 1);
}

// ---- the queue ----

struct queue_fixture : notify_fixture {
    notify_group* g = nullptr;
    void SetUp() override
    {
        notify_fixture::SetUp();
        g = new_group();
        g->overflow_event = event(0);
    }
    static notify_event* event(int id)
    {
        auto* e = static_cast<rec_event*>(kzalloc(sizeof(rec_event), GFP_KERNEL));
        notify_init_event(&e->ev, nullptr);
        e->id = id;
        return &e->ev;
    }
    // Queues, freeing what was not queued as a front end does.
    int queue(int id, notify_merge_fn merge = nullptr)
    {
        notify_event* e = event(id);
        int r = notify_queue_event(g, e, merge);
        if (r)
            free_rec_event(e);
        return r;
    }
    std::vector<int> drain()
    {
        std::vector<int> ids;
        for (;;) {
            notify_event* e;
            {
                spin_lock_guard l(&g->notification_lock);
                e = notify_dequeue_first(g);
            }
            if (!e)
                return ids;
            ids.push_back(container_of(e, &rec_event::ev)->id);
            notify_free_event(g, e);
        }
    }
};

TEST_F(queue_fixture, AFullQueueGetsOneOverflowEventUntilDrained)
{
    g->max_events = 2;
    EXPECT_EQ(queue(1), NOTIFY_QUEUED);
    EXPECT_EQ(queue(2), NOTIFY_QUEUED);
    EXPECT_EQ(queue(3), NOTIFY_DROPPED);
    EXPECT_EQ(queue(4), NOTIFY_DROPPED);
    EXPECT_EQ(g->q_len, 3u);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(g->q_len, 0u);
    EXPECT_EQ(queue(5), NOTIFY_QUEUED);
    EXPECT_EQ(drain(), (std::vector<int>{5}));
}

TEST_F(queue_fixture, MergedAndShutDownEventsAreNotQueued)
{
    EXPECT_EQ(queue(1, [](list_head*, notify_event*) { return 1; }), NOTIFY_QUEUED)
        << "an empty queue has nothing to merge with";
    EXPECT_EQ(queue(2, [](list_head*, notify_event*) { return 1; }), NOTIFY_MERGED);
    g->shutdown = true;
    EXPECT_EQ(queue(3), NOTIFY_DROPPED);
    g->shutdown = false;
    EXPECT_EQ(drain(), (std::vector<int>{1}));
}

TEST_F(queue_fixture, DestroyingTheGroupFreesItsQueue)
{
    EXPECT_EQ(queue(1), NOTIFY_QUEUED);
    EXPECT_EQ(queue(2), NOTIFY_QUEUED);
    g->max_events = 0;
    EXPECT_EQ(queue(3), NOTIFY_DROPPED);  // the overflow event is queued too
    // The fixture's TearDown destroys the group; the allocation balance shows every event
    // and the overflow event freed exactly once.
}

}  // namespace
}  // namespace varnu::notify_test
