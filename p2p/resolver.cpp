#include "p2p/resolver.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/timeout.hpp"

namespace quorvel::p2p {

namespace {

// Runs `work` on a detached thread and waits for its result in a way that a
// time limit (or any cancellation) can end.
template <class T>
Task<T> on_own_thread(std::function<T()> work) {
  struct Shared {
    std::mutex mutex;
    std::optional<T> result;
    Notifier done;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    T r = work();
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(r));
    }
    shared->done.notify_all();
  }).detach();
  for (;;) {
    auto seen = shared->done.epoch();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) co_return std::move(*shared->result);
    }
    co_await shared->done.wait(seen);
  }
}

bool same_name(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The addresses a hosts file gives the name, of both families; nullopt when
// the file does not name it (or cannot be read).
std::optional<std::vector<IpAddr>> from_hosts_file(const std::filesystem::path& path, const std::string& host) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<std::vector<IpAddr>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address, name;
    if (!(fields >> address)) continue;
    auto ip = IpAddr::parse(address);
    if (!ip) continue;
    while (fields >> name) {
      if (!same_name(name, host)) continue;
      if (!out) out.emplace();
      if (std::find(out->begin(), out->end(), *ip) == out->end()) out->push_back(*ip);
    }
  }
  return out;
}

Result<std::vector<IpAddr>> resolve(const ResolverSettings& settings, const std::string& host, int family) {
  if (settings.hosts_file) {
    if (auto named = from_hosts_file(*settings.hosts_file, host)) {
      std::vector<IpAddr> out;
      for (const auto& ip : *named)
        if (ip.is_v4() == (family == AF_INET)) out.push_back(ip);
      return out;
    }
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // A name that has addresses of the other family only is an empty answer.
  if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return std::vector<IpAddr>{};
  if (rc == EAI_SYSTEM) return fail(Error::from_errno(errno, fmt::format("looking up {}", host)));
  if (rc != 0) return fail(fmt::format("looking up {}: {}", host, ::gai_strerror(rc)));
  std::vector<IpAddr> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    IpAddr ip;
    if (a->ai_family == AF_INET && family == AF_INET) {
      std::array<std::uint8_t, 4> o;
      std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      ip = IpAddr::v4(o);
    } else if (a->ai_family == AF_INET6 && family == AF_INET6) {
      std::array<std::uint8_t, 16> o;
      std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      ip = IpAddr::v6(o);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<std::string>> resolve_txt(const std::string& host) {
  struct __res_state state {};
  if (::res_ninit(&state) != 0) return fail(fmt::format("looking up TXT of {}: no DNS configuration", host));
  std::vector<std::uint8_t> answer(65535);
  int n = ::res_nquery(&state, host.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  int herr = state.res_h_errno;
  ::res_nclose(&state);
  if (n < 0) {
    if (herr == NO_DATA) return std::vector<std::string>{};
    return fail(fmt::format("looking up TXT of {}: {}", host, ::hstrerror(herr)));
  }
  // The parser checks every length against the message it was given.
  ns_msg msg;
  if (::ns_initparse(answer.data(), n, &msg) != 0)
    return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0)
      return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
    if (ns_rr_type(rr) != ns_t_txt) continue;
    const std::uint8_t* p = ns_rr_rdata(rr);
    const std::uint8_t* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      std::size_t len = *p++;
      if (len > static_cast<std::size_t>(end - p))
        return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

SocketAddr socket_addr(const IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.octets().data(), 4);
    return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.octets().data(), 16);
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

template <class T>
Task<void> store_answer(Task<Result<T>> question, std::optional<Result<T>>& out) {
  out.emplace(co_await std::move(question));
}

Task<void> until_reset(const Notifier& resets, std::uint64_t seen) { co_await resets.wait(seen); }

}  // namespace

Task<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv4(std::string host) {
  // The work is named: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<Result<std::vector<IpAddr>>()> work = [settings = settings_, host] {
    return resolve(settings, host, AF_INET);
  };
  co_return co_await on_own_thread(std::move(work));
}

Task<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv6(std::string host) {
  std::function<Result<std::vector<IpAddr>>()> work = [settings = settings_, host] {
    return resolve(settings, host, AF_INET6);
  };
  co_return co_await on_own_thread(std::move(work));
}

Task<Result<std::vector<std::string>>> SystemResolver::lookup_txt(std::string host) {
  std::function<Result<std::vector<std::string>>()> work = [host] { return resolve_txt(host); };
  co_return co_await on_own_thread(std::move(work));
}

std::shared_ptr<ResolverHandle> ResolverHandle::build(ResolverSettings settings, Clock& clock) {
  return around(std::make_shared<SystemResolver>(std::move(settings)), clock);
}

std::shared_ptr<ResolverHandle> ResolverHandle::around(std::shared_ptr<Resolver> resolver, Clock& clock) {
  return std::make_shared<ResolverHandle>(std::move(resolver), clock);
}

ResolverHandle::ResolverHandle(std::shared_ptr<Resolver> resolver, Clock& clock)
    : slot_(std::move(resolver)), clock_(clock) {}

template <class T>
Task<Result<T>> ResolverHandle::ask(Task<Result<T>> (Resolver::*question)(std::string), std::string host,
                                    Duration limit) {
  // Locals for what the frame needs after it resumes (see the pitfalls of
  // g++ 12 with by-value parameters and temporaries of co_await).
  const std::string name = host;
  Clock& clock = clock_;
  const Notifier& resets = resets_;
  for (;;) {
    const auto seen = resets.epoch();
    auto resolver = current();
    std::optional<Result<T>> answer;
    auto asked = ((*resolver).*question)(name);
    auto timed = with_timeout(clock, limit, std::move(asked));
    auto stored = store_answer<T>(std::move(timed), answer);
    auto rival = until_reset(resets, seen);
    auto race = detail::race_first(std::move(stored), std::move(rival));
    const bool answered = co_await std::move(race);
    if (answered && answer) co_return std::move(*answer);
    // Reset meanwhile: the same question of the fresh resolver.
  }
}

Task<Result<std::vector<IpAddr>>> ResolverHandle::lookup_ipv4(std::string host, Duration limit) {
  auto question = ask<std::vector<IpAddr>>(&Resolver::lookup_ipv4, std::move(host), limit);
  co_return co_await std::move(question);
}

Task<Result<std::vector<IpAddr>>> ResolverHandle::lookup_ipv6(std::string host, Duration limit) {
  auto question = ask<std::vector<IpAddr>>(&Resolver::lookup_ipv6, std::move(host), limit);
  co_return co_await std::move(question);
}

Task<Result<std::vector<std::string>>> ResolverHandle::lookup_txt(std::string host, Duration limit) {
  auto question = ask<std::vector<std::string>>(&Resolver::lookup_txt, std::move(host), limit);
  co_return co_await std::move(question);
}

void ResolverHandle::clear_cache() {
  if (auto r = current()) r->clear_cache();
}

void ResolverHandle::reset() {
  auto seen = slot_.load();
  auto fresh = seen->reset();
  // Only the reset that wins the swap wakes the questions; one that lost
  // found another fresh resolver in place already.
  if (slot_.compare_exchange_strong(seen, std::move(fresh))) resets_.notify_all();
}

namespace {

// Both families of one name, asked at once.
struct FamilyAnswers {
  std::optional<Result<std::vector<IpAddr>>> v4, v6;
  Notifier changed;
};

Task<void> until_answered(const FamilyAnswers& answers, const std::optional<Result<std::vector<IpAddr>>>& which) {
  for (;;) {
    const auto seen = answers.changed.epoch();
    if (which) co_return;
    co_await answers.changed.wait(seen);
  }
}

// One family's question; once it has addresses, the other family has a
// moment's grace (a name server that answers gives both at once), else it is
// waited for as long as its own limit lets it run.
Task<void> ask_family(ResolverHandle& resolver, std::string host, Duration limit, bool v6,
                      std::shared_ptr<FamilyAnswers> answers) {
  constexpr auto other_family_grace = std::chrono::milliseconds(50);
  auto& own = v6 ? answers->v6 : answers->v4;
  const auto& other = v6 ? answers->v4 : answers->v6;
  auto asking = v6 ? resolver.lookup_ipv6(host, limit) : resolver.lookup_ipv4(host, limit);
  auto answer = co_await std::move(asking);
  own.emplace(std::move(answer));
  answers->changed.notify_all();
  auto other_answered = until_answered(*answers, other);
  if (*own && !(*own)->empty()) {
    auto waited = co_await with_timeout(other_family_grace, std::move(other_answered));
    (void)waited;
  } else {
    co_await std::move(other_answered);
  }
}

}  // namespace

Task<Result<std::vector<SocketAddr>>> resolve_host(ResolverHandle& resolver, std::string host, std::uint16_t port,
                                                   Duration limit) {
  const std::string name = host;
  if (auto literal = IpAddr::parse(name)) co_return std::vector<SocketAddr>{socket_addr(*literal, port)};
  // Both families at once: a name that the hosts file gives an IPv4 address
  // alone has its IPv6 question go on to the name servers, and one that does
  // not answer would hold the IPv4 answer back until its time is up.
  auto answers = std::make_shared<FamilyAnswers>();
  auto ask_v4 = ask_family(resolver, name, limit, false, answers);
  auto ask_v6 = ask_family(resolver, name, limit, true, answers);
  auto both = detail::race_first(std::move(ask_v4), std::move(ask_v6));
  (void)co_await std::move(both);
  std::vector<SocketAddr> out;
  for (const auto* family : {&answers->v4, &answers->v6}) {
    if (*family && **family)
      for (const auto& ip : ***family) out.push_back(socket_addr(ip, port));
  }
  if (!out.empty()) co_return out;
  for (auto* family : {&answers->v4, &answers->v6}) {
    if (*family && !**family) co_return fail(std::move(**family).error().context("resolving " + name));
  }
  co_return fail("resolving " + name + ": no address");
}

}  // namespace quorvel::p2p
