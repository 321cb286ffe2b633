// Descriptor tables: growth, the lowest-free allocation under the limits, the dup family,
// close-on-exec, the copy made at fork and the lookups that every descriptor call starts with.
#include "files_fixture.h"

namespace varnu::files_test {
namespace {

using descriptor_tables = files_fixture;

TEST_F(descriptor_tables, grows_from_32_to_256_to_512_and_in_powers_of_two)
{
    set_nofile(4096);
    inode* i = make_inode(S_IFREG | 0644);
    int fd0 = open_fd(i, O_RDONLY);
    ASSERT_EQ(fd0, 0);
    EXPECT_EQ(table->fdt->max_fds, 32u);
    EXPECT_EQ(table->fdt, &table->fdtab);

    struct {
        unsigned newfd;
        unsigned max_fds;
    } const steps[] = {{31, 32}, {32, 256}, {255, 256}, {256, 512}, {511, 512}, {512, 1024},
                       {1023, 1024}, {1024, 2048}};
    for (auto s : steps) {
        SCOPED_TRACE(s.newfd);
        ASSERT_EQ(sys_dup2(0, s.newfd), long(s.newfd));
        EXPECT_EQ(table->fdt->max_fds, s.max_fds);
        EXPECT_EQ(file_at(s.newfd), file_at(0));
    }
    // Every number placed survived each replacement of the arrays.
    for (auto s : steps)
        EXPECT_EQ(file_at(s.newfd), file_at(0)) << s.newfd;
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 1 + int(std::size(steps)));
}

TEST_F(descriptor_tables, growth_stops_at_nr_open)
{
    int saved = sysctl_nr_open;
    sysctl_nr_open = 300;
    inode* i = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(i, O_RDONLY), 0);
    // The size is capped at nr_open rounded up to whole words.
    EXPECT_EQ(sys_dup2(0, 299), 299);
    EXPECT_EQ(table->fdt->max_fds, 320u);
    // Numbers the arrays already have stay usable; beyond them and nr_open none can be
    // held, which dup3 reports as a bad descriptor.
    EXPECT_EQ(sys_dup2(0, 319), 319);
    EXPECT_EQ(sys_dup2(0, 320), -EBADF);
    EXPECT_EQ(alloc_fd_range(table, 320, 1024, 0), -EMFILE);
    EXPECT_EQ(table->fdt->max_fds, 320u);
    sysctl_nr_open = saved;
}

TEST_F(descriptor_tables, failed_growth_leaves_the_table_as_it_was)
{
    inode* i = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(i, O_RDONLY), 0);
    host::alloc_fail_after = 0;
    EXPECT_EQ(sys_dup2(0, 40), -ENOMEM);
    host::alloc_fail_after = 1;  // the record, but not the slots
    EXPECT_EQ(sys_dup2(0, 40), -ENOMEM);
    host::alloc_fail_after = 2;  // the record and the slots, not the bitmaps
    EXPECT_EQ(sys_dup2(0, 40), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(table->fdt, &table->fdtab);
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 1);
    EXPECT_EQ(get_unused_fd_flags(0), 1) << "no number was taken";
    put_unused_fd(1);
}

TEST_F(descriptor_tables, the_lowest_free_number_under_the_soft_limit)
{
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 10; n++)
        ASSERT_EQ(open_fd(i, O_RDONLY), n);
    EXPECT_EQ(sys_close(3), 0);
    EXPECT_EQ(open_fd(i, O_RDONLY), 3);
    EXPECT_EQ(open_fd(i, O_RDONLY), 10);

    // A search from above the hint leaves the hint alone: 4 is taken, the next is 11.
    EXPECT_EQ(sys_close(4), 0);
    EXPECT_EQ(alloc_fd_range(table, 5, 1024, 0), 11);
    put_unused_fd(11);
    EXPECT_EQ(get_unused_fd_flags(0), 4);
    put_unused_fd(4);
}

