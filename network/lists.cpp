/*
 * Fetches block lists over HTTPS, keeps their text on disk and answers whether a DNS name is
 * blocked. A list's text is parsed into sorted hashes, which replace the list's entry in the
 * shared BlockLists; lookups hash the asked name and search those vectors. The loop at the end of
 * the file drives this: it drops what the settings no longer name, runs one pass over the lists
 * and starts again when the pass is over or the settings change. The entries are shared between
 * tasks, so they are read under the shared lock and changed under the exclusive one.
 */
#include "network/lists.hpp"

#include <sodium.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/code_points.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "network/names.hpp"
#include "proto/address.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_network::lists");

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The returned views point into s and are valid only as long as its text.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> accepted(const BlockLists& lists, std::string_view candidate) {
  auto name = proto::dns::normalize_dns_name(candidate);
  if (!name || name->find('.') == std::string::npos || proto::dns::under_quorvel(*name)) return std::nullopt;
  return block_name_hash(lists, *name);
}

// is_blocked uses binary_search, which gives right answers only on sorted vectors.
void sort_unique(std::vector<std::uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.shrink_to_fit();
}

// Takes the lock itself, so it must not be called by a holder of the exclusive lock.
bool has_names(const BlockLists& lists, std::string_view url) {
  std::shared_lock lock(lists.mutex);
  for (const auto& e : lists.entries) {
    if (e.url == url) return !e.exact.empty() || !e.under.empty();
  }
  return false;
}

// The caller holds the exclusive lock, as this may add an entry. The reference is good only until
// the next entry is added or removed.
BlockListEntry& entry_for(BlockLists& lists, std::string_view url) {
  for (auto& e : lists.entries) {
    if (e.url == url) return e;
  }
  lists.entries.push_back(BlockListEntry{std::string(url), {}, {}, std::nullopt});
  return lists.entries.back();
}

// Loads a list's text; false when it holds no name.
Task<bool> load_block_list(std::shared_ptr<BlockLists> lists, std::string url, std::vector<std::uint8_t> body) {
  // Parsing reads nothing of lists but the hash key, so it runs before the lock is taken and
  // lookups wait only for the moves below.
  auto parsed = co_await run_blocking([&] {
    return parse_block_list(*lists,
                            utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
  });
  const std::size_t names = parsed.exact.size() + parsed.under.size();
  // An empty result leaves the entry as it was: an error page sent in place of a list does not
  // wipe the names in use.
  if (names == 0) co_return false;
  log.info("using the block list {} names={}", url, names);
  std::unique_lock lock(lists->mutex);
  auto& e = entry_for(*lists, url);
  e.exact = std::move(parsed.exact);
  e.under = std::move(parsed.under);
  e.problem.reset();
  co_return true;
}

// Writes to a .part file, syncs it and renames it over the old one, so that a crash or a full disk
// midway leaves the former list whole. A .part file left behind goes at the next sweep in
// keep_block_lists.
Result<void> save_block_list_file(const fs::path& folder, const fs::path& file, std::span<const std::uint8_t> body) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context("making " + folder.string()));
  fs::path part = file;
  part.replace_extension(".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::from_errno(errno, "writing " + part.string()));
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it counts as an I/O error.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::from_errno(err, "writing " + part.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "writing " + part.string()));
  }
  ::close(fd);
  fs::rename(part, file, ec);
  if (ec) return fail(Error(ec.message()).context("writing " + file.string()));
  return {};
}

struct ListAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string path;
};

std::optional<ListAddress> split_list_address(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  const auto slash = rest.find('/');
  ListAddress out;
  std::string_view host_part = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = host_part.rfind(':');
  // A closing bracket at the end means that the last colon belongs to an IPv6 address:
  // "[2001:db8::1]" has no port, while "[2001:db8::1]:8443" has one.
  if (colon != std::string_view::npos && !host_part.ends_with(']')) {
    auto port = proto::parse_port(host_part.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
    host_part = host_part.substr(0, colon);
  }
  if (host_part.size() > 2 && host_part.front() == '[' && host_part.back() == ']')
    host_part = host_part.substr(1, host_part.size() - 2);
  out.host = std::string(host_part);
  return out;
}

Task<Result<std::vector<std::uint8_t>>> download_block_list(std::shared_ptr<NameServerState> names, std::string url) {
  auto address = split_list_address(url);
  if (!address) co_return fail(Error("not a web address").context("starting the web client"));
  std::vector<proto::SocketAddr> targets;
  if (auto literal = proto::IpAddr::parse(address->host)) {
    // The port is only a filler here; the address used below takes its port from the URL.
    targets.push_back(proto::SocketAddr{*literal, 0});
  } else {
    auto resolving = resolve_host(names, address->host);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return fail(std::move(resolved).error());
    targets = std::move(*resolved);
  }
  mesh::WebRequest request;
  request.host = address->host;
  request.path = address->path;
  request.most_body = most_block_list_bytes;
  request.limit = block_list_fetch_limit;
  // Only the first address is tried. The request still carries the host from the URL.
  proto::SocketAddr at{targets.front().ip, address->port};
  auto fetching = mesh::https_request(names->upstreams->tls, at, std::move(request));
  auto answer = co_await std::move(fetching);
  if (!answer) co_return fail(std::move(answer).error());
  // A redirect counts as a failure too: a 301 is reported with its status and reason.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(fmt::format("the server sends {} {} instead", answer->status, answer->reason));
  }
  co_return std::move(answer->body);
}

