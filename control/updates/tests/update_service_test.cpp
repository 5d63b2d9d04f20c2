// The update service over real endpoints on loopback, from real clients:
// the update commands, the device's offer check and download, and raw
// requests for the refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "control/updates/commands.hpp"
#include "control/updates/tests/service_fixture.hpp"
#include "proto/diag.hpp"

namespace quorvel::updates {
namespace {

using namespace testing;
namespace ua = proto::update_answer;
namespace ur = proto::update_request;
using p2p::testing::run;
using p2p::testing::sleep_ms;

// The same loopback endpoint settings the test service uses, so the update commands stay on the
// local machine.
PublisherOptions loopback_publisher() { return PublisherOptions{loopback_options()}; }

fs::path write_payload(const fs::path& dir, std::string_view name, std::string_view bytes) {
  fs::path p = dir / name;
  write_file(p, bytes);
  return p;
}

// Follows one build through the whole path: published for each platform, held back from a stable
// network, promoted for the platforms together, then offered, downloaded and compared byte by
// byte. The steps depend on each other, so the publications must succeed before the promotion,
// which the service refuses if a platform has no stored build 7.
TEST(UpdateService, PublishedAndPromotedReleaseIsDownloadedAndVerifies) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    fs::path work = make_temp_dir();
    // The key text ends in a newline, as the contents of a text file would, and the commands have
    // to accept it in that form.
    std::string ticket = s.ticket(), key = s.secret_hex() + "\n";
    std::string linux_target = "linux-x86_64";
    auto publisher = loopback_publisher();
    for (auto target : platform_targets) {
      std::ostringstream out;
      // The padding adds 200,000 bytes to each payload, and the expected output below adds the
      // same number to the size it reports.
      auto file = write_payload(work, target, payload_of(target, 7) + std::string(200'000, 'x'));
      std::string t(target);
      auto published = co_await update_publish(file, t, 7, ticket, key, out, publisher);
      CO_ASSERT_TRUE(published);
      EXPECT_EQ(out.str(), fmt::format("published {} 0.5.0-beta (build 7), {} bytes\n", target,
                                       payload_of(target, 7).size() + 200'000));
    }
    // The same file again is answered at once, and still reported.
    {
      // The service finds that its current release equals the one sent and answers Published
      // without Ready first, so no payload has to be transferred for the command to report
      // success.
      std::ostringstream out;
      std::string t = "macos";
      fs::path same = work / "macos";
      auto again = co_await update_publish(same, t, 7, ticket, key, out, publisher);
      EXPECT_TRUE(again);
      EXPECT_TRUE(out.str().starts_with("published macos"));
    }
    // Before the promotion the stable network is offered nothing.
    auto none = co_await mesh::check_channel_release(s.device, s.addr, s.release_key.public_key(), linux_target);
    // Two levels are checked: the question itself succeeded, and the optional inside it is empty.
    // A refusal or a lost connection would fail here instead of passing for "no update".
    CO_ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    std::ostringstream promoted;
    // One promotion names the build and covers the three platforms, because the service refuses a
    // list that leaves one out.
    auto promote = co_await update_promote(7, ticket, key, promoted, publisher);
    CO_ASSERT_TRUE(promote);
    EXPECT_EQ(promoted.str(),
              "stable now: windows-x86_64 0.5.0-beta (build 7)\nstable now: macos 0.5.0-beta (build 7)\n"
              "stable now: linux-x86_64 0.5.0-beta (build 7)\n");

    auto offer = co_await mesh::check_channel_release(s.device, s.addr, s.release_key.public_key(), linux_target);
    // Both the result and the optional inside it must hold a value before the offer is
    // dereferenced below and handed to the download.
    CO_ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->release.version, "0.5.0-beta");
    EXPECT_EQ((*offer)->release.build, 7u);
    // Another key than the one the service holds does not make it Quorvel's.
    auto foreign = co_await mesh::check_channel_release(s.device, s.addr, crypto::SecretKey::generate().public_key(),
                                                        linux_target);
    // The service and its answer are the same as before and just the expected key differs, so this
    // failure comes from the device's own signature check and not from a refusal by the service.
    CO_ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "the offered update is not signed by Quorvel for its channel");

    fs::path got = work / "downloaded";
    auto downloaded = co_await mesh::download_release(s.device, s.addr, **offer, got);
    CO_ASSERT_TRUE(downloaded);
    std::ifstream in(got, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, payload_of("linux-x86_64", 7) + std::string(200'000, 'x'));
    // The hash is taken over the bytes read back from disk, which ties the finished file to the
    // signed release and not just to what the test sent.
    EXPECT_EQ(crypto::sha256(crypto::as_bytes(bytes)), (*offer)->release.sha256);

    // With an error code, a failed cleanup does not throw out of the coroutine before the service
    // is stopped.
    std::error_code ec;
    fs::remove_all(work, ec);
    co_await s.stop();
  });
}

// What a download says of its own file: the cause of a file it could not
// create or sync, and a file that takes no bytes for longer than the limit.
TEST(UpdateService, ADownloadSaysWhatWentWrongWithItsFile) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    // One mebibyte is far more than a pipe holds by default, so the stalled case below cannot
    // finish by filling the pipe's buffer.
    const std::string payload(1 << 20, 'u');
    proto::Release r = release_of("linux-x86_64", 3, payload);
    const auto current = mesh::sign_release(s.release_key, r);
    // The payload and its record are put straight into the service's folder, without a
    // publication. That is enough for a download: the service matches the requested hash against
    // the current record and then opens the payload path of that release.
    fs::create_directories(s.updates_dir());
    write_file(s.releases().payload_path(r), payload);
    write_bytes(s.updates_dir() / "linux-x86_64.release", proto::encode_body(current));
    const fs::path work = make_temp_dir();
    mesh::UpdateLimits limits;
    // Half a second keeps the test short, yet is well under the 3 s that the slow file below holds
    // back its reader.
    limits.stall = std::chrono::milliseconds(500);

    // No folder to create it in.
    const fs::path nowhere = work / "missing" / "quorvel.deb";
    // An empty callback, so these two downloads report no progress. It is a named value because it
    // is passed to a coroutine.
    const std::function<void(std::uint64_t)> none;
    auto missing = co_await mesh::download_release(s.device, s.addr, current, nowhere, none, limits);
    CO_ASSERT_FALSE(missing);
    // The path in the message shows that the download writes beside its destination, under the
    // same name with .qvpart added, and not to the destination itself.
    EXPECT_EQ(missing.error().text(), "creating " + nowhere.string() + ".qvpart: No such file or directory");

    // A file that takes every byte at once but cannot be synced (a pipe):
    // the system's reason, and the file is left.
    const fs::path piped = work / "piped.deb";
    {
      // The pipe stands where the download will open its partial file. With no delay it takes the
      // bytes as they come, so the first thing to fail is the sync, which a pipe answers with
      // EINVAL.
      SlowFile fifo(fs::path(piped.string() + ".qvpart"), std::chrono::milliseconds(0));
      auto unsynced = co_await mesh::download_release(s.device, s.addr, current, piped, none, limits);
      CO_ASSERT_FALSE(unsynced);
      EXPECT_EQ(unsynced.error().text(), "Invalid argument") << "the storage's own error";
    }
    EXPECT_TRUE(fs::exists(piped.string() + ".qvpart")) << "a file that was not synced stays";
    // The destination name may appear only after a successful sync, so a failed sync must leave
    // nothing under it.
    EXPECT_FALSE(fs::exists(piped));

    // A file that takes no bytes for 3 s, against a limit of half a second.
    const fs::path stalled = work / "stalled.deb";
    // Written by the progress callback through a reference, so it has to outlive the download,
    // which is why it is declared outside the block.
    std::uint64_t reached = 0;
    {
      SlowFile fifo(fs::path(stalled.string() + ".qvpart"), std::chrono::seconds(3));
      const auto before = std::chrono::steady_clock::now();
      std::function<void(std::uint64_t)> progress = [&](std::uint64_t n) { reached = n; };
      // The task is built first and awaited on the next line, so the moved callback is already in
      // the coroutine's hands when the wait begins.
      auto downloading = mesh::download_release(s.device, s.addr, current, stalled, std::move(progress), limits);
      auto held = co_await std::move(downloading);
      const auto waited = std::chrono::steady_clock::now() - before;
      CO_ASSERT_FALSE(held);
      EXPECT_EQ(held.error().text(), "the connection stalled");
      // The limit should end the download after about 0.5 s. A download that first waited for its
      // blocked write to return would need the full 3 s and fail here.
      EXPECT_LT(waited, std::chrono::seconds(3)) << "the download waited for the file";
      // A stall removes the partial file, unlike the failed sync above, which leaves it.
      EXPECT_FALSE(fs::exists(stalled.string() + ".qvpart")) << "the partial file is gone";
    }
    // The progress must stop short of 1,048,576 bytes, which shows that the download ended in the
    // middle of the file and not after its last piece.
    EXPECT_LT(reached, payload.size());
    std::error_code ec;
    fs::remove_all(work, ec);
    co_await s.stop();
  });
}

