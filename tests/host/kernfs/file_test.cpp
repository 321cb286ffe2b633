// kernfs open files: record-file and direct reads at any piece size and offset, the write
// length rules, the extra open check, change polling and notification, mappings, and what
// removal does to open files.
#include "kernfs_fixture.h"

#include <deque>

#include <varnu/fsnotify_backend.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/read_write.h>

#include <host_hooks.h>
#include <host_uaccess.h>
#include <varnu/seq_file.h>

namespace varnu::kernfs_test {
namespace {

// The owner behind a test file: its text, what it was given, how often it was called.
struct owner {
    std::string text;
    int opens = 0;
    int releases = 0;
    int open_error = 0;
    std::string written;
    // Whether the byte just past the written data was zero.
    bool nul_after = false;
    int writes = 0;
    // Size asked for by the latest read, which shows how far kernfs cut the caller's request.
    size_t read_bytes = 0;
    const vm_operations* map_ops = nullptr;
};

owner* owner_of(kernfs_open_file* of) { return static_cast<owner*>(of->kn->priv); }

// Emits the whole text as one record, however long, so splitting it over several reads is left
// entirely to the record-file side.
int show_text(seq_file* sf, void*)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    seq_write(sf, owner_of(of)->text.data(), owner_of(of)->text.size());
    return 0;
}

ssize_t read_text(kernfs_open_file* of, char* buf, size_t bytes, s64 off)
{
    owner* o = owner_of(of);
    o->read_bytes = bytes;
    // Reading at or past the end gives 0, and the check also keeps the subtraction below from
    // wrapping. With 10000 bytes of text, a 4096-byte read at 8192 returns the last 1808.
    if (size_t(off) >= o->text.size())
        return 0;
    size_t n = std::min(bytes, o->text.size() - size_t(off));
    memcpy(buf, o->text.data() + off, n);
    return ssize_t(n);
}

ssize_t take_write(kernfs_open_file* of, char* buf, size_t bytes, s64 off)
{
    owner* o = owner_of(of);
    o->written.assign(buf, bytes);
    // Looks one byte beyond the given length, so it relies on the buffer being at least one byte
    // longer than the data.
    o->nul_after = buf[bytes] == 0;
    o->writes++;
    return ssize_t(bytes);
}

// The call is counted before the error is returned, so a refused open still shows up in opens.
int count_open(kernfs_open_file* of)
{
    owner_of(of)->opens++;
    return owner_of(of)->open_error;
}

void count_release(kernfs_open_file* of) { owner_of(of)->releases++; }

// Installs whatever the owner holds at the moment of the call, which lets a case change map_ops
// between two mappings of the same open file.
int map_owner(kernfs_open_file* of, vm_area_struct* vma)
{
    vma->vm_ops = owner_of(of)->map_ops;
    return 0;
}

// The operations present in a table select the path under test: seq_show gives record reads, read
// gives direct ones, and a missing operation is what the refusal cases depend on.
const kernfs_ops show_ops = {.open = count_open, .release = count_release, .seq_show = show_text,
                             .write = take_write};
const kernfs_ops direct_ops = {.read = read_text, .write = take_write};
const kernfs_ops write_only_ops = {.write = take_write};
const kernfs_ops read_only_ops = {.read = read_text};
const kernfs_ops map_ops = {.release = count_release, .read = read_text, .mmap = map_owner};

// Numbered lines make a misplaced or repeated piece visible in a comparison. The last line is cut
// so that the length is exactly n.
std::string sample_text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i) + "\n";
    s.resize(n);
    return s;
}

// Owners outlive the open files, which close at the end of the case.
struct kernfs_files : mount_fixture {
    // A deque does not move its elements when it grows at the end, so the references from keep()
    // and the pointers in kn->priv stay valid as further owners are added.
    std::deque<owner> owners;
    owner& keep(owner o) { return owners.emplace_back(std::move(o)); }
};

