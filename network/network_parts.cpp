#include "network/network_parts.hpp"

namespace quorvel::network {

namespace {

// This build of the service carries no private network yet: it keeps its
// settings and answers its pipe, and says so when asked to do more.
class MissingParts final : public NetworkParts {
 public:
  Task<Result<std::unique_ptr<RunningNetwork>>> start(const StartArgs&) override {
    co_return fail("this network service cannot run the private network yet");
  }
  Task<Result<JoinOutcome>> join(const JoinArgs&) override {
    co_return fail("this network service cannot join a network yet");
  }
  std::unique_ptr<WaitingTask> wait_until_known_again(const std::filesystem::path&, const mesh::Membership&,
                                                      Channel<ControlNews>) override {
    return nullptr;
  }
  std::optional<MapView> saved_map(const std::filesystem::path&, const crypto::EndpointId&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<NetworkParts> missing_network_parts() { return std::make_shared<MissingParts>(); }

}  // namespace quorvel::network
