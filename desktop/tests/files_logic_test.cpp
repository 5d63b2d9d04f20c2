// The Files page's own logic without a machine: remote paths of both
// kinds, how a listing is hidden, filtered, sorted and selected, names, and
// failures as a person reads them.

#include <gtest/gtest.h>

#include "desktop/files/agent_error_text.hpp"
#include "desktop/files/editor.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/files/listing_view.hpp"
#include "desktop/files/markdown_preview.hpp"
#include "desktop/files/remote_path.hpp"
#include "desktop/files/transfers.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/text_with_links.hpp"

namespace quorvel::desktop::files {
namespace {

// One table feeds three functions. The style is read from the path itself: a leading "/" makes it
// Unix, where "\\" is an ordinary character, so the last part of "/a\\b" is "a\\b"; a drive letter
// or a leading "\\\\" makes it Windows, where both slashes separate.
TEST(FilesLogic, RemotePathsOfUnixAndWindowsMachines) {
  const struct {
    std::string in, normal;
    // nullopt means there is nothing above or no name to give: a root has neither, a lone relative
    // "a" has a last part but no parent.
    std::optional<std::string> parent, last;
  } paths[] = {
      {"/home/me/../me/./docs/", "/home/me/docs", "/home/me", "docs"},
      {"/..", "/", std::nullopt, std::nullopt},
      {"a/b", "a/b", "a", "b"},
      {"a", "a", std::nullopt, "a"},
      {"c:/Users\\me", "C:\\Users\\me", "C:\\Users", "me"},
      {"\\\\srv\\data\\x\\..\\y", "\\\\srv\\data\\y", "\\\\srv\\data\\", "y"},
      {"\\\\srv", "\\\\srv\\\\", std::nullopt, std::nullopt},
      {"/a\\b", "/a\\b", "/", "a\\b"},
      {"", "", std::nullopt, std::nullopt},
  };
  // The parent and the last part are asked of the raw input, not of the normal form, so both
  // functions must cope with "..", "." and a trailing slash themselves.
  for (const auto& c : paths) {
    EXPECT_EQ(normalize_remote_path(c.in), c.normal) << c.in;
    EXPECT_EQ(parent_remote_path(c.in), c.parent) << c.in;
    EXPECT_EQ(last_path_part(c.in), c.last) << c.in;
  }
  // Joining takes the folder's own separator and adds none after a root. It does not normalize:
  // "C:/" stays "C:/x", although normalize_remote_path turns such slashes round.
  EXPECT_EQ(join_remote_path("/home", "x"), "/home/x");
  EXPECT_EQ(join_remote_path("/", "x"), "/x");
  EXPECT_EQ(join_remote_path("C:\\a", "x"), "C:\\a\\x");
  EXPECT_EQ(join_remote_path("C:/", "x"), "C:/x");
  // The result is the first step from the folder down towards the deeper path, not the whole rest.
  // Unix names compare by exact case, and a path is not its own child.
  EXPECT_EQ(child_toward("/home/me", "/home/me/docs/x"), "docs");
  EXPECT_EQ(child_toward("/", "/home"), "home");
  EXPECT_EQ(child_toward("/home/Me", "/home/me/docs"), std::nullopt);
  EXPECT_EQ(child_toward("/home/me", "/home/me"), std::nullopt);

  // Each crumb pairs a label with the path it stands for. The drive's label is "C:" but its path
  // is "C:\\", with the backslash that makes it the root of the drive.
  const auto crumbs = path_crumbs("C:\\Users\\me");
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0], std::make_pair(std::string("C:"), std::string("C:\\")));
  EXPECT_EQ(crumbs[2], std::make_pair(std::string("me"), std::string("C:\\Users\\me")));
  EXPECT_EQ(path_crumbs("/").front().first, "/");

