// VPD images as a device holds them: whatever the bytes, the tag walk and the keyword walk read
// only inside the image (it sits in a block of exactly its size, so the sanitizer sees any read
// past it), and what they find lies inside it. The first input byte is the walk's start.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/pci.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x8001)
        return 0;
    unsigned start = data[0];
    size_t len = size - 1;
    u8* image = static_cast<u8*>(malloc(len ? len : 1));
    if (len)
        memcpy(image, data + 1, len);
    static const u8 tags[] = {PCI_VPD_LRDT_ID_STRING, PCI_VPD_LRDT_RO_DATA, PCI_VPD_LRDT_RW_DATA, PCI_VPD_SRDT_END};
    for (u8 tag : tags) {
        int at = pci_vpd_find_tag(image, start, unsigned(len), tag);
        if (at == -ENOENT)
            continue;
        if (at < int(start) || size_t(at) >= len)
            abort();
        if (!(tag & PCI_VPD_LRDT))
            continue;
        if (size_t(at) + 3 > len)
            abort();
        // A caller cuts the resource's length at the image's end, as drivers do.
        size_t body = size_t(at) + 3;
        size_t rlen = size_t(image[at + 1] | image[at + 2] << 8);
        if (body + rlen > len)
            rlen = len - body;
        int kw = pci_vpd_find_info_keyword(image, unsigned(body), unsigned(rlen), "SN");
        if (kw != -ENOENT && (kw < int(body) || size_t(kw) + 3 > body + rlen))
            abort();
    }
    free(image);
    return 0;
}
