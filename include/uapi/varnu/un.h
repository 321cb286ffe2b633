/* Unix-domain socket addresses: the family word and up to 108 path bytes. A path name ends
 * at its first NUL (or at the end of the address); a name whose first path byte is NUL is
 * abstract and counts every byte up to the address length. Shared with usr/. */
#ifndef _UAPI_VARNU_UN_H
#define _UAPI_VARNU_UN_H

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    unsigned short sun_family; /* AF_UNIX */
    char sun_path[UNIX_PATH_MAX];
};

/* The socket ioctl that opens the socket's own file path-only (network administrators). */
#define SIOC_UNIX_OPEN_FILE 0x89e0

#endif