  // Typed text loses outer spaces and quotes, and is then taken relative to the current folder.
  // Nothing typed means stay; "~/y" passes through unresolved. On a Windows folder a path that
  // starts with a slash keeps the current drive, so "/tmp" typed in "D:\\work" gives "D:\\tmp".
  const struct {
    std::string current, typed, folder;
  } typed[] = {
      {"/home/me", "  \"docs/../x\" ", "/home/me/x"},
      {"/home/me", "", "/home/me"},
      {"/home/me", "~/y", "~/y"},
      {"/home/me", "/etc//", "/etc"},
      {"D:\\work", "/tmp", "D:\\tmp"},
      {"D:\\work", "\\tmp", "D:\\tmp"},
      {"/home/me", "c:\\x", "C:\\x"},
      {"/home/me", "..", "/home"},
  };
  for (const auto& c : typed) EXPECT_EQ(resolve_typed_path(c.current, c.typed), c.folder) << c.typed;
}

// The defaults give an empty file with no known time. An absent time is not time 0: the listing
// tests below rely on nullopt as a state of its own.
ListEntry entry(std::string name, proto::FileKind kind = proto::FileKind::File, std::uint64_t size = 0,
                std::optional<std::uint64_t> modified = std::nullopt) {
  return list_entry(proto::DirEntry{std::move(name), kind, size, modified});
}

// view.visible holds indexes into view.entries, so reading the names through it checks both what
// is hidden and the order of the rest.
std::vector<std::string> shown(const ListingView& view) {
  std::vector<std::string> out;
  for (auto i : view.visible) out.push_back(view.entries[i].name);
  return out;
}

TEST(FilesLogic, ListingsSortFoldersFirstAndHideDotAndPartialFiles) {
  using K = proto::FileKind;
  // The first option turns the sort round, the second shows hidden files. Folders stay on top
  // either way, and equal values fall back to ascending names even in a reversed sort: with sizes
  // 10, 10 and 5 the order is x, y, w. A file without a time sorts as older than one with a time.
  const struct {
    std::vector<ListEntry> entries;
    ViewOptions options;
    // The filter is trimmed and matches anywhere in the name without regard to case, beyond ASCII
    // too: "är" finds "Ärger" but not "arg". The partial-file ending is matched by exact case,
    // which is why "movie.QVPART" stays visible.
    std::string filter;
    std::vector<std::string> order;
  } cases[] = {
      {{entry("a10"), entry("a9"), entry("A2"), entry("b"), entry("B")}, {}, "", {"A2", "a9", "a10", "B", "b"}},
      {{entry("z", K::Dir), entry("x", K::File, 10), entry("a", K::Dir), entry("y", K::File, 10),
        entry("w", K::File, 5)},
       {true, false, SortColumn::size},
       "",
       {"a", "z", "x", "y", "w"}},
      {{entry("t2", K::File, 0, 2), entry("none"), entry("d", K::Dir, 0, 9), entry("t1", K::File, 0, 1)},
       {false, false, SortColumn::modified},
       "",
       {"d", "none", "t1", "t2"}},
      {{entry("t2", K::File, 0, 2), entry("none"), entry("d", K::Dir, 0, 9), entry("t1", K::File, 0, 1)},
       {true, false, SortColumn::modified},
       "",
       {"d", "t2", "t1", "none"}},
      {{entry(".profile"), entry(".qvpart"), entry("movie.mkv.qvpart"), entry("movie.QVPART"), entry("qvpart")},
       {},
       "",
       {"movie.QVPART", "qvpart"}},
      {{entry(".profile"), entry(".qvpart"), entry("movie.mkv.qvpart"), entry("movie.QVPART"), entry("qvpart")},
       {false, true, SortColumn::name},
       "",
       {".profile", ".qvpart", "movie.mkv.qvpart", "movie.QVPART", "qvpart"}},
      {{entry("my documents"), entry("DOC.txt"), entry("other"), entry("Ärger")},
       {},
       "  Doc ",
       {"DOC.txt", "my documents"}},
      {{entry("Ärger"), entry("arg")}, {}, "är", {"Ärger"}},
  };
  for (const auto& c : cases) {
    auto view = make_view(c.entries, false);
    apply_view(view, c.options, c.filter);
    EXPECT_EQ(shown(view), c.order) << c.filter << " column " << int(c.options.column);
  }
}