bool fresh_file(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  // A time in the future, as after the clock was set back, counts as not fresh; otherwise the file
  // could pass as fresh for far too long.
  return written <= now && now - written < block_list_fresh_time;
}

// One pass over the lists, followed by the pause until the next. Both end early when
// keep_block_lists stops the task.
Task<void> refresh_block_lists(std::optional<fs::path> folder, BlockListSettings settings,
                               std::shared_ptr<NameServerState> names) {
  auto lists = names->block_lists;
  Duration pause = block_list_refresh;
  for (const auto& url : settings.lists) {
    std::optional<fs::path> file;
    if (folder) file = block_list_file(*folder, url);
    const bool fresh = file && fresh_file(*file);
    // Even an old file is loaded while the list has no names in memory, so that it blocks during
    // the download and stays in use if that fails.
    if (!has_names(*lists, url) && file) {
      std::ifstream in(*file, std::ios::binary);
      if (in) {
        std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        (void)co_await load_block_list(lists, url, std::move(body));
      }
    }
    if (fresh && has_names(*lists, url)) continue;
    // The files on disk were used above; only the download is left out.
    if (!settings.servers_answer) continue;
    auto downloading = download_block_list(names, url);
    auto body = co_await std::move(downloading);
    Result<void> outcome;
    if (body) {
      // load_block_list consumes its bytes, and the original is still needed for the file, which
      // is written only once the text proved to hold names.
      std::vector<std::uint8_t> copy = *body;
      const bool loaded = co_await load_block_list(lists, url, std::move(copy));
      if (!loaded) {
        outcome = fail("there are no names in it");
      } else if (folder) {
        if (auto saved = save_block_list_file(*folder, *file, *body); !saved) {
          // Not an outcome of the list: its names are already in use from memory.
          log.warn("could not save a block list: {}", saved.error().text());
        }
      }
    } else {
      outcome = fail(std::move(body).error());
    }
    if (!outcome) {
      log.info("the block list {}: {}", url, outcome.error().text());
      const auto& chain = outcome.error().chain();
      std::unique_lock lock(lists->mutex);
      // Only problem changes, so names loaded earlier go on blocking. The entry is made if the
      // list never loaded.
      entry_for(*lists, url).problem = fmt::format("The block list {} could not be fetched: {}.", url, chain.back());
      // One failed list shortens the pause of the whole pass; the next pass skips those that are
      // fresh and loaded.
      pause = block_list_retry;
    }
  }
  co_await real_clock().sleep(pause);
}

}  // namespace

BlockLists::BlockLists() {
  if (sodium_init() < 0) std::abort();
  // A new random key for each object: hashes mean nothing outside it, which is why the files hold
  // a list's text and not its hashes.
  randombytes_buf(key.data(), key.size());
}

// Lists and lookups must both hash through here, with the name in the same normalized form. The
// added byte 0xFF does not occur in UTF-8 text, and the 8 bytes of output fill the integer
// exactly.
std::uint64_t block_name_hash(const BlockLists& lists, std::string_view name) {
  std::string bytes(name);
  bytes.push_back('\xFF');
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size(), lists.key.data());
  return out;
}

