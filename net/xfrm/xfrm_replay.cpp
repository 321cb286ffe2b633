// Anti-replay windows of IPsec associations: the legacy 32-bit window, the bitmap window of
// any length and the bitmap window with extended (64-bit) sequence numbers, behind one
// operations table each, and the counter notifications to the key managers.
//
// Every operation runs under the association's lock (the input and output paths and the
// replay timer take it). Sequences arrive as the 32-bit value of the packet's header.
#include "xfrm_state_internal.h"

#include <net/xfrm_io.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The bitmap position of sequence `top`: (top - 1) mod w. The window starts empty at top 0,
// where the 32-bit (top - 1) would be 0xffffffff, whose remainder is w - 1 only for windows
// that divide 2^32; for any other window the first packet's bit would land where no later
// check looks, and its duplicate would pass.
u32 top_position(u32 top, u32 w)
{
    return top ? (top - 1) % w : w - 1;
}

// With extended sequence numbers the top moves on across the end of a 2^32 subspace; its
// position must be taken from the whole 64-bit number, or a window that does not divide 2^32
// would look for the new top's bit where the advance did not put it.
u32 record_top_position(const xfrm_state* x, const xfrm_replay_state_esn* r)
{
    u32 w = r->replay_window;
    if (!(x->props.flags & XFRM_STATE_ESN) || !r->seq_hi)
        return top_position(r->seq, w);
    return u32(((u64(r->seq_hi) << 32 | r->seq) - 1) % w);
}

// The position of the sequence `d` below the top at `pos` (d < w).
u32 position_below(u32 pos, u32 d, u32 w)
{
    return pos >= d ? (pos - d) % w : w - (d - pos);
}

bool bit_test(const xfrm_replay_state_esn* r, u32 nr) { return r->bmp[nr >> 5] & (1u << (nr & 31)); }
void bit_set(xfrm_replay_state_esn* r, u32 nr) { r->bmp[nr >> 5] |= 1u << (nr & 31); }
void bit_clear(xfrm_replay_state_esn* r, u32 nr) { r->bmp[nr >> 5] &= ~(1u << (nr & 31)); }

// Moving the top up by d: the positions between the old and the new top go free.
void clear_gap(xfrm_replay_state_esn* r, u32 pos, u32 d, u32 w)
{
    if (d < w) {
        for (u32 i = 1; i < d; i++)
            bit_clear(r, u32((u64(pos) + i) % w));
    } else {
        for (u32 i = 0; i <= (w - 1) / 32; i++)
            r->bmp[i] = 0;
    }
}

void set_output_seq(skbuff* skb, u32 low, u32 high)
{
    XFRM_INPUT_CB(skb)->seq.seq_low = low;
    XFRM_INPUT_CB(skb)->seq.seq_high = high;
}

bool numbers_packets(const xfrm_state* x) { return x->type && (x->type->flags & XFRM_TYPE_REPLAY_PROT); }

// The output numbering of the 32-bit windows: the packet gets the next number; the space ends
// at 0xffffffff, where the association stays.
int number_output(xfrm_state* x, skbuff* skb, u32* oseq)
{
    if (!numbers_packets(x))
        return 0;
    if (++*oseq == 0) {
        *oseq = 0xffffffff;
        return -EOVERFLOW;
    }
    set_output_seq(skb, *oseq, 0);
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    return 0;
}