// The search takes a free slot from the word it starts in and goes on to later words when the
// rest of that word is taken: a free slot below the start or in an earlier word is passed by.
TEST_F(descriptor_tables, the_lowest_free_number_at_or_above_the_start_across_words)
{
    set_nofile(4096);
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 70; n++)
        ASSERT_EQ(open_fd(i, O_RDONLY), n);
    for (int fd : {5, 33, 64})
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
    const struct {
        unsigned start;
        int fd;
    } cases[] = {{0, 5}, {5, 5}, {6, 33}, {31, 33}, {34, 64}, {63, 64}, {65, 70}, {96, 96}};
    for (auto c : cases) {
        SCOPED_TRACE(c.start);
        int fd = alloc_fd_range(table, c.start, 1024, 0);
        ASSERT_EQ(fd, c.fd);
        put_unused_fd(unsigned(fd));
    }
    EXPECT_EQ(get_unused_fd_flags(0), 5);
    put_unused_fd(5);
}

TEST_F(descriptor_tables, limits_refuse_new_numbers)
{
    inode* i = make_inode(S_IFREG | 0644);
    set_nofile(5);
    for (int n = 0; n < 5; n++)
        ASSERT_EQ(open_fd(i, O_RDONLY), n);
    EXPECT_EQ(get_unused_fd_flags(0), -EMFILE);
    EXPECT_EQ(sys_dup(0), -EMFILE);
    EXPECT_EQ(sys_dup3(0, 5, 0), -EBADF);
    EXPECT_EQ(sys_dup2(0, 5), -EBADF);
    EXPECT_EQ(dupfd_from(5, file_at(0), 0), -EINVAL);
    EXPECT_EQ(replace_descriptor(5, file_at(0), 0), -EBADF);
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 1) << "a refused dup kept a reference";
}

TEST_F(descriptor_tables, dup_family_checks)
{
    inode* i = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(i, O_RDONLY), 0);
    EXPECT_EQ(sys_dup2(0, 0), 0);
    EXPECT_EQ(sys_dup2(7, 7), -EBADF);
    EXPECT_EQ(sys_dup2(2000, 2000), -EBADF) << "beyond the arrays";
    EXPECT_EQ(sys_dup3(0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_dup3(0, 1, O_NONBLOCK), -EINVAL);
    EXPECT_EQ(sys_dup3(0, 1, O_CLOEXEC | 1), -EINVAL);
    EXPECT_EQ(sys_dup3(6, 1, 0), -EBADF);
    EXPECT_EQ(sys_dup(6), -EBADF);
    EXPECT_EQ(table->fdt->max_fds, 32u);

    EXPECT_EQ(sys_dup3(0, 5, O_CLOEXEC), 5);
    EXPECT_TRUE(get_close_on_exec(5));
    EXPECT_FALSE(get_close_on_exec(0));
    EXPECT_EQ(sys_dup(5), 1);
    EXPECT_FALSE(get_close_on_exec(1)) << "dup never copies close-on-exec";
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 3);
}

TEST_F(descriptor_tables, dup2_over_an_open_file_closes_it_and_refuses_reserved_numbers)
{
    inode* a = make_inode(S_IFREG | 0644);
    inode* b = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(a, O_RDONLY), 0);
    ASSERT_EQ(open_fd(b, O_RDONLY), 1);
    EXPECT_EQ(sys_dup2(0, 1), 1);
    EXPECT_EQ(ops.flushes, 1) << "the replaced file was closed";
    settle();
    EXPECT_EQ(ops.releases, 1);
    EXPECT_EQ(ops.released_inode, b);
    EXPECT_EQ(file_at(1), file_at(0));

    // A number reserved by an open still in progress cannot be taken over.
    int reserved = get_unused_fd_flags(0);
    ASSERT_EQ(reserved, 2);
    EXPECT_EQ(sys_dup2(0, 2), -EBUSY);
    EXPECT_EQ(replace_descriptor(2, file_at(0), 0), -EBUSY);
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 2);
    put_unused_fd(2);
    EXPECT_EQ(replace_descriptor(2, file_at(0), O_CLOEXEC), 2);
    EXPECT_TRUE(get_close_on_exec(2));
    EXPECT_EQ(replace_descriptor(2, nullptr, 0), 0) << "no file: closes the number";
    EXPECT_EQ(file_at(2), nullptr);
}

