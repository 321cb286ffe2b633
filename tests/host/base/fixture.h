// Shared fixtures of the device-model tests: a console that keeps the log, the uevents the
// delivery stand-in was handed, and the sysfs stand-in's tree.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>
#include <vector>

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/kobject.h>
#include <varnu/ksysfs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "../../../kernel/printk/internal.h"
#include <host_uevent.h>

namespace varnu::test {

// One delivered event: the header ("action@path") and its variables in order.
struct event {
    std::string header;
    std::vector<std::string> vars;
    bool has(const std::string& var) const
    {
        for (const auto& v : vars)
            if (v == var)
                return true;
        return false;
    }
    bool has_prefix(const std::string& p) const
    {
        for (const auto& v : vars)
            if (v.rfind(p, 0) == 0)
                return true;
        return false;
    }
};

inline std::vector<event> events;

inline void keep_event(const char* msg, size_t len)
{
    event e;
    size_t head = strlen(msg);
    e.header.assign(msg, head);
    for (size_t at = head + 1; at < len; at += strlen(msg + at) + 1)
        e.vars.emplace_back(msg + at);
    events.push_back(e);
}

inline std::string test_log;

// A plain object that belongs to `set`, under `parent` (the set's directory when null).
inline kobject* set_member(kset* set, const char* name, kobject* parent = nullptr)
{
    kobject* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
    kobj->kset = set;
    if (kobject_init_and_add(kobj, &dynamic_kobject_ktype, parent, "%s", name)) {
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

// Every test starts with an empty log and no kept events; the helper is off unless a test
// turns it on.
class DeviceModelTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        static bool started;
        if (!started) {
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(kernel_sysfs_init(), 0);  // the first initcall: /sys/kernel
            started = true;
        }
        test_log.clear();
        capture.emplace(&test_log, 7);
        events.clear();
        uevent_helper[0] = 0;
        host::uevent_broadcast_tap = keep_event;
    }
    void TearDown() override
    {
        host::uevent_broadcast_tap = nullptr;
        capture.reset();
    }
    static bool logged(const std::string& s) { return test_log.find(s) != std::string::npos; }
    static kernfs_node* node(const char* path) { return sysfs_lookup(nullptr, path); }
    static std::string read(const char* path)
    {
        char buf[PAGE_SIZE_SYSFS];
        ssize_t n = sysfs_read(node(path), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static ssize_t write(const char* path, const char* text) { return sysfs_write(node(path), text, strlen(text)); }
};

}  // namespace varnu::test
