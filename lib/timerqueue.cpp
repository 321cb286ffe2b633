// Timer queues.
#include <varnu/bug.h>
#include <varnu/timerqueue.h>

namespace varnu {

bool timerqueue_add(timerqueue_head* head, timerqueue_node* node)
{
    // Linking a queued node a second time would corrupt the tree: warn and leave it queued
    // where it is.
    if (WARN_ON_ONCE(timerqueue_node_queued(node)))
        return false;

    rb_node** link = &head->root.node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        timerqueue_node* t = rb_entry(parent, &timerqueue_node::node);
        if (node->expires < t->expires) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&node->node, parent, link);
    if (leftmost)
        head->leftmost = &node->node;
    rb_insert_color(&node->node, &head->root);
    return leftmost;
}

bool timerqueue_del(timerqueue_head* head, timerqueue_node* node)
{
    // Erasing a node that is in no tree would follow its stale words: warn and do nothing.
    if (WARN_ON_ONCE(!timerqueue_node_queued(node)))
        return head->root.node != nullptr;

    if (head->leftmost == &node->node)
        head->leftmost = rb_next(&node->node);
    rb_erase(&node->node, &head->root);
    rb_clear_node(&node->node);
    return head->root.node != nullptr;
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node)
{
    if (!node)
        return nullptr;
    return rb_entry_safe(rb_next(&node->node), &timerqueue_node::node);
}

}  // namespace varnu
