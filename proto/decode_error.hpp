#pragma once
// The one error of reading a body. It holds its kind only: no position, no
// detail, so that the frame layer can fold it into a single "other side runs
// another version" report without leaking how far a reader got.

#include <string_view>

#include "base/error.hpp"
#include "base/expected.hpp"

namespace quorvel::proto {

enum class DecodeErrorKind {
  EndOfInput,      // the input ended inside a value
  BadVarint,       // a varint ran past its width's byte limit or its last byte was too large
  BadBool,         // a truth-value byte other than 0 or 1
  BadUtf8,         // a text whose bytes are not UTF-8
  BadOption,       // an option marker other than 0 or 1
  UnknownVariant,  // an enumeration index that names no variant (and no catch-all takes it)
};

struct DecodeError {
  DecodeErrorKind kind;

  // The fixed sentence shown for the kind.
  std::string_view text() const;

  bool operator==(const DecodeError&) const = default;
};

// The result of a decoding step. Decoded<void> is what every Codec::decode returns.
template <class T>
using Decoded = quorvel::expected<T, DecodeError>;

inline quorvel::unexpected<DecodeError> decode_fail(DecodeErrorKind kind) {
  return quorvel::unexpected<DecodeError>(DecodeError{kind});
}

// An Error whose message is the kind's sentence, of kind invalid_data.
quorvel::Error to_error(DecodeError error);

}  // namespace quorvel::proto
