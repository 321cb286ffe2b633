// Reference-counted lists whose iterators keep their place while nodes are removed.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct klist_node;

struct klist {
    spinlock k_lock;  // taken with interrupts masked
    list_head list;
    void (*get)(klist_node* n);  // called when a node is added
    void (*put)(klist_node* n);  // called when a node's last reference goes
};

struct klist_node {
    void* n_klist;  // the owning klist; bit 0 marks the node dead; null once released
    list_head n_node;
    atomic_t n_ref;
};

struct klist_iter {
    klist* i_klist;
    klist_node* i_cur;
};

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_behind(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
void klist_remove(klist_node* n);
bool klist_node_attached(const klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_next(klist_iter* i);
klist_node* klist_prev(klist_iter* i);
void klist_iter_exit(klist_iter* i);

// Walks a klist from its first live node, or after `start`; the guard ends the walk.
struct klist_walk {
    klist_iter it;
    klist_walk(klist* k, klist_node* start)
    {
        if (start)
            klist_iter_init_node(k, &it, start);
        else
            klist_iter_init(k, &it);
    }
    ~klist_walk() { klist_iter_exit(&it); }
    klist_node* next() { return klist_next(&it); }
    NONCOPYABLE(klist_walk);
};

}  // namespace varnu
