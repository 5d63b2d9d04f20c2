// Publishing and promotion from raw requests: what changes the updates
// folder and what is refused, with the refusal texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/updates/tests/service_fixture.hpp"

namespace quorvel::updates {
namespace {

using namespace testing;
namespace ua = proto::update_answer;
namespace ur = proto::update_request;
using p2p::testing::run;

bool is(const proto::UpdateAnswer& a, std::size_t index) { return a.index() == index; }
// Positions of Ready and Published among the alternatives of the UpdateAnswer variant; reordering
// those alternatives means changing these numbers.
constexpr std::size_t ready = 2, published = 3;

// A file that cannot be opened reads as an empty string, so comparing it with non-empty contents
// fails the test.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Publish, RefusalsAndWhatTheyLeaveBehind) {
  run([](auto) -> Task<void> {
    Service s;
    // Has to come before start, which hands the limits to the world it builds.
    s.limits.stall = std::chrono::milliseconds(500);
    co_await s.start();
    // A coroutine lambda keeps its captures in the closure object, so `publish` has to outlive the
    // calls awaited on it; being a local of the test, it does.
    auto publish = [&](const proto::SignedRelease& signed_release, const std::string& payload) -> Task<RawAnswers> {
      const proto::UpdateRequest request = ur::Publish{signed_release};
      co_return co_await ask(s.stranger, s.addr, request, payload);
    };
    std::string p42 = payload_of("macos", 42);
    auto r42 = s.signed_of("macos", 42);

    // A first publish, from a peer that is no device: the signature decides.
    auto first = co_await publish(r42, p42);
    // `ask` holds the payload back until the first answer is Ready, so two answers mean Ready,
    // then the bytes, then the verdict.
    CO_ASSERT_EQ(first.answers.size(), 2u);
    EXPECT_TRUE(is(first.answers[0], ready) && is(first.answers[1], published));
    EXPECT_EQ(s.releases().current_release("macos"), r42);
    EXPECT_EQ(read_all(s.releases().payload_path(r42.release)), p42);

    // The same release again: answered at once, nothing read.
    auto again = co_await publish(r42, p42);
    // Published in place of Ready makes `ask` return without sending the payload, although one was
    // passed.
    CO_ASSERT_EQ(again.answers.size(), 1u);
    EXPECT_TRUE(is(again.answers[0], published));

    // The signature still belongs to build 42. With build 43 in the record the release is newer
    // than the current one, so the signature is what gets it refused.
    proto::SignedRelease forged = r42;
    forged.release.build = 43;
    // Correctly signed for build 42, but size and hash come from another payload: same build
    // number, different contents.
    auto other_bytes = mesh::sign_release(s.release_key, release_of("macos", 42, "other bytes"));
    auto older = s.signed_of("macos", 41);
    auto reserved = mesh::sign_release(s.release_key, release_of("incoming", 50, "x"));
    struct Case {
      const char* what;
      proto::SignedRelease release;
      std::string payload;
      std::string refusal;
    } cases[] = {
        {"forged", forged, p42, "not signed with the release key"},
        {"older build", older, payload_of("macos", 41), "build 42 is already out"},
        {"same build, other bytes", other_bytes, "other bytes",
         "build 42 of macos is out already with other contents; publish the file as a new build"},
        {"the temporary files' name", reserved, "x", "no release can be called incoming"},
    };
    // Stands where the record of a target called "incoming" would go, so that the check after the
    // loop can tell whether a refused publish touched it.
    write_file(s.updates_dir() / "incoming.release", "a record on its way");
    for (const auto& c : cases) {
      auto r = co_await publish(c.release, c.payload);
      EXPECT_EQ(r.answers.size(), 1u) << c.what;  // refused before Ready
      EXPECT_EQ(refusal_of(r), c.refusal) << c.what;
    }
    EXPECT_EQ(read_all(s.updates_dir() / "incoming.release"), "a record on its way");
    EXPECT_EQ(s.releases().current_release("macos"), r42);

    // Payloads that do not match the record: refused after Ready, "incoming"
    // removed, the current release unchanged.
    auto r43 = s.signed_of("macos", 43);
    std::string p43 = payload_of("macos", 43);
    // Flipping one bit turns the leading "m" into "l" and keeps the length, so the size matches
    // and the hash has to catch it. The other case sends 15 of the 25 bytes and then finishes the
    // stream.
    std::string wrong = p43;
    wrong[0] ^= 1;
    struct Bad {
      const char* what;
      std::string payload;
      std::string refusal;
    } bad[] = {
        {"10 bytes short", p43.substr(0, p43.size() - 10), "the file ended early"},
        {"other bytes", wrong, "the file is not the one that was signed"},
    };
    // Both attempts use the record that is published successfully further down, so a failed
    // transfer must not use up build 43.
    for (const auto& b : bad) {
      auto r = co_await publish(r43, b.payload);
      CO_ASSERT_EQ(r.answers.size(), 2u);
      EXPECT_TRUE(is(r.answers[0], ready)) << b.what;
      EXPECT_EQ(refusal_of(r), b.refusal) << b.what;
      EXPECT_FALSE(fs::exists(s.updates_dir() / "incoming")) << b.what;
      EXPECT_EQ(s.releases().current_release("macos"), r42) << b.what;
    }

    // A disk that takes no bytes of "incoming" for 3 s, against a limit of
    // half a second: refused at the limit rather than when the disk answers.
    {
      // Far more than the FIFO's buffer holds, so the service's writes get stuck until the reader
      // starts draining.
      const std::string big(200'000, 's');
      auto r44 = mesh::sign_release(s.release_key, release_of("macos", 44, big));
      // mkfifo needs the name to be free, which the refusals above have ensured by removing
      // "incoming". At the end of the block the destructor joins the reader thread, so the rest of
      // the 3 s pause is spent there, after the time has been measured.
      SlowFile disk(s.updates_dir() / "incoming", std::chrono::seconds(3));
      const auto before = std::chrono::steady_clock::now();
      auto r = co_await publish(r44, big);
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << "the service waited for the disk";
      EXPECT_EQ(refusal_of(r), "the connection stalled");
      EXPECT_FALSE(fs::exists(s.updates_dir() / "incoming"));
      EXPECT_EQ(s.releases().current_release("macos"), r42);
    }

    // The next build archives the one it replaces.
    auto next = co_await publish(r43, p43);
    EXPECT_EQ(next.answers.size(), 2u);
    EXPECT_EQ(s.releases().current_release("macos"), r43);
    // The current record names build 43 by now, so build 42 can be found through its archived
    // record alone.
    EXPECT_EQ(s.releases().release_of_build("macos", 42), r42);
    co_await s.stop();
  });
}

TEST(Publish, OnePublishOrPromotionAtATime) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    auto r7 = s.signed_of("linux-x86_64", 7);
    const proto::UpdateRequest first = ur::Publish{r7};
    // Driven by hand instead of through `ask`, so that the first publish can be held open between
    // Ready and its payload while other requests arrive.
    auto conn = co_await dial(s.stranger, s.addr);
    auto stream = must(co_await conn->open_bi_stream());
    must(co_await proto::send_frame(*stream.send, first));
    auto got_ready = must(co_await mesh::read_update_answer(*stream.recv, std::chrono::seconds(60)));
    EXPECT_TRUE(is(got_ready, ready));

