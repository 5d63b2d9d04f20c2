#include "desktop/agent/here.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/device_key.hpp"
#include "desktop/agent/agent.hpp"
#include "mesh/membership.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_host_name(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

std::string_view first_line(std::string_view text) {
  auto end = text.find('\n');
  auto line = end == std::string_view::npos ? text : text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void LocalAgentCache::refresh(Clock::time_point now) {
  last_refresh_ = now;
  agent_key_.reset();
  if (auto dir = agent_state_dir()) {
    if (regular_file(*dir / crypto::device_key_file_name)) {
      if (auto key = crypto::find_device_key(*dir); key && *key) agent_key_ = (*key)->public_key();
    }
  }
  service_installed_ = regular_file(service_file_);
}

bool LocalAgentCache::is_local_agent(const proto::EndpointId& machine, const proto::DeviceInfo* reported,
                                     Clock::time_point now) {
  // A clock that reads earlier than the last look counts as fresh.
  if (!last_refresh_ || now > *last_refresh_ + local_agent_refresh) refresh(now);
  if (agent_key_ && sodium_memcmp(agent_key_->data(), machine.data(), machine.size()) == 0) return true;
  if (reported && service_installed_)
    return same_host_name(reported->hostname, info_.hostname) && reported->os == info_.os &&
           reported->arch == info_.arch;
  return false;
}

Result<ServiceState> parse_service_status(std::string_view output) {
  const auto line = first_line(output);
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return fail("quorveld gave no status");
  std::string value(trim(line.substr(colon + 2)));
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value.empty()) return fail("quorveld gave no status");
  if (value.starts_with("not installed")) return ServiceState::not_installed;
  const auto word = value.substr(0, value.find_first_of(", ("));
  if (word == "active" || word == "running") return ServiceState::running;
  return ServiceState::stopped;
}

Task<Result<ServiceState>> read_service_state(fs::path program, std::vector<std::string> prefix) {
  prefix.push_back("service");
  prefix.push_back("status");
  auto output = co_await collect_agent_output(std::move(program), std::move(prefix));
  if (!output) co_return fail(std::move(output).error());
  auto state = parse_service_status(utf8_lossy(output->out));
  if (state) co_return *state;
  if (!output->err.empty()) co_return fail(read_agent_error(utf8_lossy(output->err)));
  co_return fail(Error("quorveld gave no status").context("no reason given"));
}

AllFolders read_all_folders(const fs::path& agent_dir) {
  auto text = read_text_file(agent_dir / "all-folders");
  if (!text) return AllFolders::unknown;
  const auto value = trim(*text);
  if (value == "no") return AllFolders::no;
  if (value == "yes") return AllFolders::yes;
  return AllFolders::unknown;
}

std::vector<OfferedSubnet> parse_subnet_list(std::string_view output) {
  std::vector<OfferedSubnet> out;
  std::size_t at = 0;
  while (at < output.size()) {
    auto end = output.find('\n', at);
    auto line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? output.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto subnet = proto::Subnet::parse(line.substr(0, space));
    if (!subnet) continue;
    out.push_back({*subnet, std::string(trim(line.substr(space + 1)))});
  }
  return out;
}

Task<Result<LocalAgentState>> read_local_agent(fs::path program) {
  using Words = std::vector<std::string>;
  Words own_prefix;
  auto own = co_await read_service_state(program, std::move(own_prefix));
  if (!own) co_return fail(std::move(own).error());
  Words system_prefix(1, "--system");
  auto wide = co_await read_service_state(program, std::move(system_prefix));
  LocalAgentState state;
  if (wide && *wide != ServiceState::not_installed) {
    state.machine_wide = true;
    state.service = *wide;
    co_return state;
  }
  state.service = *own;
  if (auto dir = agent_state_dir()) {
    state.all_folders = read_all_folders(*dir);
    if (auto membership = mesh::load_membership(*dir); membership && *membership)
      state.membership = LocalAgentState::Member{(*membership)->network, (*membership)->name};
  }
  Words subnet_list{"subnet", "list"}, exit_status{"exit", "status"};
  Words list_prefix, exit_prefix;
  auto list = co_await run_agent_command(program, std::move(list_prefix), std::move(subnet_list));
  if (list) state.offered_subnets = parse_subnet_list(*list);
  auto exit = co_await run_agent_command(program, std::move(exit_prefix), std::move(exit_status));
  if (exit) state.exit_status = std::string(trim(*exit));
  co_return state;
}

}  // namespace quorvel::desktop
