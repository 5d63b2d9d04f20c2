// The control-plane client: the watch stream's reader, the
// connection error texts, and the join and code roads against a control
// server that a test plays on a real endpoint.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/memory_stream.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;

// A frame is the body's length in four bytes, highest first, and then the body. A body of 300
// bytes starts with 0, 0, 1, 44, since 300 is 1 * 256 + 44.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Runs the reader over these bytes and gives every item it delivers.
Task<std::vector<ControlStreamItem>> read_all(std::vector<std::uint8_t> bytes) {
  // The reader runs to its end before anything is taken out, so the channel must have room for
  // every item these bytes give, at most two in this file. With less room the reader would wait
  // for a receiver that never comes.
  Channel<ControlStreamItem> items(control_stream_items);
  auto recv = std::make_unique<BytesRecvStream>(std::move(bytes));
  auto reader = control_stream_reader(std::move(recv), items);
  co_await std::move(reader);
  std::vector<ControlStreamItem> out;
  while (auto item = items.try_recv()) out.push_back(std::move(*item));
  co_return out;
}

// The three inputs tell apart what the reader does with a frame: skip it when the kind is unknown,
// deliver it, or deliver an error as the last item when the bytes stop early or the fields don't
// decode.
TEST(ControlStreamReader, SkipsKindsOfANewerServerAndEndsWithTheFailure) {
  run([](auto) -> Task<void> {
    const proto::WatchEvent gone = proto::watch_event::Gone{};
    std::vector<std::uint8_t> bytes;
    // The first body has an unknown kind, 7, and three bytes of content. The frame's length tells
    // the reader where the next frame starts, so it can step over the content without
    // understanding it and still deliver Gone.
    for (const auto& body : {std::vector<std::uint8_t>{7, 1, 2, 3}, proto::encode_body(gone)}) {
      auto f = frame_of(body);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    // A clean end after a whole frame is no failure: the channel just ends
    // (and the watch reads "watch stream ended").
    auto items = co_await read_all(bytes);
    CO_ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0] && std::holds_alternative<proto::watch_event::Gone>(*items[0]));
    // An end inside the next frame is one.
    bytes.push_back(0);
    // The extra byte is the first of the four that make up a length. The reader delivers Gone as
    // before and then fails waiting for the other three, which makes two items.
    items = co_await read_all(bytes);
    CO_ASSERT_EQ(items.size(), 2u);
    CO_ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().text(), "stream i/o: early eof");

    // A known kind whose fields are cut short ends the reader.
    auto cut = frame_of({3, 5});
    // The frame is whole, with a length of 2 and two bytes, so reading succeeds and decoding
    // fails. That is why the text starts with "decode: " and not with "stream i/o: ".
    items = co_await read_all(cut);
    CO_ASSERT_EQ(items.size(), 1u);
    CO_ASSERT_FALSE(items[0]);
    const auto text = items[0].error().text();
    // Only the start and the hint about versions are fixed here; what stands between them is the
    // decoder's own wording.
    EXPECT_EQ(text.rfind("decode: ", 0), 0u) << text;
    EXPECT_NE(text.find("(the other side runs another version of Quorvel: one of the two needs an update)"),
              std::string::npos);
  });
}

TEST(ConnectionErrors, WriteTheFailureIntoTheirText) {
  const proto::EndpointId id{0xab};
  // The contexts are added from the inside out, so "connecting" is the outermost and "no route"
  // the root cause.
  const Error failure = Error("no route").context("handshake failed").context("connecting");
  // The id has only its first byte set: two digits for that byte and 62 zeros for the other 31
  // make the 64 digits of the text.
  const std::string hex = "ab" + std::string(62, '0');
  // The whole chain is written into the text, outermost first, and the new error keeps no causes.
  // If it kept them too, a caller that prints text and causes would say everything twice.
  EXPECT_EQ(control_connect_error(id, failure).text(),
            "connecting to the control plane " + hex + ": connecting: handshake failed: no route");
  EXPECT_TRUE(control_connect_error(id, failure).causes().empty());
  EXPECT_EQ(control_plane_context(failure).text(),
            "connecting to the control plane: connecting: handshake failed: no route");
  EXPECT_EQ(endpoint_error(Error("address in use")).text(), "binding endpoint: address in use");
  // For an agent only the outermost context goes into the text: "handshake failed" and "no route"
  // do not appear in it, unlike in the control plane's errors above.
  EXPECT_EQ(agent_connect_error(id, failure).text(), "connecting to " + hex + ": connecting");
  EXPECT_EQ(error_from_text("plain").text(), "plain");
}

