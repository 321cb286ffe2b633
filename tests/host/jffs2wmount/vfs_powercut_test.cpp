// Single faults on the fixture of the power-cut cases (vfs_powercut.h): a page program that
// fails while the chip keeps its power, a file whose nodes a torn page damaged, a cut inside
// a directory's rename, a removal whose deletion entry the collector takes while the removed
// entry lies in another block, and a full medium collected while the clock stands still.
#include "vfs_powercut.h"

namespace varnu::jffs2_test {
namespace {

// A page program that fails (the chip stays powered) moves the nodes the page held, with the
// part of the first one that an earlier page already carries, into fresh space: the write
// and its fsync succeed, every byte reads back then and after a mount, and the failed block
// is left for the collector.
struct FailedPage : VfsPowerCut {};

TEST_P(FailedPage, RescuedNodesReadBack)
{
    struct failed_page_case {
        u32 first;   // bytes written (not synced) before the failing page is chosen
        u32 second;  // bytes of the write whose page fails
        bool spans;  // the rescued nodes start in a page already programmed
    };
    const failed_page_case cases[] = {
        {3000, 3000, true},  // the first data node crosses into the failed page
        {100, 3000, false},  // every node to rescue lies in the buffer
    };
    for (const failed_page_case& t : cases) {
        SCOPED_TRACE(t.first);
        klog.clear();
        jffs2_fs_info* c = mount_fresh();
        ASSERT_NE(c, nullptr);
        std::vector<u8> data = pattern(t.first + t.second, 31);
        ASSERT_EQ(create(root(), "data"), 0);
        ASSERT_EQ(write_at(root(), "data", 0, {data.begin(), data.begin() + t.first}, false), 0);
        ASSERT_NE(c->wbuf_used, 0u);
        jffs2_erase_block_info* failed = jffs2_block_of(c, c->wbuf_offset);
        nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        EXPECT_EQ(write_at(root(), "data", t.first, {data.begin() + t.first, data.end()}, false), 0) << klog;
        nand->model.fail_program_page = -1;
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Data loss ensues"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("Recovery of wbuf succeeded") != std::string::npos, t.spans) << klog;
        EXPECT_TRUE(jffs2_on_list(&failed->list, &c->bad_used_blocks));
        EXPECT_NE(jffs2_block_of(c, c->wbuf_offset), failed);
        EXPECT_EQ(sync(root(), "data"), 0);
        EXPECT_EQ(c->wbuf_used, 0u) << "the fsync wrote the rescued nodes out";
        sb = jmnt->mnt_sb;
        EXPECT_TRUE(view("data").data == data);
        sb = nullptr;
        kmount_drop();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting("after the rescue");
        EXPECT_TRUE(view("data").data == data);
        unmount();
        release_medium();
    }
}

// A failed page write whose rescue finds no free block while another block waits for that
// very buffer to reach the flash: the rescue gives up, its nodes lost and the inode's fsync
// saying so, instead of asking for a flush of the buffer it holds (which waits for the
// rescue's own lock); the block that waited goes to erasing once the buffer is empty, and
// the file system takes new work and mounts again.
TEST_P(FailedPage, ARescueWithoutFreeSpaceGivesUp)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    // Three blocks of one file, then data in the buffer; the file's removal leaves its whole
    // blocks obsolete, waiting for the buffer. Without summaries: a block's summary node
    // would stay until the collector takes the block.
    mutex_lock(&c->alloc_sem);
    jffs2_sum_release(c);
    mutex_unlock(&c->alloc_sem);
    ASSERT_EQ(create(root(), "junk"), 0);
    ASSERT_EQ(write_at(root(), "junk", 0, noise(3 * NAND_PAGE * NAND_BLOCK_PAGES, 3)), 0);
    ASSERT_EQ(create(root(), "data"), 0);
    ASSERT_EQ(write_at(root(), "data", 0, pattern(3000, 7), false), 0);
    ASSERT_EQ(unlink(root(), "junk"), 0);
    settle_mounts();
    ASSERT_NE(c->wbuf_used, 0u);
    ASSERT_FALSE(list_empty(&c->erasable_after_flush));
    // The free blocks are out of reach, as on a full medium, while the page write fails.
    list_head hidden;
    list_init(&hidden);
    u32 hidden_count = 0;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        ASSERT_TRUE(list_empty(&c->erasable_blocks) && !c->nr_erasing_blocks);
        while (!list_empty(&c->free_list)) {
            list_move_back(c->free_list.next, &hidden);
            hidden_count++;
        }
        c->nr_free_blocks -= hidden_count;
    }
    nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
    EXPECT_EQ(sync(root(), "data"), -EIO) << klog;
    nand->model.fail_program_page = -1;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        while (!list_empty(&hidden))
            list_move_back(hidden.next, &c->free_list);
        c->nr_free_blocks += hidden_count;
    }
    EXPECT_NE(klog.find("Failed to allocate space for wbuf recovery. Data loss ensues."), std::string::npos) << klog;
    EXPECT_TRUE(list_empty(&c->erasable_after_flush));
    const std::vector<u8> more = pattern(5000, 8);
    ASSERT_EQ(create(root(), "more"), 0);
    EXPECT_EQ(write_at(root(), "more", 0, more), 0) << klog;
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    expect_accounting("after the rescue gave up");
    EXPECT_TRUE(view("more").data == more);
    unmount();
    release_medium();
}