TEST(FilesLogic, SelectionFollowsClicksKeysAndFilters) {
  // Entries keep the indexes a=0, b=1, c=2, d=3 however they are shown. The calls below take these
  // indexes, not row numbers: 1 is the folder b although it is drawn in row 0.
  auto view = make_view({entry("a", proto::FileKind::File, 1500), entry("b", proto::FileKind::Dir), entry("c"),
                         entry("d", proto::FileKind::File, 7)},
                        false);
  apply_view(view, {}, "");
  EXPECT_EQ(shown(view), (std::vector<std::string>{"b", "a", "c", "d"}));
  // No cursor: up goes to the last row, a step past the end stops there.
  move_cursor(view, -1, false);
  EXPECT_EQ(view.cursor, 3u);
  move_cursor(view, 10, false);
  EXPECT_EQ(view.cursor, 3u);
  // Extending the move leaves the anchor on d, where the cursor last stood, and selects up to the
  // top row: three files, one folder, 1500 + 0 + 7 = 1507 bytes.
  move_cursor(view, -to_the_end, true);
  EXPECT_EQ(view.selected_files, 3u);
  EXPECT_EQ(view.selected_folders, 1u);
  EXPECT_EQ(view.selected_bytes, 1507u);
  EXPECT_EQ(view.anchor, 3u);
  // A filter deselects what it hides and keeps totals true.
  apply_view(view, {}, "a");
  EXPECT_EQ(shown(view), std::vector<std::string>{"a"});
  EXPECT_EQ(view.selected_files, 1u);
  EXPECT_EQ(view.selected_bytes, 1500u);
  EXPECT_EQ(view.selected_folders, 0u);
  // The cursor stood on b, which the filter hides, so it is dropped rather than moved to a row
  // still shown.
  EXPECT_EQ(view.cursor, std::nullopt);
  // A range to a row that is not shown changes nothing.
  select_range_to(view, 2);
  EXPECT_EQ(view.selected_files, 1u);
  apply_view(view, {}, "");
  // Toggling b also makes it the anchor, so the range to d runs over b, a, c, d. With the anchor
  // left on d the count below would fall short of 4.
  toggle_selected(view, 1);
  select_range_to(view, 3);
  EXPECT_EQ(shown(view).size(), 4u);
  EXPECT_EQ(view.selected_folders + view.selected_files, 4u) << "from the folder at the top to the last row";
  select_all_visible(view);
  clear_selection(view);
  EXPECT_EQ(view.selected_files + view.selected_folders, 0u);
  EXPECT_EQ(view.selected_bytes, 0u);
}