// A download holds its place until its payload is sent, and the service does not queue for a
// place: the request after the sixteenth is answered with a refusal at once. The test holds
// sixteen open, asks once more, and then reads the sixteen to the end to show that the refusal did
// not disturb them.
TEST(UpdateService, SeventeenthConcurrentDownloadIsRefused) {
  run([](auto ex) -> Task<void> {
    // Small windows, so that a download waits for its reader after a few
    // pieces and sixteen of them stay open at once.
    auto server_options = loopback_options();
    server_options.send_buffer_bytes = 64 * 1024;
    auto client_options = loopback_options();
    client_options.stream_window_bytes = 64 * 1024;
    Service s;
    co_await s.start(server_options, client_options);
    // Two mebibytes are 32 times the 64 KiB window, so the service cannot hand the whole payload
    // to the transport and stays in its send loop, with its place taken, until the test reads.
    std::string payload(1 << 21, 'p');
    // One odd byte in an otherwise uniform payload makes shifted data visible; without it, bytes
    // delivered at the wrong offset would still compare equal.
    payload[12345] = 'q';
    // Signs the release and places its payload and current record in the service's folder
    // directly, then keeps the signed form, whose hash the requests below must name.
    auto current = [&] {
      proto::Release r = release_of("linux-x86_64", 3, payload);
      auto signed_release = mesh::sign_release(s.release_key, r);
      fs::create_directories(s.updates_dir());
      write_file(s.releases().payload_path(r), payload);
      write_bytes(s.updates_dir() / "linux-x86_64.release", proto::encode_body(signed_release));
      return signed_release;
    }();

    // Keeps the connection beside its stream, so that a download stays open while the later ones
    // are started.
    struct Held {
      std::shared_ptr<p2p::Connection> conn;
      p2p::QuicBiStream stream;
    };
    std::vector<Held> held;
    // The service accepts one stream per connection, so sixteen downloads need sixteen
    // connections.
    for (int i = 0; i < 16; ++i) {
      auto conn = co_await dial(s.device, s.addr);
      auto stream = must(co_await conn->open_bi_stream());
      proto::UpdateRequest request = ur::Download{"linux-x86_64", current.release.sha256};
      must(co_await proto::send_frame(*stream.send, request));
      must(co_await stream.send->finish());
      // The service takes a download place before it answers Sending, so after this answer the
      // place is known to be held. The payload follows on the same stream and is left unread for
      // now.
      auto answer = must(co_await mesh::read_update_answer(*stream.recv, std::chrono::seconds(60)));
      EXPECT_TRUE(std::holds_alternative<ua::Sending>(answer));
      held.push_back({conn, std::move(stream)});
    }
    while (s.updates->free_downloads() != 0) co_await sleep_ms(5);

    proto::UpdateRequest seventeenth = ur::Download{"linux-x86_64", current.release.sha256};
    // A new connection from the same device, which is enrolled and names a valid target and hash,
    // so the number of places is the one reason left to refuse it.
    auto refused = co_await ask(s.device, s.addr, seventeenth);
    EXPECT_EQ(refusal_of(refused), "too many downloads right now; try again later");

    // Reading opens the window again and lets the service go on from where it waited. This has to
    // happen within the service's stall limit, which runs for each piece it is sending.
    for (auto& h : held) {
      std::string got(payload.size(), '\0');
      must(co_await read_exact(*h.stream.recv, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
      EXPECT_TRUE(got == payload);
      std::uint8_t extra[1];
      EXPECT_EQ(must(co_await h.stream.recv->read_some(extra)), 0u);  // exactly size bytes
      h.conn->close(0, "done");
    }
    co_await s.stop();
  });
}

// Enrolment is checked before the name, and the name before the release is looked up. The cases
// walk through these steps for each kind of device question, and the rest of the test covers an
// unknown but well-formed name, the question that needs no enrolment, and the size limit of a
// request.
TEST(UpdateService, DeviceQuestionsNeedAnEnrolledDeviceAndATargetName) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    // No release is placed in this service, so a download for macos matches neither a current nor
    // a stable record, whatever hash it names.
    std::array<std::uint8_t, 32> digest{};
    // The refused names are one with a capital letter, one of 33 characters and an empty one. The
    // stranger's cases use a good name, so that enrolment alone explains their refusal.
    struct Case {
      proto::UpdateRequest request;
      bool from_device;
      std::string refusal;
    } cases[] = {
        {ur::NewestForTarget{"macos"}, false, "this device is not enrolled"},
        {ur::NewestInChannel{"macos"}, false, "this device is not enrolled"},
        {ur::Download{"macos", digest}, false, "this device is not enrolled"},
        {ur::NewestForTarget{"Macos"}, true, "no such target"},
        {ur::NewestInChannel{std::string(33, 'a')}, true, "no such target"},
        {ur::Download{"", digest}, true, "no such target"},
        {ur::Download{"macos", digest}, true, "there is a newer version by now; check again"},
    };
    for (auto& c : cases) {
      // Each case gets its own connection, opened by the enrolled device or by the stranger.
      auto r = co_await ask(c.from_device ? s.device : s.stranger, s.addr, c.request);
      EXPECT_EQ(refusal_of(r), c.refusal) << proto::diag_text(c.request);
    }
    // A well-formed name that nothing uses finds nothing; a stranger may ask
    // for a build.
    const proto::UpdateRequest nothing = ur::NewestForTarget{"nothing-here"};
    auto latest = co_await ask(s.device, s.addr, nothing);
    // Exactly one answer must have arrived before the first is read. It is an empty Latest and not
    // a refusal: a name without releases is no error.
    CO_ASSERT_EQ(latest.answers.size(), 1u);
    EXPECT_EQ(latest.answers[0], proto::UpdateAnswer(ua::Latest{}));
    // The service handles this question before it looks at enrolment, so the stranger gets an
    // answer, here an empty list because build 5 was not published.
    const proto::UpdateRequest build_5 = ur::Stored{5};
    auto stored = co_await ask(s.stranger, s.addr, build_5);
    CO_ASSERT_EQ(stored.answers.size(), 1u);
    EXPECT_EQ(stored.answers[0], proto::UpdateAnswer(ua::Stored{}));

    // A request over 4,096 bytes is not answered at all.
    std::vector<std::uint8_t> big =
        proto::encode_body(proto::UpdateRequest(ur::NewestForTarget{std::string(4093, 'a')}));
    // One byte for the variant, two for the length of the text and 4,093 for the text itself make
    // 4,096, exactly the limit.
    CO_ASSERT_EQ(big.size(), 4096u);
    auto at_limit = co_await exchange(s.device, s.addr, big);
    // At the limit the request is still read and decoded. It then fails on its name, and that
    // refusal proves that the size was accepted.
    EXPECT_EQ(refusal_of(at_limit), "no such target");
    big.push_back(0);  // one byte more, after the text: it would decode
    auto over = co_await exchange(s.device, s.addr, big);
    // The service stops at the frame's length and ends the exchange without sending anything, so
    // there is no refusal to read.
    EXPECT_TRUE(over.answers.empty());
    co_await s.stop();
  });
}

