// A ramfs root holding the firmware directories, the device model with the "firmware" class,
// the kept log and uevents, and a stand-in for user space: when a request sleeps (on the
// fallback's wait or on another request's image) the next queued helper step runs in its
// place, as the helper program would while the request waits; with none queued the sleep
// times out at once. Every sleep's limit is noted.
#pragma once

#include "../base/fixture.h"
#include "../ramfs/rooted_fixture.h"

#include <host_vmalloc.h>
#include <host_waits.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/firmware.h>
#include <varnu/read_write.h>
#include <varnu/umh.h>
#include <varnu/utsname.h>
#include <varnu/vmalloc.h>

#include "../../../drivers/base/firmware_loader/firmware_loader.h"
#include "../../../mm/vmalloc_internal.h"

namespace varnu::ramfs_test {

inline std::deque<std::function<void()>> helper_steps;
// A show function gets a whole page, as from the file code.
alignas(PAGE_SIZE_SYSFS) inline char page_buf[PAGE_SIZE_SYSFS];
inline std::vector<long> sleeps;

inline long helper_sleep(long timeout)
{
    sleeps.push_back(timeout);
    current->state = TASK_RUNNING;
    if (helper_steps.empty())
        return 0;
    std::function<void()> step = std::move(helper_steps.front());
    helper_steps.pop_front();
    step();
    return timeout;
}

class FirmwareTest : public rooted_fixture {
protected:
    char saved_uevent_helper[sizeof(uevent_helper)] = {};
    std::optional<host::console_capture> capture;
    std::vector<dentry*> held;
    long vmap_records_at_start = 0;

    void SetUp() override
    {
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        // What the start-up and the warm-up keep is not the case's.
        long before = host::alloc_live;
        // The cases' uevents start no hot-plug program: the helper would fork a process
        // that these cases have no use for.
        memcpy(saved_uevent_helper, uevent_helper, sizeof(saved_uevent_helper));
        uevent_helper[0] = '\0';
        static bool started;
        if (!started) {
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(kernel_sysfs_init(), 0);
            (void)host::vmalloc_boot_once();
            ASSERT_EQ(firmware_class_init(), 0);
            usermodehelper_enable();
            started = true;
        }
        test::test_log.clear();
        capture.emplace(&test::test_log, 8);
        test::events.clear();
        host::uevent_broadcast_tap = test::keep_event;
        helper_steps.clear();
        sleeps.clear();
        host_schedule_timeout = helper_sleep;
        fw_fallback_config = {1, 0, 60, 60};
        fw_path(nullptr);
        // The first fallback device makes the class's directory under devices/virtual, which
        // stays: one made and given up here lets every case start alike.
        static bool warmed;
        if (!warmed) {
            const firmware* fw = nullptr;
            EXPECT_EQ(request_firmware(&fw, "warm-up", nullptr), -ETIMEDOUT);
            helper_steps.clear();
            sleeps.clear();
            test::events.clear();
            test::test_log.clear();
            shrink_dcache_parent(root);
            warmed = true;
        }
        settle_caches();
        allocs_at_start += host::alloc_live - before;
        vmap_records_at_start = vmap_free_records();
    }

    void TearDown() override
    {
        memcpy(uevent_helper, saved_uevent_helper, sizeof(saved_uevent_helper));
        host_schedule_timeout = nullptr;
        host::uevent_broadcast_tap = nullptr;
        capture.reset();
        fw_fallback_config = {1, 0, 60, 60};
        fw_path(nullptr);
        EXPECT_TRUE(list_empty(&fw_pending_list));
        for (dentry* d : held)
            dput(d);
        held.clear();
        settle_caches();
        allocs_at_start += vmap_free_records() - vmap_records_at_start;
        rooted_fixture::TearDown();
    }

    // Freed virtual areas go back in batches and the page cache's tree keeps a reserve of
    // nodes: both are given back at the start and the end of a case.
    static void settle_caches()
    {
        task_work_run_all();
        flush_delayed_fput();
        settle();
        (void)vmap_purge_lazy_areas(0, ~0ul);
        (void)radix_tree_cpu_dead(0);
    }

