#include "p2p/portmap/port_mapper.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#define ENABLE_STRNATPMPERR
#include <natpmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quorvel::p2p::portmap {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

SocketAddr v4_addr(in_addr addr, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = addr;
  sin.sin_port = htons(port);
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// ---- UPnP IGD --------------------------------------------------------------

// Whether the search for a gateway can be sent: the library reports a send
// that fails on standard error itself ("sendto: Network is unreachable", on
// a computer without a default route), which is no message of ours.
bool can_search_for_gateways() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) == 0;
  ::close(fd);
  return routed;
}

Result<Mapping> upnp_map(std::uint16_t local_port, seconds lifetime, milliseconds timeout, const Mapping* previous) {
  if (!can_search_for_gateways()) return fail("no route to look for a gateway on");
  int error = 0;
  UPNPDev* devices =
      upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return fail("no UPnP gateway answered");
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_addr[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_addr, sizeof lan_addr);
  freeUPNPDevlist(devices);
  if (found != 1) {
    if (found != 0) FreeUPNPUrls(&urls);
    return fail("no connected UPnP gateway");
  }
  struct UrlsGuard {
    UPNPUrls* u;
    ~UrlsGuard() { FreeUPNPUrls(u); }
  } guard{&urls};

  char external_ip[40] = {};
  if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external_ip) != UPNPCOMMAND_SUCCESS)
    return fail("UPnP gateway gave no external address");
  in_addr ext{};
  if (inet_pton(AF_INET, external_ip, &ext) != 1 || ext.s_addr == 0)
    return fail(fmt::format("UPnP gateway gave an unusable external address \"{}\"", external_ip));

  const std::string internal = std::to_string(local_port);
  std::vector<std::uint16_t> candidates;
  if (previous) candidates.push_back(previous->external.port());
  candidates.push_back(local_port);
  for (int i = 0; i < 2; ++i) {
    std::uint16_t r = 0;
    if (getrandom(&r, sizeof r, 0) == sizeof r) candidates.push_back(static_cast<std::uint16_t>(1024 + r % 64511));
  }
  std::string last_error = "no port tried";
  for (std::uint16_t port : candidates) {
    const std::string external = std::to_string(port);
    std::string lease = std::to_string(lifetime.count());
    int r = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, external.c_str(), internal.c_str(), lan_addr,
                                "quorvel", "UDP", nullptr, lease.c_str());
    if (r == 725) {  // the gateway only grants permanent leases; stop() removes it
      r = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, external.c_str(), internal.c_str(), lan_addr,
                              "quorvel", "UDP", nullptr, "0");
    }
    if (r == UPNPCOMMAND_SUCCESS) {
      Mapping m;
      m.protocol = MapProtocol::upnp;
      m.external = v4_addr(ext, port);
      m.lifetime = lifetime;  // a permanent lease is renewed all the same
      return m;
    }
    last_error = fmt::format("UPnP gateway refused port {}: {}", port, strupnperror(r));
  }
  return fail(last_error);
}

void upnp_unmap(const Mapping& mapping, milliseconds timeout) {
  if (!can_search_for_gateways()) return;
  int error = 0;
  UPNPDev* devices =
      upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_addr[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_addr, sizeof lan_addr);
  freeUPNPDevlist(devices);
  if (found == 0) return;
  const std::string external = std::to_string(mapping.external.port());
  UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, external.c_str(), "UDP", nullptr);
  FreeUPNPUrls(&urls);
}

// ---- NAT-PMP ---------------------------------------------------------------

// Waits for the answer of the request just sent; libnatpmp resends on its own
// schedule, the deadline is ours.
Result<natpmpresp_t> natpmp_answer(natpmp_t& n, Clock::time_point deadline) {
  for (;;) {
    natpmpresp_t resp{};
    const int r = readnatpmpresponseorretry(&n, &resp);
    if (r == 0) {
      if (resp.resultcode != 0) return fail(fmt::format("NAT-PMP gateway refused with code {}", resp.resultcode));
      return resp;
    }
    if (r != NATPMP_TRYAGAIN) return fail(fmt::format("NAT-PMP: {}", strnatpmperr(r)));
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    int wait = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    wait = std::min(std::max(wait, 1), remaining_ms(deadline));
    if (wait <= 0) return fail("no NAT-PMP gateway answered");
    pollfd pfd{n.s, POLLIN, 0};
    poll(&pfd, 1, wait);
  }
}

