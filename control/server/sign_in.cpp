/*
 * Keeps a server's sign-in in a slot behind a mutex; readers get their own shared_ptr, so an
 * instance in use outlives its replacement.
 */
#include "control/server/sign_in.hpp"

namespace quorvel::server {

namespace {

struct SignInSlot {
  std::mutex mutex;
  std::shared_ptr<SignIn> flows;
};

}  // namespace

void set_sign_in(const ControlServer& server, std::shared_ptr<SignIn> sign_in) {
  auto slot = server.part<SignInSlot>();
  std::lock_guard lock(slot->mutex);
  slot->flows = std::move(sign_in);
}

std::shared_ptr<SignIn> sign_in_of(const ControlServer& server) {
  auto slot = server.part<SignInSlot>();
  std::lock_guard lock(slot->mutex);
  return slot->flows;
}

}  // namespace quorvel::server
