// Message text in page-sized pieces, shared by System V and POSIX queues: a first block with
// the header and up to 4072 bytes, then segments of up to 4092 bytes behind a next pointer,
// so that no message needs more than an order-0 allocation however long it is.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(ipc_message) + IPC_MSG_FIRST_TEXT <= 4096);
IMAGE_LAYOUT_ASSERT(sizeof(ipc_message_segment) + IPC_MSG_SEG_TEXT == 4096);

namespace {

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// The message with its segments allocated for `size` bytes of text (none copied yet).
ipc_message* ipc_message_alloc(size_t size)
{
    size_t first = min_size(size, IPC_MSG_FIRST_TEXT);
    auto* msg = static_cast<ipc_message*>(kmalloc(sizeof(ipc_message) + first, GFP_KERNEL_ACCOUNT));
    if (!msg)
        return nullptr;
    msg->next = nullptr;
    size -= first;
    ipc_message_segment** pseg = &msg->next;
    while (size > 0) {
        _cond_resched();
        size_t part = min_size(size, IPC_MSG_SEG_TEXT);
        auto* seg = static_cast<ipc_message_segment*>(kmalloc(sizeof(ipc_message_segment) + part, GFP_KERNEL_ACCOUNT));
        if (!seg) {
            ipc_message_free(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        size -= part;
    }
    return msg;
}

}  // namespace

ipc_message* ipc_message_load(const void __user* src, size_t size)
{
    ipc_message* msg = ipc_message_alloc(size);
    if (!msg)
        return ERR_PTR<ipc_message>(-ENOMEM);
    auto* from = static_cast<const char __user*>(src);
    size_t part = min_size(size, IPC_MSG_FIRST_TEXT);
    if (user_copy_in(msg->text, from, part))
        goto fault;
    from += part;
    size -= part;
    for (ipc_message_segment* seg = msg->next; seg; seg = seg->next) {
        part = min_size(size, IPC_MSG_SEG_TEXT);
        if (user_copy_in(seg->text, from, part))
            goto fault;
        from += part;
        size -= part;
    }
    return msg;
fault:
    ipc_message_free(msg);
    return ERR_PTR<ipc_message>(-EFAULT);
}

int ipc_message_store(void __user* dst, const ipc_message* msg, size_t size)
{
    auto* to = static_cast<char __user*>(dst);
    size_t part = min_size(size, IPC_MSG_FIRST_TEXT);
    if (user_copy_out(to, msg->text, part))
        return -1;
    to += part;
    size -= part;
    for (const ipc_message_segment* seg = msg->next; seg && size; seg = seg->next) {
        part = min_size(size, IPC_MSG_SEG_TEXT);
        if (user_copy_out(to, seg->text, part))
            return -1;
        to += part;
        size -= part;
    }
    return 0;
}

void ipc_message_free(ipc_message* msg)
{
    ipc_message_segment* seg = msg->next;
    kfree(msg);
    while (seg) {
        _cond_resched();
        ipc_message_segment* next = seg->next;
        kfree(seg);
        seg = next;
    }
}

}  // namespace varnu
