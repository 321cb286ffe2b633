// Socket objects: the socket file system ("sockfs") whose inodes carry the socket records, the
// table of protocol families, creating and releasing sockets, the socket file's operations,
// and the thin in-kernel socket interface other subsystems use.
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/wext.h>
#include <uapi/varnu/sockios.h>
#include <varnu/if_vlan.h>
#include <varnu/bug.h>
#include <varnu/busy_poll.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/init.h>
#include <varnu/inet_utils.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/kmod.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/module.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/napi.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/pagemap.h>
#include <varnu/ptp_classify.h>
#include <varnu/nsproxy.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/xattr.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

namespace varnu {

// Gives each socket an inode in an internally mounted file system and a file whose operations lead
// to the protocol family's code. sock_alloc makes the inode with the socket inside, __sock_create
// lets the family found in socket_family_table fill in ops and sk, and sock_alloc_file puts a file
// around it; reads, writes, polls and ioctls then go from the file's private_data through so->ops.
// Closing the file, or sock_release for a socket without one, ends in __sock_release. sock_fs_init
// has to run first, as sock_alloc returns null until sock_mnt is set. The family table and the
// ioctl hooks are shared and changed under their locks.
mount_public* sock_mnt;

namespace {

constexpr u32 SOCKFS_MAGIC = 0x534F434B;
constexpr int SIGIO_NR = 29;
constexpr int SIGURG_NR = 23;
// Used negated: a family's ioctl returns -515 to say the command is not its own, and sock_ioctl
// then tries the generic commands.
constexpr int ENOIOCTLCMD_NR = 515;
constexpr int ENOPKG_NR = 65;
constexpr char PROTONAME_XATTR[] = "system.sockprotoname";

kmem_cache* sock_inode_cachep;

// Indexed by family number; a null slot is a family that is not registered. Writers hold
// family_lock, while __sock_create and sock_is_registered read a slot without it, hence READ_ONCE
// there.
const proto_family* socket_family_table[NPROTO];
DEFINE_SPINLOCK(family_lock);

// ---- the file system ----

inode* sock_alloc_inode(superblock* sb)
{
    // The slab constructor init_once does not run on each allocation, so a reused record still
    // holds its last socket's values. The socket's fields are therefore reset here; the type is
    // left for the callers of sock_alloc.
    auto* ei = static_cast<socket_alloc*>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    __init_waitqueue_head(&ei->so.wq.wait, "&ei->socket.wq.wait", nullptr);
    ei->so.wq.fasync_list = nullptr;
    ei->so.wq.wq_flags = 0;
    ei->so.state = SS_UNCONNECTED;
    ei->so.flags = 0;
    ei->so.ops = nullptr;
    ei->so.sk = nullptr;
    ei->so.file = nullptr;
    return &ei->vfs_inode;
}

void sock_free_inode(inode* in)
{
    kmem_cache_free(sock_inode_cachep, container_of(in, &socket_alloc::vfs_inode));
}

void init_once(void* obj) { inode_init_once(&static_cast<socket_alloc*>(obj)->vfs_inode); }

// A socket's data live in its queues, not in its inode's page cache: the mapping is empty
// but for a mapping that put pages there, and then it is truncated as any inode's would be.
void sock_evict_inode(inode* in)
{
    if (in->i_data.nr_pages || in->i_data.nr_value_entries)
        truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
}

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .free_inode = sock_free_inode,
    .evict_inode = sock_evict_inode,
    .statfs = simple_statfs,
};

char* sockfs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "socket:[%lu]", static_cast<unsigned long>(d_inode(d)->i_ino));
}

const dentry_operations sockfs_dentry_operations = {
    .make_name = sockfs_dname,
};

// Returns the dentry's name, normally the protocol's name given by sock_alloc_file, with its
// terminator. A null value asks for the size alone: for the name TCP that is 4, and a buffer of 3
// bytes gives -ERANGE.
int sockfs_xattr_get(const xattr_handler*, dentry* d, inode*, const char*, void* value, size_t size)
{
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    size_t len = strlen(name) + 1;
    if (value) {
        if (len > size)
            return -ERANGE;
        memcpy(value, name, len);
    }
    return int(len);
}

const xattr_handler sockfs_xattr_handler = {
    .name = PROTONAME_XATTR,
    .get = sockfs_xattr_get,
};