// A file's creation whose name does not fit the page that holds the file's first node: the
// page write fails with that node in the buffer, so the rescue moves the node of an inode still
// in creation by the very call that writes. With the chip powered the creation succeeds and
// the inode's record follows its node (a later change of the file obsoletes the moved node,
// not the old one twice); with the power gone the creation fails with an error, later calls
// fail too, and once the power is back the medium mounts with every byte accounted and the
// file synced before the failure intact.
TEST_P(FailedPage, ANodeOfAFileInCreationFollowsTheRescue)
{
    struct creation_case {
        const char* name;
        bool power_gone;
    };
    const creation_case cases[] = {{"powered", false}, {"power gone", true}};
    for (const creation_case& t : cases) {
        SCOPED_TRACE(t.name);
        klog.clear();
        jffs2_fs_info* c = mount_fresh();
        ASSERT_NE(c, nullptr);
        // "a" fills its first page exactly, then all but 88 bytes of the next: room for the
        // new file's 68-byte inode node, not for its name after it.
        ASSERT_EQ(create(root(), "a"), 0);
        const u32 first = NAND_PAGE - jffs2_pad(c->wbuf_used) - sizeof(jffs2_raw_inode);
        const u32 second = NAND_PAGE - 88 - sizeof(jffs2_raw_inode);
        std::vector<u8> data = noise(first + second, 5);
        ASSERT_EQ(write_at(root(), "a", 0, {data.begin(), data.begin() + first}), 0);
        ASSERT_EQ(c->wbuf_used, 0u) << "the first page went out full";
        ASSERT_EQ(write_at(root(), "a", first, {data.begin() + first, data.end()}, false), 0);
        ASSERT_EQ(c->wbuf_used, NAND_PAGE - 88);
        const std::vector<u8> synced(data.begin(), data.begin() + first);
        if (t.power_gone)
            nand->model.cut_after = 0;
        else
            nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        const int created = create(root(), "b");
        nand->model.fail_program_page = -1;
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        if (t.power_gone) {
            EXPECT_NE(created, 0) << klog;
            EXPECT_NE(create(root(), "c"), 0);
            EXPECT_NE(sync(root(), "a"), 0) << "the data of a that was still in the buffer cannot reach the flash";
        } else {
            EXPECT_EQ(created, 0) << klog;
            iattr a{};
            a.ia_valid = ATTR_MODE;
            a.ia_mode = S_IFREG | 0600;
            EXPECT_EQ(change(root(), "b", a), 0);
            EXPECT_EQ(sync(root(), "b"), 0);
            EXPECT_EQ(sync(root(), "a"), 0);
        }
        kmount_drop();
        disarm();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting(t.name);
        if (t.power_gone) {
            EXPECT_TRUE(view("a").data == synced);
        } else {
            EXPECT_TRUE(view("a").data == data);
            EXPECT_EQ(view("b").mode, S_IFREG | 0600);
        }
        unmount();
        release_medium();
    }
}