// An update service that answers every question with one refusal of
// `text_bytes` bytes.
struct Wordy : p2p::ProtocolHandler {
  // Read anew for each connection, so a test can change it between two queries without starting
  // another service.
  std::size_t text_bytes = 0;
  // The outcomes of reading and sending are ignored, since the device's side is what is being
  // tested. Waiting for the close at the end keeps the handler from returning before the device
  // has had time to read the answer.
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return;
    (void)co_await proto::recv_frame_limited<proto::UpdateRequest>(*stream->recv, 4096);
    const proto::UpdateAnswer answer = ua::Refused{std::string(text_bytes, 'x')};
    (void)co_await proto::send_frame(*stream->send, answer);
    (void)co_await stream->send->finish();
    (void)co_await conn->closed();
  }
};

// The limit holds in the device's direction too: an answer that fills 4,096 bytes is read, and one
// a single byte longer fails as a frame error before its text is looked at.
TEST(UpdateService, DevicesReadAnswersOfAtMostFourKilobytes) {
  run([](auto ex) -> Task<void> {
    auto wordy = std::make_shared<Wordy>();
    // The service's endpoint names the update protocol so that it can be dialled for it; the
    // device below names none, because it makes connections and accepts none.
    auto service = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(update_protocol)},
                                            loopback_options()));
    p2p::Router router(ex, service);
    router.add(std::string(update_protocol), wordy);
    router.start();
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    // The address pairs the service's id with the local address it was bound to, which is known
    // only after the bind.
    const mesh::ControlAddress at{service->id(), {service->local_addr()}};
    // Named values: coroutine arguments are not passed as temporaries.
    const proto::UpdateRequest question = ur::NewestInChannel{"macos"};
    // The variant byte and two bytes of length: 4093 bytes of text fill 4096.
    wordy->text_bytes = 4093;
    auto fits = co_await mesh::query_update_service(device, at, question);
    CO_ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, proto::UpdateAnswer(ua::Refused{std::string(4093, 'x')}));
    wordy->text_bytes = 4094;
    auto over = co_await mesh::query_update_service(device, at, question);
    CO_ASSERT_FALSE(over);
    // One variant byte, two length bytes and 4,094 bytes of text make the 4,097 that the message
    // names.
    EXPECT_EQ(over.error().text(), "a frame of 4097 bytes exceeds the limit");
    // The device closes first, which ends the wait for the close in the handler, so the router has
    // no connection left open when it shuts down.
    co_await device->close();
    (void)co_await router.shutdown();
    co_await service->close();
  });
}