TEST_F(kernfs_files, record_file_reads_give_the_same_bytes_at_every_size_and_offset)
{
    owner& o = keep({.text = sample_text(9000)});  // more than one record buffer
    kernfs_node* kn = file(top(), "text", &show_ops, &o);
    filp* f = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(f), 0);
    EXPECT_EQ(o.opens, 1);

    // The same open file is read through four times, from single bytes up to a piece larger than
    // the whole text, so each pass must also start cleanly after the one before.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(20000)})
        EXPECT_EQ(read_in_pieces(f, piece), o.text) << "pieces of " << piece;

    // The offsets sit around the edges: 4095 starts one byte before a page boundary, 8999 leaves a
    // single byte of the 9000, and 9000 and 12000 must give nothing.
    for (s64 offset : {s64(1), s64(4095), s64(4096), s64(8999), s64(9000), s64(12000)}) {
        std::vector<char> buf(256);
        s64 pos = offset;
        ssize_t n = f->f_op->read(f, buf.data(), buf.size(), &pos);
        std::string want = size_t(offset) < o.text.size() ? o.text.substr(size_t(offset), 256) : "";
        // An error is clamped to length 0, as a negative n would turn into a huge size_t.
        EXPECT_EQ(std::string(buf.data(), size_t(std::max<ssize_t>(n, 0))), want) << offset;
    }
}

TEST_F(kernfs_files, direct_reads_are_cut_to_a_page_and_advance_the_position)
{
    owner& o = keep({.text = sample_text(10000)});
    kernfs_node* kn = file(top(), "direct", &direct_ops, &o);
    filp* f = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(f), 0);

    std::vector<char> buf(10000);
    s64 pos = 0;
    // Of the 10000 bytes asked for, one call delivers 4096, and the owner itself is asked for no
    // more than that.
    EXPECT_EQ(f->f_op->read(f, buf.data(), buf.size(), &pos), 4096);
    EXPECT_EQ(o.read_bytes, 4096u);
    EXPECT_EQ(pos, 4096);
    EXPECT_EQ(std::string(buf.data(), 4096), o.text.substr(0, 4096));
    EXPECT_EQ(read_in_pieces(f, 1), o.text);

    // A fault on the way out: the position stays.
    host::user_unmapped = buf.data();
    host::user_unmapped_len = buf.size();
    pos = 5;
    EXPECT_EQ(f->f_op->read(f, buf.data(), 10, &pos), -EFAULT);
    // The hooks are globals, so they are reset here to keep later copies into this range from
    // faulting too.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(pos, 5);

    // The open succeeds although there is nothing to read with, because this hierarchy does not
    // ask for the extra open check; the refusal comes from the read.
    filp* w = open(file(top(), "write-only", &write_only_ops, &o), O_RDONLY);
    ASSERT_EQ(open_error(w), 0);
    pos = 0;
    EXPECT_EQ(w->f_op->read(w, buf.data(), 10, &pos), -EINVAL) << "no read operation";
}

// With an atomic length of 0 a long write is shortened to 4096 bytes. With a nonzero one it is
// passed on whole or refused: 10000 bytes fail against 8192 and go through against 16384.
// Preallocation changes none of these results.
TEST_F(kernfs_files, write_lengths_follow_the_atomic_length_and_always_end_in_nul)
{
    struct {
        size_t atomic;
        bool prealloc;
        size_t count;
        ssize_t result;
        // Bytes that should reach take_write; 0 goes with the refused case, where it must not be
        // called at all.
        size_t owner_sees;
    } cases[] = {
        {0, false, 10000, 4096, 4096},   // a short write of one page
        {8192, false, 10000, -E2BIG, 0},
        {16384, false, 10000, 10000, 10000},
        {0, true, 10000, 4096, 4096},
        {16384, true, 16384, 16384, 16384},
        {0, false, 5, 5, 5},
    };
    std::string data = sample_text(20000);
    kernfs_ops ops_of[std::size(cases)];  // the nodes point at them until the end of the case
    int i = 0;
    for (auto& c : cases) {
        kernfs_ops& ops = ops_of[i];
        ops = {.read = read_text, .atomic_write_len = c.atomic, .prealloc = c.prealloc,
               .write = take_write};
        owner& o = keep({});
        std::string name = "w" + std::to_string(i++);
        filp* f = open(file(top(), name.c_str(), &ops, &o), O_WRONLY);
        ASSERT_EQ(open_error(f), 0) << name;
        // Starts away from zero to tell an advanced position from an overwritten one: a shortened
        // write ends at 3 + 4096 = 4099, a refused one stays at 3.
        s64 pos = 3;
        EXPECT_EQ(f->f_op->write(f, data.data(), c.count, &pos), c.result) << name;
        EXPECT_EQ(o.written.size(), c.owner_sees) << name;
        if (c.result > 0) {
            EXPECT_EQ(o.written, data.substr(0, c.owner_sees)) << name;
            EXPECT_TRUE(o.nul_after) << name;
            EXPECT_EQ(pos, 3 + c.result) << name;
        } else {
            EXPECT_EQ(o.writes, 0) << name;
            EXPECT_EQ(pos, 3) << name;
        }
        kernfs_remove_child(top(), name.c_str());
    }

    owner& o = keep({});
    filp* r = open(file(top(), "read-only", &read_only_ops, &o), O_WRONLY);
    ASSERT_EQ(open_error(r), 0) << "no extra check in this hierarchy";
    s64 pos = 0;
    EXPECT_EQ(r->f_op->write(r, "x", 1, &pos), -EINVAL) << "no write operation";
}