// A failed page write whose node's one retry finds no room: the rescue of the page took one of
// the last free blocks the operation's priority may use. The operation fails with -ENOSPC and
// its reservation's lock is released once (the retry took it back for the caller), and the
// medium mounts again with every byte accounted.
TEST_P(FailedPage, ARetryWithoutRoomReleasesTheLockOnce)
{
    struct retry_case {
        const char* name;
        bool deletion;  // reserved at deletion priority, which may take one block more
        int (*op)(FailedPage* t);
    };
    const retry_case cases[] = {
        {"create", false, [](FailedPage* t) { return t->create(t->root(), "new"); }},
        {"mkdir", false,
         [](FailedPage* t) {
             dentry* d = t->child(t->root(), "dir");
             if (IS_ERR(d))
                 return int(PTR_ERR(d));
             inode_lock(t->root()->d_inode);
             int err = vfs_mkdir(t->root()->d_inode, d, S_IFDIR | 0755);
             inode_unlock(t->root()->d_inode);
             dput(d);
             return err;
         }},
        {"unlink", true, [](FailedPage* t) { return t->unlink(t->root(), "victim"); }},
    };
    for (const retry_case& t : cases) {
        SCOPED_TRACE(t.name);
        klog.clear();
        jffs2_fs_info* c = mount_fresh();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(create(root(), "victim"), 0);
        // Data until the last free block a normal write may take is in use...
        ASSERT_EQ(create(root(), "fill"), 0);
        s64 at = 0;
        while (c->nr_free_blocks > c->reserve_write_blocks) {
            ASSERT_EQ(write_at(root(), "fill", at, noise(JFFS2_PAGE, u32(at)), false), 0);
            at += JFFS2_PAGE;
        }
        // ...then a page of it more, so that the block's first nodes are programmed already (a
        // block with nothing but the buffer's nodes would be erased and count as room)...
        ASSERT_EQ(write_at(root(), "fill", at, noise(JFFS2_PAGE, u32(at)), false), 0);
        // ...and one node more, which ends 40 bytes short of a page end: the operation's first
        // node fills that page.
        ASSERT_EQ(create(root(), "pad"), 0);
        u32 len = (NAND_PAGE - 40 - jffs2_block_end(c, c->nextblock) % NAND_PAGE) % NAND_PAGE;
        if (len < sizeof(jffs2_raw_inode) + 4)
            len += NAND_PAGE;
        ASSERT_EQ(write_at(root(), "pad", 0, noise(len - sizeof(jffs2_raw_inode), 9), false), 0);
        ASSERT_EQ(jffs2_block_end(c, c->nextblock) % NAND_PAGE, NAND_PAGE - 40);
        ASSERT_EQ(c->nr_free_blocks, c->reserve_write_blocks);
        // A deletion may use one block more: that one is out of reach, as on a fuller medium.
        list_head hidden;
        list_init(&hidden);
        if (t.deletion) {
            spin_lock_guard g(&c->erase_completion_lock);
            list_move_back(c->free_list.next, &hidden);
            c->nr_free_blocks--;
        }
        nand->model.fail_program_page = c->wbuf_offset / NAND_PAGE;
        EXPECT_EQ(t.op(this), -ENOSPC) << klog;
        nand->model.fail_program_page = -1;
        if (t.deletion) {
            spin_lock_guard g(&c->erase_completion_lock);
            list_move_back(hidden.next, &c->free_list);
            c->nr_free_blocks++;
        }
        EXPECT_NE(klog.find("Write failed"), std::string::npos) << klog;
        EXPECT_FALSE(mutex_is_locked(&c->alloc_sem));
        EXPECT_EQ(klog.find("is not held"), std::string::npos) << klog;
        kmount_drop();
        ASSERT_EQ(mount(), 0) << klog;
        expect_accounting(t.name);
        unmount();
        release_medium();
    }
}

INSTANTIATE_TEST_SUITE_P(Nand, FailedPage, ::testing::Values(media[0]), case_name);

