// Splice: the buffer tables for pages that enter a pipe by reference rather than through the
// pipe's write operation (pages the pipe iterator allocates, page-cache pages, socket data,
// user memory).
//
// The transfers themselves (splice_to_pipe, the draining loop, direct splice and the splice
// system calls) come with the file system they need.
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/errno.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe_fs_i.h>

namespace varnu {

namespace {

// A page-cache page may still be read in, or have been truncated away meanwhile.
int page_cache_pipe_buf_confirm(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    if (PageUptodate(pg))
        return 0;
    lock_page(pg);
    int err = 0;
    if (!page_mapping(pg))
        err = -ENODATA;
    else if (!PageUptodate(pg))
        err = -EIO;
    unlock_page(pg);
    return err;
}

void page_cache_pipe_buf_release(pipe* p, pipe_buffer* buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_CACHE;
}

// Takes the page out of its page cache; on success it is the caller's alone, and locked.
int page_cache_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    lock_page(pg);
    if (address_space* mapping = page_mapping(pg)) {
        WARN_ON(!PageUptodate(pg));
        wait_on_page_writeback(pg);
        if (try_to_release_page(pg, GFP_KERNEL) && remove_mapping(mapping, pg)) {
            buf->flags |= PIPE_BUF_FLAG_CACHE;
            return 0;
        }
    }
    unlock_page(pg);
    return 1;
}

// User memory may be taken only when its owner gave it.
int user_page_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_CACHE;
    return generic_pipe_buf_steal(p, buf);
}

}  // namespace

const pipe_buf_operations iter_page_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations nosteal_pipe_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations cache_page_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations user_page_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace varnu