// An update service that answers the channel question with `channel`, or,
// without one, closes the connection on it as a service that does not know
// it does; and the question for the newest release with `latest`.
struct Scripted : p2p::ProtocolHandler {
  // Empty stands for a service that does not know the channel question. This differs from an Offer
  // without a release, which is an answer and must not lead the device to ask for the newest
  // release.
  std::optional<proto::UpdateAnswer> channel;
  proto::UpdateAnswer latest = ua::Latest{};
  // Counts the questions for the newest release, which shows whether the device fell back to it.
  // It is atomic because the handler raises it while the test resets and reads it.
  std::atomic<int> asked_newest{0};
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return;
    auto request = co_await proto::recv_frame_limited<proto::UpdateRequest>(*stream->recv, 4096);
    if (!request) co_return;
    // Any request other than the one for the newest release is treated as the channel question.
    const bool newest = std::holds_alternative<ur::NewestForTarget>(*request);
    if (newest) ++asked_newest;
    if (!newest && !channel) {
      conn->close(1, "no such question");
      co_return;
    }
    // The channel's answer is dereferenced only when the request was not for the newest release,
    // and the check above has already left if it was empty.
    const proto::UpdateAnswer answer = newest ? latest : *channel;
    (void)co_await proto::send_frame(*stream->send, answer);
    (void)co_await stream->send->finish();
    (void)co_await conn->closed();
  }
};

