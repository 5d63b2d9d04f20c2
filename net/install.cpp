/*
 * Settles whose network service this machine has, then puts the programs, the service account, the
 * state folder and the two systemd units in place and starts them. The main path is
 * install_network_service: it picks the owner, calls locate_programs, clears the state of a
 * different earlier member, and hands over to write_service_units. check_owner puts checks on its
 * caller in front of that same path. The records `owner` and `member-of` carry the outcome from
 * one run to the next. A step that fails ends the run and leaves the earlier steps done, so the
 * steps are written to be repeated.
 */
#include "net/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/state_dir.hpp"
#include "net/system_command.hpp"
#include "net/uninstall.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;

namespace {

const std::string set_up_message =
    "the network service is set up; turn it on in the app, with Let all programs on this computer use my network "
    "on its This computer tab";
const std::string forgot_message =
    "it forgot the network of the person who had it before; their device can be removed there";

// A variable that is set but empty gives an empty text, not nullopt.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Written directly: created, or truncated and written again.
Result<void> write_record(std::string_view name, const std::string& text) {
  std::ofstream out(fs::path(net_state_folder) / name, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream only tells that something failed, so the cause is taken from errno, with EIO when
  // errno is zero. close() comes first because buffered text may reach the disk only then.
  if (!out) return fail(Error::from_errno(errno ? errno : EIO));
  return {};
}

// A record that is already gone counts as deleted.
Result<void> delete_record(std::string_view name) {
  const fs::path path = fs::path(net_state_folder) / name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  return {};
}

// lstat looks at the entry itself, so a symbolic link is refused and not followed. The entry must
// belong to root, and 022 covers the write bits of group and others: mode 0755 passes, 0775 does
// not. What cannot be examined is refused too.
bool safe_path(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Checks the path and each folder above it, since whoever can write to a parent can swap what lies
// below. For /opt/quorvel/libexec that is the folder, /opt/quorvel, /opt and /, where
// parent_path() gives the same path again and the walk ends.
bool safe_place(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    if (!safe_path(p)) return false;
    if (p == p.parent_path()) return true;
  }
}

Result<fs::path> copy_program(const fs::path& program, const fs::path& folder) {
  if (!program.has_filename()) return fail("a program without a name");
  const fs::path target = folder / program.filename();
  // The copy is made under another name in the same folder, so the rename replaces the target in
  // one step and a program running from the old file keeps it. A ".new" file left by an
  // interrupted run is overwritten.
  const fs::path temporary = folder / (program.filename().string() + ".new");
  auto copying = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("copying {} to {}", program.string(), folder.string())));
  };
  std::error_code ec;
  fs::copy_file(program, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return copying(Error::from_errno(ec.value()));
  // Owner and mode are set before the rename, so the final name does not show a copy that lacks
  // them.
  if (::chown(temporary.c_str(), 0, 0) != 0 || ::chmod(temporary.c_str(), 0755) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    return copying(Error::from_errno(errno));
  }
  return target;
}

// The account's user number, when `id` finds it.
Result<std::optional<std::uint32_t>> account_number() {
  auto id = run_setup_command("id", {"-u", std::string(service_account)});
  // A failing `id`, or output that is not a number, is read as "no such account" and not as an
  // error; write_service_units answers it by creating the account.
  if (!id || !is_user_number(*id)) return std::optional<std::uint32_t>{};
  // is_user_number has kept the text to 32 bits, so stoul does not throw and the cast loses
  // nothing.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::stoul(*id)));
}

Result<void> prepare_network_folder(std::uint32_t account) {
  auto creating = [](int e) { return fail(Error::from_errno(e, "creating " + std::string(network_state_folder))); };
  std::error_code ec;
  fs::create_directories("/var/lib", ec);
  if (ec) return creating(ec.value());
  struct stat st{};
  if (::stat("/var/lib", &st) != 0) return creating(errno);
  // The service account has to pass through /var/lib to reach its folder, so missing search bits
  // for group and others are added: 0700 becomes 0711, while 0755 stays as it is.
  if ((st.st_mode & 011) != 011 && ::chmod("/var/lib", (st.st_mode & 07777) | 011) != 0) return creating(errno);
  const std::string folder(network_state_folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return creating(errno);
  // Done for a folder that already existed as well, so a repeated run corrects its mode and owner.
  // The -1 leaves the group unchanged.
  if (::chmod(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), account, static_cast<gid_t>(-1)) != 0) {
    return creating(errno);
  }
  return {};
}

// Replaces the whole unit file. systemd goes on using the old text until the daemon-reload in
// write_service_units.
Result<void> write_unit(std::string_view path, const std::string& text) {
  std::ofstream out{std::string(path), std::ios::binary | std::ios::trunc};
  out << text;
  out.close();
  if (!out) return fail(Error::from_errno(errno ? errno : EIO, "writing " + std::string(path)));
  return {};
}