ParsedBlockList parse_block_list(const BlockLists& lists, std::string_view text) {
  ParsedBlockList out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked once a line and before duplicates are removed, so repeated names use up the limit
    // and a line with several names can pass it slightly.
    if (out.exact.size() + out.under.size() >= most_block_list_names) {
      log.warn("a block list has more than {} names; the rest is not used", most_block_list_names);
      break;
    }
    line = trim_space(line);
    if (line.starts_with("||")) {
      if (line.size() <= 2 || !line.ends_with('^')) continue;
      // "||ads.example^" has 14 characters; from position 2, 11 of them are "ads.example". A rule
      // with options after the ^ was skipped above.
      if (auto h = accepted(lists, line.substr(2, line.size() - 3))) out.under.push_back(*h);
      continue;
    }
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto words = words_of(line);
    if (words.empty()) continue;
    if (proto::IpAddr::parse(words[0])) {
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (auto h = accepted(lists, words[i])) out.exact.push_back(*h);
      }
      continue;
    }
    if (words.size() > 1) continue;
    std::string_view word = words[0];
    while (word.starts_with("*.")) word.remove_prefix(2);
    // A lone name, with or without "*.", blocks itself and what is below it.
    if (auto h = accepted(lists, word)) out.under.push_back(*h);
  }
  sort_unique(out.exact);
  sort_unique(out.under);
  return out;
}

bool is_blocked(const BlockLists& lists, std::string_view name) {
  std::shared_lock lock(lists.mutex);
  const bool any = std::any_of(lists.entries.begin(), lists.entries.end(),
                               [](const BlockListEntry& e) { return !e.exact.empty() || !e.under.empty(); });
  if (!any) return false;
  const std::uint64_t whole = block_name_hash(lists, name);
  for (const auto& e : lists.entries) {
    if (std::binary_search(e.exact.begin(), e.exact.end(), whole)) return true;
  }
  // Tries the name and then each parent, cut at the dots: for "a.ads.example" that is
  // "a.ads.example", "ads.example", "example". Cutting at whole labels keeps a rule for
  // "ads.example" from matching "badads.example".
  std::string_view rest = name;
  for (;;) {
    const std::uint64_t h = block_name_hash(lists, rest);
    for (const auto& e : lists.entries) {
      if (std::binary_search(e.under.begin(), e.under.end(), h)) return true;
    }
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

// The name is 32 hex digits from the URL's hash, so slashes and length of a URL do not matter. The
// sweep in keep_block_lists compares against these paths; another scheme would make it delete the
// existing files.
fs::path block_list_file(const fs::path& folder, std::string_view url) {
  const auto hash = crypto::blake3(crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()));
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", hash[i]);
  return folder / (hex + ".txt");
}

Task<void> keep_block_lists(std::optional<fs::path> state_dir, Watch<BlockListSettings>::Reader settings,
                            std::shared_ptr<NameServerState> names) {
  std::optional<fs::path> folder;
  if (state_dir) folder = *state_dir / block_lists_folder;
  auto* io = co_await this_io_context();
  for (;;) {
    const BlockListSettings now = settings.get();
    {
      std::unique_lock lock(names->block_lists->mutex);
      std::erase_if(names->block_lists->entries, [&](const BlockListEntry& e) {
        return std::find(now.lists.begin(), now.lists.end(), e.url) == now.lists.end();
      });
    }
    if (folder) {
      std::error_code ec;
      std::vector<fs::path> keep;
      for (const auto& url : now.lists) keep.push_back(block_list_file(*folder, url));
      // Removes whatever is not the file of a current list. A folder that does not exist yet sets
      // ec, which skips the loop.
      for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (std::find(keep.begin(), keep.end(), it->path()) == keep.end()) fs::remove(it->path(), ec);
      }
    }
    // Room for one message from each of the two tasks, so neither try_send finds the channel full.
    Channel<bool> woke(2);
    {
      TaskGroup pass(*io);
      // The lambdas take their data as parameters, which the coroutine keeps; captures would be
      // gone with the temporary lambda after this statement.
      pass.spawn(
          [](std::optional<fs::path> folder, BlockListSettings s, std::shared_ptr<NameServerState> n,
             Channel<bool> out) -> Task<void> {
            co_await refresh_block_lists(std::move(folder), std::move(s), std::move(n));
            (void)out.try_send(true);
          }(folder, now, names, woke),
          "block list pass");
      pass.spawn(
          [](Watch<BlockListSettings>::Reader r, Channel<bool> out) -> Task<void> {
            const bool changed = co_await r.changed();
            (void)out.try_send(changed);
          }(settings, woke),
          "block list settings");
      auto got = co_await woke.recv();
      // Whichever task spoke first, the other is stopped and waited for, so two passes never
      // overlap and an old one cannot bring back an entry that the next round drops.
      pass.close();
      co_await pass.join();
      // False means that the settings can no longer change, which ends the task; true starts a new
      // round with the current settings.
      if (!got || !*got) co_return;
    }
  }
}

}  // namespace quorvel::network