int sockfs_security_xattr_set(const xattr_handler*, dentry*, inode*, const char*, const void*, size_t, int)
{
    return -EAGAIN;
}

const xattr_handler sockfs_security_xattr_handler = {
    .prefix = "security.",
    .set = sockfs_security_xattr_set,
};

const xattr_handler* const sockfs_xattr_handlers[] = {
    &sockfs_xattr_handler,
    &sockfs_security_xattr_handler,
    nullptr,
};

int sockfs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, SOCKFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_operations;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

fs_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Lists one name with its terminator, 21 bytes. A null buffer asks for that size only; a shorter
// buffer gets -ERANGE rather than a cut name.
ssize_t sockfs_listxattr(dentry* d, char* buffer, size_t size)
{
    if (buffer) {
        if (size < sizeof(PROTONAME_XATTR))
            return -ERANGE;
        memcpy(buffer, PROTONAME_XATTR, sizeof(PROTONAME_XATTR));
    }
    return ssize_t(sizeof(PROTONAME_XATTR));
}

// Copies a changed owner on to sk_uid, so that the sock and its inode agree. A socket without a
// sock, such as a released one, gives -ENOENT.
int sockfs_setattr(dentry* d, iattr* attr)
{
    int err = simple_setattr(d, attr);
    if (!err && (attr->ia_valid & ATTR_UID)) {
        socket* s = SOCKET_I(d_inode(d));
        if (s->sk)
            s->sk->sk_uid = attr->ia_uid;
        else
            err = -ENOENT;
    }
    return err;
}

const inode_operations sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

// ---- release ----

void __sock_release(socket* so, inode* in)
{
    // A socket that has no ops skips the family's release and the module put, so failed creations
    // can come here too. The owner is read first because so->ops is cleared before the put, and
    // the put comes last because release runs the module's code.
    if (const socket_ops* ops = so->ops) {
        module* owner = ops->owner;
        // With an inode, the lock covers both the release and the clearing of so->sk, the pointer
        // sockfs_setattr reads. sock_release passes null and takes no lock.
        if (in)
            inode_lock(in);
        ops->release(so);
        so->sk = nullptr;
        if (in)
            inode_unlock(in);
        so->ops = nullptr;
        module_put(owner);
    }
    if (so->wq.fasync_list)
        pr_err("%s: fasync list not empty!\n", "__sock_release");
    // Without a file the socket holds its own inode reference, and iput drops it together with the
    // socket inside. With a file, the inode goes when the file does, so only the back pointer is
    // cleared.
    if (!so->file) {
        iput(SOCK_INODE(so));
        return;
    }
    so->file = nullptr;
}

// ---- the socket file ----

// A file read's or write's message, set field by field: no clearing call ahead of the
// iterator's copy. A field added to the record is set here too (the check catches one added
// after the last).
static_assert(offsetof(msg_header, msg_iocb) + sizeof(kiocb*) == sizeof(msg_header));
inline void file_msg_init(msg_header* msg, kiocb* iocb, const iov_iter* iter)
{
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_iter = *iter;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    msg->msg_control_is_user = false;
    msg->msg_iocb = iocb;
}

ssize_t sock_read_iter(kiocb* iocb, iov_iter* to)
{
    filp* file = iocb->ki_filp;
    socket* so = static_cast<socket*>(file->private_data);
    msg_header msg;
    file_msg_init(&msg, iocb, to);
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    // Sockets have no file position, so a read at an offset fails. An empty read returns 0 before
    // the protocol is called, so it neither waits nor consumes a message.
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if (!iov_iter_count(to))
        return 0;
    // The message holds a copy of the iterator, so the advance made by the receive is written back
    // to the caller's, also after an error.
    int res = sock_recvmsg(so, &msg, int(msg.msg_flags));
    *to = msg.msg_iter;
    return res;
}

