#pragma once
// The jobs behind the accounts for commands: reading the policy and the
// machines' reports, and an admin's edits with the passwords sealed to the
// machines that use an account. Each edit goes the way of every admin change
// that the signed rules record (load, edit, sign, propose); a network
// without signed rules gets the plain request instead.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/machines/run_as_state.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

inline constexpr std::string_view run_as_too_old =
    "the control plane did not answer this: it is probably too old for accounts for commands and needs an update";

// The policy from the signed rules (through the rules client) or, without
// them, from the control plane, and the machines' reports from the control
// plane.
Task<Result<RunAsData>> ask_run_as(Duration limit, mesh::RulesClient client, proto::Bytes32 network);
// ask_run_as with the page's limit of 20 seconds.
Task<Result<RunAsData>> run_as_load_job(proto::Bytes32 network, mesh::RulesClient client);

// The edits, then the password sealed to the machines that the policy
// gives its account; one message of all steps, made a sentence. `machines`
// are the network's machines as this app knows them: their names for the
// messages, their systems and tags for the sealing.
Task<Result<std::string>> run_as_edit_job(proto::Bytes32 network, mesh::RulesClient client,
                                          std::vector<proto::RunAsEdit> edits, std::optional<PasswordToSeal> password,
                                          std::vector<proto::Device> machines);

// The page error of an edit that cannot be sent while the app has no
// network to send it to.
inline constexpr std::string_view run_as_not_connected = "This computer is not connected to its network.";

// Starts the edit job when the app has a network (an edit job still held is
// stopped first) and clears the page error; without a network the edits
// and the password are dropped and the page error says why.
void start_run_as_job(RunAsPageState& page, DesktopApp& app, UiContext& ui, std::vector<proto::RunAsEdit> edits,
                      std::optional<PasswordToSeal> password);
// Once per frame: a finished edit job's message (a toast, the forms
// emptied) or error (the page error), and the data marked for a new load.
void take_run_as_result(RunAsPageState& page, DesktopApp& app);
// Keeps the loaded data fresh while the Machines page is drawn.
void refresh_run_as_data(RunAsPageState& page, DesktopApp& app, UiContext& ui);

// Empties a text that held a password, overwriting its bytes first.
void forget_password(std::string& text);

}  // namespace quorvel::desktop
