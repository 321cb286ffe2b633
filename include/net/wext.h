// Wireless extensions (net/wireless): what a wireless driver hands the core and what the core
// offers drivers. A driver points its device's `wireless_ops` at a handler table; the core
// dispatches the socket ioctls 0x8B00 to 0x8BFF to those handlers under RTNL, moving the
// pointer commands' payload between user memory and the `extra` buffer within the bounds of
// its descriptor table, and reports successful sets as wireless events. Events may be sent
// from any context: they are queued per namespace and delivered as RTM_NEWLINK messages from
// process context, never ahead of the same device's link messages.
#pragma once

#include <uapi/varnu/wireless.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct notifier_block;

// Passed to every handler: the command and flags (always 0 here).
struct wext_request_info {
    u16 cmd;
    u16 flags;
};

// A handler returns 0, a negative error, or -EINPROGRESS: accepted, to be committed (the
// core then calls standard handler 0, the commit, when the device is up).
using wext_handler = int (*)(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
// The driver's statistics, or null when it has none now.
using wext_driver_stats = wext_link_stats* (*)(net_device* dev);

struct wext_handler_table {
    const wext_handler* standard;  // indexed by code - 0x8B00
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    const wext_handler* private_handlers;  // indexed by code - 0x8BE0
    const wext_private_arg* private_args;
    wext_driver_stats get_stats;
};

// What a driver spies on: up to eight peers' last link quality, and the thresholds whose
// crossing by the last matching peer raises a WEXT_GET_THRSPY event. The receive path updates
// it without a lock; the set handler orders its writes for that reader.
struct wext_spy_state {
    int spy_number;
    u8 spy_address[WEXT_MAX_SPY][6];
    wext_quality spy_stat[WEXT_MAX_SPY];
    wext_quality spy_thr_low;
    wext_quality spy_thr_high;
    u8 spy_thr_under[WEXT_MAX_SPY];
};

// The device's wireless data (its `wireless_state`): the first word names the spy state, if
// the driver spies.
struct wext_device_data {
    wext_spy_state* spy_data;
};

// The socket layer's entry for every code 0x8B00 to 0x8BFF: 0 or a negative error.
[[nodiscard]] int wext_ioctl_entry(net_namespace* n, unsigned cmd, void __user* arg);

// Builds one event of `cmd` from the union (and, for pointer kinds, `extra`: data.length
// tokens) and queues it for the device's namespace. Bad codes and lengths are logged and the
// event dropped.
void wireless_send_event(net_device* dev, unsigned cmd, const wext_value* wrqu, const char* extra);
// Sends every queued event of every namespace (process context).
void wireless_nlevent_flush();

// Appending to an event stream a driver fills (scan results): each returns the new position,
// unchanged when the event does not fit before `ends`.
char* iwe_stream_add_event(wext_request_info* info, char* stream, char* ends, wext_event* iwe, int event_len);
char* iwe_stream_add_point(wext_request_info* info, char* stream, char* ends, wext_event* iwe, const char* extra);
// Adds one more value of `event_len - 4` bytes to the event that starts at `event`, at `value`,
// rewriting that event's header with its new length.
char* iwe_stream_add_value(wext_request_info* info, char* event, char* value, char* ends, wext_event* iwe,
                           int event_len);

// The handlers of commands 0x8B0F and 0x8B0D, built in.
int wext_get_stats_handler(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
int wext_get_private_descr(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);

// Spy handlers a driver may install for 0x8B10 to 0x8B13 (-EOPNOTSUPP without spy state), and
// the update its receive path calls for every frame.
int iw_handler_set_spy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
int iw_handler_get_spy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
int iw_handler_set_thrspy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
int iw_handler_get_thrspy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra);
void wireless_spy_update(net_device* dev, const u8* address, const wext_quality* wstats);

// /proc/net/wireless of a namespace (the device layer's per-namespace /proc set-up).
[[nodiscard]] int wext_proc_net_init(net_namespace* n);
void wext_proc_net_exit(net_namespace* n);

// Per-namespace event queues and the device-event notifier: 0 or the registration's error.
int wext_subsys_init();
int wext_dev_event(notifier_block* nb, unsigned long event, void* ptr);

}  // namespace varnu