TEST(SignInClient, KeysForOtherRoadsAreRefusedBeforeAnythingIsSent) {
  run([](auto ex) -> Task<void> {
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    proto::JoinTicket ticket;  // an id of zeros: nothing could be reached anyway
    struct Case {
      std::string key;
      std::string text;
    };
    // The kind of key is told by its prefix alone: "qvl-" with nothing behind it is already
    // refused as a sign-in ticket. Blanks around a key are dropped before the prefix is looked at,
    // as the second case shows.
    const std::vector<Case> cases = {
        {"qvm-email",
         "this is a ticket for signing in with an email address: paste it into the sign-in pane of the app, with your "
         "address"},
        {"  qvl-abc ",
         "this is a sign-in ticket for people: paste it into the sign-in pane of the app (machines join with a ticket "
         "from `quorvel-control key create NETWORK --agent`, or from Add a machine on the Machines page of the app)"},
        {"qvl-",
         "this is a sign-in ticket for people: paste it into the sign-in pane of the app (machines join with a ticket "
         "from `quorvel-control key create NETWORK --agent`, or from Add a machine on the Machines page of the app)"},
    };
    for (const auto& c : cases) {
      ticket.key = c.key;
      const proto::DeviceInfo info;
      auto joined = co_await ticket_join(real_clock(), *device, ticket, info);
      CO_ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().text(), c.text);
    }
    // The dash belongs to the prefix, so "qvl" by itself is not a sign-in key.
    EXPECT_FALSE(is_sign_in_key("qvl"));
    EXPECT_EQ(trimmed_key("\t qvk-1 \n"), "qvk-1");
    // The greatest possible count gives the longest wait there is. Converted without a cap it
    // would overflow, and the wait could come out short or negative.
    EXPECT_EQ(person_wait(std::numeric_limits<std::uint64_t>::max()), Duration::max());
    co_await device->close();
  });
}

// A control server played by the test: it reads one Login, answers with the
// prompt, then with `last`.
Task<void> play_code_server(std::shared_ptr<p2p::Endpoint> server, proto::ControlAnswer last,
                            std::shared_ptr<std::string> key_seen) {
  auto conn = must(co_await server->accept());
  auto stream = must(co_await conn->accept_bi_stream());
  auto body = co_await proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  // Leaving early ends the played server without an answer and leaves `key_seen` empty, which the
  // test then notices.
  if (!body) co_return;
  auto request = proto::decode_control_request(*body);
  if (request) {
    // The key is noted before any answer goes out, so it is in place by the time the client has
    // its result.
    if (auto* login = std::get_if<proto::control_request::Login>(&request->request)) *key_seen = login->ticket;
  }
  const proto::ControlAnswer prompt =
      proto::control_answer::LoginPrompt{"https://id.example/device", std::nullopt, "ABCD-EFGH", 600};
  auto first = proto::encode_control_answer(prompt);
  (void)co_await proto::write_frame(*stream.send, first);
  // The final answer follows the prompt at once on the same stream; nobody has to enter a code.
  // The server then stays until the client closes, so that the connection isn't dropped with
  // answers still on their way.
  auto second = proto::encode_control_answer(last);
  (void)co_await proto::write_frame(*stream.send, second);
  (void)co_await stream.send->finish();
  (void)co_await conn->closed();
}

