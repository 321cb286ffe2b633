// Interface names and name templates as user space gives them (renames, new links): the
// input up to its first NUL is the name. Whatever the bytes, validity must follow the rules
// (not empty, shorter than 16, not "." or "..", no '/', ':' or blank), and a template filled
// in a namespace holding eth0, eth1 and eth3 must give a valid, NUL-terminated name that no
// device there has, or an error; a name without '%' is taken as it is, with unit 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <host_pages.h>
#include <net/net_namespace.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>

#include "../../net/core/dev_internal.h"

using namespace varnu;

namespace {

bool valid_by_rules(const char* s)
{
    size_t n = strnlen(s, 64);
    if (n == 0 || n >= 16 || !strcmp(s, ".") || !strcmp(s, ".."))
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] == '/' || s[i] == ':' || isspace(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

net_namespace* test_ns()
{
    static net_namespace ns;
    static net_device devs[3];
    static bool ready;
    if (!ready) {
        host::pages_boot(host::ARENA_PAGES, true);
        list_init(&ns.dev_base_head);
        const char* names[] = {"eth0", "eth1", "eth3"};
        rtnl_lock();
        for (int i = 0; i < 3; i++) {
            strcpy(devs[i].name, names[i]);
            devs[i].ifindex = i + 2;
            devs[i].namespace_ = &ns;
            list_netdevice(&devs[i]);
        }
        rtnl_unlock();
        ready = true;
    }
    return &ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64)
        return 0;
    char text[65];
    memcpy(text, data, size);
    text[size] = '\0';
    if (dev_valid_name(text) != valid_by_rules(text))
        abort();
    net_namespace* ns = test_ns();
    net_device dev{};
    dev.namespace_ = ns;
    int unit = dev_alloc_name(&dev, text);
    if (unit < 0) {
        if (unit != -EINVAL && unit != -ENFILE && unit != -ENOMEM)
            abort();
        return 0;
    }
    if (memchr(dev.name, '\0', sizeof(dev.name)) == nullptr || !dev_valid_name(dev.name))
        abort();
    if (__dev_get_by_name(ns, dev.name))
        abort();
    if (!strchr(text, '%') && (unit != 0 || strcmp(dev.name, text)))
        abort();
    if (!strcmp(text, "eth%d") && (unit != 2 || strcmp(dev.name, "eth2")))
        abort();
    return 0;
}
