// Stable merge sort of a list_head list, in place and without memory of its own.
#pragma once

#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/ktl/type_traits.h>

namespace varnu {

// Greater than zero when a must come after b. Equal entries keep their order, so a
// comparison that only ever answers "after" or "not after" is enough.
using list_cmp_func_t = int (*)(void* priv, const list_head* a, const list_head* b);

// cmp is also called now and then with a == b, at least once every 256 entries of a long
// run that needs no comparing, so that it may yield the processor; it must cope with that.
void list_sort(void* priv, list_head* head, list_cmp_func_t cmp);

// The same on the records: `list_sort(&q, &req::link, [](const req* a, const req* b) {...})`.
template <typename T, typename Cmp>
inline void list_sort(list_head* head, list_head T::* member, Cmp&& cmp)
{
    struct context {
        ktl::remove_reference_t<Cmp>* cmp;
        list_head T::* member;
    } ctx{&cmp, member};
    list_sort(&ctx, head, [](void* priv, const list_head* a, const list_head* b) -> int {
        auto* c = static_cast<context*>(priv);
        return (*c->cmp)(container_of(a, c->member), container_of(b, c->member));
    });
}

}  // namespace varnu