    // Another target than the open publish: the exclusion covers the whole service and not just
    // one platform.
    const proto::UpdateRequest second = ur::Publish{s.signed_of("macos", 7)};
    // Build 7 is not stored yet and two platforms are absent from the list, but the answer is
    // about the running publish: that check comes before those on the list.
    const proto::UpdateRequest promote = ur::Promote{{proto::SignedRelease{r7.release, s.stable_sig_of(r7.release)}}};
    for (const auto* request : {&second, &promote}) {
      auto r = co_await ask(s.stranger, s.addr, *request);
      EXPECT_EQ(refusal_of(r), "another release is being published");
    }

    std::string payload = payload_of("linux-x86_64", 7);
    // The stream is not finished after the payload. Published arrives anyway, so the service goes
    // by the size in the record and does not wait for the end of the stream.
    must(co_await write_all(*stream.send, crypto::as_bytes(payload)));
    auto done = must(co_await mesh::read_update_answer(*stream.recv, std::chrono::seconds(60)));
    EXPECT_TRUE(is(done, published));
    conn->close(0, "done");
    // The request refused a moment ago now gets past Ready, so the finished publish has given up
    // its turn.
    auto now = co_await ask(s.stranger, s.addr, second, payload_of("macos", 7));
    EXPECT_EQ(now.answers.size(), 2u);
    co_await s.stop();
  });
}