TEST(SignInClient, CodeRoadShowsThePromptAndEndsInTheAnswer) {
  run([](auto ex) -> Task<void> {
    auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(control_protocol_name)},
                                           loopback_options()));
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    proto::JoinTicket ticket;
    ticket.control = server->id();
    ticket.control_addrs.direct = {server->local_addr().text()};
    // The blanks are there to be removed: the server must see "qvl-0123".
    ticket.key = " qvl-0123 ";

    const proto::ControlAnswer refused =
        proto::control_answer::Error{{proto::ControlErrorCode::Forbidden, "nobody of that name here"}};
    // Shared between the test and the detached server, so the text lives until the later of the
    // two is done with it.
    auto key_seen = std::make_shared<std::string>();
    boost::asio::co_spawn(ex, play_code_server(server, refused, key_seen), boost::asio::detached);
    std::string shown;
    // The prompt must reach this callback although the sign-in fails in the end: it is shown when
    // it arrives, not when the result is known.
    ShowPrompt show = [&](const proto::control_answer::LoginPrompt& p) {
      shown = p.verification_uri + " " + p.user_code;
    };
    const proto::DeviceInfo info{"pc", "linux", "x86_64", "0.5.0"};
    auto result = co_await code_sign_in(real_clock(), *device, ticket, info, show);
    EXPECT_EQ(*key_seen, "qvl-0123");
    EXPECT_EQ(shown, "https://id.example/device ABCD-EFGH");
    CO_ASSERT_FALSE(result);
    // `refused` holds the control plane's own answer, so a caller can act on the code. The text is
    // the server's message alone, with nothing put in front of it.
    CO_ASSERT_TRUE(result.error().refused);
    EXPECT_EQ(result.error().refused->code, proto::ControlErrorCode::Forbidden);
    EXPECT_EQ(result.error().text(), "nobody of that name here");
    co_await device->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh

