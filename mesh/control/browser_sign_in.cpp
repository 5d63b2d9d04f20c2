#include "mesh/control/browser_sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/socket_open.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "mesh/control/browser_address.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A query as form fields; a name given twice keeps its last value.
std::map<std::string, std::string> form_fields(std::string_view query) {
  // The query is split at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D"
  // stays inside its value. For example "code=a&&x&code=b%26c" gives code "b&c" and x an empty
  // value; the empty pair is skipped.
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out[utf8_lossy(form_decode(pair.substr(0, eq)))] =
          eq == std::string_view::npos ? std::string() : utf8_lossy(form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A field that was sent empty comes back as an empty string, one that was not sent as nullopt; the
// two stay distinct for make_browser_reply.
std::optional<std::string> field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// The page of every answer: one fixed paragraph, nothing of the request, and
// neither kept by the browser nor named to the next site it opens.
std::string sign_in_page(std::string_view status, std::string_view paragraph) {
  // The paragraph goes into the HTML unescaped, so callers must pass fixed text, as
  // answer_sign_in_callback does.
  const std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Quorvel</title><body "
      "style=\"font:16px system-ui,sans-serif;margin:3em\"><p>{}</p>",
      paragraph);
  return fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\ncache-control: "
      "no-store\r\nreferrer-policy: no-referrer\r\nconnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// The last member is no_browser. It stays false here, so errors made through plain or failed never
// send sign_in_with_ticket on to the code road.
SignInError plain(Error error) { return SignInError{std::move(error), std::nullopt, false}; }
template <class T>
SignInResult<T> failed(Error error) {
  return unexpected<SignInError>(plain(std::move(error)));
}

// The three things the wait for the browser races, and the two tasks that
// deliver the first two.
struct Race {
  // Guards the fields below except the notifier. Writers set the value and its flag under one lock
  // and notify after releasing it.
  std::mutex mutex;
  Notifier changed;
  std::optional<Result<proto::BrowserReply>> browser;
  std::optional<proto::FrameResult<std::vector<std::uint8_t>>> frame;
  // Set together with frame, also when the read failed. browser_road clears both before it starts
  // the second read.
  bool reader_done = false;
  bool listener_done = false;
};

// Runs detached, so it shares ownership of the stream half and the race. A failed read or an ended
// stream is stored as the frame as well, so a waiter wakes in either case.
Task<void> read_one_frame(std::shared_ptr<p2p::QuicRecvStream> recv, std::shared_ptr<Race> race) {
  auto frame = co_await proto::read_frame(*recv, proto::MAX_FRAME_LEN);
  {
    std::lock_guard lock(race->mutex);
    race->frame = std::move(frame);
    race->reader_done = true;
  }
  race->changed.notify_all();
}

// Reads the whole request head, in pieces, then answers it; a request that
// ends early, grows too large or is no GET gets no answer.
Task<std::optional<proto::BrowserReply>> serve_callback(std::shared_ptr<tcp::socket> socket, std::string state,
                                                        std::string redirect) {
  boost::system::error_code ec;
  std::string request;
  std::array<char, callback_read_bytes> piece;
  // The search covers everything gathered so far, so a blank line split between two pieces is
  // still found.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const auto n = co_await socket->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    // The size is checked before appending. Eight full pieces of 2048 bytes make exactly 16384 and
    // are accepted; one byte more without the end of the head ends the request.
    if (ec || request.size() + n > max_callback_request_bytes) co_return std::nullopt;
    request.append(piece.data(), n);
  }
  auto answer = answer_sign_in_callback(request, state, redirect);
  if (!answer.response) co_return std::nullopt;
  // A page that cannot be written changes nothing: the decision stands.
  co_await asio::async_write(*socket, asio::buffer(*answer.response), asio::redirect_error(asio::use_awaitable, ec));
  socket->shutdown(tcp::socket::shutdown_send, ec);
  // Empty for a request that got the 404 page, which tells listen_for_return to go on accepting.
  co_return answer.reply;
}

// Takes one connection at a time until one brings a usable return or accepting fails. Closing the
// acceptor is how browser_road ends it: the failed accept sets listener_done.
Task<void> listen_for_return(Clock& clock, std::shared_ptr<tcp::acceptor> acceptor, std::string state,
                             std::string redirect, std::shared_ptr<Race> race) {
  for (;;) {
    auto [ec, accepted] = co_await accept_socket(*acceptor, acceptor->get_executor());
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (ec) {
      {
        std::lock_guard lock(race->mutex);
        // This is also stored when browser_road closes the acceptor, but by then it has chosen its
        // outcome and no longer looks at this value.
        if (!race->browser) race->browser = fail(Error(ec.message()).context("waiting for the browser"));
        race->listener_done = true;
      }
      race->changed.notify_all();
      co_return;
    }
    auto serving = serve_callback(socket, state, redirect);
    auto served = co_await with_timeout(clock, callback_connection_limit, std::move(serving));
    // The outer check is for the time limit, the inner one for a request that was a sign-in
    // return. A silent connection costs at most ten seconds, then the next one is accepted.
    if (served && *served) {
      {
        std::lock_guard lock(race->mutex);
        race->browser = std::move(**served);
        race->listener_done = true;
      }
      race->changed.notify_all();
      co_return;
    }
  }
}

Task<void> wait_for(std::shared_ptr<Race> race, bool Race::*flag) {
  for (;;) {
    // The epoch is taken before the flag is read. A change that comes between the check and the
    // wait is then not missed.
    const auto epoch = race->changed.epoch();
    {
      std::lock_guard lock(race->mutex);
      if ((*race).*flag) co_return;
    }
    co_await race->changed.wait(epoch);
  }
}

// Turns the closing frame into the result. Here an unreadable frame is an ordinary error, unlike
// the first frame in browser_road, where it means no_browser.
SignInResult<Joined> from_frame(proto::FrameResult<std::vector<std::uint8_t>> frame) {
  if (!frame) return failed<Joined>(frame.error().to_error().context("waiting for sign-in"));
  auto answer = proto::decode_control_answer(*frame);
  if (!answer) {
    return failed<Joined>(
        proto::FrameError(proto::FrameError::Codec{answer.error()}).to_error().context("waiting for sign-in"));
  }
  return sign_in_answer(std::move(*answer));
}

// What browser_road needs, in one place. The clock and connection are references, so their owner
// must outlive the road; browser_sign_in holds the connection until the result is there.
struct Road {
  Clock& clock;
  p2p::Connection& conn;
  std::string key;
  proto::DeviceInfo info;
  OpenPage open;
  ShowLink show;
  Duration limit;
};

Task<SignInResult<Joined>> browser_road(Road& road) {
  auto stream = co_await road.conn.open_bi_stream();
  if (!stream) co_return failed<Joined>(std::move(stream).error().context("opening stream"));
  proto::ControlRequest request{proto::control_protocol_version,
                                proto::control_request::LoginBrowser{road.key, road.info}};
  const auto body = proto::encode_control_request(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return failed<Joined>(sent.error().to_error());

  auto race = std::make_shared<Race>();
  // Shared because the detached reader may still be using the receive half while this function
  // handles a timeout.
  std::shared_ptr<p2p::QuicRecvStream> recv = std::move(stream->recv);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_one_frame(recv, race), asio::detached);

  // The first answer: LoginOpen, or anything else for sign_in_answer; a
  // server that cannot do this ends the stream.
  {
    auto first = wait_for(race, &Race::reader_done);
    auto arrived = co_await with_timeout(road.clock, road.limit, std::move(first));
    if (!arrived) {
      (void)recv->stop(0);
      // Stopping the stream ends the pending read. Waiting for the flag afterwards makes sure the
      // reader is finished before the connection is closed by the caller.
      auto gone = wait_for(race, &Race::reader_done);
      co_await std::move(gone);
      co_return failed<Joined>(Error("timed out waiting for the control plane"));
    }
  }
  // Taken without the lock: reader_done is set, so the reader no longer touches the frame.
  auto frame = std::move(*race->frame);
  // Any failure to read the first frame counts as a server without browser sign-in, and so does
  // one that cannot be decoded below. The true at the end is no_browser, which leads to the code
  // road.
  if (!frame) {
    co_return unexpected<SignInError>(SignInError{Error(std::string(no_browser_sign_in_text)), std::nullopt, true});
  }
  auto answer = proto::decode_control_answer(*frame);
  if (!answer) {
    co_return unexpected<SignInError>(SignInError{Error(std::string(no_browser_sign_in_text)), std::nullopt, true});
  }
  auto* open = std::get_if<proto::control_answer::LoginOpen>(&*answer);
  // The pointer looks into answer, which must therefore stay unmoved for the rest of the function
  // once it holds a LoginOpen.
  if (!open) co_return sign_in_answer(std::move(*answer));

  auto state = sign_in_page_state(open->url);
  // Without a state no return could be accepted, since answer_sign_in_callback compares it with
  // the one the browser brings.
  if (!state) co_return failed<Joined>(Error("the sign-in page has no state"));
  // The accept loop and the later close both run on this strand, so they never touch the acceptor
  // at the same time.
  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  {
    boost::system::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), open->port);
    ec = open_socket(*acceptor, where.protocol());
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      co_return failed<Joined>(listener_failure(Error(ec.message()), open->port));
    }
  }
  boost::system::error_code port_error;
  const auto bound = acceptor->local_endpoint(port_error);
  if (port_error) co_return failed<Joined>(Error(port_error.message()).context("reading the port"));
  const std::string redirect = fmt::format("http://127.0.0.1:{}{}", bound.port(), callback_path);
  const std::string page = add_redirect_uri(open->url, redirect);

  {
    // Must happen before the second reader starts; otherwise the wait below would take the first
    // frame's flag for a new answer.
    std::lock_guard lock(race->mutex);
    race->reader_done = false;
    race->frame.reset();
  }
  // Reading starts before the browser has returned, so the control plane can end the sign-in early
  // with a frame of its own.
  asio::co_spawn(executor, read_one_frame(recv, race), asio::detached);
  asio::co_spawn(strand, listen_for_return(road.clock, acceptor, *state, redirect, race), asio::detached);
  if (road.open) {
    if (auto opened = road.open(page); !opened) {
      static const Logger log = log_for("quorvel::fleet");
      log.warn("opening the browser: {}", opened.error().text());
    }
  }
  if (road.show) road.show(page);

  // The browser's return, the control plane's frame, or the time.
  const auto deadline = road.clock.steady_now() + person_wait(open->expires_in_secs);
  enum class First { browser, frame, time } first = First::time;
  for (;;) {
    const auto epoch = race->changed.epoch();
    {
      std::lock_guard lock(race->mutex);
      // The browser goes first when both are there. The frame is not lost: after the reply is
      // sent, the wait for reader_done returns at once and that frame gives the result. A listener
      // that failed also arrives here, as an error.
      if (race->browser) {
        first = First::browser;
        break;
      }
      if (race->reader_done) {
        first = First::frame;
        break;
      }
    }
    const auto now = road.clock.steady_now();
    if (now >= deadline) break;
    // The outcome is ignored because the loop looks again. A return that arrives just as the time
    // runs out is still seen before the deadline check ends the loop.
    auto waiting = race->changed.wait(epoch);
    (void)co_await with_timeout(road.clock, deadline - now, std::move(waiting));
  }
  // The listener goes in every case.
  asio::post(strand, [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
  // The listener notices the closed acceptor only at its next accept, so this can last as long as
  // the connection it is serving, at most callback_connection_limit.
  auto listener = wait_for(race, &Race::listener_done);
  co_await std::move(listener);

  // Stands when the time ran out; the other two outcomes replace it.
  SignInResult<Joined> result = failed<Joined>(Error("nobody finished signing in in the browser"));
  if (first == First::frame) {
    result = from_frame(std::move(*race->frame));
  } else if (first == First::browser) {
    auto reply = std::move(*race->browser);
    if (!reply) {
      result = failed<Joined>(std::move(reply).error());
    } else {
      const auto reply_body = proto::encode_browser_reply(*reply);
      auto wrote = co_await proto::write_frame(*stream->send, reply_body);
      Result<void> finished;
      if (wrote) finished = co_await stream->send->finish();
      if (!wrote) {
        result = failed<Joined>(wrote.error().to_error());
      } else if (!finished) {
        result = failed<Joined>(proto::closed_stream_error());
      } else {
        // The reader started before the browser opened delivers this answer. The control plane
        // gets a fresh road.limit for it, independent of the time the person used.
        auto last = wait_for(race, &Race::reader_done);
        auto arrived = co_await with_timeout(road.clock, road.limit, std::move(last));
        result = arrived ? from_frame(std::move(*race->frame))
                         : failed<Joined>(Error("timed out waiting for the control plane"));
      }
    }
  }
  // The reader holds the stream's receive half until it ends.
  (void)recv->stop(0);
  auto reader = wait_for(race, &Race::reader_done);
  co_await std::move(reader);
  co_return result;
}

}  // namespace

