/* The Segment Routing header: routing header type 4, an ordered list of 16-byte segments
 * visited from the highest index down (segment 0 is the final destination), followed by
 * optional TLVs up to the header's end. Multi-byte fields are in network order.
 *
 * The header names addresses as struct in6_addr: in user space the C library's, inside the
 * kernel the one of varnu/socket.h (include it first). Shared with usr/. */
#ifndef _UAPI_VARNU_SEG6_H
#define _UAPI_VARNU_SEG6_H

#ifdef __cplusplus
namespace varnu {
#endif

struct ipv6_sr_hdr {
    unsigned char nexthdr;
    unsigned char hdrlen;        /* in 8-byte units, not counting the first 8 */
    unsigned char type;          /* 4 */
    unsigned char segments_left; /* index of the segment being visited */
    unsigned char first_segment; /* last entry: index of the last element of the list */
    unsigned char flags;
    unsigned short tag;
    struct in6_addr segments[];
};
#define SEG6_HDR_FIXED_LEN 8
#define SEG6_TLV_HDR_LEN 2

#ifdef __cplusplus
}  // namespace varnu
#endif

#endif
