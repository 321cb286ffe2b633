// Priority-sorted lists.
#include <varnu/bug.h>
#include <varnu/plist.h>

namespace varnu {

namespace {

inline plist_node* ring_next(const plist_node* n)
{
    return list_entry(n->prio_list.next, &plist_node::prio_list);
}

}  // namespace

void plist_insert_node(plist_node* node, plist_head* head)
{
    // A node already on a list would be linked twice and corrupt both lists: refuse it.
    bool on_list = WARN_ON(!plist_node_empty(node));
    bool in_ring = WARN_ON(!list_empty(&node->prio_list));
    if (on_list || in_ring)
        return;

    if (plist_head_empty(head)) {
        list_push_back(&node->node_list, &head->node_list);
        return;
    }

    plist_node* first = plist_first(head);
    plist_node* iter = first;
    plist_node* prev = nullptr;
    list_head* node_next = &head->node_list;
    do {
        if (node->prio < iter->prio) {
            node_next = &iter->node_list;
            break;
        }
        prev = iter;
        iter = ring_next(iter);
    } while (iter != first);

    // A new priority joins the ring just before the first higher one (at the ring's end
    // when the walk came round to the first node again).
    if (!prev || prev->prio != node->prio)
        list_push_back(&node->prio_list, &iter->prio_list);
    list_push_back(&node->node_list, node_next);
}

void plist_remove_node(plist_node* node, plist_head* head)
{
    if (!list_empty(&node->prio_list)) {
        if (!plist_is_last(node, head)) {
            plist_node* next = plist_next(node);
            // The next node of the same priority now heads that priority.
            if (list_empty(&next->prio_list))
                list_push_front(&next->prio_list, &node->prio_list);
        }
        list_unlink_init(&node->prio_list);
    }
    list_unlink_init(&node->node_list);
}

void plist_requeue_node(plist_node* node, plist_head* head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (plist_is_last(node, head))
        return;
    plist_node* iter = plist_next(node);
    if (node->prio != iter->prio)
        return;

    plist_remove_node(node, head);

    // Behind the last node of the same priority: before the first one that differs.
    list_head* node_next = &head->node_list;
    for (list_head* p = &iter->node_list; p != &head->node_list; p = p->next) {
        plist_node* n = list_entry(p, &plist_node::node_list);
        if (n->prio != node->prio) {
            node_next = p;
            break;
        }
    }
    list_push_back(&node->node_list, node_next);
}

}  // namespace varnu
