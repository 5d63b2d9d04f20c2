// The editor's Markdown preview as the window draws it: an empty file says
// so, links open in the person's own programs only for the web and e-mail,
// list markers step in by level.

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/pages/files_page.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/ui/draw.hpp"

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
