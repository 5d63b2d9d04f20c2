/*
 * Keeps the saved port forwards running and turns their state into the texts the window shows.
 * Entries loaded from disk start closed; keep_port_forwards then starts a job for those switched
 * on, takes its outcome and stores the handle, whose status feeds the rows and the count. The
 * switch only edits the entry, and the keeper's next pass acts on it. The ports file is written
 * again when a forward gets another local port or when entries are dropped with the network. The
 * rest serves the dialog: it suggests ports and turns the typed form into a record.
 */
#include "desktop/ports/forwards.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/host_text.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

namespace {

// Watches an open forward's status and asks for a frame at each change;
// ends when the forward has ended.
Task<void> repaint_on_change(Watch<mesh::ForwardStatus>::Reader reader, std::shared_ptr<Repainter> repaint) {
  for (;;) {
    const bool more = co_await reader.changed();
    if (!more) co_return;
    (void)reader.get();
    // The value just read is thrown away: the frame asked for here reads the status again in
    // forward_row_status.
    repaint->request_repaint();
  }
}

}  // namespace

// Entries start without a handle, job or error, so the keeper's first pass opens those saved as
// on. A problem with the file is kept beside whatever forwards were loaded and does not replace
// them.
PortsState load_ports(const std::filesystem::path& state_dir) {
  PortsState ports;
  auto loaded = load_ports_file(state_dir);
  for (auto& saved : loaded.forwards) {
    PortEntry entry;
    entry.saved = std::move(saved);
    ports.forwards.push_back(std::move(entry));
  }
  ports.load_error = std::move(loaded.problem);
  return ports;
}

void save_ports_file(const PortsState& ports, AppState& state) {
  PortsFile file;
  // The file is rebuilt from the list, so a record missing from ports.forwards disappears from
  // disk. Errors, jobs and handles are not written.
  for (const auto& entry : ports.forwards) file.port.push_back(entry.saved);
  if (auto saved = write_private_file(state.settings.state_dir / ports_file_name, ports_to_toml(file)); !saved)
    error_toast(state, "Could not save the open ports: " + saved.error().text());
}

// The arguments are taken by value because the job runs on after the frame that started it, while
// the entry they came from may change or move in its vector.
Task<Result<mesh::ForwardHandle>> open_saved_forward(std::shared_ptr<p2p::Endpoint> endpoint, std::string endpoint_text,
                                                     std::optional<std::string> host,
                                                     std::optional<std::uint16_t> local,
                                                     std::optional<std::uint16_t> last, std::uint16_t port) {
  auto machine = crypto::parse_endpoint_id(trim(endpoint_text));
  if (!machine) co_return fail(std::move(machine).error());
  if (!endpoint) co_return fail("this device has no connection to the network yet");
  // A port the user chose is tried alone. If that fails, the forward fails, because moving it
  // silently would break whatever was set up to use that port.
  if (local) co_return co_await mesh::listen_local_port(endpoint, *machine, host, port, local);
  // The remembered port is only a preference: its error is dropped and the call below tries again
  // without one. If last is 50123 and another program holds it, the forward still opens elsewhere.
  if (last) {
    auto again = co_await mesh::listen_local_port(endpoint, *machine, host, port, last);
    if (again) co_return again;
  }
  co_return co_await mesh::listen_local_port(endpoint, *machine, host, port, std::nullopt);
}

// Leaves saved.on alone, so an entry that is still on is opened again by the keeper's next pass.
// The watcher is cancelled before the handle it reports on goes away.
void stop_port_forward(PortEntry& entry) {
  entry.job.reset();
  entry.repaint.cancel();
  entry.handle.reset();
  entry.error.reset();
}

void flip_port_forward(PortEntry& entry) {
  if (!entry.saved.on)
    entry.saved.on = true;
  else if (!entry.error)
    entry.saved.on = false;
  // Has to follow the tests above, since it clears the error they look at. Nothing is written to
  // disk here.
  stop_port_forward(entry);
}