// A torn page of write-buffered flash can keep a file's name while every node of the file is
// damaged (the torn page's ECC changes bytes anywhere in it): here the file's inode node loses
// its node CRC and its data node its data. The mount drops the name, as it drops any name
// without an inode: it is neither listed nor an error to look up, the space of the damaged
// nodes is dirty, and a new file of that name can be created.
struct DamagedFile : VfsPowerCut {};

TEST_P(DamagedFile, ANameWhoseNodesAreAllDamagedIsDropped)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    const std::vector<u8> kept = pattern(700, 3);
    ASSERT_EQ(create(root(), "keep"), 0);
    ASSERT_EQ(write_at(root(), "keep", 0, kept), 0);
    ASSERT_EQ(create(root(), "f"), 0);
    ASSERT_EQ(write_at(root(), "f", 0, noise(3000, 4)), 0);
    dentry* f = child(root(), "f");
    jffs2_inode_cache* ic = jffs2_inocache_lookup(c, u32(f->d_inode->i_ino));
    dput(f);
    ASSERT_NE(ic, nullptr);
    std::vector<u32> nodes;
    for (jffs2_node_ref* r = ic->nodes; r != reinterpret_cast<jffs2_node_ref*>(ic); r = r->chain)
        nodes.push_back(jffs2_ref_ofs(r));
    kmount_drop();
    int damaged_data = 0, damaged_crc = 0;
    for (u32 ofs : nodes) {
        auto* ri = reinterpret_cast<jffs2_raw_inode*>(flash.mem + ofs);
        if (j32_get(ri->stored_len)) {
            ri->data[10] ^= 0x5a;
            damaged_data++;
        } else {
            ri->node_crc = j32_of(j32_get(ri->node_crc) ^ 0x100);
            damaged_crc++;
        }
    }
    ASSERT_EQ(damaged_data, 1);
    ASSERT_EQ(damaged_crc, 1);

    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_EQ(walk("f"), nullptr) << klog;
    for (const listed& l : list(sb->s_root->d_inode))
        EXPECT_NE(l.name, "f");
    EXPECT_TRUE(view("keep").data == kept);
    expect_accounting("with the damaged file");
    unmount();

    kmount();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<u8> again = pattern(500, 6);
    ASSERT_EQ(create(root(), "f"), 0) << klog;
    ASSERT_EQ(write_at(root(), "f", 0, again), 0);
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(view("f").data == again);
    EXPECT_TRUE(view("keep").data == kept);
    unmount();
    release_medium();
}

// The mount drops the names of two empty files whose inode nodes a torn page damaged, the
// newest entries of their directory. A file made again under the second of the names gets an
// entry newer than both dropped ones, though the mount no longer counts them, so that at the
// next mount the dropped entry still on flash does not hide the new one; and an inode number
// neither of them names, though no node of theirs is left, so that the other dropped name does
// not come back as a second name of the new file.
TEST_P(DamagedFile, ANameMadeAgainAfterItsDamagedFileWasDroppedStays)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    for (const char* name : {"keep", "b", "a"})
        ASSERT_EQ(create(root(), name), 0);
    ASSERT_EQ(sync(root(), ""), 0);
    std::vector<u32> nodes;
    for (const char* name : {"b", "a"}) {
        dentry* d = child(root(), name);
        jffs2_inode_cache* ic = jffs2_inocache_lookup(c, u32(d->d_inode->i_ino));
        dput(d);
        ASSERT_NE(ic, nullptr);
        for (jffs2_node_ref* r = ic->nodes; r != reinterpret_cast<jffs2_node_ref*>(ic); r = r->chain)
            nodes.push_back(jffs2_ref_ofs(r));
    }
    kmount_drop();
    ASSERT_EQ(nodes.size(), 2u) << "one inode node each";
    for (u32 ofs : nodes) {
        auto* ri = reinterpret_cast<jffs2_raw_inode*>(flash.mem + ofs);
        ri->node_crc = j32_of(j32_get(ri->node_crc) ^ 0x100);
    }

    kmount();
    ASSERT_FALSE(HasFatalFailure());
    dentry* dropped = child(root(), "a");
    ASSERT_FALSE(IS_ERR(dropped));
    EXPECT_EQ(dropped->d_inode, nullptr) << "the damaged a is dropped\n" << klog;
    dput(dropped);
    ASSERT_EQ(create(root(), "a"), 0) << klog;
    const std::vector<u8> data = pattern(300, 8);
    ASSERT_EQ(write_at(root(), "a", 0, data), 0);
    ASSERT_EQ(sync(root(), ""), 0);
    kmount_drop();

    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(view("a").data == data) << "the new a is lost\n" << klog;
    dentry* b = walk("b");
    EXPECT_EQ(b, nullptr) << "b came back, inode " << (b && !IS_ERR(b) ? b->d_inode->i_ino : 0);
    if (b && !IS_ERR(b))
        dput(b);
    expect_accounting("with the new a");
    unmount();
    release_medium();
}