TEST_F(kernfs_files, open_refusals_leave_no_open_state)
{
    const kernfs_ops prealloc_show = {.seq_show = show_text, .prealloc = true};
    owner& o = keep({});
    kernfs_node* a = file(top(), "prealloc-show", &prealloc_show, &o);
    EXPECT_EQ(open_error(open(a, O_RDONLY)), -EINVAL);
    // The node's shared open state must be gone again after a refusal, since no open file is left
    // to drop it.
    EXPECT_EQ(a->attr.open, nullptr);

    owner& failing = keep({.open_error = -EIO});
    kernfs_node* b = file(top(), "failing-open", &show_ops, &failing);
    EXPECT_EQ(open_error(open(b, O_RDONLY)), -EIO);
    EXPECT_EQ(failing.opens, 1);
    EXPECT_EQ(b->attr.open, nullptr);

    // The dentry is taken while the node still exists. Opening through it after the removal
    // reaches a node that is already dead, which a fresh lookup by name could not do.
    dentry* d = dentry_of(file(top(), "removed", &show_ops, &o));
    ASSERT_NE(d, nullptr);
    kernfs_remove_child(top(), "removed");
    path p = {mnt, d};
    filp* f = dentry_open(&p, O_RDONLY, current_cred());
    EXPECT_EQ(open_error(f), -ENODEV);
    // Should the open succeed against expectation, the file is still handed to the list, so that
    // it gets closed.
    if (!IS_ERR(f))
        open_files.push_back(f);
    dput(d);
}

struct checked_files : kernfs_files {
    // Set in the constructor because gtest runs that before SetUp, so the flag is in place when
    // the fixture starts its setup.
    checked_files() { root_flags = KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK; }
};

TEST_F(checked_files, open_modes_must_match_mode_bits_and_operations)
{
    owner& o = keep({.text = "x"});
    // Each requested direction needs both its mode bit and its operation. "no-write-op" has mode
    // 0644 but no write function, "no-write-bit" has the function but mode 0444, and either lack
    // gives -EACCES at open.
    struct {
        const char* name;
        const kernfs_ops* ops;
        umode_t mode;
        int flags;
        int result;
    } cases[] = {
        {"rw", &direct_ops, 0644, O_RDWR, 0},
        {"no-write-op", &read_only_ops, 0644, O_WRONLY, -EACCES},
        {"no-write-bit", &direct_ops, 0444, O_WRONLY, -EACCES},
        {"no-read-op", &write_only_ops, 0644, O_RDONLY, -EACCES},
        {"no-read-bit", &direct_ops, 0200, O_RDONLY, -EACCES},
        {"write-only", &write_only_ops, 0200, O_WRONLY, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(open_error(open(file(top(), c.name, c.ops, &o, c.mode), c.flags)), c.result)
            << c.name;
}

TEST_F(kernfs_files, poll_reports_changes_until_read_and_notifications_merge)
{
    owner& o = keep({.text = "value\n"});
    kernfs_node* kn = file(top(), "polled", &show_ops, &o);
    filp* f = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(f), 0);

    // 0x14F is 0x145 with the bits 0x2 and 0x8 added; those two stand for a change this open file
    // has not read yet.
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14Fu) << "never read";
    EXPECT_EQ(read_in_pieces(f, 64), "value\n");
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);

    // Baseline for the reference that a queued notification holds on the node. Two calls raise the
    // count by one only, because the second finds the node already queued.
    int refs = atomic_read(&kn->count);
    kernfs_notify(kn);
    kernfs_notify(kn);
    EXPECT_EQ(atomic_read(&kn->count), refs + 1) << "queued once";
    // The change is visible to poll at once, before the work item has run.
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14Fu);
    // Running the work takes the node off the queue and gives the reference back.
    workqueue_host_run_pending();
    EXPECT_EQ(atomic_read(&kn->count), refs);
    EXPECT_EQ(kn->attr.notify_next, nullptr);

    EXPECT_EQ(read_in_pieces(f, 64), "value\n");
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);

    // A second open file has its own record of what it has seen.
    filp* g = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(g), 0);
    // g has read nothing, so it reports a change even though f, on the same node, is up to date.
    EXPECT_EQ(g->f_op->poll(g, nullptr), 0x14Fu);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
    // Both open files share one open state on the node, counted once for each.
    EXPECT_EQ(atomic_read(&kn->attr.open->refcnt), 2);
}

