/*
 * Writes the pieces of the diagnostic text: quoted texts, integers, byte lists and bracketed
 * groups. Everything goes out through raw(), which stays silent after a failed write. open()
 * pushes a group, member() separates and indents by the group on top, and close() pops it, so the
 * calls must nest and the last two need an open group.
 */
#include "proto/diag.hpp"

#include <fmt/format.h>

namespace quorvel::proto {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE2 shifted right by 4 is 0xE, so three
  // bytes. A continuation byte (0x80 to 0xBF) matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

void escape_into(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // The continue belongs to the for loop, so an escaped character skips the checks below the
      // switch.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) {
      // Texts read from the wire are UTF-8; this only shows a broken one made in memory.
      out += fmt::format("\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
}

}  // namespace

void DiagFormatter::text(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 2);
  out += '"';
  auto hash = t.find('#');
  if (t.find("://") != std::string_view::npos && hash != std::string_view::npos) {
    // A relay address carries its access key after "#".
    escape_into(out, t.substr(0, hash + 1));
    out += secret_mask;
  } else {
    escape_into(out, t);
  }
  out += '"';
  raw(out);
}

void DiagFormatter::unsigned_integer(std::uint64_t v) {
  switch (options_.hex) {
    case DiagOptions::Hex::off: raw(fmt::format("{}", v)); break;
    case DiagOptions::Hex::lower: raw(fmt::format("{:x}", v)); break;
    case DiagOptions::Hex::upper: raw(fmt::format("{:X}", v)); break;
  }
}

void DiagFormatter::signed_integer(std::int64_t v) {
  // A negative value is widened to 64 bits first, so -1 shows as sixteen f digits whatever the
  // width of its field.
  if (options_.hex == DiagOptions::Hex::off)
    raw(fmt::format("{}", v));
  else
    unsigned_integer(static_cast<std::uint64_t>(v));  // two's complement, as hex digits show it
}

void DiagFormatter::bytes(std::span<const std::uint8_t> b) {
  if (!options_.multi_line) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("{}", b[i]);
    }
    out += ']';
    raw(out);
    return;
  }
  open({}, Brackets::list, b.empty());
  for (std::uint8_t x : b) {
    member();
    raw(fmt::format("{}", x));
  }
  close();
}

void DiagFormatter::indent() {
  static constexpr std::string_view blanks = "                                                                ";
  // The depth is the number of groups still open, four blanks for each, written in pieces no
  // longer than the constant.
  std::size_t n = groups_.size() * 4;
  while (n > 0 && ok_) {
    std::size_t k = std::min(n, blanks.size());
    raw(blanks.substr(0, k));
    n -= k;
  }
}

void DiagFormatter::open(std::string_view head, Brackets kind, bool empty) {
  raw(head);
  if (empty) {
    raw(kind == Brackets::list ? "[]" : kind == Brackets::parens ? "()" : " {}");
  } else if (options_.multi_line) {
    raw(kind == Brackets::list ? "[\n" : kind == Brackets::parens ? "(\n" : " {\n");
  } else {
    raw(kind == Brackets::list ? "[" : kind == Brackets::parens ? "(" : " { ");
  }
  // An empty group is pushed too, although its brackets are already complete, so that each open()
  // pairs with one close().
  groups_.push_back(Group{kind, empty});
}

void DiagFormatter::member(std::string_view name) {
  Group& g = groups_.back();
  if (!g.first) raw(options_.multi_line ? ",\n" : ", ");
  g.first = false;
  if (options_.multi_line) indent();
  if (!name.empty()) {
    raw(name);
    raw(": ");
  }
}

void DiagFormatter::close() {
  Group g = groups_.back();
  // Popping before indent() puts the closing bracket at the depth of the line that opened the
  // group, not at that of its members.
  groups_.pop_back();
  if (g.empty) return;
  if (options_.multi_line) {
    raw(",\n");
    indent();
    raw(g.kind == Brackets::list ? "]" : g.kind == Brackets::parens ? ")" : "}");
  } else {
    raw(g.kind == Brackets::list ? "]" : g.kind == Brackets::parens ? ")" : " }");
  }
}

}  // namespace quorvel::proto