TEST(FilesLogic, NamesOrderedCheckedAndDated) {
  // Runs of digits compare by value, with fewer leading zeros first on a tie.
  EXPECT_LT(natural_name_order("img9", "img10"), 0);
  EXPECT_LT(natural_name_order("0", "00"), 0);
  EXPECT_LT(natural_name_order("a", "a0"), 0);
  EXPECT_LT(natural_name_order("a7", "a007"), 0);
  // This function tells case apart, while the listing above puts "a9" before "B"; ignoring case is
  // therefore not something to expect from it.
  EXPECT_LT(natural_name_order("Z", "a"), 0);
  // Both numbers are 1, and "a" before "b" alone would put x01a first. The extra zero is weighed
  // before the text that follows, so x1b wins.
  EXPECT_GT(natural_name_order("x01a", "x1b"), 0);
  const struct {
    std::string name;
    bool windows;
    // nullopt means the name is accepted. The windows flag adds rules on top, so "nul" and "a|b"
    // are fine without it and refused with it.
    std::optional<std::string> problem;
  } checks[] = {
      {"   ", false, "Type a name"},
      {"..", false, "This name has a meaning of its own"},
      {"...", false, std::nullopt},
      {"...", true, "Windows does not allow this name"},
      {"a\\b", false, "A name cannot contain / or \\"},
      {"a\tb", false, "This name contains characters that cannot be seen"},
      {"nul", false, std::nullopt},
      {"nul", true, "Windows does not allow this name"},
      {"a|b", false, std::nullopt},
      {"a|b", true, "Windows does not allow : * ? \" < > | in names"},
      {" lead", false, std::nullopt},
  };
  for (const auto& c : checks) EXPECT_EQ(check_file_name(c.name, c.windows), c.problem) << c.name;
  // Unlike check_file_name, this one mends a name instead of refusing it. A reserved device name
  // gets "_" in front, even with an ending; COM10 is not reserved. In "a:b?." two characters
  // become "_" and the final dot goes. The result is not empty even for "" or "..".
  EXPECT_EQ(local_file_name("con.txt", true), "_con.txt");
  EXPECT_EQ(local_file_name("COM10", true), "COM10");
  EXPECT_EQ(local_file_name("a:b?.", true), "a_b_");
  EXPECT_EQ(local_file_name("a/b", false), "a_b");
  EXPECT_EQ(local_file_name("..", false), "_");
  EXPECT_EQ(local_file_name("", false), "_");
  // What a name field selects first: the name up to its last dot.
  const struct {
    std::string name;
    bool folder;
    std::size_t chars;
  } stems[] = {{"New file.txt", false, 8}, {"a.tar.gz", false, 5}, {".profile", false, 8},
               {"Makefile", false, 8},     {"v1.2", true, 4},      {"\u00e9t\u00e9.md", false, 3}};
  for (const auto& c : stems) EXPECT_EQ(name_stem_chars(c.name, c.folder), c.chars) << c.name;
  // Times are milliseconds since the Unix epoch, shown in UTC; the flag adds the time of day.
  EXPECT_EQ(format_file_time(0, false), "1 Jan 1970");
  EXPECT_EQ(format_file_time(951'782'400'000, false), "29 Feb 2000");
  EXPECT_EQ(format_file_time(1'700'000'000'000, true), "14 Nov 2023, 22:13 UTC");
  // Units step by 1000. The unit is chosen before rounding, so 999,999 bytes are 999.999 KB and
  // print as "1000.0 KB", not "1.0 MB". TB is the largest unit, and greater sizes just get more
  // digits.
  const struct {
    std::uint64_t bytes;
    std::string text;
  } sizes[] = {{999, "999 B"},        {1000, "1.0 KB"},       {1500, "1.5 KB"},
               {1'048'576, "1.0 MB"}, {999'999, "1000.0 KB"}, {1'000'000'000'000'000, "1000.0 TB"}};
  for (const auto& c : sizes) EXPECT_EQ(byte_size_text(c.bytes), c.text);
  // Minutes alone are rounded up, so 61 s reads as 2 min. Beside hours they are cut: the 125 s
  // left over after 3 h also read as 2 min.
  EXPECT_EQ(time_left_text(59), "59 s left");
  EXPECT_EQ(time_left_text(61), "2 min left");
  EXPECT_EQ(time_left_text(3 * 3600 + 125), "3 h 2 min left");
}

TEST(FilesLogic, FailuresWithoutAnAgentAnswerAreToldByTheirWords) {
  // These errors carry no kind, so the wording alone picks title and remedy. A cause that is
  // recognised beats the general "connecting to" case, as with too many connections. Words that
  // match nothing become the title themselves, with the first letter raised; the capital of "ß" is
  // the two letters "SS".
  const struct {
    std::string chain, title;
    Remedy remedy;
  } cases[] = {
      {"connecting to 0a0b: timed out", "nas is not answering", Remedy::unreachable},
      {"connecting to 0a0b: closed by peer: too many connections (code 429)", "nas has too many connections open",
       Remedy::plain},
      {"download: no progress for 30s; giving up", "nas stopped answering", Remedy::unreachable},
      {"the agent stopped sending: timed out", "nas stopped answering", Remedy::unreachable},
      {"the machine refused this device", "nas does not accept this device", Remedy::access},
      {"the agent is too old to open files as the administrator",
       "Quorvel on nas is too old to open files as administrator", Remedy::no_administrator},
      {"ßtrange failure", "SStrange failure", Remedy::plain},
  };
  for (const auto& c : cases) {
    const auto text = describe_agent_error(Error(c.chain), FileOp::list, "nas", "/x");
    EXPECT_EQ(text.title, c.title) << c.chain;
    EXPECT_EQ(text.remedy, c.remedy) << c.chain;
  }
  // A connection lost under way is told by its kind, whatever words the
  // step put in front: a transfer goes on from where it stopped.
  const struct {
    std::string chain;
    ErrorKind kind;
    // The operation picks the wording for the same loss: reads and writes were under way and
    // "stopped answering", while a list or a change "is not answering".
    FileOp op;
    std::string title;
  } lost[] = {
      {"reading response: stream i/o: timed out", ErrorKind::timed_out, FileOp::write, "nas stopped answering"},
      {"sending: stream reset by peer", ErrorKind::connection_reset, FileOp::write, "nas stopped answering"},
      {"stream i/o: connection error: idle (code 0x0)", ErrorKind::connection_reset, FileOp::read,
       "nas stopped answering"},
      {"reading response: stream i/o: timed out", ErrorKind::timed_out, FileOp::list, "nas is not answering"},
      {"reading response: stream i/o: timed out", ErrorKind::timed_out, FileOp::change, "nas is not answering"},
  };
  for (const auto& c : lost) {
    const auto text = describe_agent_error(Error(c.chain, c.kind), c.op, "nas", "/x");
    EXPECT_EQ(text.title, c.title) << c.chain;
    EXPECT_EQ(text.remedy, Remedy::unreachable) << c.chain;
  }
  // The counterpart to the first row above: without ErrorKind::timed_out this chain is not
  // recognised as a lost connection.
  EXPECT_EQ(describe_agent_error(Error("reading response: stream i/o: timed out"), FileOp::write, "nas", "/x").remedy,
            Remedy::plain)
      << "the same words without the kind";
  // A full stop is added only where the title lacks its own end mark, and an empty second part
  // leaves no trailing space.
  EXPECT_EQ(agent_error_line({"Done", "", Remedy::plain}), "Done.");
  EXPECT_EQ(agent_error_line({"Why?", "Try.", Remedy::plain}), "Why? Try.");
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_EQ(capitalize_first("ä b."), "Ä b.");
}

TEST(FilesLogic, TextFilesAreKnownByNameAndDecodedWithTheirLineEnds) {
  for (std::string_view name : {"README", ".bashrc", "notes.MD", "a.tar.toml", "..env"})
    EXPECT_TRUE(is_text_name(name)) << name;
  for (std::string_view name : {"photo.jpg", "x.", "archive.tar.gz"}) EXPECT_FALSE(is_text_name(name)) << name;
  // The text holds "\n" alone for each line end, so that nothing typed
  // lands between a CR and its LF; a CR before that CR stays in the text.
  const struct {
    std::string bytes;
    // nullopt means the bytes are not text: a NUL byte or invalid UTF-8. The NUL row passes its
    // length explicitly, since the literal would otherwise end at the NUL.
    std::optional<std::string> text;
    bool bom, crlf;
    // One flag per "\n" in the text, true where the file had CR LF. The crlf field sums them up:
    // false for one of each and for no line end at all.
    LineEnds ends;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n", false, true, {true, true}},
      {"a\r\nb\n", "a\nb\n", false, false, {true, false}},
      {"first\r\r\nsecond\r\nthird", "first\r\nsecond\nthird", false, true, {true, true}},
      {"\xEF\xBB\xBFx\n", "x\n", true, false, {false}},
      {"a\rb", "a\rb", false, false, {}},
      {"\r\n\r", "\n\r", false, true, {true}},
      {std::string("a\0b", 3), std::nullopt, false, false, {}},
      {"\xFF\xFE", std::nullopt, false, false, {}},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_text(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.text.has_value()) << c.bytes;
    if (!decoded) continue;
    EXPECT_EQ(decoded->text, *c.text);
    EXPECT_EQ(decoded->bom, c.bom);
    EXPECT_EQ(decoded->crlf, c.crlf) << c.bytes;
    EXPECT_EQ(decoded->line_ends, c.ends) << c.bytes;
    // The flags and the BOM are what decoding took out of the text, so together with it they must
    // give back the exact bytes, mixed line ends included.
    EXPECT_EQ(encode_text(decoded->text, decoded->line_ends, decoded->bom), c.bytes) << "written back as it was";
  }
}

// An edit of the text keeps the line ends of the lines it did not touch,
// whatever their mix; the line ends it adds are those of new lines.
TEST(FilesLogic, AnEditKeepsTheLineEndsItDidNotTouch) {
  const struct {
    const char* what;
    // The whole text after the edit, with "\n" alone; follow_edit has to find out what changed by
    // comparing it with the old text.
    std::string bytes, after;
    bool added_crlf;
    // Where two lines are joined, the flags go from {false, true, false} to {true, false}: the
    // removed line end takes its own flag along. Where "one\ntwo" becomes "x\ny", the first line
    // end lies inside the changed part and counts as added, while the last one is untouched and
    // stays LF.
    std::string saved;
  } cases[] = {
      {"a letter at the end of a line", "one\r\ntwo\nthree\r\n", "oney\ntwo\nthree\n", false, "oney\r\ntwo\nthree\r\n"},
      {"a line added at the end", "one\r\ntwo\n", "one\ntwo\nfour\n", true, "one\r\ntwo\nfour\r\n"},
      {"a line added between", "one\r\ntwo\n", "one\nnew\ntwo\n", false, "one\r\nnew\ntwo\n"},
      {"a line taken out", "one\r\ntwo\nthree\r\n", "one\nthree\n", false, "one\r\nthree\r\n"},
      {"two lines joined", "one\ntwo\r\nthree\n", "onetwo\nthree\n", false, "onetwo\r\nthree\n"},
      {"all but the last line end replaced", "one\r\ntwo\n", "x\ny\n", true, "x\r\ny\n"},
      {"the text emptied", "one\r\n", "", false, ""},
      {"a stray CR kept", "first\r\r\nsecond\r\nthird", "first\r\nsecond\nthirdx", true, "first\r\r\nsecond\r\nthirdx"},
  };
  for (const auto& c : cases) {
    auto split = split_line_ends(c.bytes);
    // Needs the text that split.ends still describes, and updates the flags in place. Only
    // afterwards do they fit c.after, which is why the join comes second.
    follow_edit(split.ends, split.text, c.after, c.added_crlf);
    EXPECT_EQ(join_line_ends(c.after, split.ends), c.saved) << c.what;
  }
}

// What follows the last dot decides, in any letter case: a name that is
// nothing but the dot and "md" counts, a name with no dot or ending in one
// does not.
TEST(FilesLogic, MarkdownIsKnownByTheEndingAfterTheLastDot) {
  const struct {
    std::string_view name;
    bool markdown;
  } cases[] = {
      {".md", true},   {"a.Markdown", true}, {"a.mdx", true}, {"notes.MD", true},
      {"a.md.txt", false}, {"a.", false},    {"README", false}, {"a.mdown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_markdown_name(c.name), c.markdown) << c.name;
}

TEST(FilesLogic, MarkdownBecomesTheBlocksThePreviewDraws) {
  namespace mb = markdown_block;
  const auto blocks = render_markdown_preview(
      "# Title\n\nSome **bold** and [a link](https://example.com).\n\n"
      "1. one\n2. two\n   - [x] done\n\n> quoted\n\n```sh\necho hi\n\n```\n\n---\n\n"
      "| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n![cat](cat.png)\n");
  // Each list item is a block of its own, and so is the picture. The fixed indexes below depend on
  // this count, so a mismatch has to stop the test here.
  ASSERT_EQ(blocks.size(), 10u);
  const auto& title = std::get<mb::Paragraph>(blocks[0]);
  EXPECT_EQ(title.heading, 1);
  EXPECT_EQ(title.spans.at(0).text, "Title");
  const auto& text = std::get<mb::Paragraph>(blocks[1]);
  // The plain text between the marks counts too: "Some ", the bold word, " and ", the link, and
  // the final full stop.
  ASSERT_EQ(text.spans.size(), 5u);
  EXPECT_TRUE(text.spans[1].bold);
  EXPECT_EQ(text.spans[3].link, "https://example.com");
  EXPECT_EQ(text.spans[3].text, "a link");
  EXPECT_EQ(std::get<mb::Paragraph>(blocks[2]).prefix, "1.");
  EXPECT_EQ(std::get<mb::Paragraph>(blocks[3]).prefix, "2.");
  const auto& task = std::get<mb::Paragraph>(blocks[4]);
  // The check box takes the place of the bullet as prefix, and depth counts from 1, so an item
  // inside another has 2.
  EXPECT_EQ(task.prefix, "[x]");
  EXPECT_EQ(task.list_depth, 2u);
  EXPECT_TRUE(std::get<mb::Paragraph>(blocks[5]).in_quote);
  // The blank line before the closing fence is dropped together with the last line end.
  EXPECT_EQ(std::get<mb::Code>(blocks[6]).text, "echo hi");
  EXPECT_TRUE(std::holds_alternative<mb::Rule>(blocks[7]));
  // The header is simply the first row, the line of dashes is left out, and cells are plain text
  // without their strike-through marks.
  EXPECT_EQ(std::get<mb::Table>(blocks[8]).rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(std::get<mb::Paragraph>(blocks[9]).spans.at(0).text, "Picture: ");
  // The scheme decides, in any letter case. A relative name such as "notes.md" has none and does
  // not open.
  for (std::string_view link : {"https://x", "HTTP://x", "mailto:a@b"}) EXPECT_TRUE(is_openable_link(link)) << link;
  for (std::string_view link : {"file:///etc/passwd", "javascript:x", "ftp://x", "notes.md", ""})
    EXPECT_FALSE(is_openable_link(link)) << link;
}

// What the preview shows of raw HTML and of character references: markup
// never, as markup or as its text; references as the characters they name.
TEST(FilesLogic, MarkdownPreviewDropsMarkupAndDecodesReferences) {
  namespace mb = markdown_block;
  struct Case {
    std::string markdown;
    std::vector<std::string> paragraphs;  // each paragraph's spans, joined
  };
  // References to 0, to a surrogate or past the last code point (1114112 is 0x110000) become
  // U+FFFD; an unknown name or a missing semicolon leaves the text as typed. A decoded "<" is text
  // and is not read again as markup. Removing a tag keeps the spaces on both sides, hence the two
  // in "a bold  c".
  const Case cases[] = {
      {"Tom &amp; Jerry &copy; &#169; &#x2014; &NotNestedGreaterGreater;\n",
       {"Tom & Jerry \u00A9 \u00A9 \u2014 \u2AA2\u0338"}},
      {"&#0; &#xD800; &#1114112; &bogus; &amp\n", {"\uFFFD \uFFFD \uFFFD &bogus; &amp"}},
      {"&lt;b&gt;shown as text&lt;/b&gt;\n", {"<b>shown as text</b>"}},
      {"a <b onclick=\"x()\">bold</b> <img src=x> c\n", {"a bold  c"}},
      {"<div>\n<script>alert(1)</script>\n</div>\n\nafter\n", {"after"}},
      {"<!-- a comment -->\n", {}},
      {"`&amp; <i>`\n", {"&amp; <i>"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // A block made up of HTML alone must yield no block at all, not an empty paragraph, or got
    // would hold an extra "".
    for (const auto& block : render_markdown_preview(c.markdown)) {
      const auto* p = std::get_if<mb::Paragraph>(&block);
      ASSERT_TRUE(p) << c.markdown;
      std::string text;
      for (const auto& span : p->spans) text += span.text;
      got.push_back(text);
    }
    EXPECT_EQ(got, c.paragraphs) << c.markdown;
  }
  // References are decoded in a link's target as well, so "&amp;" becomes "&" and "&#x32;" becomes
  // "2" in the address that would be opened.
  const auto link = render_markdown_preview("[q](https://example.com/?a=1&amp;b=&#x32;)\n");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(std::get<mb::Paragraph>(link[0]).spans.at(0).link, "https://example.com/?a=1&b=2");
}

}  // namespace
}  // namespace quorvel::desktop::files
