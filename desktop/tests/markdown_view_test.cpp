// The editor's Markdown preview as the window draws it: an empty file says
// so, links open in the person's own programs only for the web and e-mail,
// list markers step in by level, and a long document in Chinese is drawn
// in view only, a few milliseconds a frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "desktop/pages/files_page.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/window_picture.hpp"
#include "base/code_points.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {
namespace {

using testing::TestApp;

// The app on the Files page with `text` open in the editor, previewed.
void preview(TestApp& t, const std::string& text) {
  files::EditorPane e;
  e.target = {"nas", std::nullopt, {}};
  e.path = "/srv/notes.md";
  e.name = "notes.md";
  e.loaded = true;
  e.buffer = e.saved_text = text;
  e.preview = files::render_markdown_preview(text);
  t.app->files.editor = std::move(e);
  t.app->state.events.push_back(app_event::OpenPage{Page::files});
  for (int i = 0; i < 3; ++i) t.frame();
}

std::vector<const DrawnItem*> all_drawn(const std::string& label) {
  std::vector<const DrawnItem*> out;
  for (const auto& item : drawn_items())
    if (item.label == label) out.push_back(&item);
  return out;
}

TEST(MarkdownPreview, AnEmptyFileSaysSo) {
  for (const std::string text : {"", "  \n\t\n"}) {
    TestApp t;
    preview(t, text);
    EXPECT_TRUE(t.ui.shows("This file is empty")) << '"' << text << '"';
  }
}

TEST(MarkdownPreview, OnlyLinksToTheWebAndToMailOpen) {
  TestApp t;
  preview(t, "See [site](HTTPS://example.com/a), [mail](mailto:ann@example.com) and [old](ftp://x/y) or "
             "[here](notes/other.md).\n");
  for (const std::string label : {"site", "mail", "old", "here"}) {
    const auto found = all_drawn(label);
    ASSERT_EQ(found.size(), 1u) << label;
    t.ui.click(*t.app, (found[0]->min.x + found[0]->max.x) / 2, (found[0]->min.y + found[0]->max.y) / 2);
  }
  EXPECT_EQ(t.ui.opened, (std::vector<std::string>{"HTTPS://example.com/a", "mailto:ann@example.com"}));
}

// Raw HTML shows nowhere in the window; a reference shows its character.
TEST(MarkdownPreview, MarkupIsNeverShownAndReferencesAreDecoded) {
  TestApp t;
  preview(t, "<div><b>inside</b></div>\n\nFish &amp; chips <em>x</em>\n");
  for (const auto& item : drawn_items()) {
    EXPECT_EQ(item.label.find('<'), std::string::npos) << item.label;
    EXPECT_EQ(item.label.find("&amp;"), std::string::npos) << item.label;
  }
  EXPECT_FALSE(t.ui.shows("inside"));
  EXPECT_TRUE(t.ui.shows("&"));
  EXPECT_TRUE(t.ui.shows("Fish "));
}

// Each level of a list beyond the first steps 22 points in before its
// marker; a paragraph's text wraps within the column.
TEST(MarkdownPreview, NestedListsStepInByLevel) {
  TestApp t;
  preview(t, "- one\n  - two\n    - three\n");
  auto bullets = all_drawn("\u2022");
  ASSERT_EQ(bullets.size(), 3u);
  std::sort(bullets.begin(), bullets.end(), [](auto a, auto b) { return a->min.y < b->min.y; });
  EXPECT_FLOAT_EQ(bullets[1]->min.x - bullets[0]->min.x, 22);
  EXPECT_FLOAT_EQ(bullets[2]->min.x - bullets[0]->min.x, 44);
}

// Each table of a document measures its own columns; a column starts 22
// points after the widest cell of the one before, at every text size.
TEST(MarkdownPreview, TablesKeepTheirOwnColumnsTwentyTwoPointsApart) {
  for (const float zoom : {1.0f, 1.5f}) {
    SCOPED_TRACE(zoom);
    TestApp t;
    t.ui.set_zoom(zoom);
    preview(t,
            "| Name | Size |\n|---|---|\n| a much longer first name | 1 |\n\n"
            "| N | S |\n|---|---|\n| x | 2 |\n");
    const auto one = [](const std::string& label) {
      const auto found = all_drawn(label);
      EXPECT_EQ(found.size(), 1u) << label;
      return found.empty() ? DrawnItem{} : *found[0];
    };
    const DrawnItem wide = one("a much longer first name"), size = one("Size"), n = one("N"), s = one("S"),
                    x = one("x"), two = one("2");
    EXPECT_NEAR(size.min.x - wide.max.x, 22 * zoom, 0.5f);
    EXPECT_NEAR(s.min.x - x.max.x, 22 * zoom, 0.5f);
    EXPECT_LT(s.min.x - n.min.x, size.min.x - wide.min.x) << "the second table took the first one's widths";
    EXPECT_FLOAT_EQ(two.min.x, s.min.x);
  }
}

// The preview of a document of 10,000 different ideographs (a large README
// in Chinese), from its top to its end by the mouse wheel: its frames take
// a few milliseconds on the mean (the page benchmark's bound is 8 ms), the
// builds of the fonts for the glyphs that come counted in; the fonts are
// asked only for the glyphs shown, and only the font that draws them (the
// body's) takes them; they keep a bounded number of them, and the atlas a
// bound that every graphics card takes.
TEST(MarkdownPreview, ADocumentOfTenThousandIdeographsAsksForTheGlyphsShownAlone) {
  constexpr char32_t first = 0x6000;
  constexpr int paragraphs = 250, per_paragraph = 40, count = paragraphs * per_paragraph;
  std::string text = "# A long document\n\n";
  for (int p = 0; p < paragraphs; ++p) {
    for (int k = 0; k < per_paragraph; ++k) append_utf8(text, first + static_cast<char32_t>(p * per_paragraph + k));
    text += "\n\n";
  }
  TestApp t;
  t.frame();
  auto holds = [](ImFont* font, char32_t c) { return font && font->FindGlyphNoFallback(static_cast<ImWchar>(c)); };
  auto others = [] {
    const FontSet& f = ui_fonts();
    return std::vector<ImFont*>{f.small,   f.text13, f.heading, f.semibold14, f.semibold12, f.title,
                                f.tagline, f.code,   f.mono,    f.mono_bold,  f.mono_small};
  };
  // Those that a font held before (another test drew them) are no figure
  // of this one.
  std::vector<bool> before(count);
  for (int i = 0; i < count; ++i) {
    before[i] = holds(ui_fonts().body, first + i);
    for (ImFont* font : others()) before[i] = before[i] || holds(font, first + i);
  }
  preview(t, text);
  ASSERT_TRUE(t.frames_until([] { return !wide_glyphs_pending(); }));
  // What the frame shows of them, and what the fonts hold.
  auto shown = [&] {
    record_drawn_items(true);
    t.frame();
    std::set<char32_t> out;
    for (const auto& item : drawn_items())
      for (char32_t c : code_points(item.label))
        if (c >= first && c < first + count) out.insert(c);
    record_drawn_items(false);
    return out;
  };
  struct Held {
    int body = 0, elsewhere = 0;
  };
  auto held = [&] {
    Held out;
    for (int i = 0; i < count; ++i) {
      if (before[i]) continue;
      out.body += holds(ui_fonts().body, first + i);
      for (ImFont* font : others()) out.elsewhere += holds(font, first + i);
    }
    return out;
  };
  const std::set<char32_t> at_top = shown();
  ASSERT_FALSE(at_top.empty());
  for (char32_t c : at_top) EXPECT_TRUE(before[c - first] || holds(ui_fonts().body, c)) << std::hex << int(c);
  const Held top = held();
  EXPECT_LE(top.body, static_cast<int>(at_top.size())) << "glyphs not shown were asked for";
  EXPECT_EQ(top.elsewhere, 0) << "fonts that do not draw them took them";

  // Down to the end, a notch of the wheel a frame, as a person scrolls
  // through; each frame timed.
  t.ui.move_mouse(640, 400);  // over the preview, in the middle of the page
  t.frame();
  std::vector<double> ms;
  std::set<char32_t> now;
  for (int step = 0; step < 1000; ++step) {
    ImGui::GetIO().MouseWheel = -1;
    t.ui.input({.kind = InputEvent::Kind::wheel, .y = -1});
    // The faces are read off the window's thread: a frame of the window
    // never waits for them, where one of the tests' does.
    wait_for_faces_read();
    const auto start = std::chrono::steady_clock::now();
    t.frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (step % 20 == 19 && (now = shown()).contains(first + count - 1)) break;
  }
  ASSERT_TRUE(now.contains(first + count - 1)) << "the end of the document never came into view";
  ASSERT_TRUE(t.frames_until([] { return !wide_glyphs_pending(); }));
  now = shown();
  double sum = 0;
  for (double v : ms) sum += v;
  const double mean = sum / static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  RecordProperty("frames", std::to_string(ms.size()));
  RecordProperty("mean_frame_ms", std::to_string(mean));
  RecordProperty("median_frame_ms", std::to_string(ms[ms.size() / 2]));
  RecordProperty("slowest_frame_ms", std::to_string(ms.back()));
  // Some 3 ms here and 5 under the sanitizers, one first layout of 150 ms
  // among them; a preview that asks all its glyphs every frame stalls for
  // far longer. The bound leaves a loaded machine its slow frames.
  EXPECT_LT(mean, 40) << "over " << ms.size() << " frames, the slowest " << ms.back() << " ms";
  for (char32_t c : now) EXPECT_TRUE(before[c - first] || holds(ui_fonts().body, c)) << std::hex << int(c);
  const Held end = held();
  EXPECT_EQ(end.elsewhere, 0) << "fonts that do not draw them took them";
  EXPECT_LE(end.body, 4096) << "the body's font keeps every ideograph it ever showed";
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_LE(std::max(atlas.TexWidth, atlas.TexHeight), 4096) << atlas.TexWidth << "x" << atlas.TexHeight;
  // Its top as a person sees it.
  const auto blocks = files::render_markdown_preview(text);
  EXPECT_TRUE(testing::picture_in_window("desktop-markdown-preview-ideographs", [&] {
    ImGui::BeginChild("##preview", {0, 0}, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    files::show_markdown_blocks(blocks);
    ImGui::EndChild();
  }));
}

// Leaving the editor with unsaved changes asks; Enter answers "Save"
// unless a menu or pop-up over the dialog is open, which takes the key.
TEST(EditorQuestion, EnterSavesOnlyWhileNoPopUpIsOpen) {
  for (const bool popup : {false, true}) {
    SCOPED_TRACE(popup ? "a pop-up open" : "nothing over the dialog");
    TestApp t;
    t.frame();
    files::EditorPane e;
    e.target = {"nas", std::nullopt, {}};
    e.path = "/srv/notes.txt";
    e.name = "notes.txt";
    e.loaded = true;
    e.saved_text = "one\n";
    e.buffer = "zero one\n";
    e.question = files::EditorQuestion::save_changes;
    testing::BodyOnly window([&] {
      files::show_editor(e, *t.app, t.ui);
      if (popup) ImGui::OpenPopup("menu");
      if (ImGui::BeginPopup("menu")) {
        plain_label("Refresh");
        ImGui::EndPopup();
      }
    });
    for (int i = 0; i < 3; ++i) t.ui.frame(window);
    ASSERT_TRUE(t.ui.shows("Save your changes to \u201cnotes.txt\u201d?"));
    EXPECT_EQ(t.ui.shows("Refresh"), popup);
    t.ui.key(ImGuiKey_Enter, true);
    t.ui.frame(window);
    t.ui.key(ImGuiKey_Enter, false);
    t.ui.frame(window);
    EXPECT_EQ(e.close_after_save, !popup);
    EXPECT_EQ(e.question == files::EditorQuestion::save_changes, popup);
  }
}

}  // namespace
}  // namespace quorvel::desktop