INSTANTIATE_TEST_SUITE_P(NorPages, DamagedFile, ::testing::Values(media[2]), case_name);

// A cut between the two writes of a directory's rename (the new name written, the old one's
// removal torn) leaves two names of the directory on flash. The next mount keeps one, the
// newer entry of the same parent (the rename done) or, across parents, where the flash keeps
// no order between the two, the entry of higher version: the directory and its file read
// under that name, the other name is gone (no error on it), the directory's parent is the
// kept name's, and the mount says nothing of hard-linked directories. A later move of the
// directory to a third parent holds at the next mount: the dropped name is removed on flash
// first.
struct CutRename : VfsPowerCut {};

TEST_P(CutRename, TheDirectoryKeepsOneName)
{
    struct rename_case {
        const char* name;
        const char* from_dir;  // "" is the root
        const char* to_dir;
        const char* kept;    // the path that stays
        const char* dropped;
    };
    // "d" is the third entry of "p" and the fourth of the root; "e" is the fifth of "q", the
    // first of "r".
    const rename_case cases[] = {
        {"within one directory", "", "", "e", "d"},
        {"to a directory of newer entries", "p", "q", "q/e", "p/d"},
        {"to a directory of older entries", "p", "r", "p/d", "r/e"},
    };
    for (const rename_case& t : cases) {
        SCOPED_TRACE(t.name);
        klog.clear();
        ASSERT_NE(mount_fresh(), nullptr);
        for (const char* dir : {"p", "q", "r", "s"})
            ASSERT_EQ(mkdir(root(), dir), 0);
        dentry* p = subdir("p");
        for (const char* name : {"a", "b"})
            ASSERT_EQ(create(p, name), 0);
        dput(p);
        dentry* q = subdir("q");
        for (const char* name : {"w", "x", "y", "z"})
            ASSERT_EQ(create(q, name), 0);
        dput(q);
        dentry* from = subdir(t.from_dir);
        ASSERT_EQ(mkdir(from, "d"), 0);
        dentry* d = child(from, "d");
        const std::vector<u8> data = pattern(3000, 9);
        ASSERT_EQ(create(d, "f"), 0);
        ASSERT_EQ(write_at(d, "f", 0, data), 0);
        const u32 dir_ino = u32(d->d_inode->i_ino);
        dput(d);
        dput(from);
        // The new name's entry goes out (its header and its name, two programs), the old
        // name's removal is torn.
        arm(3);
        EXPECT_NE(rename_across(t.from_dir, "d", t.to_dir, "e"), 0);
        EXPECT_NE(klog.find("Link succeeded, unlink failed"), std::string::npos) << klog;
        kmount_drop();
        disarm();

        klog.clear();
        ASSERT_EQ(mount(), 0) << klog;
        EXPECT_EQ(klog.find("hard linked"), std::string::npos) << klog;
        dentry* gone = walk(t.dropped);
        EXPECT_EQ(gone, nullptr) << t.dropped << " stays (or fails): " << klog;
        if (gone && !IS_ERR(gone))
            dput(gone);
        dentry* kept = walk(t.kept);
        ASSERT_TRUE(kept && !IS_ERR(kept) && kept->d_inode) << klog;
        EXPECT_EQ(kept->d_inode->i_ino, dir_ino);
        const u32 parent_ino = u32(kept->d_parent->d_inode->i_ino);
        dput(kept);
        EXPECT_TRUE(view(std::string(t.kept) + "/f").data == data) << klog;
        jffs2_inode_cache* ic = jffs2_inocache_lookup(info(), dir_ino);
        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(ic->link_or_parent, parent_ino) << "the directory's parent is its kept name's";
        expect_accounting(t.name);
        unmount();
        // The choice holds at the next mount too.
        ASSERT_EQ(mount(), 0) << klog;
        dentry* again = walk(t.kept);
        EXPECT_TRUE(again && !IS_ERR(again) && again->d_inode);
        if (again && !IS_ERR(again))
            dput(again);
        unmount();
        // A later move of the directory to a third parent, synced, is where the next mount
        // finds it: the dropped name does not come back over it.
        kmount();
        ASSERT_FALSE(HasFatalFailure());
        const std::string kept_path(t.kept);
        const size_t slash = kept_path.find('/');
        const std::string kept_dir = slash == std::string::npos ? "" : kept_path.substr(0, slash);
        const std::string kept_name = slash == std::string::npos ? kept_path : kept_path.substr(slash + 1);
        ASSERT_EQ(rename_across(kept_dir, kept_name, "s", "moved"), 0) << klog;
        ASSERT_EQ(sync_dir("s"), 0);
        ASSERT_EQ(sync_dir(kept_dir), 0);
        kmount_drop();
        ASSERT_EQ(mount(), 0) << klog;
        dentry* moved = walk("s/moved");
        ASSERT_TRUE(moved && !IS_ERR(moved) && moved->d_inode) << klog;
        EXPECT_EQ(moved->d_inode->i_ino, dir_ino);
        dput(moved);
        for (const char* old_path : {t.kept, t.dropped}) {
            dentry* back = walk(old_path);
            EXPECT_EQ(back, nullptr) << old_path << " came back";
            if (back && !IS_ERR(back))
                dput(back);
        }
        EXPECT_TRUE(view("s/moved/f").data == data);
        unmount();
        release_medium();
    }
}