// A change notification reaches the watchers of the file (a modification) and of its
// directory (a child's modification with the file's name), from the work item.
struct change_heard {
    inode* to;
    u32 mask;
    std::string name;
};
// Way for the callback to reach the case's local vector; it must be set before any event can
// arrive.
std::vector<change_heard>* changes_heard;

// An event without a name is recorded with an empty string, which is how the file's own watcher is
// told from the directory's.
int note_change(notify_group*, inode* to, u32 mask, const void*, int, const hashed_name* name, u32,
                notify_iter_info*)
{
    changes_heard->push_back({to, mask, name ? std::string(name->name, name->len) : ""});
    return 0;
}

// Matches the kzalloc in the case below, where the marks are made.
void free_change_mark(fsnotify_mark* m) { kfree(m); }

const notify_group_ops change_ops = {.handle_event = note_change, .free_mark = free_change_mark};

TEST_F(kernfs_files, notifications_reach_watchers_of_the_file_and_its_directory)
{
    fsnotify_init();
    owner& o = keep({.text = "value\n"});
    kernfs_node* kn = file(top(), "watched", &show_ops, &o);
    filp* f = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(f), 0);
    std::vector<change_heard> heard;
    changes_heard = &heard;
    notify_group* g = fsnotify_alloc_group(&change_ops);
    ASSERT_FALSE(IS_ERR(g));
    inode* dir = mnt->mnt_root->d_inode;
    for (inode* i : {f->f_inode, dir}) {
        auto* m = static_cast<fsnotify_mark*>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
        fsnotify_init_mark(m, g);
        // The directory's mark also needs FSN_ON_CHILD, as it is to hear of changes to a file
        // inside it and not only to itself.
        m->mask = FSN_MODIFY | (i == dir ? FSN_ON_CHILD : 0);
        ASSERT_EQ(fsnotify_add_inode_mark(m, i, false), 0);
        // Gives up the local reference only; the attached mark stays in place and still gets the
        // events below.
        fsnotify_put_mark(m);
    }
    kernfs_notify(kn);
    EXPECT_TRUE(heard.empty()) << "sent from the work item, not from kernfs_notify";
    workqueue_host_run_pending();
    ASSERT_EQ(heard.size(), 2u);
    // The directory is told first, then the file, and the checks depend on that order.
    EXPECT_EQ(heard[0].to, dir);
    EXPECT_EQ(heard[0].mask, FSN_MODIFY | FSN_ON_CHILD);
    EXPECT_EQ(heard[0].name, "watched");
    EXPECT_EQ(heard[1].to, f->f_inode);
    EXPECT_EQ(heard[1].mask, FSN_MODIFY);
    EXPECT_EQ(heard[1].name, "");
    // The group goes before the pointer is cleared and the vector leaves scope, so no handler can
    // run with either of them gone.
    notify_group_destroy(g);
    changes_heard = nullptr;
}