ssize_t sock_write_iter(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    socket* so = static_cast<socket*>(file->private_data);
    msg_header msg;
    file_msg_init(&msg, iocb, from);
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    if (so->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    // Unlike sock_read_iter, a length of zero is passed on, since an empty datagram is a message
    // too.
    int res = sock_sendmsg(so, &msg);
    *from = msg.msg_iter;
    return res;
}

unsigned sock_poll(filp* file, poll_table* wait)
{
    socket* so = static_cast<socket*>(file->private_data);
    if (!so->ops->poll)
        return 0;
    unsigned flag = 0;
    sock* sk = so->sk;
    // A pending signal skips the spinning, so that the caller can go and handle it. Ids 0 and 1
    // are taken as no receive queue, as in sock_file_napi_id: such a socket still reports
    // POLL_BUSY_LOOP but is not polled here.
    if (sk && READ_ONCE(sk->sk_ll_usec) && !signal_pending(current)) {
        // A caller that busy-polls gets one pass over the socket's receive queue; the bit
        // tells every caller that polling this socket may spin.
        u32 napi_id = READ_ONCE(sk->sk_napi_id);
        if ((poll_requested_events(wait) & POLL_BUSY_LOOP) && napi_id >= 2)
            napi_busy_loop(napi_id, nullptr, nullptr);
        flag = POLL_BUSY_LOOP;
    }
    return so->ops->poll(file, so, wait) | flag;
}

int sock_mmap(filp* file, vm_area_struct* vma)
{
    socket* so = static_cast<socket*>(file->private_data);
    return so->ops->mmap(file, so, vma);
}

int sock_close(inode* in, filp* file)
{
    __sock_release(SOCKET_I(in), in);
    return 0;
}

int sock_fasync(int fd, filp* file, int on)
{
    socket* so = static_cast<socket*>(file->private_data);
    sock* sk = so->sk;
    if (!sk)
        return -EINVAL;
    // The sock lock keeps the list and the SOCK_FASYNC flag in step: the flag is set while the
    // list has an entry. A positive result of fasync_helper only reports a change and is turned
    // into 0.
    lock_sock(sk);
    int err = fasync_helper(fd, file, on, &so->wq.fasync_list);
    if (!so->wq.fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return err < 0 ? err : 0;
}

ssize_t sock_sendpage(filp* file, page* p, int offset, size_t size, s64* ppos, int more)
{
    socket* so = static_cast<socket*>(file->private_data);
    // The caller's more bits are added to the non-blocking flag and passed on as message flags.
    // ppos is not used, as a socket has no position.
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    flags |= more;
    return kernel_sendpage(so, p, offset, size, flags);
}

ssize_t sock_splice_read(filp* file, s64* ppos, pipe* pipe, size_t len, unsigned flags)
{
    socket* so = static_cast<socket*>(file->private_data);
    if (!so->ops->splice_read)
        return generic_file_splice_read(file, ppos, pipe, len, flags);
    return so->ops->splice_read(so, ppos, pipe, len, flags);
}

// The three ioctl hooks of other subsystems.
DEFINE_MUTEX(br_ioctl_mutex);
// The three hooks are null while no handler is installed. They are called with their mutex held,
// and brioctl_set, vlan_ioctl_set and dlci_ioctl_set change them under the same mutex, so once a
// setter returns, no call into the old handler is still running.
int (*br_ioctl_hook)(net_namespace*, unsigned, void __user*);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(net_namespace*, void __user*);

DEFINE_MUTEX(dlci_ioctl_mutex);
int (*dlci_ioctl_hook)(unsigned, void __user*);

// An interface request: the 32 bytes in, the device layer, the 32 bytes back when it asks.
long sock_dev_ioctl(net_namespace* net, unsigned cmd, void __user* argp)
{
    // The whole record is copied back, so a handler may change fields in ifr. The address commands
    // ask for that themselves; for the others dev_ioctl decides through need_copyout. After an
    // error nothing is copied back.
    netif_request ifr;
    if (user_copy_in(&ifr, argp, sizeof(ifr)))
        return -EFAULT;
    bool need_copyout = false;
    int err;
    // The IPv4 address commands, served here until PF_INET sockets take them.
    if (inet_address_ioctl_wanted(cmd, &ifr)) {
        err = inet_address_ioctl(net, cmd, &ifr);
        need_copyout = true;
    } else {
        err = dev_ioctl(net, cmd, &ifr, &need_copyout);
    }
    if (!err && need_copyout && user_copy_out(argp, &ifr, sizeof(ifr)))
        return -EFAULT;
    return err;
}

// The interface list, with one 32-byte entry per interface address.
long sock_list_interfaces(net_namespace* net, void __user* argp)
{
    netif_list ifc;
    if (user_copy_in(&ifc, argp, sizeof(ifc)))
        return -EFAULT;
    rtnl_lock();
    int err = dev_list_interfaces(net, &ifc, int(sizeof(netif_request)));
    rtnl_unlock();
    if (!err && user_copy_out(argp, &ifc, sizeof(ifc)))
        return -EFAULT;
    return err;
}

// Tries the command in a fixed order: the two ranges, the listed commands, the family's own ioctl,
// and the generic commands only when the family answers -ENOIOCTLCMD_NR. A family therefore never
// sees a command that the ranges or the switch take.
long sock_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    socket* so = static_cast<socket*>(file->private_data);
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    void __user* argp = reinterpret_cast<void __user*>(arg);
    if (cmd >= NETIOC_DRIVER_PRIVATE && cmd <= NETIOC_DRIVER_PRIVATE + 15)
        return sock_dev_ioctl(net, cmd, argp);
    if (cmd >= WEXT_COMMIT && cmd <= WEXT_LAST_PRIVATE)
        return wext_ioctl_entry(net, cmd, argp);
    switch (cmd) {
    case 0x8901:
    case 0x8902: {
        int pid;
        if (get_user(pid, static_cast<int __user*>(argp)))
            return -EFAULT;
        // The pid passes through long, so a negative value keeps its sign when widened to the
        // unsigned long argument.
        return f_setown(so->file, static_cast<unsigned long>(long(pid)), 1);
    }
    case 0x8903:
    case 0x8904:
        return put_user(get_file_owner_pid(so->file), static_cast<int __user*>(argp));
    // Within a pair the third argument is true for the first command and false for the second. The
    // fourth is true for this pair and false for the pair below.
    case 0x8906:
    case 0x8907:
        if (!so->ops->gettstamp)
            return -ENOIOCTLCMD_NR;
        return so->ops->gettstamp(so, argp, cmd == 0x8906, true);
    case 0x40108906:
    case 0x40108907:
        if (!so->ops->gettstamp)
            return -ENOIOCTLCMD_NR;
        return so->ops->gettstamp(so, argp, cmd == 0x40108906, false);
    case 0x8940:
    case 0x8941:
    case 0x89A0:
    case 0x89A1: {
        // This test is only a hint, made without the mutex to decide whether loading the module is
        // worth trying. The load may fail, so the hook is tested again under the mutex, and
        // -ENOPKG_NR stays if it is still null. The next two cases follow the same pattern.
        if (!br_ioctl_hook)
            request_module("bridge");
        long err = -ENOPKG_NR;
        mutex_lock(&br_ioctl_mutex);
        if (br_ioctl_hook)
            err = br_ioctl_hook(net, cmd, argp);
        mutex_unlock(&br_ioctl_mutex);
        return err;
    }
    case 0x8982:
    case 0x8983: {
        if (!vlan_ioctl_hook)
            request_module("8021q");
        long err = -ENOPKG_NR;
        mutex_lock(&vlan_ioctl_mutex);
        if (vlan_ioctl_hook)
            err = vlan_ioctl_hook(net, argp);
        mutex_unlock(&vlan_ioctl_mutex);
        return err;
    }
    case 0x8980:
    case 0x8981: {
        if (!dlci_ioctl_hook)
            request_module("dlci");
        long err = -ENOPKG_NR;
        mutex_lock(&dlci_ioctl_mutex);
        if (dlci_ioctl_hook)
            err = dlci_ioctl_hook(cmd, argp);
        mutex_unlock(&dlci_ioctl_mutex);
        return err;
    }
    case 0x894C:
        // The right is checked in the user namespace that owns the socket's network namespace,
        // which need not be the caller's own.
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        return open_related_ns(&net->ns, [](ns_header* ns) {
            get_net(container_of(ns, &net_namespace::ns));
            return ns;
        });
    default: {
        long err = so->ops->ioctl(so, cmd, arg);
        if (err != -ENOIOCTLCMD_NR)
            return err;
        if (cmd == NETIOC_LIST_INTERFACES)
            return sock_list_interfaces(net, argp);
        // Only commands whose second byte is 0x89 go on to the device layer: 0x8913 passes, while
        // 0x5401 has 0x54 there and ends with -ENOTTY.
        if (((cmd >> 8) & 0xff) != 0x89)
            return -ENOTTY;
        return sock_dev_ioctl(net, cmd, argp);
    }
    }
}

}  // namespace

