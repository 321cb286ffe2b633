// sysfs attribute files: the kernfs table a file gets, show through the record file at every
// offset, store per write, preallocated and binary files with their limits, the formatting
// helpers and the calls that add, change and remove single files.
#include "sysfs_fixture.h"

#include <stdlib.h>

namespace varnu::sysfs_test {
namespace {

using attribute_files = sysfs_fixture;

// The test object shows an attribute as its name and a newline, so these names are also the
// expected contents of the files.
sysfs_attr level = {"level", 0644};
sysfs_attr locked = {"locked", 0444};
// The flag travels in the mode beside the permission bits and selects a file whose buffer is
// allocated ahead.
sysfs_attr fast = {"fast", 0444 | SYSFS_PREALLOC};

TEST_F(attribute_files, show_serves_every_offset_and_size_from_one_call_per_pass)
{
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    kernfs_node* kn = child(o, "level");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->mode, S_IFREG | 0644);
    // A show can give any length up to a page, so the node states the page size and not the six
    // bytes of "level\n".
    EXPECT_EQ(kn->attr.size, 4096);

    filp* f = open(kn, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read(f), "level\n");
    // The text has 6 bytes: pieces of 1 and 2 divide it evenly, while 5 leaves one byte for a
    // second read.
    for (size_t piece : {1, 2, 5}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(read(f, piece), "level\n");
    }
    // Bytes 0 to 2, "lev", are skipped although nothing before them was read at this offset, so
    // the text has to be made and then cut.
    EXPECT_EQ(read(f, 4096, 3), "el\n") << "a seek into the middle";
}

TEST_F(attribute_files, store_sees_each_write_and_never_an_empty_one)
{
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    filp* f = open(child(o, "level"), O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(write(f, "42\n"), 3);
    EXPECT_EQ(o->seen.stored, "42\n");
    EXPECT_EQ(write(f, ""), 0);
    // Still the one call from the first write: the empty write returned 0 on its own.
    EXPECT_EQ(o->seen.stores, 1) << "a write of nothing does not reach store";
}

TEST_F(attribute_files, opens_follow_both_the_mode_and_the_operations)
{
    test_object* rw = object("rw");
    test_object* ro = object("ro", &ro_type);
    ASSERT_EQ(sysfs_create_file(&rw->kobj, &locked), 0);
    ASSERT_EQ(sysfs_create_file(&ro->kobj, &level), 0);
    // Read-write operations, read-only mode: the mode decides at open.
    EXPECT_EQ(PTR_ERR(open(child(rw, "locked"), O_WRONLY)), -EACCES);
    EXPECT_EQ(read_file(child(rw, "locked")), "locked\n");
    // Writable mode, no store: the operations decide.
    EXPECT_EQ(PTR_ERR(open(child(ro, "level"), O_WRONLY)), -EACCES);
}

TEST_F(attribute_files, a_show_of_a_full_page_is_cut_to_4095_bytes_with_a_message)
{
    host::console_capture log;
    test_object* o = object("obj");
    // Makes show claim 4096 bytes. A page has room for only 4095 and the terminating null, so the
    // count is refused as bad and cut.
    o->seen.show_result = 4096;
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    std::string text = read_file(child(o, "level"));
    EXPECT_EQ(text.size(), 4095u);
    EXPECT_TRUE(log.has("fill_read_buffer: ")) << log.text();
    EXPECT_TRUE(log.has(" returned bad count\n")) << log.text();
}

TEST_F(attribute_files, a_preallocated_file_reads_from_its_own_buffer_at_any_offset)
{
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &fast), 0);
    filp* f = open(child(o, "fast"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read(f), "fast\n");
    // Pieces of two bytes from offset 1: "as", then "t" with the newline.
    EXPECT_EQ(read(f, 2, 1), "ast\n");
    // "fast\n" has 5 bytes, so offset 5 is its end and the read is empty.
    EXPECT_EQ(read(f, 10, 5), "");
}

TEST_F(attribute_files, a_type_without_sysfs_operations_gets_no_files)
{
    host::console_capture log;
    test_object* o = object("bare", &bare_type);
    EXPECT_EQ(sysfs_create_file(&o->kobj, &level), -EINVAL);
    EXPECT_TRUE(log.has("missing sysfs attribute operations for kobject: bare\n")) << log.text();
    // The refusal comes before a node is made, so nothing has to be removed.
    EXPECT_EQ(child(o, "level"), nullptr);
}

// A binary attribute of 100 bytes (or unbounded) whose operations note what reached them.
struct bin_calls {
    // No real offset is -1, so this value shows that no operation has been called yet.
    s64 pos = -1;
    size_t count = 0;
};
// The operations get no pointer to the running case, so they note their arguments here. It has to
// point at a live record before each read or write.
bin_calls* bin_seen;

ssize_t bin_read(filp*, kobject*, sysfs_bin_attr*, char* buf, s64 pos, size_t count)
{
    bin_seen->pos = pos;
    bin_seen->count = count;
    // Fills and claims all of `count`, so whatever limit the result shows was set before the call
    // got here.
    memset(buf, 'b', count);
    return ssize_t(count);
}
ssize_t bin_write(filp*, kobject*, sysfs_bin_attr*, char*, s64 pos, size_t count)
{
    bin_seen->pos = pos;
    bin_seen->count = count;
    return ssize_t(count);
}

TEST_F(attribute_files, binary_files_keep_within_their_size)
{
    sysfs_bin_attr sized = {{"sized", 0644}, 100, nullptr, bin_read, bin_write, nullptr};
    // Size 0 means that there is no limit.
    sysfs_bin_attr open_ended = {{"unbounded", 0644}, 0, nullptr, bin_read, bin_write, nullptr};
    sysfs_bin_attr no_ops = {{"nothing", 0644}, 100, nullptr, nullptr, nullptr, nullptr};
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_bin_file(&o->kobj, &sized), 0);
    ASSERT_EQ(sysfs_create_bin_file(&o->kobj, &open_ended), 0);
    ASSERT_EQ(sysfs_create_bin_file(&o->kobj, &no_ops), 0);
    EXPECT_EQ(child(o, "sized")->attr.size, 100);

