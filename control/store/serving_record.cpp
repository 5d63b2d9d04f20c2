/*
 * Hands decoding to proto::decode_body_with_rest, so bytes after the record are not an error.
 */
#include "control/store/serving_record.hpp"

#include "proto/body.hpp"

namespace quorvel::store {

proto::Decoded<proto::WithRest<proto::Serving>> decode_serving(std::span<const std::uint8_t> bytes) {
  return proto::decode_body_with_rest<proto::Serving>(bytes);
}

}  // namespace quorvel::store
