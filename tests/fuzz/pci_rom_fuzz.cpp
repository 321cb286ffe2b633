// Expansion ROM images as a card presents them: whatever the bytes, the walk over the chain
// of images reads only inside the mapping (the input sits in a block of exactly its size, so
// the sanitizer sees any read past it) and gives a size no larger than the mapping.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/ktl/new.h>
#include <varnu/pci.h>
#include <varnu/slab.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pci_dev* dev = [] {
        pci_dev* d = new (kzalloc(sizeof(pci_dev), GFP_KERNEL)) pci_dev{};
        device_initialize(&d->dev);
        if (dev_set_name(&d->dev, "0000:00:03.0"))
            abort();
        return d;
    }();
    u8* rom = static_cast<u8*>(malloc(size ? size : 1));
    if (size)
        memcpy(rom, data, size);
    size_t got = pci_get_rom_size(dev, rom, size);
    if (got > size)
        abort();
    free(rom);
    return 0;
}