// Installs (or with null removes) the VLAN configuration handler of ioctls 0x8982 and 0x8983.
void vlan_ioctl_set(int (*hook)(net_namespace*, void __user*))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned, void __user*))
{
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}

// The address of this table marks a file as a socket: sock_from_file, sock_file_napi_id and
// sockfd_lookup_light compare f_op with it before they read private_data as a socket.
const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

// May be called again: a mounted sockfs ends it at once, and a cache left by an earlier failed
// attempt is reused. The cache must exist before the mount, as sock_alloc_inode draws sockfs
// inodes from it.
int sock_fs_init()
{
    if (sock_mnt)
        return 0;
    if (!sock_inode_cachep) {
        sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                              init_once);
        BUG_ON(!sock_inode_cachep);
    }
    int err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    mount_public* mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(mnt)) {
        (void)unregister_filesystem(&sock_fs_type);
        return int(PTR_ERR(mnt));
    }
    sock_mnt = mnt;
    return 0;
}

// ---- lifetime ----

socket* sock_alloc()
{
    // Returns a socket with one inode reference and no ops or sk. The caller sets the type and
    // ends the socket with sock_release unless a file takes it over. Null means either that sockfs
    // is not mounted yet or that no inode could be allocated.
    if (!sock_mnt)
        return nullptr;
    // Off the superblock's inode list: nothing walks it for sockets (the file system is never
    // unmounted and a socket inode has no pages to drop or write).
    inode* in = new_pseudo_inode(sock_mnt->mnt_sb);
    if (!in)
        return nullptr;
    socket* so = SOCKET_I(in);
    in->i_ino = get_next_ino();
    in->i_mode = S_IFSOCK | 0777;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_op = &sockfs_inode_ops;
    return so;
}