void keep_port_forwards(PortsState& ports, AppState& state, const std::shared_ptr<Repainter>& repaint) {
  const auto status = state.link.state.status;
  // Stopping does not touch saved.on, so the same forwards open again in the first pass after
  // joining is over.
  if (status == LinkStatus::starting || status == LinkStatus::browser || status == LinkStatus::email_code) {
    for (auto& entry : ports.forwards) stop_port_forward(entry);
    return;
  }
  // The copy is replaced before the handles are woken, so one change wakes them once and not in
  // each later frame. Going from unknown rules to known ones counts as a change too.
  if (ports.allowed != state.link.allowed_ports) {
    ports.allowed = state.link.allowed_ports;
    for (auto& entry : ports.forwards)
      if (entry.handle) entry.handle->wake();
  }
  // Collected over the whole loop so that several forwards opening in one frame cause a single
  // write.
  bool last_changed = false;
  for (auto& entry : ports.forwards) {
    if (auto outcome = take_job_result(entry.job)) {
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        // The kept error also blocks the start condition below. Without it a failing forward would
        // be tried again in each frame.
        entry.error = failed->text;
      } else {
        auto& handle = std::get<Done<mesh::ForwardHandle>>(*outcome).value;
        // The watcher of an earlier handle is ended first; the new one reads the status of the
        // handle stored here, so the handle must be in place before the task is spawned.
        entry.repaint.cancel();
        entry.handle = std::move(handle);
        entry.repaint = spawn_task(state.executor, repaint_on_change(entry.handle->status().reader(), repaint));
        // The listener may have got another port than the one remembered. With last at 5432 and a
        // listener on 50211, last becomes 50211, and the next opening tries that first.
        const std::uint16_t got = entry.handle->local().port();
        if (entry.saved.last != got) {
          entry.saved.last = got;
          last_changed = true;
        }
      }
    }
    // A handle means it is open, a job that it is opening, an error that it waits for the switch.
    // Testing all of them keeps a forward from being started twice.
    if (entry.saved.on && !entry.handle && !entry.job && !entry.error) {
      const auto& s = entry.saved;
      entry.job = spawn_ui_job<mesh::ForwardHandle>(
          state.executor, repaint, open_saved_forward(state.endpoint, s.endpoint, s.host, s.local, s.last, s.port));
    }
  }
  if (last_changed) save_ports_file(ports, state);
}

bool drop_network_forwards(PortsState& ports, AppState& state, const std::vector<Host>& hosts) {
  auto saved_host = [&](const PortEntry& entry) {
    // Both sides are trimmed and compared as text, so an endpoint that is not a valid ID can still
    // match its saved host.
    const auto endpoint = trim(entry.saved.endpoint);
    return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return trim(h.endpoint) == endpoint; });
  };
  // Erasing an entry drops its handle, which closes its listener.
  const auto gone = std::erase_if(ports.forwards, [&](const PortEntry& entry) { return !saved_host(entry); });
  if (gone == 0) return false;
  save_ports_file(ports, state);
  return true;
}

RowStatus forward_row_status(PortEntry& entry, const AppState& state) {
  // The new name is changed in memory only and reaches the file with the next save.
  for (const auto& m : state.machines)
    if (crypto::format_endpoint_id(m.id) == entry.saved.endpoint && m.name != entry.saved.machine)
      entry.saved.machine = m.name;
  if (entry.error) return {*entry.error, colour::error};
  // An entry that is on shows as opening both while its job runs and in the moment before the
  // keeper starts one.
  if (!entry.handle)
    return entry.saved.on ? RowStatus{"Opening\u2026", colour::warning} : RowStatus{"Closed", colour::muted};
  const auto now = entry.handle->status().get();
  const auto& s = entry.saved;
  if (now.reached && !now.error) {
    if (now.nothing_answers) {
      // With host "printer", machine "nas" and port 80 the row reads "Nothing on printer via nas
      // answers on port 80"; without a host it names the machine alone.
      const std::string target = s.host ? fmt::format("{} via {}", *s.host, s.machine) : s.machine;
      return {fmt::format("Nothing on {} answers on port {}", target, s.port), colour::warning};
    }
    if (now.open > 0)
      return {fmt::format("Open \u00B7 {} connection{}", now.open, now.open == 1 ? "" : "s"), colour::success};
    return {"Open", colour::success};
  }
  // Also reached by a forward that worked before and then got an error. The handle is kept, so the
  // row can still recover without the switch.
  if (now.error)
    return {as_sentence(now.error->text),
            now.error->kind == mesh::ForwardError::Kind::refusal ? colour::error : colour::warning};
  return {"Connecting\u2026", colour::warning};
}