TEST_F(descriptor_tables, close_of_a_number_not_open)
{
    EXPECT_EQ(sys_close(0), -EBADF);
    EXPECT_EQ(sys_close(5000), -EBADF);
    int reserved = get_unused_fd_flags(0);
    EXPECT_EQ(sys_close(unsigned(reserved)), -EBADF) << "reserved is not open";
    put_unused_fd(unsigned(reserved));
}

TEST_F(descriptor_tables, exec_closes_close_on_exec_numbers_only)
{
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 6; n++)
        ASSERT_EQ(open_fd(i, n % 2 ? O_RDONLY | O_CLOEXEC : O_RDONLY), n);
    ASSERT_EQ(sys_dup3(0, 300, O_CLOEXEC), 300);
    set_close_on_exec(0, 1);
    set_close_on_exec(1, 0);
    close_on_exec_fds(table);
    settle();
    const bool open_after[] = {false, true, true, false, true, false};
    for (unsigned fd = 0; fd < 6; fd++)
        EXPECT_EQ(file_at(fd) != nullptr, open_after[fd]) << fd;
    EXPECT_EQ(file_at(300), nullptr);
    EXPECT_EQ(ops.flushes, 4);
    EXPECT_EQ(ops.releases, 3) << "0 and 300 were one open file";
    EXPECT_EQ(get_unused_fd_flags(0), 0) << "closed numbers are free again";
    put_unused_fd(0);
    EXPECT_FALSE(get_close_on_exec(1));
}

TEST_F(descriptor_tables, fork_copy_takes_references_and_skips_reserved_numbers)
{
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(open_fd(i, n == 2 ? O_RDONLY | O_CLOEXEC : O_RDONLY), n);
    ASSERT_EQ(sys_dup2(0, 40), 40);
    int reserved = get_unused_fd_flags(0);
    ASSERT_EQ(reserved, 3);

    int err = 1;
    files_table* child = copy_fd_table(table, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(atomic_read(&child->count), 1);
    EXPECT_EQ(child->fdt->max_fds, 256u);
    // The open numbers' files, in both words of the bitmap, and nothing in any other slot.
    for (unsigned fd = 0; fd < child->fdt->max_fds; fd++) {
        bool open = fd <= 2 || fd == 40;
        EXPECT_EQ(child->fdt->fd[fd], open ? table->fdt->fd[fd] : nullptr) << fd;
    }
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 4) << "a reference for each of 0 and 40";
    EXPECT_TRUE(test_bit(2, child->fdt->close_on_exec));
    EXPECT_FALSE(test_bit(3, child->fdt->open_fds)) << "the parent's unfinished open";
    EXPECT_EQ(alloc_fd_range(child, 0, 1024, 0), 3);

    put_files_table(child);
    settle();
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 2);
    EXPECT_EQ(ops.releases, 0) << "the parent still holds every file";
    put_unused_fd(unsigned(reserved));
}

TEST_F(descriptor_tables, fork_copy_of_a_small_table_and_its_failure)
{
    inode* i = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(i, O_RDONLY), 0);
    int err = 0;
    host::alloc_fail_after = 0;
    EXPECT_EQ(copy_fd_table(table, &err), nullptr);
    EXPECT_EQ(err, -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(atomic_read(&file_at(0)->f_count), 1);

    files_table* child = copy_fd_table(table, &err);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->fdt, &child->fdtab);
    put_files_table(child);
}

TEST_F(descriptor_tables, the_last_user_of_a_table_closes_every_file)
{
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(open_fd(i, O_RDONLY), n);
    ASSERT_EQ(sys_dup2(0, 100), 100);
    files_table* shared = get_task_files(current);
    EXPECT_EQ(shared, table);
    EXPECT_EQ(atomic_read(&table->count), 2);
    put_files_table(shared);
    EXPECT_EQ(ops.flushes, 0);
    exit_task_files(current);
    EXPECT_EQ(current->files, nullptr);
    settle();
    EXPECT_EQ(ops.flushes, 4);
    EXPECT_EQ(ops.releases, 3);
}

