#pragma once
// The actions of `quorvel-control update`: making the release key pair, and
// publishing and promoting builds from any computer that has a ticket of the
// control plane and the release key's secret half.
//
// `publish` and `promote` touch neither the state directory nor the database:
// they bind a short-lived endpoint of their own (a fresh key every run), dial
// the control plane named by the ticket on quorvel/update/1 and close the
// endpoint again on every way out. Output goes to the streams given, so that
// standard output carries only what a script wants (the secret half, the
// result lines).
//
//   new-key   err: "public half: <64 hex>"   out: "<64 hex secret>"
//   publish   out: "published <target> <version> (build <n>), <size> bytes"
//   promote   out: "stable now: <target> <version> (build <n>)" per release

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::updates {

// The version a publish signs: this program's own, without the build.
std::string publish_version();

// Makes a key pair with the system's random source.
Result<void> update_new_key(std::ostream& out, std::ostream& err);

// How the one-shot endpoint binds; tests bind to loopback.
struct PublisherOptions {
  p2p::EndpointOptions endpoint;
};

// `file` is read twice (hash, then upload); `service` is a join ticket text
// ("qvj..."), `key` the secret half as 64 hexadecimal digits (or the
// endpoint's 52-character base32 form); surrounding white space is ignored
// in both. Call with named values, not temporaries (coroutine parameters).
Task<Result<void>> update_publish(std::filesystem::path file, std::string target, std::uint64_t build,
                                  std::string service, std::string key, std::ostream& out,
                                  PublisherOptions options = {});
Task<Result<void>> update_promote(std::uint64_t build, std::string service, std::string key, std::ostream& out,
                                  PublisherOptions options = {});

}  // namespace quorvel::updates
