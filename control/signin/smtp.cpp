/*
 * Sends one plain-text mail over SMTP with libcurl. The addresses, the subject and the host name
 * are checked before a connection is opened, because they end up in header lines, SMTP commands
 * and the URL. The message is then built whole in memory and handed to libcurl piece by piece
 * through read_upload, while the calling thread blocks until the exchange ends or the time limit
 * passes. send_mail runs the same work on the blocking pool for coroutines.
 */
#include "control/signin/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/curl_socket.hpp"
#include "base/runtime.hpp"
#include "control/signin/curl_global.hpp"

namespace quorvel::signin {

namespace {

// A CR or LF in a header value would end the line early and turn the rest into further headers.
bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// "Name <a@b>" or "a@b" → the bare address; none when it is not one.
std::optional<std::string> mailbox_address(std::string_view text) {
  if (!header_safe(text)) return std::nullopt;
  std::string_view addr = text;
  // The last '<' counts and its '>' must end the text: "Ann <a@b>" gives "a@b", "Ann <a@b> x"
  // gives none.
  if (const auto open = text.rfind('<'); open != std::string_view::npos) {
    const auto close = text.find('>', open);
    if (close == std::string_view::npos || close + 1 != text.size()) return std::nullopt;
    addr = text.substr(open + 1, close - open - 1);
  }
  // Exactly one '@', with something on both sides.
  const auto at = addr.find('@');
  if (addr.empty() || at == std::string_view::npos || at == 0 || at + 1 == addr.size() ||
      addr.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  for (unsigned char c : addr)
    if (c <= ' ' || c == '<' || c == '>' || c == 127) return std::nullopt;
  return std::string(addr);
}

// Colons, slashes and '@' are refused, so the host cannot bring a port, path or user into the URL;
// an IPv6 literal is refused too.
bool usable_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::string rfc5322_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

struct Upload {
  std::string data;
  std::size_t pos = 0;
};

// pos remembers how far libcurl has read: 10 bytes through a 4-byte buffer go as 4, 4 and 2, and
// then 0 marks the end.
std::size_t read_upload(char* out, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(out, up->data.data() + up->pos, len);
  up->pos += len;
  return len;
}

}  // namespace

Result<void> send_mail_blocking(const store::Smtp& smtp, const Mail& mail, const MailOptions& options) {
  auto from = mailbox_address(smtp.from);
  if (!from) return fail(Error("not a mailbox address").context("the sender address"));
  auto to = mailbox_address(mail.to);
  if (!to) return fail(Error("not a mailbox address").context("the recipient address"));
  if (!header_safe(mail.subject)) return fail("writing the message");
  std::string message = fmt::format(
      "Date: {}\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      rfc5322_date(), smtp.from, *to, mail.subject);
  // SMTP lines end in CRLF: "a\nb\r\nc" becomes "a\r\nb\r\nc", since every CR is dropped and each
  // LF gets its own.
  for (char c : mail.body) {
    if (c == '\n') message += "\r\n";
    else if (c != '\r') message += c;
  }
  if (!usable_host(smtp.host)) return fail("the mail server's name");

  ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Error("no curl handle").context("sending the message"));
  CURL* h = curl.get();
  open_curl_sockets_close_on_exec(h);
  const bool implicit_tls = smtp.port == options.implicit_tls_port;
  const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", smtp.host, smtp.port);
  // libcurl copies the option strings but keeps only pointers to upload, the recipient list and
  // the error buffer, so these must outlive curl_easy_perform.
  Upload upload{std::move(message), 0};
  curl_slist* rcpt = curl_slist_append(nullptr, to->c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // STARTTLS is required on every port but 465: the password never travels in clear.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, smtp.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, smtp.password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from->c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE, static_cast<long>(upload.data.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  // Timeouts without signals, which a process with several threads needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail("the mail server takes too long");
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_COULDNT_RESOLVE_HOST)
    return fail(Error(detail[0] ? detail : curl_easy_strerror(rc)).context("the mail server's name"));
  return fail(Error(detail[0] ? detail : curl_easy_strerror(rc)).context("sending the message"));
}

Task<Result<void>> send_mail(store::Smtp smtp, Mail mail, MailOptions options) {
  // The parameters are copies in the coroutine frame, so the references captured here hold until
  // the pool is done.
  co_return co_await run_blocking([&] { return send_mail_blocking(smtp, mail, options); });
}

}  // namespace quorvel::signin