Result<Mapping> natpmp_request(std::uint16_t local_port, std::uint16_t suggested, seconds lifetime,
                               milliseconds timeout) {
  auto gateway = default_gateway_v4();
  if (!gateway) return fail(std::move(gateway).error());
  natpmp_t n{};
  if (initnatpmp(&n, 1, gateway->s_addr) < 0) return fail("NAT-PMP: cannot open a socket");
  struct Close {
    natpmp_t* n;
    ~Close() { closenatpmp(n); }
  } close{&n};
  const auto deadline = Clock::now() + timeout;
  in_addr ext{};
  if (lifetime.count() > 0) {
    if (sendpublicaddressrequest(&n) < 0) return fail("NAT-PMP: cannot send");
    auto pub = natpmp_answer(n, deadline);
    if (!pub) return fail(std::move(pub).error());
    ext = pub->pnu.publicaddress.addr;
    if (ext.s_addr == 0) return fail("NAT-PMP gateway has no external address");
  }
  if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, local_port, suggested,
                                static_cast<std::uint32_t>(lifetime.count())) < 0)
    return fail("NAT-PMP: cannot send");
  auto map = natpmp_answer(n, deadline);
  if (!map) return fail(std::move(map).error());
  Mapping m;
  m.protocol = MapProtocol::natpmp;
  m.external = v4_addr(ext, map->pnu.newportmapping.mappedpublicport);
  m.lifetime = seconds(map->pnu.newportmapping.lifetime);
  if (lifetime.count() > 0 && (m.lifetime.count() == 0 || m.external.port() == 0))
    return fail("NAT-PMP gateway granted an empty mapping");
  return m;
}

// ---- PCP (MAP opcode) ------------------------------------------------------

constexpr std::uint16_t kPcpPort = 5351;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
// IPv4 as the IPv4-mapped IPv6 form PCP carries.
void put_v4(std::uint8_t* p, in_addr a) {
  std::memset(p, 0, 10);
  p[10] = p[11] = 0xff;
  std::memcpy(p + 12, &a.s_addr, 4);
}

}  // namespace

// Exposed for the tests: builds and reads MAP packets without a network.
std::array<std::uint8_t, kPcpMapSize> pcp_map_request(in_addr client, std::uint16_t local_port,
                                                      std::uint16_t suggested, std::uint32_t lifetime,
                                                      const std::array<std::uint8_t, 12>& nonce) {
  std::array<std::uint8_t, kPcpMapSize> b{};
  b[0] = 2;  // version
  b[1] = 1;  // MAP, request
  put32(&b[4], lifetime);
  put_v4(&b[8], client);
  std::memcpy(&b[24], nonce.data(), 12);
  b[36] = 17;  // UDP
  put16(&b[40], local_port);
  put16(&b[42], suggested);
  put_v4(&b[44], in_addr{});
  return b;
}

Result<Mapping> pcp_map_response(const std::uint8_t* data, std::size_t size, std::uint16_t local_port,
                                 const std::array<std::uint8_t, 12>& nonce) {
  if (size < kPcpMapSize || data[0] != 2 || data[1] != 0x81) return fail("not a PCP MAP answer");
  if (std::memcmp(data + 24, nonce.data(), 12) != 0 || data[36] != 17 || get16(data + 40) != local_port)
    return fail("PCP answer for another mapping");
  if (data[3] != 0) return fail(fmt::format("PCP gateway refused with code {}", data[3]));
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(data + 44, kMappedPrefix, 12) != 0) return fail("PCP gateway gave no IPv4 address");
  in_addr ext{};
  std::memcpy(&ext.s_addr, data + 56, 4);
  Mapping m;
  m.protocol = MapProtocol::pcp;
  m.external = v4_addr(ext, get16(data + 42));
  m.lifetime = seconds(get32(data + 4));
  m.nonce = nonce;
  return m;
}

namespace {

Result<Mapping> pcp_request(std::uint16_t local_port, std::uint16_t suggested, seconds lifetime,
                            milliseconds timeout, const std::array<std::uint8_t, 12>& nonce) {
  auto gateway = default_gateway_v4();
  if (!gateway) return fail(std::move(gateway).error());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("PCP: cannot open a socket");
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_addr = *gateway;
  gw.sin_port = htons(kPcpPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&gw), sizeof gw) < 0) return fail("PCP: no route to the gateway");
  // The server checks that the client address in the packet is the source.
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len);
  const auto request =
      pcp_map_request(self.sin_addr, local_port, suggested, static_cast<std::uint32_t>(lifetime.count()), nonce);

  const auto deadline = Clock::now() + timeout;
  int resend_ms = 250;  // doubled on every resend
  std::string last = "no PCP gateway answered";
  while (remaining_ms(deadline) > 0) {
    send(fd, request.data(), request.size(), 0);
    const auto resend_at = Clock::now() + milliseconds(resend_ms);
    resend_ms *= 2;
    for (int wait; (wait = std::min(remaining_ms(resend_at), remaining_ms(deadline))) > 0;) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, wait) <= 0) continue;
      std::uint8_t buf[1100];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == ECONNREFUSED) return fail("no PCP server on the gateway");
        continue;
      }
      auto m = pcp_map_response(buf, static_cast<std::size_t>(n), local_port, nonce);
      if (m) return m;
      last = m.error().message();
      if (n >= 4 && buf[0] == 2 && buf[1] == 0x81 && buf[3] != 0) return fail(std::move(m).error());
    }
  }
  return fail(last);
}

}  // namespace