namespace {

struct Service {
  std::uint16_t port;
  std::string_view name;
};
constexpr Service services[] = {
    {22, "SSH"},           {80, "Web"},          {443, "Web"},
    {445, "File sharing"}, {1433, "SQL Server"}, {1521, "Oracle"},
    {3000, "Web"},         {3306, "MySQL"},      {3389, "Remote Desktop"},
    {5173, "Web"},         {5432, "PostgreSQL"}, {5900, "VNC"},
    {6379, "Redis"},       {8000, "Web"},        {8080, "Web"},
    {8443, "Web"},         {27017, "MongoDB"},
};
constexpr std::size_t max_quick_choices = 6;

}  // namespace

std::optional<std::string_view> service_name(std::uint16_t port) {
  for (const auto& s : services)
    if (s.port == port) return s.name;
  return std::nullopt;
}

// Allowed ranges 22-22, 80-90 and 443-443 give 22, 443, 80: the single ports come first, then 80
// from its range, while the second 443 is dropped as a duplicate.
std::vector<std::uint16_t> port_quick_choices(const std::vector<proto::PortRange>& allowed) {
  std::vector<std::uint16_t> out;
  auto add = [&](std::uint16_t port) {
    if (out.size() < max_quick_choices && std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
  };
  for (const auto& range : allowed)
    if (range.first == range.second) add(range.first);
  // Then the ports people open most, as far as the machine allows them.
  for (const std::uint16_t port : {80, 443, 3389, 5432, 3306, 8080})
    if (std::any_of(allowed.begin(), allowed.end(),
                    [&](const proto::PortRange& r) { return r.first <= port && port <= r.second; }))
      add(port);
  return out;
}

std::string quick_choice_label(std::uint16_t port) {
  if (auto name = service_name(port)) return fmt::format("{} {}", port, *name);
  return std::to_string(port);
}

std::vector<proto::PortRange> allowed_ports_on(const LinkSnapshot& link, const proto::EndpointId& machine) {
  if (!link.allowed_ports) return {};
  auto it = link.allowed_ports->find(machine);
  if (it == link.allowed_ports->end()) return {};
  return it->second;
}

// Stops at the first problem, in the order machine, port, host, rule, local port. It neither opens
// nor saves anything.
Result<Saved> check_open_port_form(const OpenPortForm& form, const std::vector<PortMachine>& machines) {
  const PortMachine* chosen = nullptr;
  for (const auto& m : machines)
    if (crypto::format_endpoint_id(m.id) == form.machine) {
      chosen = &m;
      break;
    }
  if (!chosen) return fail("Choose a machine");
  const auto port_text = trim(form.port);
  if (port_text.empty()) return fail("Enter a port");
  const auto port = proto::parse_port(port_text);
  if (!port) return fail("A port is a number from 1 to 65535");
  std::optional<std::string> host;
  if (const auto host_text = trim(form.host); !host_text.empty()) {
    auto checked = mesh::parse_host(host_text);
    if (!checked) return fail(as_sentence(checked.error().text()));
    host = std::move(*checked);
  }
  const bool allowed = std::any_of(chosen->allowed.begin(), chosen->allowed.end(),
                                   [&](const proto::PortRange& r) { return r.first <= *port && *port <= r.second; });
  // The machine's ranges count only without a host. If they hold just 5000-5010, port 5432 is
  // refused for the machine itself but accepted for a host behind it.
  if (!host && !allowed) return fail(fmt::format("No rule lets you use port {} of {}", *port, chosen->name));
  Saved saved;
  saved.machine = chosen->name;
  saved.endpoint = form.machine;
  saved.port = *port;
  saved.on = true;
  saved.host = std::move(host);
  // An empty field leaves saved.local unset, which lets open_saved_forward fall back to other
  // ports. A typed port is binding.
  if (const auto local_text = trim(form.local); !local_text.empty()) {
    const auto local = proto::parse_port(local_text);
    if (!local) return fail("A port is a number from 1 to 65535");
    saved.local = *local;
  }
  return saved;
}

std::optional<std::string> count_open_forwards(PortsState& ports) {
  std::size_t open = 0;
  // A listener whose machine was not reached yet, refused it or failed is
  // not open.
  for (auto& entry : ports.forwards)
    if (entry.handle) {
      const auto now = entry.handle->status().get();
      // A forward whose target port does not answer still counts, because nothing_answers is not
      // looked at here.
      if (now.reached && !now.error) ++open;
    }
  if (open == 0) return std::nullopt;
  return std::to_string(open);
}

}  // namespace quorvel::desktop
