/*
 * Pins the bytes of a shell session in both directions, input and output, and the errors for
 * malformed ones. Each message starts with a tag byte, and data carries its length as a varint.
 */
#include "proto/shell.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

TEST(ShellMessages, WireForms) {
  expect_wire(ShellInput{shell_input::Close{}}, hex("02"));
  expect_wire(ShellInput{shell_input::Data{{'a', 'b', 'c'}}}, hex("00 03 61 62 63"));
  // 300 = 44 + 2 * 128 is written AC 02, and 24 is 18.
  expect_wire(ShellInput{shell_input::Resize{300, 24}}, hex("01 AC 02 18"));
  // An exit without a code differs from exit code 0: the byte after the tag says whether a code
  // follows.
  expect_wire(ShellOutput{shell_output::Exit{}}, hex("01 00"));
  expect_wire(ShellOutput{shell_output::Exit{0u}}, hex("01 01 00"));
  expect_wire(ShellOutput{shell_output::Data{}}, hex("00 00"));
  expect_round_trip(ShellOutput{shell_output::Exit{4294967295u}});
}

TEST(ShellMessages, BadOutputIsRefused) {
  expect_decode_error<ShellOutput>(hex("02"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ShellOutput>(hex("01 02"), DecodeErrorKind::BadOption);
  expect_decode_error<ShellOutput>(hex("01"), DecodeErrorKind::EndOfInput);
  expect_decode_error<ShellOutput>(hex("00 05 61"), DecodeErrorKind::EndOfInput);
  // Nine bytes carry 63 bits, so 02 in the tenth would set bit 64, which a 64-bit length cannot
  // hold.
  expect_decode_error<ShellOutput>(hex("00 80 80 80 80 80 80 80 80 80 02"), DecodeErrorKind::BadVarint);
  expect_decode_error<ShellInput>(hex("03"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ShellInput>(hex("01 FF FF 04 01"), DecodeErrorKind::BadVarint);
}

}  // namespace
}  // namespace quorvel::proto
