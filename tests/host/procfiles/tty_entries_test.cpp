// The entries of /proc/tty/driver: one per terminal driver that has a name and a show
// operation, whose text is the driver's own show run with the driver; removal takes it away.
#include "../proc/procfs_fixture.h"

#include <varnu/tty.h>

namespace varnu::procfs_test {

namespace {

int fixture_driver_show(seq_file* m, void* v)
{
    auto* driver = static_cast<tty_driver*>(v);
    seq_printf(m, "driver %s lines %u\n", driver->driver_name, driver->num);
    return 0;
}

const tty_driver_ops with_show = {.proc_show = fixture_driver_show};
const tty_driver_ops without_show = {};

using TtyDriverEntries = procfs_fixture;

TEST_F(TtyDriverEntries, MadeForNamedDriversWithAShowAndRemovedAgain)
{
    tty_driver shown{}, silent{}, nameless{};
    shown.driver_name = "fixserial";
    shown.num = 3;
    shown.ops = &with_show;
    silent.driver_name = "fixsilent";
    silent.ops = &without_show;
    nameless.ops = &with_show;

    tty_driver_proc_add(&shown);
    tty_driver_proc_add(&silent);
    tty_driver_proc_add(&nameless);
    ASSERT_NE(shown.proc_entry, nullptr);
    EXPECT_EQ(silent.proc_entry, nullptr);
    EXPECT_EQ(nameless.proc_entry, nullptr);
    EXPECT_EQ(proc_lookup_entry("tty/driver/fixserial"), shown.proc_entry);
    EXPECT_EQ(proc_lookup_entry("tty/driver/fixsilent"), nullptr);

    filp* f = open("tty/driver/fixserial");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read_all(f), "driver fixserial lines 3\n");
    EXPECT_EQ(read_all(f), "");  // at the end
    f->f_pos = 0;
    EXPECT_EQ(read_all(f, 1), "driver fixserial lines 3\n");
    close(f);

    tty_driver_proc_add(&shown);  // once only
    tty_driver_proc_remove(&shown);
    EXPECT_EQ(shown.proc_entry, nullptr);
    EXPECT_EQ(proc_lookup_entry("tty/driver/fixserial"), nullptr);
    tty_driver_proc_remove(&shown);  // nothing left to remove
}

}  // namespace

}  // namespace varnu::procfs_test
