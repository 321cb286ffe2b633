// The console device's "active" file: a change of the console list is a change of the file,
// sent to its pollers and watchers.
#include <gtest/gtest.h>

#include <host_sysfs.h>

#include <varnu/kernfs.h>
#include <varnu/tty.h>

#include "pty_env.h"

namespace varnu {
namespace {

TEST(console_active, a_console_change_notifies_readers_of_active)
{
    ASSERT_TRUE(pty_env::ready());
    // The fixed nodes /dev/tty and /dev/console with its class device, once per process.
    static const bool nodes = [] {
        tty_chardev_init();
        return true;
    }();
    ASSERT_TRUE(nodes);
    kernfs_node* kn = sysfs_lookup(nullptr, "devices/virtual/tty/console/active");
    ASSERT_NE(kn, nullptr);
    pty_env::settle();
    int refs = atomic_read(&kn->count);
    console_active_notify();
    // Queued for its change events, with a reference until they are sent.
    EXPECT_EQ(atomic_read(&kn->count), refs + 1);
    EXPECT_NE(kn->attr.notify_next, nullptr);
    pty_env::settle();
    EXPECT_EQ(atomic_read(&kn->count), refs);
    EXPECT_EQ(kn->attr.notify_next, nullptr);
}

}  // namespace
}  // namespace varnu