void sock_release(socket* so) { __sock_release(so, nullptr); }

// Makes a bare socket, which kernel_accept then lets the listener's accept fill. Only the type is
// kept; family and protocol are not used.
int sock_create_lite(int family, int type, int protocol, socket** res)
{
    socket* so = sock_alloc();
    if (!so) {
        *res = nullptr;
        return -ENOMEM;
    }
    so->type = s16(type);
    *res = so;
    return 0;
}

// Two module references matter here. The one on pf->owner keeps the family's code in place while
// create runs and is dropped on success and failure alike; the one on so->ops->owner is taken once
// create has set ops and stays until __sock_release puts it. On success the socket has no file
// yet; on failure res is not written.
int __sock_create(net_namespace* net, int family, int type, int protocol, socket** res, int kern)
{
    if (unsigned(family) >= unsigned(NPROTO))
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;
    // The old way to ask for a packet socket is turned into AF_PACKET before the table lookup, so
    // the packet family's create runs, not the IPv4 one.
    if (family == AF_INET && type == SOCK_PACKET) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = AF_PACKET;
    }
    socket* so = sock_alloc();
    if (!so) {
        if (net_ratelimit())
            pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    so->type = s16(type);

    const proto_family* pf = READ_ONCE(socket_family_table[family]);
    // An unregistered family gets one chance to load: family 10, say, asks for net-pf-10. The slot
    // is then read again, as the module's sock_register may have filled it.
    if (!pf) {
        request_module("net-pf-%d", family);
        pf = READ_ONCE(socket_family_table[family]);
    }
    int err = -EAFNOSUPPORT;
    if (!pf || !try_module_get(pf->owner)) {
        sock_release(so);
        return err;
    }
    err = pf->create(net, so, protocol, kern);
    if (err < 0)
        goto out_module_put;
    if (!try_module_get(so->ops->owner)) {
        err = -EAFNOSUPPORT;
        goto out_module_busy;
    }
    module_put(pf->owner);
    *res = so;
    return 0;

out_module_busy:
    err = -EAFNOSUPPORT;
out_module_put:
    // Clearing ops makes sock_release skip ops->release and the put of a module reference that
    // this path does not hold; what remains is to drop the inode.
    so->ops = nullptr;
    module_put(pf->owner);
    sock_release(so);
    return err;
}