// The one check of an offered release, in its order: the service's
// refusal or an unexpected answer, the signature, then the target; and the
// newest release of the target when the channel question goes unanswered.
TEST(UpdateService, AnOfferedReleaseIsCheckedForItsSignatureThenItsTarget) {
  // One scripted service serves the whole table. Each case sets its two answers, lets the device
  // check once, and compares both the outcome and whether the second question was asked.
  run([](auto ex) -> Task<void> {
    auto scripted = std::make_shared<Scripted>();
    auto service = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(update_protocol)},
                                            loopback_options()));
    p2p::Router router(ex, service);
    router.add(std::string(update_protocol), scripted);
    router.start();
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    const mesh::ControlAddress at{service->id(), {service->local_addr()}};
    const auto key = crypto::SecretKey::generate();
    const auto other = crypto::SecretKey::generate();
    const auto for_linux = mesh::sign_release(key, release_of("linux-x86_64", 9, "linux"));
    const auto mac = mesh::sign_release(key, release_of("macos", 9, "mac"));
    // Wraps a signed release as an offer for stable, with a second signature that covers the
    // release together with its channel.
    const auto stable = [&](const proto::SignedRelease& r) {
      auto sig = mesh::sign_channel_release(key, r.release, proto::UpdateChannel::Stable);
      return proto::ChannelRelease{proto::UpdateChannel::Stable, r, {sig.begin(), sig.end()}};
    };
    // This offer has two faults, an empty channel signature and the wrong system. The error
    // expected for it is the one about the signature, which fixes the order of the two checks.
    auto unpromoted = stable(mac);
    unpromoted.channel_sig.clear();
    // When the error is null the check must succeed with exactly what is in taken, and an empty
    // taken then means that there is no update. The last field says whether the fallback question
    // is expected.
    struct Case {
      const char* what;
      std::optional<proto::UpdateAnswer> channel;
      proto::UpdateAnswer latest;
      std::optional<proto::SignedRelease> taken;
      const char* error;  // when not taken
      bool asks_newest;
    };
    const Case cases[] = {
        {"the channel's release", ua::Offer{stable(for_linux)}, ua::Latest{}, for_linux, nullptr, false},
        {"no release in the channel", ua::Offer{}, ua::Latest{for_linux}, std::nullopt, nullptr, false},
        {"for another system", ua::Offer{stable(mac)}, ua::Latest{}, std::nullopt,
         "the offered update is for another system", false},
        {"not promoted, and for another system", ua::Offer{unpromoted}, ua::Latest{}, std::nullopt,
         "the offered update is not signed by Quorvel for its channel", false},
        {"refused", ua::Refused{"no such target"}, ua::Latest{}, std::nullopt, "no such target", false},
        {"another answer", ua::Sending{}, ua::Latest{}, std::nullopt, "unexpected answer: Sending", false},
        {"a service without the channel question", std::nullopt, ua::Latest{for_linux}, for_linux, nullptr, true},
        {"nothing newest either", std::nullopt, ua::Latest{}, std::nullopt, nullptr, true},
        {"the newest not signed", std::nullopt, ua::Latest{mesh::sign_release(other, for_linux.release)}, std::nullopt,
         "the offered update is not signed by Quorvel", true},
        {"the newest for another system", std::nullopt, ua::Latest{mac}, std::nullopt,
         "the offered update is for another system", true},
    };
    // The answers and the counter belong to the shared handler, so they are set again for each
    // case; a count left from an earlier case would hide or fake a fallback.
    for (const auto& c : cases) {
      scripted->channel = c.channel;
      scripted->latest = c.latest;
      scripted->asked_newest = 0;
      auto checked = co_await mesh::check_channel_release(device, at, key.public_key(), "linux-x86_64");
      if (c.error) {
        // The word "taken" fills in for an error text when the check succeeded, so a wrong success
        // shows up as a mismatch without reading an error that is not there.
        EXPECT_EQ(checked ? std::string("taken") : checked.error().text(), c.error) << c.what;
      } else {
        EXPECT_EQ(checked, Result<std::optional<proto::SignedRelease>>(c.taken))
            << c.what << ": " << (checked ? "" : checked.error().text());
      }
      // The fallback is for a channel question that got no answer. A refusal, an empty offer or a
      // bad signature must not cause it, so the count stays at 0 for those.
      EXPECT_EQ(scripted->asked_newest.load(), c.asks_newest ? 1 : 0) << c.what;
    }
    co_await device->close();
    (void)co_await router.shutdown();
    co_await service->close();
  });
}

