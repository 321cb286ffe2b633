// The stand-in of the IPv4 rules and route requests for the test binaries that do not take
// them (see CMakeLists.txt, ipv4_requests): no other kernel object calls them yet, so it
// defines nothing. Deleted when the forwarding table's code lets them join the kernel objects.
namespace varnu {
}  // namespace varnu