    // For the file of 100 bytes, 50 bytes at 90 would end at 140 and are cut to 10 in both
    // directions. At 100 the two differ: a read is at the end and returns 0, while a write cannot
    // store anything and fails with -EFBIG.
    struct {
        const char* file;
        bool is_write;
        s64 pos;
        size_t count;
        ssize_t result;   // what the call returns
        size_t passed;    // what reached the operation (when it was called)
    } cases[] = {
        {"sized", false, 90, 50, 10, 10},
        {"sized", false, 100, 50, 0, 0},
        {"sized", true, 100, 5, -EFBIG, 0},
        {"sized", true, 90, 50, 10, 10},
        {"unbounded", false, 1000000, 50, 50, 50},
        {"unbounded", true, 1000000, 50, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.is_write ? " write at " : " read at ") + std::to_string(c.pos));
        bin_calls seen;
        bin_seen = &seen;
        filp* f = open(child(o, c.file), O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        std::vector<char> buf(c.count, 'w');
        // A copy, because the calls move the position and `c.pos` is still needed for the
        // comparison below.
        s64 pos = c.pos;
        ssize_t n = c.is_write ? kernel_write(f, buf.data(), c.count, &pos)
                               : kernel_read(f, buf.data(), c.count, &pos);
        EXPECT_EQ(n, c.result);
        // Where `passed` is 0 the limit has already settled the result, and the record is not
        // looked at.
        if (c.passed) {
            EXPECT_EQ(seen.pos, c.pos);
            EXPECT_EQ(seen.count, c.passed);
        }
    }
    filp* f = open(child(o, "nothing"), O_RDONLY);
    EXPECT_EQ(PTR_ERR(f), -EACCES) << "no operations: the empty table, not readable";
}

TEST_F(attribute_files, emit_writes_only_into_a_page_and_within_it)
{
    host::console_capture log;
    // The buffer has to start on a page boundary: the helpers find the end of the page from that,
    // and they refuse other addresses.
    char* page = static_cast<char*>(aligned_alloc(4096, 4096));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
    EXPECT_STREQ(page, "42\n");
    EXPECT_EQ(sysfs_emit_at(page, 3, "%s", "ok"), 2);
    EXPECT_STREQ(page, "42\nok");
    // From 4094 two bytes are left in the page, one for "l" and one for the terminating null.
    EXPECT_EQ(sysfs_emit_at(page, 4094, "%s", "long"), 1) << "cut at the page's end";

    EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);
    EXPECT_TRUE(log.has("invalid sysfs_emit: buf:")) << log.text();
    // The first offset past the page and the last one before it.
    for (int at : {4096, -1}) {
        // Cleared in each round, so the message found has to come from this offset.
        log.clear();
        EXPECT_EQ(sysfs_emit_at(page, at, "x"), 0) << at;
        EXPECT_TRUE(log.has("invalid sysfs_emit_at: buf:")) << log.text();
        EXPECT_TRUE(log.has(" at:" + std::to_string(at) + "\n")) << log.text();
    }
    free(page);
}