TEST_F(descriptor_tables, lookups_by_kind)
{
    inode* i = make_inode(S_IFREG | 0644);
    ASSERT_EQ(open_fd(i, O_RDONLY), 0);
    filp* path_only = open_inode(i, OF_PATH);
    ASSERT_NE(path_only, nullptr);
    ASSERT_EQ(get_unused_fd_flags(0), 1);
    fd_install(1, path_only);
    filp* f = file_at(0);

    EXPECT_EQ(fget(1), nullptr) << "path-only files do no I/O";
    EXPECT_EQ(fget(7), nullptr);
    EXPECT_EQ(fget(1u << 30), nullptr);
    filp* raw = fget_raw(1);
    EXPECT_EQ(raw, path_only);
    fput(raw);
    filp* many = fget_refs(0, 3);
    EXPECT_EQ(many, f);
    EXPECT_EQ(atomic_read(&f->f_count), 4);
    put_file_refs(f, 3);

    // A table no other task shares: no reference is taken by the light lookups.
    fd_ref light = fd_ref_from_word(__fdget(0));
    EXPECT_EQ(light.file, f);
    EXPECT_EQ(light.flags, 0u);
    EXPECT_EQ(atomic_read(&f->f_count), 1);
    EXPECT_EQ(fd_ref_from_word(__fdget(1)).file, nullptr);
    EXPECT_EQ(fd_ref_from_word(fdget_raw_light(1)).file, path_only);

    // Shared: another thread could close the number, so a full reference is taken.
    atomic_inc(&table->count);
    light = fd_ref_from_word(__fdget(0));
    EXPECT_EQ(light.file, f);
    EXPECT_EQ(light.flags, FD_WORD_REF);
    EXPECT_EQ(atomic_read(&f->f_count), 2);
    // Now the file is shared too: its position is locked for the call.
    fd_ref pos = fd_ref_from_word(fdget_with_pos_lock(0));
    EXPECT_EQ(pos.flags, FD_WORD_REF | FD_WORD_POS_LOCKED);
    EXPECT_TRUE(mutex_is_locked(&f->f_pos_lock));
    fdput_pos(pos);
    EXPECT_FALSE(mutex_is_locked(&f->f_pos_lock));
    fdput(light);
    atomic_dec(&table->count);
    EXPECT_EQ(atomic_read(&f->f_count), 1);

    // An unshared file's position needs no lock.
    pos = fd_ref_from_word(fdget_with_pos_lock(0));
    EXPECT_EQ(pos.flags, 0u);
    fdput_pos(pos);
}

TEST_F(descriptor_tables, iterate_stops_at_the_first_answer)
{
    inode* i = make_inode(S_IFREG | 0644);
    for (int n = 0; n < 4; n++)
        ASSERT_EQ(open_fd(i, O_RDONLY), n);
    ASSERT_EQ(sys_close(1), 0);
    std::vector<unsigned> seen;
    auto fn = [](const void* arg, filp*, unsigned fd) {
        auto v = static_cast<std::vector<unsigned>*>(const_cast<void*>(arg));
        v->push_back(fd);
        return fd == 2 ? 7 : 0;
    };
    EXPECT_EQ(iterate_fd(table, 0, fn, &seen), 7);
    EXPECT_EQ(seen, (std::vector<unsigned>{0, 2}));
    seen.clear();
    EXPECT_EQ(iterate_fd(table, 3, fn, &seen), 0);
    EXPECT_EQ(seen, (std::vector<unsigned>{3}));
    EXPECT_EQ(iterate_fd(nullptr, 0, fn, &seen), 0);
}

TEST_F(descriptor_tables, a_stale_file_in_a_free_slot_is_dropped_with_a_warning)
{
    filp* stray = alloc_filp(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(stray));
    table->fdt->fd[0] = stray;  // left behind without its number in use
    EXPECT_EQ(get_unused_fd_flags(0), 0);
    EXPECT_EQ(file_at(0), nullptr);
    EXPECT_NE(out.find("alloc_fd: slot 0 not NULL!\n"), std::string::npos) << out;
    put_unused_fd(0);
    fput(stray);
}

}  // namespace
}  // namespace varnu::files_test