// These lines go into both units, so each must suit the root program and the network service
// alike. Settings for just one of them stand in that unit's own text.
const char* const hardening[] = {"NoNewPrivileges=yes",      "ProtectHome=yes",          "PrivateTmp=yes",
                                 "ProtectKernelModules=yes", "ProtectControlGroups=yes", "ProtectClock=yes",
                                 "ProtectHostname=yes",      "LockPersonality=yes",      "MemoryDenyWriteExecute=yes",
                                 "RestrictNamespaces=yes",   "RestrictRealtime=yes",     "RestrictSUIDSGID=yes",
                                 "SystemCallArchitectures=native",
                                 "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"};

std::string hardening_block() {
  std::string out;
  for (const char* line : hardening) out += std::string(line) + "\n";
  return out;
}

// The leading space lets this follow the last argument directly, and no owner adds nothing. The
// text enters ExecStart unquoted, so it has to be a checked user number, as
// install_network_service ensures.
std::string owner_part(const std::optional<std::string>& owner) { return owner ? " --allow " + *owner : ""; }

}  // namespace

Result<void> check_user_number(const std::string& text) {
  if (!is_user_number(text)) return fail(text + " is not the ID of a user");
  return {};
}

bool is_user_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value stays far below the 64-bit limit however long the text is.
    // 4294967295 passes and 4294967296 does not; a lone "+" was refused above.
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

std::optional<std::string> invoking_user() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    auto value = environment(name);
    // Only a variable that is unset or not valid UTF-8 passes the question on to the next one. The
    // first usable value decides: with SUDO_UID=0 the answer is nullopt, even if PKEXEC_UID holds
    // 1000.
    if (!value || utf8_lossy(*value) != *value) continue;
    if (is_user_number(*value) && *value != "0") return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_record(std::string_view name) {
  std::ifstream in(fs::path(net_state_folder) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty record gives an empty text, not nullopt, which is why the comparisons with `owner`
  // and `member-of` also ask empty().
  return std::string(trim(s.str()));
}

// Backslash and quote are escaped for the quoted string, and "%" is doubled because systemd reads
// a single one as the start of a specifier: /opt/a%b becomes "/opt/a%%b" with its quotes.
std::string unit_quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : utf8_lossy(path.string())) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string net_unit_text(const ProgramPaths& programs, std::uint32_t account,
                          const std::optional<std::string>& owner) {
  const std::string net = unit_quoted(programs.net);
  // The account number is used twice, as an allowed user and as the service user. With account 998
  // and owner 1000 the arguments are `run --allow 998 --service-user 998 --allow 1000`. systemd
  // runs ExecStopPost after a crash too, not just after an ordered stop.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvel network adapter\n"
      "After=network-pre.target systemd-resolved.service\n"
      "\n"
      "[Service]\n"
      "ExecStart={0} run --allow {1} --service-user {1}{2}\n"
      "ExecStopPost={0} restore\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "CapabilityBoundingSet=CAP_NET_ADMIN CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "DevicePolicy=closed\n"
      "DeviceAllow=/dev/net/tun rw\n"
      "{3}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      net, account, owner_part(owner), hardening_block());
}

std::string network_unit_text(const ProgramPaths& programs, const std::optional<std::string>& owner) {
  // Wants, unlike Requires, lets this service start even when quorvel-net fails to. It runs as the
  // service account with no capabilities, and UMask keeps the files it creates closed to others.
  return fmt::format(
      "[Unit]\n"
      "Description=Quorvel network service\n"
      "Wants=network-online.target quorvel-net.service\n"
      "After=network-online.target quorvel-net.service\n"
      "\n"
      "[Service]\n"
      "User={0}\n"
      "ExecStart={1} --state-dir {2}{3}\n"
      "Restart=always\n"
      "RestartSec=3\n"
      "CapabilityBoundingSet=\n"
      "ProtectSystem=full\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "UMask=0077\n"
      "{4}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      service_account, unit_quoted(programs.network), network_state_folder, owner_part(owner), hardening_block());
}

// Goes by the state folder alone, not by the units or whether they run. A failed look counts as
// not set up.
bool network_service_set_up() {
  std::error_code ec;
  return fs::is_directory(network_state_folder, ec);
}

// Both programs are used where they are if safe_place accepts them; otherwise both are copied to
// the first of the two folders that it accepts. The network program is expected beside this one,
// at the path left after symbolic links are resolved.
Result<ProgramPaths> locate_programs() {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "locating this program"));
  const fs::path network = self.parent_path() / "quorvel-network";
  if (!fs::is_regular_file(network, ec)) return fail(network.string() + " is missing; install Quorvel again");
  if (safe_place(self) && safe_place(network)) return ProgramPaths{self, network};
  for (const char* folder : {first_program_folder.data(), second_program_folder.data()}) {
    fs::create_directories(folder, ec);
    // create_directories also succeeds on a folder that was there before, so its owner and mode
    // still have to be checked here.
    if (ec || !safe_place(folder)) continue;
    // A failed copy ends the search with its error; the second folder is not tried then.
    auto net = QV_TRY(copy_program(self, folder));
    auto copied = QV_TRY(copy_program(network, folder));
    return ProgramPaths{net, copied};
  }
  return fail(fmt::format("others than the administrator can write to {} and {}, so nothing with rights may run there",
                          first_program_folder, second_program_folder));
}