int sock_create(int family, int type, int protocol, socket** res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(net_namespace* net, int family, int type, int protocol, socket** res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

// Takes over the socket: on failure it is already released here, so a caller must not release it
// again. On success the links run both ways, so->file for __sock_release and private_data for the
// file operations. Of flags only O_NONBLOCK is used; close-on-exec belongs to the descriptor.
filp* sock_alloc_file(socket* so, int flags, const char* dname)
{
    if (!dname)
        dname = so->sk ? so->sk->sk_prot_creator->name : "";
    filp* file = alloc_file_pseudo(SOCK_INODE(so), sock_mnt, dname, O_RDWR | (u32(flags) & O_NONBLOCK),
                                   &socket_file_ops);
    if (IS_ERR(file)) {
        sock_release(so);
        return file;
    }
    so->file = file;
    file->private_data = so;
    return file;
}

socket* sock_from_file(filp* file, int* err)
{
    if (file->f_op == &socket_file_ops)
        return static_cast<socket*>(file->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}

u32 sock_file_napi_id(const filp* file)
{
    if (file->f_op != &socket_file_ops)
        return 0;
    const sock* sk = static_cast<const socket*>(file->private_data)->sk;
    u32 id = sk ? READ_ONCE(sk->sk_napi_id) : 0;
    return id >= 2 ? id : 0;
}

// On success the fget reference stays with the caller, who drops it with fput on so->file. err is
// written only on failure.
socket* sockfd_lookup(int fd, int* err)
{
    filp* file = fget(unsigned(fd));
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    socket* so = sock_from_file(file, err);
    if (!so)
        fput(file);
    return so;
}

// ---- the family table ----

int sock_register(const proto_family* ops)
{
    if (ops->family < 0 || ops->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    int err;
    // The lock makes the test and the store one step, so of two registrations for one family the
    // second gets -EEXIST and the slot stays with the first.
    spin_lock(&family_lock);
    if (socket_family_table[ops->family]) {
        err = -EEXIST;
    } else {
        rcu_assign_pointer(socket_family_table[ops->family], ops);
        err = 0;
    }
    spin_unlock(&family_lock);
    pr_info("NET: Registered protocol family %d\n", ops->family);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&family_lock);
    rcu_assign_pointer(socket_family_table[family], static_cast<const proto_family*>(nullptr));
    spin_unlock(&family_lock);
    synchronize_rcu();
    pr_info("NET: Unregistered protocol family %d\n", family);
}

bool sock_is_registered(int family)
{
    return family >= 0 && family < NPROTO && READ_ONCE(socket_family_table[family]);
}

// ---- sending and receiving ----

int sock_wake_async(socket_wq* wq, int how, int band)
{
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->wq_flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO_NR, band);
        break;
    case SOCK_WAKE_SPACE:
        // The signal is sent only if the bit was set, and the bit is cleared in the same step, so
        // one setting of it yields one signal however often space is reported.
        if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->wq_flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO_NR, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO_NR, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG_NR, band);
        break;
    }
    return 0;
}

// ---- kernel sockets ----

int kernel_bind(socket* so, sockaddr* addr, int addrlen) { return so->ops->bind(so, addr, addrlen); }
int kernel_listen(socket* so, int backlog) { return so->ops->listen(so, backlog); }

int kernel_accept(socket* so, socket** newsock, int flags)
{
    sock* sk = so->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    // The new socket's ops are still null here, so after a failed accept sock_release only drops
    // the inode. Ops and module reference follow on success; __module_get is enough, because the
    // listening socket already holds a reference on the same module.
    err = so->ops->accept(so, *newsock, flags, true);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = so->ops;
    __module_get((*newsock)->ops->owner);
    return 0;
}

int kernel_connect(socket* so, sockaddr* addr, int addrlen, int flags)
{
    return so->ops->connect(so, addr, addrlen, flags);
}
int kernel_getsockname(socket* so, sockaddr* addr) { return so->ops->getname(so, addr, 0); }
int kernel_getpeername(socket* so, sockaddr* addr) { return so->ops->getname(so, addr, 1); }
int kernel_sock_shutdown(socket* so, int how) { return so->ops->shutdown(so, how); }

int kernel_sendmsg(socket* so, msg_header* m, kernel_vec* vec, size_t num, size_t size)
{
    iov_iter_kvec(&m->msg_iter, ITER_DIR_OUT, vec, num, size);
    return sock_sendmsg(so, m);
}

int kernel_sendmsg_locked(sock* sk, msg_header* m, kernel_vec* vec, size_t num, size_t size)
{
    socket* so = sk->sk_socket;
    // There is no fallback to the plain sendmsg: a family without this operation gives
    // -EOPNOTSUPP, and the message's iterator is not touched.
    if (!so->ops->sendmsg_locked)
        return -EOPNOTSUPP;
    iov_iter_kvec(&m->msg_iter, ITER_DIR_OUT, vec, num, size);
    return so->ops->sendmsg_locked(sk, m, size);
}

