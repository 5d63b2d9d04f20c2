#pragma once
// quorvel/https/1: the network's certificate authority and what machines
// serve over HTTPS. One HttpsRequest on its own stream, one HttpsAnswer back.
//
//   HttpsRequest   0 Ask(SignedAsk) | 1 Mine | 2 List
//                  | 3 Give { machine(32) asked_ms certs[bytes] }
//                  | 4 Serving(Serving) | 5 AllServing
//   HttpsAnswer    0 Done | 1 Mine(certs[bytes]) | 2 List(Entry[])
//                  | 3 Refused(ControlError) | 4 Serving(MachineServing[])
//
//   SignedAsk      ask signature
//   Ask            network(32) machine(32) wants[] time_ms
//   Want           names[] key
//   Entry          machine(32) ask?(SignedAsk) certs[bytes] given_ms given_by?(32)
//   MachineServing machine(32) serving at_ms
//   Serving        admins fronts[] problem?
//   Served         front by_admins problem?
//   Front          name? to host?
//
// Truth values are read strictly; certificates are DER byte strings.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/record.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::proto {

struct Want {
  std::vector<std::string> names;
  // The public key the certificate is to carry.
  ByteString key;
  QV_RECORD(Want, names, key)
};

struct Ask {
  Bytes32 network{};
  // The asking machine's id.
  Bytes32 machine{};
  std::vector<Want> wants;
  // When the machine asked; Give names the ask by it.
  std::uint64_t time_ms = 0;
  QV_RECORD(Ask, network, machine, wants, time_ms)
};

struct SignedAsk {
  Ask ask;
  ByteString signature;
  QV_RECORD(SignedAsk, ask, signature)
};

// The network's record of one machine's certificates.
struct Entry {
  Bytes32 machine{};
  std::optional<SignedAsk> ask;
  std::vector<ByteString> certs;
  std::uint64_t given_ms = 0;
  // The device that gave them.
  std::optional<Bytes32> given_by;
  QV_RECORD(Entry, machine, ask, certs, given_ms, given_by)
};

struct Front {
  std::optional<std::string> name;
  std::string to;
  std::optional<std::string> host;
  QV_RECORD(Front, name, to, host)
};

struct Served {
  Front front;
  bool by_admins = false;
  std::optional<std::string> problem;
  QV_RECORD(Served, front, by_admins, problem)
};

// What one machine serves over HTTPS.
struct Serving {
  bool admins = false;
  std::vector<Served> fronts;
  std::optional<std::string> problem;
  QV_RECORD(Serving, admins, fronts, problem)
};

struct MachineServing {
  Bytes32 machine{};
  Serving serving;
  std::uint64_t at_ms = 0;
  QV_RECORD(MachineServing, machine, serving, at_ms)
};

namespace https_request {
struct Ask {
  SignedAsk ask;
  QV_TUPLE(Ask, ask)
};
struct Mine {
  QV_RECORD(Mine)
};
struct List {
  QV_RECORD(List)
};
// An admin's device gives a machine its certificates; `asked_ms` is the
// `time_ms` of the ask they answer.
struct Give {
  Bytes32 machine{};
  std::uint64_t asked_ms = 0;
  std::vector<ByteString> certs;
  QV_RECORD(Give, machine, asked_ms, certs)
};
struct Serving {
  proto::Serving serving;
  QV_TUPLE(Serving, serving)
};
struct AllServing {
  QV_RECORD(AllServing)
};
}  // namespace https_request
using HttpsRequest = std::variant<https_request::Ask, https_request::Mine, https_request::List, https_request::Give,
                                  https_request::Serving, https_request::AllServing>;

namespace https_answer {
struct Done {
  QV_RECORD(Done)
};
struct Mine {
  std::vector<ByteString> certs;
  QV_TUPLE(Mine, certs)
};
struct List {
  std::vector<Entry> entries;
  QV_TUPLE(List, entries)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
struct Serving {
  std::vector<MachineServing> machines;
  QV_TUPLE(Serving, machines)
};
}  // namespace https_answer
using HttpsAnswer = std::variant<https_answer::Done, https_answer::Mine, https_answer::List, https_answer::Refused,
                                 https_answer::Serving>;

}  // namespace quorvel::proto
