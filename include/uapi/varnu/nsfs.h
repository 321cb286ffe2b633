/* Ioctls on namespace files, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_NSFS_H
#define _UAPI_VARNU_NSFS_H

#define NSIO_OWNER_USERNS 0x2000b701u /* descriptor of the owning user namespace */
#define NSIO_PARENT 0x2000b702u       /* descriptor of the parent namespace */
#define NSIO_KIND 0x2000b703u         /* the kind's clone flag */
#define NSIO_OWNER_UID 0x2000b704u    /* user namespaces: the owner's user ID (32 bits) */

#endif /* _UAPI_VARNU_NSFS_H */