#include "mesh/control/browser_sign_in.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::mesh {
namespace {

TEST(BrowserSignIn, AddressesAndTheListenersAnswers) {
  // The state is given back decoded, "S%201" as "S 1", and ends where the fragment begins.
  EXPECT_EQ(sign_in_page_state("https://id.example/a?client_id=x&state=S%201#frag"), "S 1");
  EXPECT_EQ(sign_in_page_state("https://id.example/a?client_id=x"), std::nullopt);
  // This is form encoding, not plain percent encoding: a blank becomes "+" and "~" is escaped,
  // while "*", "-", "." and "_" stay as they are.
  EXPECT_EQ(form_encode("http://127.0.0.1:80/quorvel a*-._~"), "http%3A%2F%2F127.0.0.1%3A80%2Fquorvel+a*-._%7E");
  // The field is joined with "&" when the address already has a query and with "?" when it has
  // none.
  EXPECT_EQ(add_redirect_uri("https://id/a?x=1", "r"), "https://id/a?x=1&redirect_uri=r");
  EXPECT_EQ(add_redirect_uri("https://id/a", "r"), "https://id/a?redirect_uri=r");

  // The outcome: "code:" and the code, "failed:" and the reason, or none;
  // the status line, or "" for no answer at all.
  struct Case {
    std::string request;
    std::string outcome;
    std::string status;
  };
  // Path and state are judged before anything else: if either is wrong there is a 404 and no
  // outcome, whatever the code says. Given both a code and an error, the error wins. Values are
  // decoded as form fields, so "a%2Bb+c" is the code "a+b c". Most of the requests are a bare
  // first line, which is enough.
  const std::vector<Case> cases = {
      {"GET /quorvel?state=S&code=c HTTP/1.1\r\nHost: x\r\n\r\n", "code:c", "200 OK"},
      {"GET /quorvel?state=S&code=a%2Bb+c HTTP/1.1", "code:a+b c", "200 OK"},
      {"GET /quorvel?state=S&error=access_denied&error_description=User+cancelled HTTP/1.1",
       "failed:access_denied (User cancelled)", "200 OK"},
      {"GET /quorvel?state=S HTTP/1.1", "failed:no code", "200 OK"},
      {"GET /quorvel?state=S&error_description=x HTTP/1.1", "failed:no code (x)", "200 OK"},
      {"GET /quorvel?state=S&code=c&error=e HTTP/1.1", "failed:e", "200 OK"},
      // The state given twice: its first value counts; any other field: its last.
      {"GET /quorvel?state=S&state=T&code=c HTTP/1.1", "code:c", "200 OK"},
      {"GET /quorvel?state=T&state=S&code=c HTTP/1.1", "", "404 Not Found"},
      {"GET /quorvel?state=S&code=a&code=b HTTP/1.1", "code:b", "200 OK"},
      {"GET /quorvel?state=T&code=c HTTP/1.1", "", "404 Not Found"},
      {"GET /quorvel?code=c HTTP/1.1", "", "404 Not Found"},
      {"GET /other?state=S&code=c HTTP/1.1", "", "404 Not Found"},
      {"GET /quorvel/?state=S&code=c HTTP/1.1", "", "404 Not Found"},
      {"GET /Quorvel?state=S&code=c HTTP/1.1", "", "404 Not Found"},
      // Only GET is answered at all.
      {"POST /quorvel?state=S&code=c HTTP/1.1", "", ""},
      {"get /quorvel?state=S&code=c HTTP/1.1", "", ""},
      {"GET", "", ""},
  };
  for (const auto& c : cases) {
    auto answer = answer_sign_in_callback(c.request, "S", "http://127.0.0.1:1/quorvel");
    std::string outcome;
    // No reply leaves `outcome` empty, which is how the cases write "nothing for the control
    // plane".
    if (answer.reply) {
      if (auto* code = std::get_if<proto::browser_reply::Code>(&*answer.reply)) outcome = "code:" + code->code;
      if (auto* failed = std::get_if<proto::browser_reply::Failed>(&*answer.reply)) outcome = "failed:" + failed->error;
    }
    EXPECT_EQ(outcome, c.outcome) << c.request;
    // "HTTP/1.1 " is nine characters long. In "HTTP/1.1 200 OK" the line ends at 15, so six
    // characters from position 9 are taken: "200 OK".
    const std::string status = answer.response ? answer.response->substr(9, answer.response->find("\r\n") - 9) : "";
    EXPECT_EQ(status, c.status) << c.request;
  }

  // The page keeps nothing of the request and is neither stored nor named onwards.
  auto page = *answer_sign_in_callback("GET /quorvel?state=S&code=<b> HTTP/1.1", "S", "r").response;
  // The head ends before the blank line, whose four characters belong to neither part. The length
  // in the head is checked against the body really found, and comparing the whole body shows that
  // the code "<b>" is not echoed into the page.
  const auto head_end = page.find("\r\n\r\n");
  const std::string head = page.substr(0, head_end), body = page.substr(head_end + 4);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
                std::to_string(body.size()) +
                "\r\ncache-control: no-store\r\nreferrer-policy: no-referrer\r\nconnection: close");
  EXPECT_EQ(body,
            "<!doctype html><meta charset=utf-8><title>Quorvel</title><body style=\"font:16px "
            "system-ui,sans-serif;margin:3em\"><p>You are signed in to Quorvel. You can close this tab.</p>");
}