TEST_F(kernfs_files, removal_revokes_open_files_and_releases_them_once)
{
    owner& o = keep({.text = "gone soon\n"});
    kernfs_node* kn = file(top(), "revoked", &show_ops, &o);
    filp* f = open(kn, O_RDWR);
    filp* g = open(kn, O_RDONLY);
    ASSERT_EQ(open_error(f), 0);
    ASSERT_EQ(open_error(g), 0);
    EXPECT_EQ(read_in_pieces(f, 4), o.text);

    kernfs_remove_child(top(), "revoked");
    // One release each for f and g, although neither has been closed yet.
    EXPECT_EQ(o.releases, 2) << "every open file, at removal";
    // -19 is -ENODEV; the helper turns a failed read into text.
    EXPECT_EQ(read_in_pieces(f, 4), "<error -19>");
    s64 pos = 0;
    EXPECT_EQ(f->f_op->write(f, "x", 1, &pos), -ENODEV);
    EXPECT_EQ(o.writes, 0);
    EXPECT_EQ(g->f_op->poll(g, nullptr), 0x14Fu);

    // Closed by hand so that the release count can be checked afterwards. The list is then
    // emptied, or the fixture would put the same files a second time.
    for (filp* file : open_files)
        fput(file);
    open_files.clear();
    settle();
    EXPECT_EQ(o.releases, 2) << "closing does not release again";
    EXPECT_EQ(o.opens, 2);
}

unsigned fault_ok(vm_fault*) { return 0; }
unsigned fault_other(vm_fault*) { return 0x100; }
void close_region(vm_area_struct*) {}
const vm_operations owner_vm = {.fault = fault_ok};
const vm_operations other_vm = {.fault = fault_other};
// Has a close operation besides a working fault, so close is what gets the mapping refused.
const vm_operations closing_vm = {.close = close_region, .fault = fault_ok};

TEST_F(kernfs_files, mappings_are_wrapped_and_cut_off_at_removal)
{
    owner& o = keep({.text = "mapped", .map_ops = &owner_vm});
    kernfs_node* kn = file(top(), "mapped", &map_ops, &o);
    filp* f = open(kn, O_RDWR);
    ASSERT_EQ(open_error(f), 0);

    vm_area_struct vma = {};
    // The vma is built by hand and mmap is called directly, so the test has to fill in the file
    // itself.
    vma.vm_file = f;
    ASSERT_EQ(f->f_op->mmap(f, &vma), 0);
    EXPECT_NE(vma.vm_ops, &owner_vm) << "kernfs guards the owner's operations";
    vm_fault vmf = {};
    vmf.vma = &vma;
    EXPECT_EQ(vma.vm_ops->fault(&vmf), 0u) << "the owner's fault ran";
    // The replaced table offers access even where the owner has none, and answers with an error
    // instead of calling a null pointer.
    EXPECT_EQ(vma.vm_ops->access(&vma, 0, nullptr, 0, 0), -EINVAL) << "the owner has no access";

    vm_area_struct again = {};
    again.vm_file = f;
    EXPECT_EQ(f->f_op->mmap(f, &again), 0) << "the same operations again";
    // The first mapping tied this open file to owner_vm. map_owner now installs other_vm, and the
    // mismatch makes mmap fail.
    o.map_ops = &other_vm;
    vm_area_struct other = {};
    other.vm_file = f;
    EXPECT_EQ(f->f_op->mmap(f, &other), -EINVAL) << "different operations on one open file";

    owner& c = keep({.map_ops = &closing_vm});
    filp* cf = open(file(top(), "closing", &map_ops, &c), O_RDWR);
    ASSERT_EQ(open_error(cf), 0);
    vm_area_struct cv = {};
    cv.vm_file = cf;
    EXPECT_EQ(cf->f_op->mmap(cf, &cv), -EINVAL) << "a close operation cannot be guarded";

    filp* plain = open(file(top(), "plain", &direct_ops, &o), O_RDWR);
    ASSERT_EQ(open_error(plain), 0);
    vm_area_struct pv = {};
    pv.vm_file = plain;
    EXPECT_EQ(plain->f_op->mmap(plain, &pv), -ENODEV) << "not mappable";

    kernfs_remove_child(top(), "mapped");
    // Only the file "mapped" counts here: "plain" has the same owner, but it is not removed and
    // its operations have no release.
    EXPECT_EQ(o.releases, 1);
    // The old vma still carries the kernfs table, so the very call that returned 0 before the
    // removal now ends in VM_FAULT_SIGBUS.
    EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_SIGBUS);
}

}  // namespace
}  // namespace varnu::kernfs_test
