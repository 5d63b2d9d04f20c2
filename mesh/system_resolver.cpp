/*
 * Turns the blocking lookups of the C library into coroutines. Each public lookup puts its
 * blocking call into a closure and awaits it through on_own_thread, which hands the result back
 * through a mutex and a notifier. A name without records of the wanted kind gives an empty list,
 * while a failed lookup or a damaged answer comes back as an error.
 */
#include "mesh/system_resolver.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/notifier.hpp"

namespace quorvel::mesh {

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
  // Owned by the thread and the waiter together: if the waiter is cancelled and destroyed, the
  // thread still has a place to store its result.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    T r = work();
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(r));
    }
    // Comes after the result is stored and the lock released, so a woken waiter finds the result
    // and need not wait for the mutex.
    shared->done.notify_all();
  }).detach();
  for (;;) {
    // The epoch is read before the result is checked. A result stored between the check and the
    // wait then belongs to a later epoch, and its wake-up is not lost.
    auto seen = shared->done.epoch();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) co_return std::move(*shared->result);
    }
    co_await shared->done.wait(seen);
  }
}

Result<std::vector<IpAddr>> resolve(const std::string& host, int family) {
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
    // Repeated addresses are dropped and the system's order is kept.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<std::string>> resolve_txt(const std::string& host) {
  struct __res_state state {};
  // The resolver state is local to the call, so lookups running on several threads at once do not
  // share one.
  if (::res_ninit(&state) != 0) return fail(fmt::format("looking up TXT of {}: no DNS configuration", host));
  std::vector<std::uint8_t> answer(65535);
  int n = ::res_nquery(&state, host.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  // Taken before the state is closed, since the error texts below need it.
  int herr = state.res_h_errno;
  ::res_nclose(&state);
  if (n < 0) {
    if (herr == NO_DATA) return std::vector<std::string>{};
    return fail(fmt::format("looking up TXT of {}: {}", host, ::hstrerror(herr)));
  }
  // The parser checks every length against the message it was given.
  ns_msg msg;
  if (::ns_initparse(answer.data(), n, &msg) != 0) return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
    // The answer section can hold other records too, such as the CNAME that led to the text.
    if (ns_rr_type(rr) != ns_t_txt) continue;
    const std::uint8_t* p = ns_rr_rdata(rr);
    const std::uint8_t* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      // A TXT record is a row of strings, each after its length byte, joined here without a
      // separator: 3 "abc" 2 "de" gives "abcde".
      std::size_t len = *p++;
      if (len > static_cast<std::size_t>(end - p)) return fail(fmt::format("looking up TXT of {}: a damaged answer", host));
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// The closure in each lookup copies the host, because the thread may still read it after this
// coroutine's frame is gone.
Task<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv4(std::string host) {
  // The work is named: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<Result<std::vector<IpAddr>>()> work = [host] { return resolve(host, AF_INET); };
  co_return co_await on_own_thread(std::move(work));
}

Task<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv6(std::string host) {
  std::function<Result<std::vector<IpAddr>>()> work = [host] { return resolve(host, AF_INET6); };
  co_return co_await on_own_thread(std::move(work));
}

Task<Result<std::vector<std::string>>> SystemResolver::lookup_txt(std::string host) {
  std::function<Result<std::vector<std::string>>()> work = [host] { return resolve_txt(host); };
  co_return co_await on_own_thread(std::move(work));
}

}  // namespace quorvel::mesh
