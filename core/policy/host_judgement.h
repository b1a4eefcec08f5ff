#ifndef ZARNEL_CORE_POLICY_HOST_JUDGEMENT_H_
#define ZARNEL_CORE_POLICY_HOST_JUDGEMENT_H_

#include <string_view>

namespace zarnel {
namespace EnginePolicy {

// The one judgement of a host as written, before any lookup: the host of a
// submitted link and every destination the tools ask the guard for. Pure and
// thread-safe.
//
// host is decoded text (a URL's host without IPv6 brackets, or a proxy
// request's host); case and leading or trailing dots do not matter. It is
// forbidden when it is:
//  - a name only a local network gives meaning to (isLocalOnlyName), or
//    contains "%" (an IPv6 zone, or a percent sign that survived decoding);
//  - a number that a resolver or a proxy may read as an IPv4 address in a
//    local or reserved range. Every spelling counts: hexadecimal (0x) and
//    octal (a leading 0) parts, the short forms with fewer than four parts
//    (127.1, 2130706433), full-width digits and dots. A part with a leading
//    zero is read both as octal (as inet_aton does) and as decimal (as some
//    proxies do), and the host is forbidden when either reading is local.
//    Digits-and-dots text that no reading takes for an address (1.2.3.256)
//    is forbidden too, as are numbers in other scripts: no peer agrees on
//    what they mean;
//  - an IPv6 literal in a local or reserved range (isLocalOrReservedIPv6);
//  - a name with exactly four pieces that are decimal octets between its
//    dots (a.10.1.2.3.b), judged as that IPv4 address.
// A public address is allowed however it is spelt (0x5db8d822 is
// 93.184.216.34); any other name is allowed here and judged by the
// addresses it resolves to.
bool isForbiddenHost(std::string_view host);

}  // namespace EnginePolicy
}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_HOST_JUDGEMENT_H_
