// The registration tree of /proc/sys: table checks and their messages, shared directories,
// nested tables, name order, sets shown through links, and the file operations over a
// header (permission, poll, a table that goes away). Each case registers under its own top
// directory and leaves the tree as it found it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_console.h>
#include <host_cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/sysrq.h>
#include <uapi/varnu/stat.h>

#include "../../../fs/proc/internal.h"
#include "../../../kernel/sysctl_tables.h"

namespace varnu {

// The /proc/sys operation tables (fs/proc/proc_sysctl_files.cpp).
extern const file_operations sysctl_file_ops;
extern const inode_operations sysctl_file_inode_ops;

namespace {

// The directory from which paths given to register_sysctl start; find_path begins here unless it
// is given another one.
sysctl_dir* top_dir() { return &sysctl_global_root.default_set.dir; }

// The entry at "a/b/c" of `top` (the global top when null), or null.
sysctl_table* find_path(const char* path, sysctl_header** phead = nullptr, sysctl_dir* top = nullptr)
{
    // Takes one name a round. The lookup leaves the header that owns the found entry in `head`,
    // and for a directory that header is the directory to search next. For "tdup/x" the first
    // round finds the directory tdup and the second finds x in it.
    sysctl_dir* dir = top ? top : top_dir();
    sysctl_header* head = nullptr;
    sysctl_table* entry = nullptr;
    std::string p = path;
    size_t at = 0;
    // Held for the whole walk, so no directory can go away between two names. The results are used
    // after it is released and carry no use count, so the caller must keep the table registered
    // while it looks at them.
    spin_lock_guard g(&sysctl_tree_lock);
    while (at <= p.size()) {
        size_t slash = p.find('/', at);
        // With "a/b" the first round has the slash at 1 and takes "a"; the second starts at 2,
        // finds no slash and takes the rest, "b".
        std::string name = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        entry = sysctl_find_entry(&head, dir, name.c_str(), name.size());
        if (!entry || slash == std::string::npos)
            break;
        // Only directories are entered. A file or a link in the middle of the path ends the search
        // with null and leaves `*phead` untouched; links are not followed.
        if (!S_ISDIR(entry->mode))
            return nullptr;
        // A directory's header is the first part of its sysctl_dir, which is what lets the header
        // pointer be turned back into the directory.
        dir = reinterpret_cast<sysctl_dir*>(head);
        at = slash + 1;
    }
    // Also reached when a name was not found, so `*phead` means something only if the returned
    // entry is not null.
    if (phead)
        *phead = head;
    return entry;
}

// Storage for the entries of many cases. Where two tables use the same name, the address of the
// element tells which table's entry was found.
int ival[4];

class SysctlTree : public ::testing::Test {
protected:
    // Waits for the RCU callbacks still pending, so that work put off by an unregister is over
    // before the next case starts.
    void TearDown() override { rcu_barrier(); }
};

TEST_F(SysctlTree, TableCheckPrintsEveryFaultAndRegistersNothing)
{
    // Empty, but not null: that alone makes the "dir" entry below a directory, which a table given
    // with a path may not contain.
    static sysctl_table child[] = {{}};
    // One fault in each entry, named by the entry, so a check that stopped at the first fault
    // would miss the later messages. 0755 has execute bits, which a sysctl file cannot have; 8
    // bytes would be two unsigned ints for a handler that takes one.
    static sysctl_table bad[] = {
        {"mode", &ival[0], sizeof(int), 0755, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"array", &ival[0], 8, 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
        {"nodata", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"nomaxlen", &ival[0], 0, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
        {"nohandler", &ival[0], sizeof(int), 0644, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"dir", nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr},
        {},
    };
    host::console_capture cap;
    EXPECT_EQ(register_sysctl("tcheck", bad), nullptr);
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/mode bogus .mode 0755\n")) << cap.text();
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/array array not allowed\n"));
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/nodata No data\n"));
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/nomaxlen No maxlen\n"));
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/nohandler No proc_handler\n"));
    EXPECT_TRUE(cap.has("sysctl table check failed: tcheck/dir Not a file\n"));
    // The directory of the path must not stay behind either when the table is refused.
    EXPECT_EQ(find_path("tcheck"), nullptr);
}

TEST_F(SysctlTree, DuplicateNameFailsAndTheFirstStays)
{
    static sysctl_table one[] = {
        {"x", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    static sysctl_table two[] = {
        {"w", &ival[1], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"x", &ival[1], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {}};
    sysctl_header* first = register_sysctl("tdup", one);
    ASSERT_NE(first, nullptr);
    host::console_capture cap;
    // "w" is free and stands before the clashing "x", so the failure comes with a good entry
    // already passed.
    EXPECT_EQ(register_sysctl("tdup", two), nullptr);
    EXPECT_TRUE(cap.has("sysctl duplicate entry: /tdup//x\n")) << cap.text();
    sysctl_header* head;
    sysctl_table* x = find_path("tdup/x", &head);
    ASSERT_NE(x, nullptr);
    // Both tables have an "x"; the address of ival[0] shows that the first one is still in place.
    EXPECT_EQ(x->data, &ival[0]);
    EXPECT_EQ(head, first);
    EXPECT_EQ(find_path("tdup/w"), nullptr);  // the failed table's other entry went with it
    unregister_sysctl_table(first);
    EXPECT_EQ(find_path("tdup"), nullptr);
}

TEST_F(SysctlTree, ExtraSlashesNameTheSameDirectories)
{
    static sysctl_table a[] = {
        {"a", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    static sysctl_table b[] = {
        {"b", &ival[1], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    sysctl_header* ha = register_sysctl("/tslash//sub/", a);
    sysctl_header* hb = register_sysctl("tslash/sub", b);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    // The two spellings lead to one directory object, not to two directories of the same name.
    EXPECT_EQ(ha->parent, hb->parent);
    EXPECT_NE(find_path("tslash/sub/a"), nullptr);
    EXPECT_NE(find_path("tslash/sub/b"), nullptr);
    // A directory lives while a table below it does.
    unregister_sysctl_table(ha);
    EXPECT_EQ(find_path("tslash/sub/a"), nullptr);
    EXPECT_NE(find_path("tslash/sub/b"), nullptr);
    unregister_sysctl_table(hb);
    EXPECT_EQ(find_path("tslash"), nullptr);
}

TEST_F(SysctlTree, NestedTableRegistersEachLeafAndUnregistersAll)
{
    static sysctl_table d1[] = {
        {"f2", &ival[1], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    static sysctl_table d2[] = {
        {"f3", &ival[2], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    // The files f1 and f0 stand on either side of a directory, yet they must end up under one
    // header, while d1 and d2 get headers of their own. Several headers therefore lie behind the
    // one handle that the registration returns.
    static sysctl_table mixed[] = {
        {"f1", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"d1", nullptr, 0, 0555, d1, nullptr, nullptr, nullptr, nullptr},
        {"f0", &ival[3], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"d2", nullptr, 0, 0555, d2, nullptr, nullptr, nullptr, nullptr},
        {}};
    // No path is given here: the directory tnest comes from this entry and its child table.
    static sysctl_table top[] = {{"tnest", nullptr, 0, 0555, mixed, nullptr, nullptr, nullptr, nullptr}, {}};
    sysctl_header* h = register_sysctl_table(top);
    ASSERT_NE(h, nullptr);
    sysctl_header *h0, *h1, *h2, *h3;
    ASSERT_NE(find_path("tnest/f0", &h0), nullptr);
    ASSERT_NE(find_path("tnest/f1", &h1), nullptr);
    ASSERT_NE(find_path("tnest/d1/f2", &h2), nullptr);
    ASSERT_NE(find_path("tnest/d2/f3", &h3), nullptr);
    EXPECT_EQ(h0, h1);  // the files of one table are one header
    EXPECT_NE(h1, h2);
    EXPECT_NE(h2, h3);
    // The one handle has to take away the headers of the subdirectories too, or tnest would still
    // be found.
    unregister_sysctl_table(h);
    EXPECT_EQ(find_path("tnest"), nullptr);
}

TEST_F(SysctlTree, PathArrayAndDescentIntoSingleDirectories)
{
    static sysctl_table leaf[] = {
        {"v", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    static sysctl_table mid[] = {{"inner", nullptr, 0, 0555, leaf, nullptr, nullptr, nullptr, nullptr}, {}};
    // The path gives tpaths/outer, the single entry of `mid` adds inner, and `leaf` holds the
    // file. The entry with a null name ends the path.
    static const sysctl_path path[] = {{"tpaths"}, {"outer"}, {nullptr}};
    sysctl_header* h = register_sysctl_paths(path, mid);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(find_path("tpaths/outer/inner/v"), nullptr);
    unregister_sysctl_table(h);
    EXPECT_EQ(find_path("tpaths"), nullptr);
}

TEST_F(SysctlTree, NamesListInByteOrderShorterFirst)
{
    // The expected order follows from bytes: "B" (0x42) sorts before "a" (0x61), "a" before "aa"
    // because it is shorter, "aa" before "ab" by the second letter, and "b" last. The data
    // pointers are the same, as only the names matter here.
    static sysctl_table names[] = {
        {"ab", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"b", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"a", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"B", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"aa", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {}};
    sysctl_header* h = register_sysctl("torder", names);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> seen;
    sysctl_header* dirhead;
    // For a directory the header found is the directory's own, which the cast below turns back
    // into the sysctl_dir to walk.
    ASSERT_NE(find_path("torder", &dirhead), nullptr);
    sysctl_header* eh = nullptr;
    // The walk keeps a use on the header of the current entry in `eh` and passes it on at each
    // step. It gives up the last one when it reaches the end, so a loop left early would still
    // hold a use.
    for (sysctl_table* e = sysctl_first_entry(reinterpret_cast<sysctl_dir*>(dirhead), &eh); e;
         e = sysctl_next_entry(&eh, e))
        seen.push_back(e->procname);
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "aa", "ab", "b"}));
    EXPECT_EQ(h->used, 0);  // the walk gave every use back
    unregister_sysctl_table(h);
}

TEST_F(SysctlTree, PermanentlyEmptyDirectoryRefusesEntries)
{
    static sysctl_table x[] = {
        {"x", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    // The marker in place of a table makes tempty a directory that stays empty.
    sysctl_header* empty = register_sysctl("tempty", sysctl_empty_dir_marker);
    ASSERT_NE(empty, nullptr);
    {
        // Keeps the messages of the refused calls off the console; their text is not compared.
        host::console_capture cap;
        EXPECT_EQ(register_sysctl("tempty", x), nullptr);
        // A directory below counts as an entry as well, so a longer path through tempty is refused
        // too.
        EXPECT_EQ(register_sysctl("tempty/below", x), nullptr);
    }
    sysctl_header* full = register_sysctl("tfull", x);
    ASSERT_NE(full, nullptr);
    {
        host::console_capture cap;
        // The reverse order fails as well: a directory that already holds "x" cannot be declared
        // empty.
        EXPECT_EQ(register_sysctl("tfull", sysctl_empty_dir_marker), nullptr);
    }
    unregister_sysctl_table(full);
    unregister_sysctl_table(empty);
    EXPECT_EQ(find_path("tempty"), nullptr);
    EXPECT_EQ(find_path("tfull"), nullptr);
}

// ---- a set of its own, shown in the global set through links ----

sysctl_set* test_set;
// Stands in for the choice of a set by the caller's context: whoever asks the root gets the set of
// the test.
sysctl_set* lookup_test_set(sysctl_root*) { return test_set; }

TEST_F(SysctlTree, TableOfAnotherSetAppearsAsALinkThatResolvesToIt)
{
    static sysctl_root root = {};
    static sysctl_set set;
    // Set before anything is registered, since resolving a link has to ask the root which set
    // applies.
    root.lookup = lookup_test_set;
    test_set = &set;
    init_sysctl_set(&set, &root, nullptr);
    static sysctl_table t[] = {
        {"v", &ival[0], sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    // The table goes into the tree of `set`; the global tree only gets an entry "tset" that leads
    // there.
    sysctl_header* h = register_sysctl_table_in_set(&set, "tset", t);
    ASSERT_NE(h, nullptr);

    sysctl_header* link_head;
    sysctl_table* link = find_path("tset", &link_head);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(S_ISLNK(link->mode));
    // A link holds no target path, only the root, from which the set is looked up when the link is
    // resolved.
    EXPECT_EQ(link->data, &root);
    // Searched from the set's own directory, the same name is a real directory with the file in
    // it.
    EXPECT_NE(find_path("tset/v", nullptr, &set.dir), nullptr);

    // Resolving trades this use on the link's header for one on the target's header. That is why a
    // single unuse follows, and why it is given the resolved `head` and not `link_head`.
    ASSERT_EQ(sysctl_header_use(link_head), 0);
    sysctl_header* head = link_head;
    sysctl_table* entry = link;
    ASSERT_EQ(sysctl_link_resolve(&head, &entry), 0);
    // After resolving, `entry` is the directory in the other set, with the name that the link has.
    EXPECT_TRUE(S_ISDIR(entry->mode));
    EXPECT_STREQ(entry->procname, "tset");
    EXPECT_EQ(head->set, &set);
    sysctl_header_unuse(head);

    unregister_sysctl_table(h);
    EXPECT_EQ(find_path("tset"), nullptr);
    // Starts after the unregister, so only what retiring the set prints is looked at. A warning
    // here would mean that the set was not left as it should be.
    host::console_capture cap;
    retire_sysctl_set_checked(&set);
    EXPECT_FALSE(cap.has("WARNING")) << cap.text();
}

// ---- the file operations over a header ----

// An inode of a table as /proc/sys builds it, on a superblock that is not mounted.
struct sysctl_inode_fixture {
    superblock sb{};  // never mounted: s_active 0
    proc_inode pi{};
    filp file{};
    sysctl_header* head;

    // Fills in only what the file operations need. The file never goes through an open, so the
    // cases can call the operations directly and see the checks made in each of them.
    sysctl_inode_fixture(sysctl_header* h, sysctl_table* entry) : head(h)
    {
        pi.sysctl = h;
        pi.sysctl_entry = entry;
        pi.vfs_inode.i_sb = &sb;
        pi.vfs_inode.i_mode = u16(S_IFREG | entry->mode);
        hlist_link_init(&pi.sibling_inodes);
        file.f_inode = &pi.vfs_inode;
        spin_lock_guard g(&sysctl_tree_lock);
        // The inode's hold on the header, taken under the tree lock together with its place in the
        // header's inode list. The eviction in the destructor is the counterpart, so the header
        // remains usable for as long as this object exists, even after its table is unregistered.
        h->count++;
        hlist_push_front(&pi.sibling_inodes, &h->inodes);
    }
    ~sysctl_inode_fixture() { proc_sys_evict_inode(&pi.vfs_inode, head); }

    // `pos` is a copy, so each call starts at 0 unless told otherwise. `out` changes only when
    // bytes were read; after an error or at the end it keeps its old text.
    ssize_t read(std::string* out, s64 pos = 0)
    {
        char buf[64] = {};
        ssize_t n = sysctl_file_ops.read(&file, buf, sizeof(buf), &pos);
        if (n > 0)
            out->assign(buf, size_t(n));
        return n;
    }
    // Sends the text without its terminating null, from offset 0 on each call.
    ssize_t write(const char* text)
    {
        s64 pos = 0;
        return sysctl_file_ops.write(&file, text, strlen(text), &pos);
    }
};

TEST_F(SysctlTree, FileAccessFollowsTheCallersIdentityAtEachCall)
{
    static int v = 3;
    static sysctl_table t[] = {
        {"v", &v, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    sysctl_header* h = register_sysctl("tperm", t);
    ASSERT_NE(h, nullptr);
    {
        // Lives in a block of its own, so that the inode is evicted before the table is
        // unregistered.
        sysctl_inode_fixture f(h, &h->table[0]);
        std::string text;
        EXPECT_EQ(f.write("9"), 1);
        EXPECT_EQ(v, 9);
        {
            host::cred_scope c;
            // Only the effective and filesystem ids change; the real ids are left alone, so they
            // cannot be what brings the refusals below.
            c.playing.euid = {1000};
            c.playing.fsuid = {1000};
            c.playing.egid = {1000};
            c.playing.fsgid = {1000};
            // Opening for writing is refused; a descriptor got elsewhere cannot write either.
            EXPECT_EQ(sysctl_file_inode_ops.permission(&f.pi.vfs_inode, 2), -EACCES);
            // For others 0644 leaves only the read bit, 4: a request for 4 passes, while the
            // request for 2 above does not.
            EXPECT_EQ(sysctl_file_inode_ops.permission(&f.pi.vfs_inode, 4), 0);
            // The file was set up without an open, so this refusal can only come from the write
            // itself.
            EXPECT_EQ(f.write("5"), -EPERM);
            EXPECT_EQ(v, 9);
            EXPECT_EQ(f.read(&text), 2);
            EXPECT_EQ(text, "9\n");
        }
        // Files are never executable.
        EXPECT_EQ(sysctl_file_inode_ops.permission(&f.pi.vfs_inode, 1), -EACCES);
    }
    unregister_sysctl_table(h);
}

TEST_F(SysctlTree, PollReportsAChangeOnce)
{
    static int v;
    static sysctl_poll poll_rec;
    // The record is static and keeps its count if the case runs more than once in a process, hence
    // the reset.
    atomic_set(&poll_rec.event, 0);
    init_waitqueue_head(&poll_rec.wait);
    static sysctl_table t[] = {
        {"p", &v, sizeof(int), 0644, nullptr, proc_dointvec, &poll_rec, nullptr, nullptr}, {}};
    sysctl_header* h = register_sysctl("tpoll", t);
    ASSERT_NE(h, nullptr);
    {
        sysctl_inode_fixture f(h, &h->table[0]);
        // The fixture does not open its file, so this is done here: a change is judged against the
        // event the file last saw, and the open sets the starting point.
        ASSERT_EQ(sysctl_file_ops.open(&f.pi.vfs_inode, &f.file), 0);
        EXPECT_EQ(sysctl_file_ops.poll(&f.file, nullptr), 0x145u);
        notify_sysctl_pollers(&poll_rec);
        EXPECT_EQ(sysctl_file_ops.poll(&f.file, nullptr), 0x4bu);
        // The poll before this one reported the change and noted it for the file, so without a new
        // notify the mask is the quiet one again.
        EXPECT_EQ(sysctl_file_ops.poll(&f.file, nullptr), 0x145u);
    }
    unregister_sysctl_table(h);
}

TEST_F(SysctlTree, FilesOfAnUnregisteredTableAnswerNoEntry)
{
    static int v = 1;
    static sysctl_table t[] = {
        {"gone", &v, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, {}};
    sysctl_header* h = register_sysctl("tgone", t);
    ASSERT_NE(h, nullptr);
    // Not in a block as in the cases above: `f` has to outlive the unregister, and its destructor
    // then evicts an inode whose table is already gone.
    sysctl_inode_fixture f(h, &h->table[0]);
    std::string text;
    // Two bytes, "1" and the newline: the file did work before its table went.
    ASSERT_EQ(f.read(&text), 2);
    unregister_sysctl_table(h);
    // The inode keeps the header alive; its table is gone from the tree.
    EXPECT_EQ(find_path("tgone"), nullptr);
    EXPECT_EQ(f.read(&text), -ENOENT);
    EXPECT_EQ(f.write("2"), -ENOENT);
    EXPECT_EQ(sysctl_file_ops.poll(&f.file, nullptr), 0x18u);
    // The refused write must not have reached the handler, so the old value stands.
    EXPECT_EQ(v, 1);
}

// Every base table passes the registration checks, and each of its files reads as a text
// ending in a newline. Registered below a directory of the case's own, as /proc's start-up
// may already have registered them at their real places in this program.
TEST_F(SysctlTree, BaseTablesRegisterAndEveryFileReads)
{
    std::vector<sysctl_header*> heads;
    host::console_capture cap;
    for (const sysctl_base_table* b = sysctl_base_tables; b->path; b++) {
        // The joined path exists only for the length of this call, so the tree cannot rely on the
        // string afterwards.
        sysctl_header* h = register_sysctl((std::string("tbase/") + b->path).c_str(), b->table);
        // A base table may have no entries at all; its first name is then null and is printed as
        // an empty string.
        EXPECT_NE(h, nullptr) << b->path << "/" << (b->table->procname ? b->table->procname : "");
        if (h)
            heads.push_back(h);
        for (const sysctl_table* e = b->table; e->procname; e++) {
            // Entries without a read bit for anyone have no text to look at.
            if (!(e->mode & 0444))
                continue;
            char buf[256] = {};
            size_t len = sizeof(buf) - 1;
            s64 pos = 0;
            // Calls the handler directly for a read, without file or permission check. `len` goes
            // in as the room, 255 bytes, and comes back as the number of bytes produced.
            ASSERT_EQ(e->proc_handler(e, 0, buf, &len, &pos), 0) << e->procname;
            // Stops the case before `len - 1` below could wrap around on an empty result.
            ASSERT_GT(len, 0u) << e->procname;
            EXPECT_EQ(buf[len - 1], '\n') << e->procname;
        }
    }
    // Covers the whole loop: a failed check or a duplicate name would have printed a line with
    // "sysctl" in it.
    EXPECT_FALSE(cap.has("sysctl")) << cap.text();
    EXPECT_NE(find_path("tbase/kernel/sysctl_writes_strict"), nullptr);
    EXPECT_NE(find_path("tbase/fs/file-max"), nullptr);
    EXPECT_NE(find_path("tbase/vm/overcommit_memory"), nullptr);
    sysctl_header* dev;
    sysctl_table* d = find_path("tbase/dev", &dev);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(S_ISDIR(d->mode));
    // Unregistered in reverse order, the last one registered first; tbase can only vanish once no
    // table is left below it.
    for (auto it = heads.rbegin(); it != heads.rend(); ++it)
        unregister_sysctl_table(*it);
    EXPECT_EQ(find_path("tbase"), nullptr);
}

// Searches the static tables and not the tree, so it works whether or not they are registered. The
// path must match in full, and null means that there is no such entry.
const sysctl_table* base_entry(const char* path, const char* name)
{
    for (const sysctl_base_table* b = sysctl_base_tables; b->path; b++)
        if (!strcmp(b->path, path))
            for (const sysctl_table* e = b->table; e->procname; e++)
                if (!strcmp(e->procname, name))
                    return e;
    return nullptr;
}

// Hands the text straight to the handler with the write flag set, past the permission checks. The
// result is the handler's status, 0 or an error, and not a count of bytes. The copy is there
// because the handler takes a buffer it may change.
int base_write(const sysctl_table* e, const char* text)
{
    std::string buf = text;
    size_t len = buf.size();
    s64 pos = 0;
    return e->proc_handler(e, 1, buf.data(), &len, &pos);
}

// The base tables' own handlers: the pipe size is rounded as pipes round it, a process
// number must exist, and the SysRq mask goes through the SysRq code.
TEST_F(SysctlTree, BaseHandlersConvertThroughTheirOwners)
{
    const sysctl_table* pipe = base_entry("fs", "pipe-max-size");
    const sysctl_table* cad = base_entry("kernel", "cad_pid");
    const sysctl_table* sysrq = base_entry("kernel", "sysrq");
    ASSERT_TRUE(pipe && cad && sysrq);
    // The handlers change the real settings of the program, so the old values are kept and put
    // back at the end for the cases that follow.
    unsigned saved_pipe = pipe_max_size;
    int saved_sysrq = sysrq_mask;
    EXPECT_EQ(base_write(pipe, "5000"), 0);
    // 5000 lies between 4096 and 8192 and is rounded up to the next power of two.
    EXPECT_EQ(pipe_max_size, 8192u);
    // 4294967295 would have to be rounded up to 4294967296, one more than a 32-bit unsigned can
    // hold. The write fails and the next check finds 8192 unchanged.
    EXPECT_EQ(base_write(pipe, "4294967295"), -EINVAL);
    EXPECT_EQ(pipe_max_size, 8192u);
    // No process has this number here, so the write fails and there is no old value to restore.
    EXPECT_EQ(base_write(cad, "30000"), -ESRCH);
    EXPECT_EQ(base_write(sysrq, "16"), 0);
    EXPECT_EQ(sysrq_mask, 16);
    pipe_max_size = saved_pipe;
    sysrq_mask = saved_sysrq;
}

}  // namespace
}  // namespace varnu