std::optional<std::string> sign_in_page_state(std::string_view url) {
  return sign_in_state_param(url.substr(0, url.find('#')));
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum must not be given a negative value and a byte above 127 has to print
  // as two digits, as in "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string add_redirect_uri(std::string_view url, std::string_view redirect) {
  return fmt::format("{}{}redirect_uri={}", url, url.find('?') == std::string_view::npos ? "?" : "&",
                     form_encode(redirect));
}

CallbackAnswer answer_sign_in_callback(std::string_view request, std::string_view expected_state,
                                       std::string_view redirect) {
  const std::string text = utf8_lossy(request);
  // Only the request line counts; the headers are not looked at. "GET /quorvel?code=c&state=s
  // HTTP/1.1" gives the path "/quorvel" and the fields code and state.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("GET ")) return CallbackAnswer{};
  auto target = line.substr(4);
  target = target.substr(0, target.find(' '));
  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  const auto fields = form_fields(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // The browser's state is the first one it brings; of the other fields the last counts.
  const auto state = sign_in_state_param(target);
  // A wrong path and a wrong state get the same page and no reply, so a stray request, such as a
  // browser asking for an icon, does not end the wait.
  if (path != callback_path || !state || *state != expected_state)
    return CallbackAnswer{std::nullopt, sign_in_page("404 Not Found", "Nothing here.")};
  auto reply =
      proto::make_browser_reply(field(fields, "code"), field(fields, "error"), field(fields, "error_description"),
                                std::string(expected_state), std::string(redirect));
  // A return without a code is a reply too: it ends the listening and goes to the control plane,
  // and just the page's wording differs.
  const bool signed_in = std::holds_alternative<proto::browser_reply::Code>(reply);
  return CallbackAnswer{std::move(reply),
                        sign_in_page("200 OK", signed_in ? "You are signed in to Quorvel. You can close this tab."
                                                         : "Signing in to Quorvel did not finish. Go back to Quorvel "
                                                           "to try again.")};
}

Task<SignInResult<Joined>> browser_sign_in(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                           proto::DeviceInfo info, OpenPage open, ShowLink show, Duration limit) {
  auto conn = co_await connect_control(clock, endpoint, ticket, limit);
  if (!conn) co_return failed<Joined>(std::move(conn).error());
  // The road borrows the connection that conn owns, so the close comes only after browser_road has
  // finished with it.
  Road road{clock, **conn, trimmed_key(ticket.key), std::move(info), std::move(open), std::move(show), limit};
  auto result = co_await browser_road(road);
  (*conn)->close(0, "done");
  co_return result;
}

Task<SignInResult<Joined>> sign_in_with_ticket(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                               proto::DeviceInfo info, OpenPage open, ShowLink show_link,
                                               ShowPrompt show_prompt, Duration limit) {
  if (!is_sign_in_key(trimmed_key(ticket.key))) co_return co_await ticket_join(clock, endpoint, ticket, info, limit);
  // The ticket and info are copied, not moved, because the code road may still need them.
  auto browser = co_await browser_sign_in(clock, endpoint, ticket, info, std::move(open), std::move(show_link), limit);
  // Only no_browser leads on to the code road. A timeout or a refused sign-in is final.
  if (browser || !browser.error().no_browser) co_return browser;
  co_return co_await code_sign_in(clock, endpoint, ticket, info, std::move(show_prompt), limit);
}

}  // namespace quorvel::mesh