TEST_F(attribute_files, a_failed_list_takes_back_every_name_up_to_the_failed_one)
{
    host::console_capture log;
    sysfs_attr a = {"a", 0444}, b = {"b", 0444}, c = {"c", 0444}, d = {"d", 0444};
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &c), 0);  // the third name is in use already
    const sysfs_attr* list[] = {&a, &b, &c, &d, nullptr};
    EXPECT_EQ(sysfs_create_files(&o->kobj, list), -EEXIST);
    EXPECT_TRUE(log.has("sysfs: cannot create duplicate filename '/obj/c'\n")) << log.text();
    // The removal goes by name and includes the one that failed, so the "c" created beforehand is
    // gone as well. "d" was never reached.
    for (const char* name : {"a", "b", "c", "d"})
        EXPECT_EQ(child(o, name), nullptr) << name;
}

TEST_F(attribute_files, chmod_replaces_the_permission_bits_only)
{
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    // The file type passed in is ignored: the node stays a regular file and only 0400 is taken
    // over.
    EXPECT_EQ(sysfs_chmod_file(&o->kobj, &level, 0400 | S_IFDIR), 0);
    EXPECT_EQ(child(o, "level")->mode, S_IFREG | 0400);
    // `locked` was never created on this object, so there is no node to change.
    EXPECT_EQ(sysfs_chmod_file(&o->kobj, &locked, 0400), -ENOENT);
}

TEST_F(attribute_files, group_files_and_own_removal)
{
    test_object* o = object("obj");
    sysfs_attr* attrs[] = {&locked, nullptr};
    sysfs_attr_group grp = {"grp", nullptr, nullptr, attrs, nullptr};
    // Adding a file does not create the group; the same call works once the group exists.
    EXPECT_EQ(sysfs_add_file_to_group(&o->kobj, &level, "grp"), -ENOENT);
    ASSERT_EQ(sysfs_create_group(&o->kobj, &grp), 0);
    ASSERT_EQ(sysfs_add_file_to_group(&o->kobj, &level, "grp"), 0);
    EXPECT_NE(child(o, "grp/level"), nullptr);
    sysfs_remove_file_from_group(&o->kobj, &level, "grp");
    EXPECT_EQ(child(o, "grp/level"), nullptr);
    sysfs_remove_group(&o->kobj, &grp);

    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    // Lets the store remove the file it was called through. A removal waits for the operations
    // running on the node, and this store is one of them, so it has to be taken out of that wait
    // or it would never return.
    o->seen.store_removes_file = true;
    filp* f = open(child(o, "level"), O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(write(f, "bye"), 3) << "a store may remove its own file without waiting for itself";
    EXPECT_EQ(o->seen.own_removals, 1);
    EXPECT_EQ(child(o, "level"), nullptr);
}

TEST_F(attribute_files, a_store_may_remove_its_own_object_after_breaking_its_protection)
{
    test_object* o = object("doomed");
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    o->seen.store_removes_object = true;
    filp* f = open(child(o, "level"), O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(write(f, "1"), 1);
    // The removal also clears the object's pointer to its directory, while `f` still refers to the
    // removed node.
    EXPECT_EQ(o->kobj.sd, nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "doomed"), nullptr);
    EXPECT_EQ(write(f, "2"), -ENODEV) << "the open file outlives its node";
}

TEST_F(attribute_files, notify_raises_the_event_of_the_named_file_only)
{
    test_object* o = object("obj");
    sysfs_attr* attrs[] = {&locked, nullptr};
    sysfs_attr_group grp = {"grp", nullptr, nullptr, attrs, nullptr};
    ASSERT_EQ(sysfs_create_file(&o->kobj, &level), 0);
    ASSERT_EQ(sysfs_create_group(&o->kobj, &grp), 0);
    // Both files have to be open: the event counter belongs to the record a node has for its open
    // files, and the reads below go through that pointer.
    filp* top = open(child(o, "level"), O_RDONLY);
    filp* sub = open(child(o, "grp/locked"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(top));
    ASSERT_FALSE(IS_ERR(sub));
    int top_event = atomic_read(&child(o, "level")->attr.open->event);
    int sub_event = atomic_read(&child(o, "grp/locked")->attr.open->event);

    sysfs_notify(&o->kobj, "grp", "locked");
    sysfs_notify(&o->kobj, nullptr, "missing");  // nothing to notify: nothing happens
    EXPECT_EQ(atomic_read(&child(o, "grp/locked")->attr.open->event), sub_event + 1);
    // The notify for the file in the group leaves the counter of the file beside the group alone.
    EXPECT_EQ(atomic_read(&child(o, "level")->attr.open->event), top_event);
    sysfs_notify(&o->kobj, nullptr, "level");
    EXPECT_EQ(atomic_read(&child(o, "level")->attr.open->event), top_event + 1);
    sysfs_remove_group(&o->kobj, &grp);
}

}  // namespace
}  // namespace varnu::sysfs_test
