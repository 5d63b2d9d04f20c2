#include "desktop/files/markdown_preview.hpp"

#include <md4c.h>

#include <cctype>

#include "desktop/files/markdown_entities.hpp"

namespace quorvel::desktop::files {

namespace {

namespace mb = markdown_block;

struct ListLevel {
  bool ordered = false;
  std::uint64_t next = 0;
};

struct Builder {
  std::vector<MarkdownBlock> blocks;
  std::vector<MarkdownSpan> spans;
  std::string prefix;
  bool bold = false, italic = false, strikethrough = false, code = false;
  std::optional<std::string> link;
  std::vector<ListLevel> lists;
  int quote_depth = 0;
  std::uint8_t heading = 0;
  std::optional<std::string> open_code;
  std::optional<std::vector<std::vector<std::string>>> open_table;

  void finish_paragraph() {
    if (spans.empty() && prefix.empty()) return;
    blocks.push_back(mb::Paragraph{std::move(spans), std::move(prefix), lists.size(), quote_depth > 0, heading});
    spans.clear();
    prefix.clear();
  }
  void push_text(std::string_view piece) {
    if (open_code) {
      *open_code += piece;
    } else if (open_table && !open_table->empty() && !open_table->back().empty()) {
      open_table->back().back() += piece;
    } else {
      spans.push_back({std::string(piece), link, bold, italic, strikethrough, code});
    }
  }
};

// A link's destination as its characters: references decoded, as in text.
std::string attribute(const MD_ATTRIBUTE& a) {
  std::string out;
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decode_entity(piece); break;
      case MD_TEXT_NULLCHAR: out += "\uFFFD"; break;
      default: out += piece; break;
    }
  }
  return out;
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_BLOCK_H:
      b.heading = static_cast<std::uint8_t>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
      break;
    case MD_BLOCK_QUOTE:
      b.finish_paragraph();
      ++b.quote_depth;
      break;
    case MD_BLOCK_CODE:
      b.finish_paragraph();
      b.open_code = std::string();
      break;
    case MD_BLOCK_UL:
      b.finish_paragraph();
      b.lists.push_back({false, 0});
      break;
    case MD_BLOCK_OL:
      b.finish_paragraph();
      b.lists.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
      break;
    case MD_BLOCK_LI: {
      const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      if (!b.lists.empty() && b.lists.back().ordered) b.prefix = std::to_string(b.lists.back().next++) + ".";
      else b.prefix = "\u2022";
      if (li->is_task) b.prefix = (li->task_mark == 'x' || li->task_mark == 'X') ? "[x]" : "[  ]";
      break;
    }
    case MD_BLOCK_HR:
      b.finish_paragraph();
      b.blocks.push_back(mb::Rule{});
      break;
    case MD_BLOCK_TABLE:
      b.finish_paragraph();
      b.open_table.emplace();
      break;
    case MD_BLOCK_TR:
      if (b.open_table) b.open_table->emplace_back();
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      if (b.open_table && !b.open_table->empty()) b.open_table->back().emplace_back();
      break;
    default:
      break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_BLOCK_P:
    case MD_BLOCK_LI:
      b.finish_paragraph();
      break;
    case MD_BLOCK_H:
      b.finish_paragraph();
      b.heading = 0;
      break;
    case MD_BLOCK_QUOTE:
      b.finish_paragraph();
      if (b.quote_depth > 0) --b.quote_depth;
      break;
    case MD_BLOCK_CODE: {
      std::string text = b.open_code.value_or("");
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      b.blocks.push_back(mb::Code{std::move(text)});
      b.open_code.reset();
      break;
    }
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      if (!b.lists.empty()) b.lists.pop_back();
      break;
    case MD_BLOCK_TABLE:
      b.blocks.push_back(mb::Table{b.open_table.value_or(std::vector<std::vector<std::string>>{})});
      b.open_table.reset();
      break;
    default:
      break;
  }
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_SPAN_EM: b.italic = true; break;
    case MD_SPAN_STRONG: b.bold = true; break;
    case MD_SPAN_DEL: b.strikethrough = true; break;
    case MD_SPAN_CODE: b.code = true; break;
    case MD_SPAN_A: b.link = attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href); break;
    case MD_SPAN_IMG: b.push_text("Picture: "); break;
    default: break;
  }
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_SPAN_EM: b.italic = false; break;
    case MD_SPAN_STRONG: b.bold = false; break;
    case MD_SPAN_DEL: b.strikethrough = false; break;
    case MD_SPAN_CODE: b.code = false; break;
    case MD_SPAN_A: b.link.reset(); break;
    default: break;
  }
  return 0;
}

int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_TEXT_SOFTBR: b.push_text(" "); break;
    case MD_TEXT_BR: b.push_text("\n"); break;
    case MD_TEXT_NULLCHAR: b.push_text("\uFFFD"); break;
    case MD_TEXT_ENTITY: b.push_text(decode_entity(std::string_view(text, size))); break;
    // Markup is never shown, neither drawn nor as its text.
    case MD_TEXT_HTML: break;
    default: b.push_text(std::string_view(text, size)); break;
  }
  return 0;
}

}  // namespace

std::vector<MarkdownBlock> render_markdown_preview(std::string_view text) {
  Builder builder;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = files::text;
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &builder);
  builder.finish_paragraph();
  return std::move(builder.blocks);
}

bool is_markdown_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "md" || ext == "markdown" || ext == "mdx";
}

}  // namespace quorvel::desktop::files
