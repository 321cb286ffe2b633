// The text-search registry and the search front end. Algorithms register by name; a config
// keeps a module reference on its algorithm so that the code stays loaded while it is used.
#include <varnu/textsearch.h>

#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constinit list_head ts_ops = list_head_init(ts_ops);
DEFINE_SPINLOCK(ts_mod_lock);

// The contiguous-data source keeps the data's length and address in the state's scratch.
struct ts_linear_state {
    u32 len;
    const void* data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(textsearch_state::cb));

u32 get_linear_data(u32 consumed, const u8** dst, textsearch_config* conf, textsearch_state* state)
{
    auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
    if (consumed < st->len) {
        *dst = static_cast<const u8*>(st->data) + consumed;
        return st->len - consumed;
    }
    return 0;
}

// Finds the algorithm and takes its module reference before leaving the read side, so that
// it cannot be unloaded between the lookup and its use.
textsearch_algo* lookup_ts_algo(const char* name)
{
    textsearch_algo* found = nullptr;
    rcu_read_lock();
    for (textsearch_algo* o : list_entries_rcu(&ts_ops, &textsearch_algo::list)) {
        if (strcmp(name, o->name) == 0) {
            if (try_module_get(o->owner))
                found = o;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

}  // namespace

int textsearch_register(textsearch_algo* ops)
{
    if (!ops->name || !ops->find || !ops->init || !ops->pattern_of || !ops->pattern_length_of)
        return -EINVAL;

    spin_lock_guard g(&ts_mod_lock);
    for (textsearch_algo* o : list_entries(&ts_ops, &textsearch_algo::list))
        if (strcmp(ops->name, o->name) == 0)
            return -EEXIST;
    list_push_back_rcu(&ops->list, &ts_ops);
    return 0;
}

int textsearch_unregister(textsearch_algo* ops)
{
    spin_lock_guard g(&ts_mod_lock);
    for (textsearch_algo* o : list_entries(&ts_ops, &textsearch_algo::list)) {
        if (o == ops) {
            // Readers may still walk past it until a grace period has passed.
            list_unlink_rcu(&o->list);
            return 0;
        }
    }
    return -ENOENT;
}

textsearch_config* textsearch_prepare(const char* algo, const void* pattern, u32 len, gfp_t gfp,
                                      int flags)
{
    if (len == 0)
        return ERR_PTR<textsearch_config>(-EINVAL);

    textsearch_algo* ops = lookup_ts_algo(algo);
    if (!ops && (flags & TS_AUTOLOAD)) {
        (void)request_module("ts_%s", algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return ERR_PTR<textsearch_config>(-ENOENT);

    textsearch_config* conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR(conf)) {
        module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    return conf;
}

u32 textsearch_find_continuous(textsearch_config* conf, textsearch_state* state, const void* data,
                               u32 len)
{
    auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
    conf->next_block_fn = get_linear_data;
    st->data = data;
    st->len = len;
    state->offset = 0;
    return textsearch_find(conf, state);
}

void textsearch_destroy(textsearch_config* conf)
{
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}

textsearch_config* alloc_ts_config(size_t payload, gfp_t gfp)
{
    auto* conf = static_cast<textsearch_config*>(kzalloc(TS_PRIV_OFFSET + payload, gfp));
    if (!conf)
        return ERR_PTR<textsearch_config>(-ENOMEM);
    return conf;
}

}  // namespace varnu