    // The records of free virtual space and the spare kept for splitting one: how many there
    // are depends on where earlier areas lay, not on what a case leaks.
    static long vmap_free_records()
    {
        long n = vmap_split_spare ? 1 : 0;
        for (list_head* l = vmap_free_list.next; l != &vmap_free_list; l = l->next)
            n++;
        return n;
    }

    static bool logged(const std::string& s) { return test::test_log.find(s) != std::string::npos; }

    // Sets "firmware_class.path" (empty when null).
    static void fw_path(const char* dir)
    {
        memset(fw_path_para, 0, sizeof(fw_path_para));
        if (dir)
            strlcpy(fw_path_para, dir, sizeof(fw_path_para));
    }

    static std::string release() { return utsname()->release; }

    // Makes the directories of `path` (relative to the root) and a file there with `bytes`.
    void put_file(const std::string& path, const std::string& bytes)
    {
        dentry* dir = root;
        size_t at = 0;
        for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
            std::string comp = path.substr(at, slash - at);
            int err = mkdir(dir, comp.c_str());
            ASSERT_TRUE(err == 0 || err == -EEXIST) << comp << ": " << err;
            dir = child(dir, comp.c_str());
            held.push_back(dir);
        }
        std::string abs = "/" + path;
        filp* f = filp_open(abs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_FALSE(IS_ERR(f)) << path;
        s64 pos = 0;
        if (!bytes.empty()) {
            EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), varnu::ssize_t(bytes.size()));
        }
        fput(f);
        task_work_run_all();
        flush_delayed_fput();
    }

    static std::string bytes_of(const firmware* fw)
    {
        return fw ? std::string(reinterpret_cast<const char*>(fw->data), fw->size) : "(none)";
    }

    // The fallback device of `name` ('/' in its name shows as '!'), or null.
    static kobject* fallback_dev(const char* name)
    {
        std::string path = std::string("class/firmware/") + name;
        for (size_t i = strlen("class/firmware/"); i < path.size(); i++)
            if (path[i] == '/')
                path[i] = '!';
        kernfs_node* link = sysfs_lookup(nullptr, path.c_str());
        return link ? sysfs_link_target(link) : nullptr;
    }
    static varnu::ssize_t loading(kobject* dev, const char* text)
    {
        return sysfs_write(sysfs_lookup(dev->sd, "loading"), text, strlen(text));
    }
    static std::string loading_now(kobject* dev)
    {
        varnu::ssize_t n = sysfs_read(sysfs_lookup(dev->sd, "loading"), page_buf);
        char* buf = page_buf;
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t data_write(kobject* dev, const std::string& bytes, s64 offset)
    {
        sysfs_bin_attr* attr = sysfs_node_bin(sysfs_lookup(dev->sd, "data"));
        return attr->write(nullptr, dev, attr, const_cast<char*>(bytes.data()), offset, bytes.size());
    }
    static varnu::ssize_t data_read(kobject* dev, s64 offset, size_t count, std::string* out)
    {
        std::string buf(count, '\0');
        sysfs_bin_attr* attr = sysfs_node_bin(sysfs_lookup(dev->sd, "data"));
        varnu::ssize_t n = attr->read(nullptr, dev, attr, buf.data(), offset, count);
        if (n >= 0)
            *out = buf.substr(0, size_t(n));
        return n;
    }
    static std::string class_file(const char* name)
    {
        std::string path = std::string("class/firmware/") + name;
        varnu::ssize_t n = sysfs_read(sysfs_lookup(nullptr, path.c_str()), page_buf);
        char* buf = page_buf;
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t class_write(const char* name, const char* text)
    {
        std::string path = std::string("class/firmware/") + name;
        return sysfs_write(sysfs_lookup(nullptr, path.c_str()), text, strlen(text));
    }
};

}  // namespace varnu::ramfs_test
