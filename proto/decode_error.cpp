/*
 * Maps each kind of decoding failure to a fixed sentence, and wraps that sentence in a general
 * error of kind invalid_data.
 */
#include "proto/decode_error.hpp"

#include <string>

namespace quorvel::proto {

std::string_view DecodeError::text() const {
  switch (kind) {
    case DecodeErrorKind::EndOfInput:
      return "Hit the end of buffer, expected more data";
    case DecodeErrorKind::BadVarint:
      return "Found a varint that did not end within the bytes its width allows";
    case DecodeErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeErrorKind::BadOption:
      return "Found an option marker that wasn't 0 or 1";
    case DecodeErrorKind::UnknownVariant:
      return "The value could not be decoded";
  }
  // Reached when kind holds a number outside the enumeration. The switch has no default, so a
  // compiler can warn when a new kind has no case.
  return "The value could not be decoded";
}

quorvel::Error to_error(DecodeError error) {
  return quorvel::Error(std::string(error.text()), quorvel::ErrorKind::invalid_data);
}

}  // namespace quorvel::proto