Result<void> write_service_units(const ProgramPaths& programs, const std::optional<std::string>& owner) {
  std::error_code ec;
  // This folder exists only while systemd is the running init system, so having systemctl
  // installed is not enough.
  if (!fs::exists("/run/systemd/system", ec)) {
    return fail(
        "this needs systemd; without it, start `quorvel-net run` and `quorvel-network` yourself (see the README)");
  }
  auto account = QV_TRY(account_number());
  if (!account) {
    auto added =
        run_setup_command("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                                      "--shell", "/usr/sbin/nologin", std::string(service_account)});
    if (!added) return fail(std::move(added).error());
    // Asked again because the number given by useradd is needed for the folder's owner and for the
    // unit text.
    account = QV_TRY(account_number());
    if (!account) return fail("the user quorvel was not created");
  }
  QV_TRY(prepare_network_folder(*account));
  QV_TRY(write_unit(net_unit_file, net_unit_text(programs, *account, owner)));
  QV_TRY(write_unit(network_unit_file, network_unit_text(programs, owner)));
  // The order matters: systemd must read the new texts before it acts on them. `restart` also
  // replaces services that are already running, which `start` would leave on their old programs
  // and settings.
  for (const auto& args : std::vector<std::vector<std::string>>{{"daemon-reload"},
                                                                {"enable", "quorvel-net", "quorvel-network"},
                                                                {"restart", "quorvel-net", "quorvel-network"}}) {
    auto ran = run_setup_command("systemctl", args);
    if (!ran) return fail(std::move(ran).error());
  }
  return {};
}

Result<std::string> install_network_service(const std::optional<std::string>& given) {
  std::optional<std::string> owner = given;
  // A given owner wins over the person behind sudo or pkexec, and that person over the saved
  // record. A run by plain root thus keeps the owner of last time. With none of the three, the
  // units get no owner's --allow.
  if (!owner) owner = invoking_user();
  if (!owner) owner = read_record("owner");
  if (owner) QV_TRY(check_user_number(*owner));
  if (auto made = secure_state_dir(net_state_folder); !made) {
    return fail(std::move(made).error().context("this needs administrator rights"));
  }
  auto programs = QV_TRY(locate_programs());
  bool forgot = false;
  auto member = read_record("member-of");
  // Also true when there is a member but no owner now. With `member-of` 1000 and owner 1001, the
  // units and the state folder go, and 1001 is recorded below.
  if (member && !member->empty() && member != owner) {
    std::error_code ec;
    if (fs::exists(net_unit_file, ec)) QV_TRY(remove_network_units());
    fs::remove_all(network_state_folder, ec);
    if (ec) {
      return fail(Error::from_errno(
          ec.value(), fmt::format("deleting {}, which belongs to another person", network_state_folder)));
    }
    // Deleted only after the folder is gone: if that deletion fails, the record still names the
    // earlier person and the next run tries again.
    if (auto deleted = delete_record("member-of"); !deleted) {
      return fail(std::move(deleted).error().context("forgetting whose membership it was"));
    }
    forgot = true;
  }
  if (owner) {
    // Saved before the services start, so the state they create already has a person recorded for
    // it.
    if (auto saved = write_record("member-of", *owner); !saved) {
      return fail(std::move(saved).error().context("saving whose membership it is"));
    }
  }
  QV_TRY(write_service_units(programs, owner));
  if (owner) {
    // Saved last, once the units are written and systemctl has restarted them, so a failed set-up
    // does not change the recorded owner.
    if (auto saved = write_record("owner", *owner); !saved) {
      return fail(std::move(saved).error().context("saving who may use it"));
    }
  }
  return forgot ? set_up_message + "\n" + forgot_message : set_up_message;
}

// Goes by whole group names, so a group `sudoers` does not count. A failing `id` is an error, not
// a "no".
Result<bool> is_administrator(const std::string& user) {
  auto groups = QV_TRY(run_setup_command("id", {"-Gn", user}));
  std::istringstream words(groups);
  for (std::string word; words >> word;) {
    if (word == "sudo" || word == "wheel" || word == "admin") return true;
  }
  return false;
}

// After its checks this also installs, with the caller as owner. The caller must match both
// records where they hold something, so a request made here does not get as far as deleting
// another person's state.
Result<void> check_owner(const std::string& caller) {
  // Comes first because the text is later an argument of `id`, where one starting with "-" would
  // be read as an option.
  QV_TRY(check_user_number(caller));
  for (const char* name : {"owner", "member-of"}) {
    auto record = read_record(name);
    if (record && !record->empty() && *record != caller) {
      return fail("another person set up the network service of this computer");
    }
  }
  if (!QV_TRY(is_administrator(caller))) {
    return fail("only an administrator of this computer can set up the network service");
  }
  QV_TRY(install_network_service(caller));
  return {};
}

}  // namespace quorvel::net
