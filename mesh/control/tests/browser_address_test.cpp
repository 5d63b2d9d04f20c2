// Opening addresses in the browser through a stand-in opener on PATH, the
// state parameter the browser brings back, and the sign-in page's progress.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "mesh/control/browser_address.hpp"

namespace quorvel::mesh {
namespace {

// PATH holds only a folder of the test's, with an xdg-open that writes its
// argument to "opened" when `with_opener`.
class OpenerPath {
 public:
  // The old PATH is saved before the body replaces it, and the destructor puts it back for the
  // next test.
  explicit OpenerPath(bool with_opener) : old_(getenv("PATH") ? getenv("PATH") : "") {
    if (with_opener) {
      const auto script = dir_ / "xdg-open";
      // PATH will hold only this folder, so the script names /bin/mv in full. It writes to
      // "opened.tmp" and then renames, so opened() never finds a half-written file. The temporary
      // stream closes at the end of the statement, before anything can run the script.
      std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_ / "opened.tmp").string()
                            << "\"\n/bin/mv \"" << (dir_ / "opened.tmp").string() << "\" \""
                            << (dir_ / "opened").string() << "\"\n";
      ::chmod(script.c_str(), 0755);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~OpenerPath() { ::setenv("PATH", old_.c_str(), 1); }

  // What the opener was given; waits for it (bounded only against a hang).
  std::string opened() const {
    // The opener is a process of its own and may still be running when the call under test
    // returns, hence the polling.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ / "opened") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the file never came, the stream fails to open and the text is empty, so the caller's
    // comparison fails instead of hanging.
    std::ifstream in(dir_ / "opened");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  quorvel::testing::TempDir dir_;
  std::string old_;
};

std::string text_of(const Result<void>& r) { return r ? "opened" : r.error().text(); }

TEST(SignInAddress, OnlyWebAddressesGoToTheBrowser) {
  // An opener is present, so the refusals below come from the check of the address and not from a
  // missing program.
  OpenerPath path(true);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ftp://example.com/x", "not a web address: ftp://example.com/x"},
      {"file:///etc/passwd", "not a web address: file:///etc/passwd"},
  };
  for (const auto& [address, text] : refused) EXPECT_EQ(text_of(open_sign_in_address(address)), text);
  const auto no_scheme = text_of(open_sign_in_address("example.com/sign-in"));
  EXPECT_TRUE(no_scheme.starts_with("the sign-in address: ")) << no_scheme;

  // The scheme is accepted in capitals, and the opener gets the address character for character:
  // "&" does not split it and "%27" is not decoded.
  EXPECT_EQ(text_of(open_sign_in_address("HTTPS://example.com/sign-in?state=ab&x=%271%27")), "opened");
  EXPECT_EQ(path.opened(), "HTTPS://example.com/sign-in?state=ab&x=%271%27");
}

TEST(SignInAddress, WithoutAnOpenerNothingStarts) {
  OpenerPath path(false);
  // The folder on PATH is empty, so no opener can be found. The two functions report this with
  // different openings, and the test pins both.
  const auto signing_in = text_of(open_sign_in_address("https://example.com/"));
  EXPECT_TRUE(signing_in.starts_with("starting the browser: ")) << signing_in;
  const auto other = text_of(open_browser("https://example.com/"));
  EXPECT_TRUE(other.starts_with("no browser opened: ")) << other;
}

TEST(SignInAddress, AnyAddressOpensUnchecked) {
  OpenerPath path(true);
  // The semicolon and the tilde arrive as plain text in a single argument, which shows that no
  // shell reads the address on the way.
  EXPECT_EQ(text_of(open_browser("console; rm -rf ~")), "opened");
  EXPECT_EQ(path.opened(), "console; rm -rf ~");
}

TEST(SignInState, TheFirstStatePieceDecodedAsFormData) {
  // Splitting comes before decoding: "a%2Bb" gives "a+b", while a bare "+" gives a space. Names
  // are decoded too, so "st%61te" matches, but "stat" does not. A piece without a value gives an
  // empty text, a missing one gives nothing. The byte FF is not valid UTF-8 and turns into U+FFFD,
  // and a lone "%" stays as it is.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/quorvel?x=1&state=a%2Bb&state=z", "a+b"},
      {"/quorvel?state=a+b", "a b"},
      {"/quorvel", std::nullopt},
      {"/quorvel?stat=1", std::nullopt},
      {"/quorvel?&&state=", ""},
      {"/quorvel?state", ""},
      {"/quorvel?st%61te=%E2%82%AC", "\u20AC"},
      {"/quorvel?state=%FFok", "\uFFFDok"},
      {"/quorvel?state=100%", "100%"},
  };
  for (const auto& [target, value] : cases) EXPECT_EQ(sign_in_state_param(target), value) << target;
}

TEST(SignInListener, ItsFailureNamesThePortAndAnotherSignIn) {
  // The port and the hint come first and the original error's text stays at the end, after a
  // colon.
  const Error error = listener_failure(Error("address already in use"), 41641);
  EXPECT_EQ(error.text(),
            "listening on 127.0.0.1:41641 for the browser; is another sign-in running on this computer?: address "
            "already in use");
}

}  // namespace
}  // namespace quorvel::mesh