int kernel_recvmsg(socket* so, msg_header* m, kernel_vec* vec, size_t num, size_t size, int flags)
{
    unsigned long oldfs = get_addr_limit();
    // Under the kernel limit, user-copy routines met on the receive path accept kernel addresses.
    // The old limit must be put back on every way out, so no return may be added between the two
    // calls.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    iov_iter_kvec(&m->msg_iter, ITER_DIR_IN, vec, num, size);
    int result = sock_recvmsg(so, m, flags);
    set_addr_limit(oldfs);
    return result;
}

int kernel_setsockopt(socket* so, int level, int optname, char* optval, unsigned optlen)
{
    unsigned long oldfs = get_addr_limit();
    // optval is a kernel buffer passed where the handlers expect user memory, and only the raised
    // limit lets their copies accept it. The same holds for optval and optlen in
    // kernel_getsockopt.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    char __user* uoptval = static_cast<char __user*>(optval);
    int err = level == SOL_SOCKET ? sock_setsockopt(so, level, optname, uoptval, optlen)
                                  : so->ops->setsockopt(so, level, optname, uoptval, optlen);
    set_addr_limit(oldfs);
    return err;
}

int kernel_getsockopt(socket* so, int level, int optname, char* optval, int* optlen)
{
    unsigned long oldfs = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    char __user* uoptval = static_cast<char __user*>(optval);
    int __user* uoptlen = static_cast<int __user*>(optlen);
    int err = level == SOL_SOCKET ? sock_getsockopt(so, level, optname, uoptval, uoptlen)
                                  : so->ops->getsockopt(so, level, optname, uoptval, uoptlen);
    set_addr_limit(oldfs);
    return err;
}

ssize_t kernel_sendpage(socket* so, page* p, int offset, size_t size, int flags)
{
    if (so->ops->sendpage)
        return so->ops->sendpage(so, p, offset, size, flags);
    return sock_no_sendpage(so, p, offset, size, flags);
}

int kernel_sendpage_locked(sock* sk, page* p, int offset, size_t size, int flags)
{
    socket* so = sk->sk_socket;
    if (so->ops->sendpage_locked)
        return so->ops->sendpage_locked(sk, p, offset, size, flags);
    return sock_no_sendpage_locked(sk, p, offset, size, flags);
}

// Fixed header plus options: IPv4 with 8 bytes of options gives 20 + 8 = 28, and IPv6 with
// opt_flen 8 and opt_nflen 16 gives 40 + 24 = 64. A null sock or another family gives 0. The
// options are read under RCU, as they may be replaced meanwhile.
u32 kernel_sock_ip_overhead(sock* sk)
{
    if (!sk)
        return 0;
    u32 overhead = 0;
    switch (sk->sk_family) {
    case AF_INET: {
        overhead = 20;
        rcu_read_lock();
        if (const ipv4_options_holder* held = rcu_dereference(inet_sk(sk)->ip_options))
            overhead += held->opt.optlen;
        rcu_read_unlock();
        break;
    }
    case AF_INET6:
        overhead = 40;
        // Only a full socket has sticky headers.
        if (ipv6_sock_info* np = ipv6_sock_of(sk)) {
            rcu_read_lock();
            if (const ipv6_ext_header_set* opt = rcu_dereference(np->tx_opts))
                overhead += u32(opt->opt_flen + opt->opt_nflen);
            rcu_read_unlock();
        }
        break;
    default:
        break;
    }
    return overhead;
}

int socket_seq_show(seq_file* seq, net_namespace* net)
{
    seq_printf(seq, "sockets: used %d\n", sock_inuse_get(net));
    return 0;
}

// Runs the steps in order and returns the first failure, leaving the earlier steps in place. The
// classifier is set up only once the netfilter core has started.
int socket_layer_start()
{
    int err = net_sysctl_start_up();
    if (err)
        return err;
    skbuff_caches_init();
    err = sock_fs_init();
    if (err) {
        pr_err("sockfs: mount failed: %d\n", err);
        return err;
    }
    // Then the netfilter hook core and, with it, the PTP classifier.
    err = netfilter_start();
    if (!err)
        ptp_classifier_init();
    return err;
}

void brioctl_set(br_ioctl_fn hook)
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

}  // namespace varnu