TEST(Promote, ChecksInTheirOrderAndStableNeverGoesBack) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    std::map<std::string, proto::SignedRelease> b5;
    // Dev releases without a stable record, so that the loop after the refusals can show that none
    // of them promoted anything.
    for (auto t : platform_targets) b5[std::string(t)] = s.place(t, 5, true, false);
    auto notes = s.place("notes", 5, true, false);
    // Puts the channel signature where the release signature normally sits; a promotion request
    // carries its releases in this form.
    auto for_stable = [&](const proto::Release& r) { return proto::SignedRelease{r, s.stable_sig_of(r)}; };
    auto entry = [&](std::string_view t) { return for_stable(b5[std::string(t)].release); };
    // These copies are altered first and signed for stable afterwards by `for_stable`. Their
    // signatures are therefore valid, and the refusals come from the checks on the contents.
    proto::Release other_version = b5["windows-x86_64"].release;
    other_version.version = "9.9";
    proto::Release build6 = b5["linux-x86_64"].release;
    build6.build = 6;

    // The texts pin the order of the checks. Build 6 was never stored, yet the mixed builds are
    // reported; the list with the altered windows-x86_64 record also lacks linux-x86_64, yet the
    // difference is reported first.
    struct Case {
      const char* what;
      std::vector<proto::SignedRelease> list;
      std::string refusal;
    } cases[] = {
        {"empty", {}, "nothing to promote"},
        {"release signature only", {b5["macos"]}, "not signed with the release key for stable"},
        {"two builds", {entry("macos"), for_stable(build6)}, "builds 5 and 6 cannot become stable together"},
        {"notes", {entry("macos"), for_stable(notes.release)}, "there are no releases for notes"},
        {"twice", {entry("macos"), entry("macos")}, "macos is there twice"},
        {"differs before missing",
         {for_stable(other_version), entry("macos")},
         "build 5 for windows-x86_64 is not the one stored"},
        {"missing",
         {entry("macos"), entry("windows-x86_64")},
         "build 5 cannot become stable without linux-x86_64: all platforms ship together"},
    };
    for (const auto& c : cases) {
      const proto::UpdateRequest request = ur::Promote{c.list};
      auto r = co_await ask(s.stranger, s.addr, request);
      EXPECT_EQ(refusal_of(r), c.refusal) << c.what;
    }
    for (auto t : platform_targets) EXPECT_FALSE(s.releases().stable_release(t)) << t;

    const proto::UpdateRequest all = ur::Promote{{entry("linux-x86_64"), entry("macos"), entry("windows-x86_64")}};
    auto promoted = co_await ask(s.stranger, s.addr, all);
    CO_ASSERT_EQ(promoted.answers.size(), 1u);
    EXPECT_TRUE(is(promoted.answers[0], published));
    // The stable record keeps the stored release with its original release signature, not the
    // channel signature that the request carried in that place.
    for (auto t : platform_targets) EXPECT_EQ(s.releases().stable_release(t)->signed_, b5[std::string(t)]) << t;

    // Promoting it again writes nothing.
    struct stat before {};
    ::stat((s.updates_dir() / "macos.stable").c_str(), &before);
    auto again = co_await ask(s.stranger, s.addr, all);
    EXPECT_TRUE(is(again.answers.at(0), published));
    struct stat after {};
    ::stat((s.updates_dir() / "macos.stable").c_str(), &after);
    // A record replaced by renaming a new file over it would have another inode, so an equal one
    // shows that the file was left alone even if the contents would have been the same.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // One platform at 6 on stable: build 5 cannot come back.
    s.place("macos", 6, true, true);
    // Only macos has moved on to 6, while the other two are still at 5 on stable: one platform
    // that would go back is enough to refuse the whole list.
    auto back = co_await ask(s.stranger, s.addr, all);
    EXPECT_EQ(refusal_of(back), "build 6 is on stable already; stable never goes back");
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::updates
