#pragma once
// The pause before a device's next try to reach a relay: after a try that
// failed, or after its connection ended. Its bound doubles with every pause
// in a row, from twice `least` up to `most`, and each pause is drawn at
// random between `least` and that bound. The devices that lost their relay
// together (it restarted, or its network went) then come back spread over
// the bound, rather than all at once after every pause, in step for as long
// as they try.

#include <chrono>

namespace quorvel::p2p::relay {

class RetryPause {
 public:
  RetryPause(std::chrono::milliseconds least, std::chrono::milliseconds most);

  // The pause to wait now; the bound doubles for the next one.
  std::chrono::milliseconds next();
  // A try got in: the next pause is drawn from the smallest bound again.
  void reset() { bound_ = first_bound(); }

 private:
  std::chrono::milliseconds first_bound() const;

  std::chrono::milliseconds least_, most_, bound_;
};

}  // namespace quorvel::p2p::relay
