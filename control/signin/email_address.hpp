#pragma once
// The e-mail address of a person signing in, trimmed, lower-cased and
// checked. An address with a second "@" is refused although the general
// check lets it through: the domain rules look at the text after the last
// "@", while a mail system may deliver to the first, so such an address
// could pass as one domain's and reach another's mailbox.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::signin {

// "invalid email address {}" with the normalised text.
Result<std::string> check_sign_in_email(std::string_view text);

}  // namespace quorvel::signin
