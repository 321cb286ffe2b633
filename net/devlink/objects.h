// What the object files of devlink (parameters, regions, health, traps, information) share
// beyond the core's message patterns: the formatted-message sender of the health commands.
#pragma once

#include <net/devlink_objects.h>

#include "devl_internal.h"

namespace varnu {

// Ends a message whose body the caller wrote (err 0), or cuts it back and passes err on.
inline int devlink_obj_msg_close(skbuff* skb, void* hdr, int err)
{
    if (err) {
        genlmsg_cancel(skb, hdr);
        return err;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

// Sends a formatted message as a multi-part reply with command `cmd` (split between items),
// then NLMSG_DONE: 0 or a negative error.
int devlink_fmsg_snd(const devlink_fmsg* fmsg, genl_request_info* info, u8 cmd, int flags);

}  // namespace varnu
