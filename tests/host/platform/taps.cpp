// The host's taps into the kernel's work (asm/test_taps.h): what they note and what a test
// can make them do. The workqueue's are with its hooks (hooks/workqueue_create.cpp).
#include <asm/test_taps.h>
#include <varnu/errno.h>
#include <varnu/signal_types.h>
#include <varnu/string.h>

#include <host_hooks.h>
#include <host_kmod.h>
#include <host_uevent.h>

namespace varnu {

namespace host {
int module_requests;
char last_module_request[64];
void (*uevent_helper_tap)(char* const argv[], char* const envp[]);
void (*uevent_broadcast_tap)(const char* datagram, size_t len);
}  // namespace host

void (*notify_conn_race_hook)(void** connp);

void tap_module_request(const char* name)
{
    host::module_requests++;
    (void)strscpy(host::last_module_request, name, sizeof(host::last_module_request));
}

void tap_uevent_helper(char* const argv[], char* const envp[])
{
    if (host::uevent_helper_tap)
        host::uevent_helper_tap(argv, envp);
}

bool tap_uevent_helper_wanted() { return host::uevent_helper_tap != nullptr; }

bool tap_uevent_broadcast_wanted() { return host::uevent_broadcast_tap != nullptr; }

void tap_uevent_broadcast(const char* datagram, size_t len)
{
    if (host::uevent_broadcast_tap)
        host::uevent_broadcast_tap(datagram, len);
}

void tap_notify_conn_install(void** connp)
{
    if (notify_conn_race_hook)
        notify_conn_race_hook(connp);
}

}  // namespace varnu