// The network's channel decides what is offered, but not what may be downloaded. The network
// starts on stable and is on dev at the end, and the same question about macos must then give 5
// instead of 4.
TEST(UpdateService, ChannelOfTheNetworkDecidesTheOffer) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    // Build 4 stable, build 5 current, notes only on dev.
    auto place = [&](std::string_view target, std::uint64_t build, bool current, bool stable) {
      s.place(target, build, current, stable);
    };
    // The macos target gets two records: build 4 is its stable release and build 5 its current
    // one. The targets placed after it have a current release and no stable one.
    place("macos", 4, false, true);
    place("macos", 5, true, false);
    place("notes", 5, true, false);
    place("windows-x86_64", 5, true, false);

    // Gives the build number out of either form of answer. A refusal, an empty answer and a
    // missing one all become nullopt. The request is taken by reference into a coroutine, so it
    // must be a named value that outlives the wait.
    auto build_of = [&](const proto::UpdateRequest& request) -> Task<std::optional<std::uint64_t>> {
      auto r = co_await ask(s.device, s.addr, request);
      if (r.answers.size() != 1) co_return std::nullopt;
      if (auto* l = std::get_if<ua::Latest>(&r.answers[0]); l && l->release) co_return l->release->release.build;
      if (auto* o = std::get_if<ua::Offer>(&r.answers[0]); o && o->release) co_return o->release->signed_.release.build;
      co_return std::nullopt;
    };
    const proto::UpdateRequest offer_macos = ur::NewestInChannel{"macos"}, latest_notes = ur::NewestForTarget{"notes"},
                               offer_windows = ur::NewestInChannel{"windows-x86_64"};
    EXPECT_EQ(co_await build_of(offer_macos), 4u);
    // The notes have no stable release, yet a network on stable gets their current build 5. The
    // windows target is in the same position and is offered nothing, so the fallback does not
    // extend to it.
    EXPECT_EQ(co_await build_of(latest_notes), 5u);
    EXPECT_EQ(co_await build_of(offer_windows), std::nullopt);
    // Both payloads can be fetched from either channel.
    for (auto channel : {proto::UpdateChannel::Stable, proto::UpdateChannel::Dev}) {
      s.set_channel(channel);
      // The service compares the requested hash with the current and the stable release without
      // asking for the channel. A device can therefore still fetch what it was offered just before
      // its network changed channel.
      for (std::uint64_t build : {4, 5}) {
        auto r = release_of("macos", build, payload_of("macos", build));
        const proto::UpdateRequest download = ur::Download{"macos", r.sha256};
        auto got = co_await ask(s.device, s.addr, download);
        CO_ASSERT_TRUE(!got.answers.empty());
        EXPECT_TRUE(std::holds_alternative<ua::Sending>(got.answers[0])) << build;
      }
    }
    // The loop above left the network on dev, its last value, so this expectation depends on
    // running after it.
    EXPECT_EQ(co_await build_of(offer_macos), 5u);
    co_await s.stop();
  });
}