// The tail of the bitmap checks: a sequence `d` below the top is outside the window or
// already seen.
int bitmap_refuses(xfrm_state* x, const xfrm_replay_state_esn* r, u32 d)
{
    u32 w = r->replay_window;
    if (d >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (bit_test(r, position_below(record_top_position(x, r), d, w))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

// Step 1 and 2 of a notification: whether `event` goes out, and as what. `moved` says whether
// the update distances reached the threshold; `unchanged` whether the state equals the copy
// taken at the last notification.
bool notify_decide(xfrm_state* x, int* event, bool moved, bool unchanged)
{
    if (*event == XFRM_REPLAY_UPDATE) {
        if (!x->replay_max_diff || !moved) {
            if (!(x->event_flags & XFRM_EVENT_DEFERRED))
                return false;
            *event = XFRM_REPLAY_TIMEOUT;
        }
    } else if (*event == XFRM_REPLAY_TIMEOUT) {
        if (unchanged) {
            x->event_flags |= XFRM_EVENT_DEFERRED;
            return false;
        }
    }
    return true;
}

void notify_send(xfrm_state* x, int event)
{
    km_event c{};
    c.event = XFRM_KM_NEWAE;
    c.data = u32(event);
    c.net = x->net;
    km_state_notify(x, &c);
    if (x->replay_max_age && !mod_timer(&x->replay_timer, jiffies + x->replay_max_age))
        x->event_flags &= ~XFRM_EVENT_DEFERRED;
}

// ---- legacy window (32 bits; xfrm_init_replay refuses larger windows) ----

int legacy_check(xfrm_state* x, skbuff* skb, u32 seq)
{
    u32 w = x->props.replay_window;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > x->replay.seq)
        return 0;
    u32 d = x->replay.seq - seq;
    if (d >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (x->replay.bitmap & (1u << d)) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

void legacy_advance(xfrm_state* x, u32 seq)
{
    u32 w = x->props.replay_window;
    if (!w)
        return;
    if (seq > x->replay.seq) {
        u32 d = seq - x->replay.seq;
        x->replay.bitmap = d < w ? (x->replay.bitmap << d) | 1 : 1;
        x->replay.seq = seq;
    } else {
        u32 d = x->replay.seq - seq;
        if (d < w)
            x->replay.bitmap |= 1u << d;
    }
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
}

void legacy_notify(xfrm_state* x, int event)
{
    const xfrm_replay_state& cur = x->replay;
    xfrm_replay_state& last = x->last_notified_replay;
    bool moved = cur.seq - last.seq >= x->replay_max_diff || cur.oseq - last.oseq >= x->replay_max_diff;
    bool unchanged = cur.seq == last.seq && cur.oseq == last.oseq && cur.bitmap == last.bitmap;
    if (!notify_decide(x, &event, moved, unchanged))
        return;
    last = cur;
    notify_send(x, event);
}

int legacy_overflow(xfrm_state* x, skbuff* skb) { return number_output(x, skb, &x->replay.oseq); }

// ---- bitmap window ----

int bitmap_check(xfrm_state* x, skbuff* skb, u32 seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 w = r->replay_window;
    u32 top = r->seq;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > top)
        return 0;
    return bitmap_refuses(x, r, top - seq);
}

// Marks `seq` in the bitmap; when it is `ahead` of the top, the window first moves up to it.
// False when it lies below the window (nothing to mark).
bool bitmap_mark(xfrm_state* x, xfrm_replay_state_esn* r, u32 seq, bool ahead)
{
    u32 w = r->replay_window;
    u32 top = r->seq;
    u32 pos = record_top_position(x, r);
    u32 nr;
    if (ahead) {
        u32 d = seq - top;
        clear_gap(r, pos, d, w);
        nr = u32((u64(pos) + d) % w);
        r->seq = seq;
    } else {
        u32 d = top - seq;
        if (d >= w)
            return false;
        nr = position_below(pos, d, w);
    }
    bit_set(r, nr);
    return true;
}

void bitmap_advance(xfrm_state* x, u32 seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    if (!r->replay_window || !bitmap_mark(x, r, seq, seq > r->seq))
        return;
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
}

// Legacy and bitmap notifications differ only in the records they compare and copy.
void bitmap_notify(xfrm_state* x, int event)
{
    const xfrm_replay_state_esn* cur = x->replay_esn;
    xfrm_replay_state_esn* last = x->last_notified_replay_esn;
    // Without a copy (a key manager that gave none) every change counts as new.
    bool moved = true;
    bool unchanged = false;
    if (last) {
        moved = cur->seq - last->seq >= x->replay_max_diff || cur->oseq - last->oseq >= x->replay_max_diff;
        unchanged = !memcmp(cur, last, xfrm_replay_state_esn_len(cur));
    }
    if (!notify_decide(x, &event, moved, unchanged))
        return;
    if (last)
        memcpy(last, cur, xfrm_replay_state_esn_len(cur));
    notify_send(x, event);
}

int bitmap_overflow(xfrm_state* x, skbuff* skb) { return number_output(x, skb, &x->replay_esn->oseq); }

// ---- extended sequence numbers ----

int esn_check(xfrm_state* x, skbuff* skb, u32 seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 w = r->replay_window;
    u32 top = r->seq;
    u32 bottom = top - w + 1;
    if (!w)
        return 0;
    if (!seq && !r->seq_hi && top < w - 1)
        return -EINVAL;
    u32 d = top - seq;
    if (top >= w - 1) {
        // The window lies in one 2^32 subspace; below it is the next one.
        if (seq > top || seq < bottom)
            return 0;
    } else {
        // The window reaches back into the previous subspace; the 32-bit distance is right there too.
        if (seq > top && seq < bottom)
            return 0;
    }
    return bitmap_refuses(x, r, d);
}

int esn_recheck(xfrm_state* x, skbuff* skb, u32 seq)
{
    if (XFRM_INPUT_CB(skb)->seq.seq_high != xfrm_replay_seqhi(x, seq)) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return esn_check(x, skb, seq);
}

void esn_advance(xfrm_state* x, u32 seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    if (!r->replay_window)
        return;
    s32 wrap = s32(xfrm_replay_seqhi(x, seq) - r->seq_hi);
    bool ahead = (!wrap && seq > r->seq) || wrap > 0;
    // The top's position is taken before the high half moves on.
    if (!bitmap_mark(x, r, seq, ahead))
        return;
    if (wrap > 0)
        r->seq_hi++;
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
}

int esn_overflow(xfrm_state* x, skbuff* skb)
{
    if (!numbers_packets(x))
        return 0;
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 low = ++r->oseq;
    u32 high = r->oseq_hi;
    if (low == 0) {
        high = ++r->oseq_hi;
        if (high == 0) {
            r->oseq--;
            r->oseq_hi--;
            return -EOVERFLOW;
        }
    }
    set_output_seq(skb, low, high);
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_UPDATE);
    return 0;
}

const xfrm_replay_ops replay_legacy = {
    .advance = legacy_advance,
    .check = legacy_check,
    .recheck = legacy_check,
    .notify = legacy_notify,
    .overflow = legacy_overflow,
};

const xfrm_replay_ops replay_bmp = {
    .advance = bitmap_advance,
    .check = bitmap_check,
    .recheck = bitmap_check,
    .notify = bitmap_notify,
    .overflow = bitmap_overflow,
};

const xfrm_replay_ops replay_esn = {
    .advance = esn_advance,
    .check = esn_check,
    .recheck = esn_recheck,
    .notify = bitmap_notify,
    .overflow = esn_overflow,
};

}  // namespace

u32 xfrm_replay_seqhi(xfrm_state* x, u32 seq)
{
    const xfrm_replay_state_esn* r = x->replay_esn;
    if (!(x->props.flags & XFRM_STATE_ESN) || !r)
        return 0;
    u32 top = r->seq;
    u32 w = r->replay_window;
    u32 bottom = top - w + 1;
    if (top >= w - 1)
        return seq < bottom ? r->seq_hi + 1 : r->seq_hi;
    return seq >= bottom ? r->seq_hi - 1 : r->seq_hi;
}

int xfrm_init_replay(xfrm_state* x)
{
    const xfrm_replay_state_esn* r = x->replay_esn;
    if (r) {
        if (u64(r->replay_window) > u64(r->bmp_len) * 32)
            return -EINVAL;
        if (x->props.flags & XFRM_STATE_ESN) {
            if (!r->replay_window)
                return -EINVAL;
            x->replay_ops = &replay_esn;
        } else {
            x->replay_ops = &replay_bmp;
        }
        return 0;
    }
    // The legacy bitmap is one 32-bit word while the setting is 8 bits wide: a larger window
    // would shift past the word.
    if (x->props.replay_window > 32)
        return -EINVAL;
    x->replay_ops = &replay_legacy;
    return 0;
}

}  // namespace varnu
