// The request target's forms and the Host field's syntax: host [ ":" port ] as URIs
// write them.
#pragma once

#include <boost/utility/string_view.hpp>

namespace pion {
namespace http {

// Whether the text is a host with an optional port: a bracketed IPv6 or future-form
// literal, or a registered name (IPv4 addresses among them; possibly empty) of
// unreserved, sub-delimiter and percent-encoded bytes; then ":" and digits, if any.
bool is_valid_host_port(boost::string_view text);

// An absolute-form target ("http://authority/path?query", scheme in any case) split in
// its authority and the rest, which starts with "/", "?" or "#", or is empty. False for every
// other form (origin-form, "*", authority-form, other schemes), which stays as it is.
bool split_absolute_form(boost::string_view target, boost::string_view& authority, boost::string_view& rest);

}  // namespace http
}  // namespace pion
