// Records of the resizable hash table, for headers that embed one without its operations.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

// The link an entry embeds: the next entry of its bucket's chain, or the chain-end marker.
struct rht_entry_link {
    rht_entry_link* next;
};

// List mode: several entries share a key. Only the first of a sub-list is on the chain.
struct rhl_link {
    rht_entry_link rhead;
    rhl_link* next;
};

struct rhashtable;

struct rhashtable_compare_arg {
    rhashtable* ht;
    const void* key;
};

using rht_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
// 0 on a match.
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg* arg, const void* obj);

struct rht_params {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    unsigned int max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

struct rht_bucket_table {
    unsigned int size;
    unsigned int nest;
    u32 hash_rnd;
    list_head walkers;
    rcu_head rcu;  // its callback word is all ones until the table is queued for freeing
    rht_bucket_table* future_tbl;
    rht_entry_link* buckets[];
};

IMAGE_LAYOUT_ASSERT(sizeof(rht_bucket_table) == 32);

struct rhashtable {
    rht_bucket_table* tbl;
    unsigned int key_len;  // bytes, or 32-bit words with the word hash
    unsigned int max_elems;
    rht_params p;
    bool rhlist;
    work_item run_work;
    varnu::mutex mutex;  // serialises resizes
    spinlock lock;  // the walker lists
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rht_walker {
    list_head list;
    rht_bucket_table* tbl;
};

struct rht_walk_iter {
    rhashtable* ht;
    rht_entry_link* p;
    rhl_link* list;
    rht_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

}  // namespace varnu
