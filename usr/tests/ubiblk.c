/* /bin/ubiblk: makes or removes the read-only block device of a UBI volume.
 *
 * Usage: ubiblk -c VOLUME_NODE | -r VOLUME_NODE. The volume node is /dev/ubiN_M; the block
 * device appears as ubiblockN_M. Exits 0, or 1 with the error printed. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/ubi-user.h>

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "-c") && strcmp(argv[1], "-r"))) {
        fprintf(stderr, "usage: ubiblk -c|-r /dev/ubiN_M\n");
        return 2;
    }
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "ubiblk: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    struct ubi_blkcreate_req req;
    memset(&req, 0, sizeof(req));
    int ret = argv[1][1] == 'c' ? ioctl(fd, UBI_IOC_BLOCK_CREATE, &req) : ioctl(fd, UBI_IOC_BLOCK_REMOVE);
    if (ret < 0) {
        fprintf(stderr, "ubiblk: %s: %s\n", argv[1][1] == 'c' ? "create" : "remove", strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