INSTANTIATE_TEST_SUITE_P(Nor, CutRename, ::testing::Values(media[1]), case_name);

// A removal whose deletion entry lies in a block the scan reads before the block of the entry
// it removed: the scan finds the old entry superseded already, and the padding behind it on its
// page joins its obsolete space. When the collector takes the deletion entry's block, the old
// entry, which names an inode still on the medium, lies in another block: the deletion entry
// is rewritten, and the removed name stays removed once the collected block is erased.
struct RemovedName : VfsPowerCut {
    // The entry of `name` in the root the scan or the last change left: the deletion entry
    // when `deletion`, else the one naming an inode.
    jffs2_dirent_info* root_entry(const std::string& name, bool deletion)
    {
        for (jffs2_dirent_info* fd = jffs2_priv(root()->d_inode)->dents; fd; fd = fd->next)
            if (name == fd->name && (fd->ino == 0) == deletion)
                return fd;
        return nullptr;
    }

    // Collects the block as the collector does once it picked it, until it waits for erasing.
    void collect(jffs2_erase_block_info* jeb)
    {
        jffs2_fs_info* c = fsinfo();
        while (c->unchecked_bytes)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0) << klog;
        {
            spin_lock_guard g(&c->erase_completion_lock);
            ASSERT_EQ(c->collect_block, nullptr);
            list_unlink(&jeb->list);
            c->collect_block = jeb;
            jeb->gc_node = jeb->first_node;
            jeb->dirty_size += jeb->wasted_bytes;
            c->dirty_size += jeb->wasted_bytes;
            c->wasted_bytes -= jeb->wasted_bytes;
            jeb->wasted_bytes = 0;
        }
        for (int pass = 0; c->collect_block == jeb; pass++) {
            ASSERT_LT(pass, 1000) << klog;
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0) << klog;
        }
        // Its last nodes moved may wait in the write buffer.
        mutex_lock(&c->alloc_sem);
        ASSERT_EQ(jffs2_flush_wbuf(c, true), 0);
        mutex_unlock(&c->alloc_sem);
        ASSERT_GE(jffs2_run_erases(c, -1), 0);
        EXPECT_TRUE(jffs2_on_list(&jeb->list, &c->free_list)) << "the collected block was erased";
    }
};

