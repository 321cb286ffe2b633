// Attribute containers: class devices, with the container's files, for every device a
// container's match function accepts. The class devices hang off the matched device and live
// on their container's klist, whose node holds a reference on each.
#include <varnu/attribute_container.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/ktl/new.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>

namespace varnu {

// Keeps a global list of containers and walks it when a device is added, triggered or removed. For
// a matching container, adding makes an entry with an embedded class device, runs the caller's
// step or the default device_add plus files, and puts the entry on the container's klist; later
// walks find it again by comparing its parent with the device. attribute_container_mutex is held
// through these walks, so a match function or step must not register or unregister a container.
// The entry is freed in attribute_container_release, when its last reference goes.
constinit list_head attribute_container_list = list_head_init(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

namespace {

attr_container_entry* to_entry(klist_node* n) { return container_of(n, &attr_container_entry::node); }
attr_container_entry* classdev_to_entry(device* classdev)
{
    return container_of(classdev, &attr_container_entry::classdev);
}

// Runs as a node joins the klist; the matching put runs once the node is deleted and no walk holds
// it any more, so a walk never stands on a freed entry.
void internal_container_klist_get(klist_node* n) { get_device(&to_entry(n)->classdev); }
void internal_container_klist_put(klist_node* n) { put_device(&to_entry(n)->classdev); }

// The class device's last reference: the entry goes and so does the hold on the parent.
void attribute_container_release(device* classdev)
{
    attr_container_entry* ic = classdev_to_entry(classdev);
    // Read before the kfree because classdev is embedded in the entry. The put below balances the
    // get_device in attr_container_add_device.
    device* parent = classdev->parent;
    kfree(ic);
    put_device(parent);
}

bool container_matches(attribute_container* cont, device* dev) { return cont->match(cont, dev) != 0; }

attribute_container* container_at(list_head* pos) { return container_of(pos, &attribute_container::node); }

}  // namespace

int attribute_container_register(attribute_container* cont)
{
    list_init(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_guard m(&attribute_container_mutex);
    list_push_back(&cont->node, &attribute_container_list);
    return 0;
}

int attribute_container_unregister(attribute_container* cont)
{
    mutex_guard m(&attribute_container_mutex);
    {
        // The raw list is read under the klist's own lock. While class devices remain the
        // container stays registered and the caller gets -EBUSY, because their entries still point
        // to it through cont.
        spin_lock_irqsave_guard g(&cont->containers.k_lock);
        if (!list_empty(&cont->containers.list))
            return -EBUSY;
    }
    list_unlink(&cont->node);
    return 0;
}

attribute_container* attribute_container_classdev_to_container(device* classdev)
{
    return classdev_to_entry(classdev)->cont;
}

// Gives the first class device whose parent is dev, or null. It takes no reference for the caller,
// who has to keep the class device alive by other means.
device* attribute_container_find_class_device(attribute_container* cont, device* dev)
{
    klist_walk walk(&cont->containers, nullptr);
    while (klist_node* n = walk.next()) {
        attr_container_entry* ic = to_entry(n);
        if (ic->classdev.parent == dev)
            return &ic->classdev;
    }
    return nullptr;
}

int attribute_container_add_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    device_attribute** attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return 0;
    BUG_ON(attrs && cont->grp);  // a container has one or the other
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    // The array ends with a null pointer. The first file that cannot be created stops the loop,
    // and its error is returned.
    for (; *attrs; attrs++) {
        int error = device_create_file(classdev, *attrs);
        if (error)
            return error;
    }
    return 0;
}

void attribute_container_remove_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (device_attribute** attrs = cont->attrs; *attrs; attrs++)
        device_remove_file(classdev, *attrs);
}

int attribute_container_add_class_device(device* classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

void attribute_container_class_device_del(device* classdev)
{
    // The files go while the class device still has its directory, which device_del takes away.
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

void attr_container_add_device(device* dev, attr_container_step step)
{
    mutex_guard m(&attribute_container_mutex);
    for (list_head* pos : list_links(&attribute_container_list)) {
        attribute_container* cont = container_at(pos);
        if (attribute_container_no_classdevs(cont) || !container_matches(cont, dev))
            continue;
        void* mem = kzalloc(sizeof(attr_container_entry), GFP_KERNEL);
        if (!mem) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        attr_container_entry* ic = new (mem) attr_container_entry;
        ic->cont = cont;
        device* classdev = &ic->classdev;
        device_initialize(classdev);
        // This hold lasts until attribute_container_release, so the parent cannot be freed while a
        // class device still points to it.
        classdev->parent = get_device(dev);
        classdev->class_ = cont->class_;
        // Has to be in place before a reference can be dropped: the put_device after a failed
        // naming already relies on it to free the entry and release the parent.
        cont->class_->dev_release = attribute_container_release;
        if (dev_set_name(classdev, "%s", dev_name(dev))) {
            // Without a name the class device could never be added: give it up now.
            dev_err(dev, "failed to allocate class container\n");
            put_device(classdev);
            continue;
        }
        if (step)
            step(cont, dev, classdev);
        else
            (void)attribute_container_add_class_device(classdev);
        // Adds the klist's reference to the one from device_initialize. As the entry joins only
        // after the step, a step that searches the container's klist does not find this class
        // device yet.
        klist_add_tail(&ic->node, &cont->containers);
    }
}

void attr_container_trigger(device* dev, attr_container_step step)
{
    mutex_guard m(&attribute_container_mutex);
    for (list_head* pos : list_links(&attribute_container_list)) {
        attribute_container* cont = container_at(pos);
        if (!container_matches(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            // A container without class devices gets one call with a null class device. The step
            // is called unchecked here, so unlike in the add and remove walks it must not be null.
            step(cont, dev, nullptr);
            continue;
        }
        klist_walk walk(&cont->containers, nullptr);
        while (klist_node* n = walk.next()) {
            attr_container_entry* ic = to_entry(n);
            if (ic->classdev.parent == dev)
                step(cont, dev, &ic->classdev);
        }
    }
}

void attr_container_remove_device(device* dev, attr_container_step step)
{
    mutex_guard m(&attribute_container_mutex);
    for (list_head* pos : list_links(&attribute_container_list)) {
        attribute_container* cont = container_at(pos);
        if (attribute_container_no_classdevs(cont) || !container_matches(cont, dev))
            continue;
        // The walk's own hold on the node keeps the class device alive through the step; the
        // list's reference goes when the walk moves on.
        klist_walk walk(&cont->containers, nullptr);
        while (klist_node* n = walk.next()) {
            attr_container_entry* ic = to_entry(n);
            if (ic->classdev.parent != dev)
                continue;
            // klist_del marks the node dead without waiting. klist_remove would wait for the hold
            // of this very walk and never return.
            klist_del(&ic->node);
            if (step) {
                // A caller's step takes over the last duty: the reference from device_initialize
                // is still outstanding, and in the default branch device_unregister is what drops
                // it.
                step(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
    }
}

}  // namespace varnu