// The channel lookup has three outcomes: stable, not stable, and failed. The third must reach the
// device as a refusal, since reading it as "not stable" would hand a stable network the dev
// release.
TEST(UpdateService, StoreFailureReadingTheChannelIsNotTheDevChannel) {
  run([](auto) -> Task<void> {
    Service s;
    co_await s.start();
    s.set_channel(proto::UpdateChannel::Stable);
    fs::create_directories(s.updates_dir());
    auto payload = payload_of("macos", 9);
    // Build 9 is placed as the current release with no stable record beside it. If the failure
    // were taken for the dev channel, the answer would carry this release and the refusal check
    // would fail.
    auto dev_only = mesh::sign_release(s.release_key, release_of("macos", 9, payload));
    write_file(s.releases().payload_path(dev_only.release), payload);
    write_bytes(s.updates_dir() / "macos.release", proto::encode_body(dev_only));
    {
      // The block ends the lock on the store before the question is asked, because answering it
      // needs that lock as well.
      auto locked = s.control().lock_store();
      // Renaming the column breaks the query for the network's channel but leaves the device's
      // enrolment readable, so the request gets past the enrolment check and fails where it
      // should.
      auto renamed = locked.db().execute("ALTER TABLE networks RENAME COLUMN update_channel TO gone");
      CO_ASSERT_TRUE(renamed);
    }
    const proto::UpdateRequest latest_macos = ur::NewestForTarget{"macos"};
    auto r = co_await ask(s.device, s.addr, latest_macos);
    EXPECT_EQ(refusal_of(r), "control plane storage error");
    auto direct = on_stable_channel(s.control(), s.device->id());
    // This checks that the result holds an error. A successful lookup that said "not stable" would
    // count as true here and fail the test.
    EXPECT_FALSE(direct);
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::updates