// What a browser does with the page: it comes back to the redirect address,
// once with a state of another sign-in (which the listener refuses), then
// with the right one. Gives the two status lines.
std::vector<std::string> play_browser(const std::string& page) {
  // Runs on a thread of its own with blocking calls, while the listener it talks to is served by
  // the test's executor.
  const auto at = page.find("redirect_uri=");
  // "redirect_uri=" is 13 characters long. Everything behind it is taken, so this works only while
  // the redirect address is the last field, where add_redirect_uri puts it.
  auto redirect = page.substr(at + 13);
  std::string decoded;
  for (std::size_t i = 0; i < redirect.size(); ++i) {
    if (redirect[i] == '%') {
      // "%3A" becomes the byte 0x3A, a colon. The two digits are skipped here and the "%" by the
      // loop's own step.
      decoded += static_cast<char>(std::stoi(redirect.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += redirect[i];
    }
  }
  const auto port = static_cast<unsigned short>(std::stoi(decoded.substr(decoded.rfind(':') + 1)));
  std::vector<std::string> statuses;
  // A head of exactly `size` bytes.
  auto head_of = [](const std::string& state, std::size_t size) {
    std::string head = "GET /quorvel?code=abc&state=" + state + " HTTP/1.1\r\nX-Padding: ";
    // The 4 is for the line ends that close the head. With the state "other" there are 55 bytes
    // before the padding, so a size of 300 takes 241 letters. A size too small for the fixed part
    // would wrap around and ask for an enormous string.
    head += std::string(size - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  // The request with the right state and an allowed size has to be the last, because it completes
  // the sign-in and the listener has no reason to answer after it. The two sizes around 16384 pin
  // the limit: a head of exactly that many bytes is still read.
  const std::vector<std::string> requests = {
      // Not a GET; then a head one byte over the limit: neither is answered.
      "POST /quorvel?code=abc&state=S1 HTTP/1.1\r\nHost: x\r\n\r\n",
      head_of("S1", 16385),
      head_of("other", 300),
      head_of("S1", 16384),
  };
  for (const std::string& request : requests) {
    // Each request gets a connection of its own, so one that was dropped can't disturb the next.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // In small pieces, as a slow browser sends them.
    boost::system::error_code ec;
    // The listener may hang up before everything is sent, as with the POST or the head that is too
    // long. The write then sets `ec` and the loop stops instead of throwing.
    for (std::size_t at = 0; at < request.size() && !ec; at += 700) {
      boost::asio::write(socket, boost::asio::buffer(request.substr(at, 700)), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string response;
    // Reads until the listener closes, so `ec` is set even after a good answer and says nothing. A
    // connection closed without an answer leaves the response empty, and with it the status line.
    boost::asio::read(socket, boost::asio::dynamic_buffer(response), ec);
    statuses.push_back(response.substr(0, response.find("\r\n")));
  }
  return statuses;
}

// Answers LoginBrowser with the page, reads the browser's return and answers
// Joined; `seen` gets the return.
Task<void> play_browser_server(std::shared_ptr<p2p::Endpoint> server, std::shared_ptr<proto::BrowserReply> seen) {
  auto conn = must(co_await server->accept());
  auto stream = must(co_await conn->accept_bi_stream());
  auto request = co_await proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  if (!request) co_return;
  // The state in this address is what the listener waits for: S1, the one play_browser uses in its
  // last request.
  const proto::ControlAnswer open =
      proto::control_answer::LoginOpen{"https://id.example/auth?client_id=qv&state=S1", 0, 600};
  auto open_body = proto::encode_control_answer(open);
  (void)co_await proto::write_frame(*stream.send, open_body);
  // The browser's return comes as a second frame on the stream that carried the request, so the
  // stream must stay open while the person is in the browser.
  auto reply = co_await proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
  if (!reply) co_return;
  auto decoded = proto::decode_body<proto::BrowserReply>(*reply);
  if (decoded) *seen = *decoded;
  // Joined is sent even when the reply didn't decode. A successful sign-in therefore doesn't prove
  // that the reply was right; the test has to look at `seen`.
  proto::control_answer::Joined joined;
  joined.network = "office";
  const proto::ControlAnswer last = joined;
  auto last_body = proto::encode_control_answer(last);
  (void)co_await proto::write_frame(*stream.send, last_body);
  (void)co_await stream.send->finish();
  (void)co_await conn->closed();
}

TEST(BrowserSignIn, TheBrowsersReturnGoesToTheControlPlane) {
  run([](auto ex) -> Task<void> {
    auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(control_protocol_name)},
                                           loopback_options()));
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    proto::JoinTicket ticket;
    ticket.control = server->id();
    ticket.control_addrs.direct = {server->local_addr().text()};
    ticket.key = "qvl-42";
    // Starts as a failure, so a reply that never arrived or didn't decode can't pass for the code.
    auto seen = std::make_shared<proto::BrowserReply>(proto::browser_reply::Failed{"nothing"});
    boost::asio::co_spawn(ex, play_browser_server(server, seen), boost::asio::detached);

    std::vector<std::string> statuses;
    std::thread browser;
    OpenPage open = [&](const std::string& page) -> Result<void> {
      // The callback has to return at once: the listener runs on the executor that called it, and
      // a browser played right here would block it and wait for itself. The page is copied because
      // the thread outlives the callback's argument.
      browser = std::thread([&statuses, page] { statuses = play_browser(page); });
      return {};
    };
    std::string shown;
    ShowLink show = [&](const std::string& page) { shown = page; };
    const proto::DeviceInfo info{"pc", "linux", "x86_64", "0.5.0"};
    auto joined = co_await browser_sign_in(real_clock(), *device, ticket, info, open, show);
    // The thread writes `statuses`, so it has to be finished before they are read. Joining also
    // comes before the first assertion that can leave the coroutine, since destroying a running
    // std::thread ends the program. It isn't joinable if the page was never opened.
    if (browser.joinable()) browser.join();
    CO_ASSERT_TRUE(joined);
    EXPECT_EQ(joined->network, "office");
    // One entry per request, in the order sent: the POST and the oversized head get no answer, the
    // foreign state a 404, and only the last is accepted.
    EXPECT_EQ(statuses, (std::vector<std::string>{"", "", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}));
    // The listener's port is not known beforehand, so the comparison stops right before it.
    EXPECT_EQ(shown.rfind("https://id.example/auth?client_id=qv&state=S1&redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0),
              0u);
    auto* code = std::get_if<proto::browser_reply::Code>(seen.get());
    CO_ASSERT_TRUE(code);
    EXPECT_EQ(code->code, "abc");
    EXPECT_EQ(code->state, "S1");
    EXPECT_EQ(code->address.rfind("http://127.0.0.1:", 0), 0u);
    co_await device->close();
    co_await server->close();
  });
}

// A server that cannot sign people in through the browser ends the stream;
// the same ticket then takes the code road.
Task<void> play_server_without_browser(std::shared_ptr<p2p::Endpoint> server, std::shared_ptr<int> streams) {
  // Two rounds, because each attempt comes on a connection of its own; the second is accepted only
  // after the client has closed the first.
  for (int i = 0; i < 2; ++i) {
    auto conn = must(co_await server->accept());
    auto stream = must(co_await conn->accept_bi_stream());
    auto request = co_await proto::read_frame(*stream.recv, proto::MAX_FRAME_LEN);
    if (!request) co_return;
    // Counted once a request has really been read, so the test can tell two attempts from one.
    ++*streams;
    auto decoded = proto::decode_control_request(*request);
    // Any other request gets no answer frame: its stream is just finished below, and that empty
    // end is what sends the client down the other road.
    if (decoded && std::holds_alternative<proto::control_request::Login>(decoded->request)) {
      proto::control_answer::Joined joined;
      joined.network = "office";
      const proto::ControlAnswer last = joined;
      auto body = proto::encode_control_answer(last);
      (void)co_await proto::write_frame(*stream.send, body);
    }
    (void)co_await stream.send->finish();
    (void)co_await conn->closed();
  }
}

TEST(BrowserSignIn, FallsBackToTheCodeRoadWhenTheServerCannot) {
  run([](auto ex) -> Task<void> {
    auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(control_protocol_name)},
                                           loopback_options()));
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    proto::JoinTicket ticket;
    ticket.control = server->id();
    ticket.control_addrs.direct = {server->local_addr().text()};
    ticket.key = "qvl-42";
    auto streams = std::make_shared<int>(0);
    boost::asio::co_spawn(ex, play_server_without_browser(server, streams), boost::asio::detached);
    const proto::DeviceInfo info{"pc", "linux", "x86_64", "0.5.0"};
    // The callbacks can be left out here because this server never sends a page to open or a code
    // to show: it answers Login with Joined directly.
    auto joined = co_await sign_in_with_ticket(real_clock(), *device, ticket, info, nullptr, nullptr, nullptr);
    CO_ASSERT_TRUE(joined);
    EXPECT_EQ(joined->network, "office");
    // Two streams prove that the browser was tried first; going straight to the code road would
    // also have joined "office", but with one.
    EXPECT_EQ(*streams, 2);
    co_await device->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh
