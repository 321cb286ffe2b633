// Asynchronous function calls: functions run in the background on the unbound system
// workqueue, each with a cookie; a caller waits until everything queued before a cookie has
// finished. Entries of registered domains also wait in one global list, in cookie order.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

using async_cookie_t = u64;
using async_func_t = void (*)(void* data, async_cookie_t cookie);

struct async_domain {
    list_head pending;
    unsigned registered : 1;
};

// A domain whose entries are also waited for by async_synchronize_full.
#define ASYNC_DOMAIN(name) ::varnu::async_domain name = {list_head_init(name.pending), 1}
// A domain of its own: only async_synchronize_full_domain waits for it.
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::varnu::async_domain name = {list_head_init(name.pending), 0}

async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node,
                                          async_domain* domain);
async_cookie_t async_schedule_node(async_func_t func, void* data, int node);
inline async_cookie_t async_schedule(async_func_t func, void* data)
{
    return async_schedule_node(func, data, -1);
}
inline async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain)
{
    return async_schedule_node_domain(func, data, -1, domain);
}

void async_synchronize_full();
void async_synchronize_full_domain(async_domain* domain);
void async_synchronize_cookie(async_cookie_t cookie);
// With a null domain, waits on the global list.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);
void async_unregister_domain(async_domain* domain);
bool current_is_async();

}  // namespace varnu