const char* protocol_name(MapProtocol protocol) {
  switch (protocol) {
    case MapProtocol::upnp: return "UPnP";
    case MapProtocol::natpmp: return "NAT-PMP";
    case MapProtocol::pcp: return "PCP";
  }
  return "?";
}

Result<in_addr> default_gateway_v4() {
  // thread-self: the namespace of this thread, which need not be the process's.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) return fail("cannot read the routing table");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway;
    unsigned flags = 0;
    if (!(fields >> iface >> dest >> gateway >> std::hex >> flags)) continue;
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    if (dest != "00000000" || (flags & (kUp | kGateway)) != (kUp | kGateway)) continue;
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));  // the kernel writes it in host order of bytes
    return a;
  }
  return fail("no default gateway");
}

Result<Mapping> map_once(MapProtocol protocol, std::uint16_t local_port, seconds lifetime, milliseconds timeout,
                         const Mapping* previous) {
  if (previous && previous->protocol != protocol) previous = nullptr;
  const std::uint16_t suggested = previous ? previous->external.port() : local_port;
  Result<Mapping> r = fail("unknown protocol");
  switch (protocol) {
    case MapProtocol::upnp: r = upnp_map(local_port, lifetime, timeout, previous); break;
    case MapProtocol::natpmp: r = natpmp_request(local_port, suggested, lifetime, timeout); break;
    case MapProtocol::pcp: {
      std::array<std::uint8_t, 12> nonce{};
      if (previous) {
        nonce = previous->nonce;
      } else if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
        return fail("PCP: no random nonce");
      }
      r = pcp_request(local_port, suggested, lifetime, timeout, nonce);
      break;
    }
  }
  if (!r) return fail(std::move(r).error().context(protocol_name(protocol)));
  return r;
}

void unmap_once(const Mapping& mapping, std::uint16_t local_port, milliseconds timeout) {
  switch (mapping.protocol) {
    case MapProtocol::upnp: upnp_unmap(mapping, timeout); break;
    case MapProtocol::natpmp: (void)natpmp_request(local_port, 0, seconds(0), timeout); break;
    case MapProtocol::pcp: (void)pcp_request(local_port, 0, seconds(0), timeout, mapping.nonce); break;
  }
}

PortMapper::PortMapper(std::uint16_t local_port, PortMapperOptions options)
    : local_port_(local_port), options_(std::move(options)) {}

PortMapper::~PortMapper() { stop(); }

void PortMapper::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void PortMapper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  mapping_.set_if_changed(std::nullopt);
  mapping_.close();
  external_.set_if_changed(std::nullopt);
  external_.close();
}

bool PortMapper::sleep_for(Clock::duration d) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

void PortMapper::run() {
  std::optional<Mapping> current;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    std::optional<Mapping> next;
    // The protocol that worked goes first, so a renewal stays with it.
    std::vector<MapProtocol> order = options_.protocols;
    if (current) {
      std::erase(order, current->protocol);
      order.insert(order.begin(), current->protocol);
    }
    for (MapProtocol protocol : order) {
      auto m = map_once(protocol, local_port_, options_.lifetime, options_.attempt_timeout,
                        current ? &*current : nullptr);
      if (m) {
        next = *m;
        break;
      }
    }
    if (current && next && !(current->external == next->external))
      unmap_once(*current, local_port_, options_.attempt_timeout);
    current = next;
    // Renewing changes the lifetime only: readers hear of new addresses.
    if (current) {
      auto shown = mapping_.get();
      if (!shown || !(shown->external == current->external) || shown->protocol != current->protocol)
        mapping_.set(current);
      external_.set_if_changed(current->external);
    } else {
      mapping_.set_if_changed(std::nullopt);
      external_.set_if_changed(std::nullopt);
    }
    // Renew at half the lifetime, so one lost answer still leaves time.
    const auto wait = current ? std::max<Clock::duration>(current->lifetime / 2, seconds(1))
                              : Clock::duration(options_.retry_interval);
    if (!sleep_for(wait)) break;
  }
  if (current) unmap_once(*current, local_port_, options_.attempt_timeout);
}

namespace {
class MappedPort final : public PortMapping {
 public:
  MappedPort(std::uint16_t port, PortMapperOptions options) : mapper_(port, std::move(options)) { mapper_.start(); }
  Watch<std::optional<SocketAddr>> external() override { return mapper_.external(); }
  void stop() override { mapper_.stop(); }

 private:
  PortMapper mapper_;
};
}  // namespace

PortMappingStarter endpoint_port_mapping(PortMapperOptions options) {
  return [options](std::uint16_t port) -> std::unique_ptr<PortMapping> {
    return std::make_unique<MappedPort>(port, options);
  };
}

}  // namespace quorvel::p2p::portmap