TEST_P(RemovedName, StaysRemovedWhenItsDeletionEntryIsCollected)
{
    jffs2_fs_info* c = mount_fresh();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->nextblock, nullptr);
    // The first writes go to the last block, the later ones to a block the scan reads first.
    jffs2_erase_block_info* last = &c->blocks[BLOCKS - 1];
    {
        spin_lock_guard g(&c->erase_completion_lock);
        ASSERT_TRUE(jffs2_on_list(&last->list, &c->free_list));
        list_move_front(&last->list, &c->free_list);
    }
    ASSERT_EQ(create(root(), "a"), 0);
    ASSERT_EQ(sync(root(), ""), 0) << "the entry is followed by the padding of its page";
    ASSERT_NE(root_entry("a", false), nullptr);
    const u32 entry_block = jffs2_ref_ofs(root_entry("a", false)->raw) / c->erase_size;
    ASSERT_EQ(entry_block, BLOCKS - 1);
    ASSERT_EQ(create(root(), "fill"), 0);
    ASSERT_EQ(write_at(root(), "fill", 0, noise(c->erase_size, 5)), 0);
    ASSERT_EQ(unlink(root(), "a"), 0);
    ASSERT_EQ(sync(root(), ""), 0);
    ASSERT_NE(root_entry("a", true), nullptr);
    const u32 deletion_block = jffs2_ref_ofs(root_entry("a", true)->raw) / c->erase_size;
    ASSERT_LT(deletion_block, entry_block);
    // The removal's block fills too: the collector takes it whole.
    ASSERT_EQ(create(root(), "more"), 0);
    ASSERT_EQ(write_at(root(), "more", 0, noise(c->erase_size, 6)), 0);
    ASSERT_NE(jffs2_block_of(c, c->wbuf_offset), &c->blocks[deletion_block]);
    kmount_drop();

    kmount();
    ASSERT_FALSE(HasFatalFailure());
    c = fsinfo();
    ASSERT_NE(root_entry("a", true), nullptr) << "the deletion entry is the newest of the name";
    collect(&c->blocks[deletion_block]);
    ASSERT_FALSE(HasFatalFailure());
    kmount_drop();

    ASSERT_EQ(mount(), 0) << klog;
    dentry* back = walk("a");
    EXPECT_EQ(back, nullptr) << "the removed name came back\n" << klog;
    if (back && !IS_ERR(back))
        dput(back);
    EXPECT_TRUE(view("fill").data == noise(info()->erase_size, 5));
    expect_accounting("after the collection");
    unmount();
    release_medium();
}

INSTANTIATE_TEST_SUITE_P(Nand, RemovedName, ::testing::Values(media[0]), case_name);

// A clock that stands still where the collector, lacking merely dirty blocks, takes clean
// ones before very dirty ones: collecting a clean block frees one block and fills another, so
// a reservation short of free blocks would collect for ever. It ends instead: each write
// either finds room or fails with -ENOSPC, and what was synced before survives a mount.
struct StillClock : VfsPowerCut {};

TEST_P(StillClock, AReservationThatCollectsInVainEnds)
{
    ASSERT_NE(mount_fresh(), nullptr);
    still_clock = 111;
    // The medium fills up: some write finds no room the collector can make.
    const int ran = workload(700);
    ASSERT_LT(ran, 700);
    EXPECT_NE(why.find(": -28"), std::string::npos) << "step " << ran << " failed at " << why << "\n" << klog;
    kmount_drop();
    ASSERT_EQ(mount(), 0) << klog;
    expect_accounting("after the still clock");
    expect_synced("after the still clock");
    unmount();
    release_medium();
}

INSTANTIATE_TEST_SUITE_P(Nor, StillClock, ::testing::Values(media[1]), case_name);


}  // namespace
}  // namespace varnu::jffs2_test
