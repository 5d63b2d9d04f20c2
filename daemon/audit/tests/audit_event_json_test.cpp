// Audit events as the log's lines and the records' hashes hold them: their
// JSON form, read back leniently where it may vary and strictly elsewhere,
// their body encoding, and their sentences.
#include "daemon/audit/audit_event_json.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/audit_sentences.hpp"

namespace quorvel::daemon {
namespace {

namespace ev = proto::audit_event;
using proto::AuditEvent;

// Hex makes a failed comparison readable and lets the table hold the expected bytes as text.
std::string encoded(const AuditEvent& event) {
  std::vector<std::uint8_t> out;
  mesh::rules::encode_audit_event(event, out);
  return crypto::to_hex(out);
}

std::string hex_of(std::string_view text) {
  return crypto::to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

proto::SocketAddr addr(std::string_view text) { return *proto::SocketAddr::parse(text); }

// Ties an event's three forms together: each row must give this JSON, these bytes and this
// sentence, and its JSON must read back to the same text. JSON and bytes are what logs store and
// hash, so a changed expectation here means that existing logs may no longer read or verify.
TEST(AuditEventJson, WrittenAndEncodedAsTheLogHoldsThem) {
  const struct {
    AuditEvent event;
    std::string json;
    // Ports, counts and lengths are written seven bits at a time, low bits first, with the top bit
    // set on bytes that have a successor: port 22 is 16, 300 is ac02 (44 + 2 * 128) and 65535 is
    // ffff03. Texts have their length in front, so "no rule allows it" starts with 11, for 17
    // bytes.
    std::string bytes;  // "" when not checked
    std::string sentence;
  } cases[] = {
      {ev::Rejected{}, R"("Rejected")", "00", "connection rejected: device not allowed here"},
      {ev::PortOpen{22, proto::outcome::Refused{"no rule allows it"}},
       R"({"PortOpen":{"port":22,"outcome":{"Refused":"no rule allows it"}}})",
       "0f160111" + hex_of("no rule allows it"), "port 22 opened -> refused: no rule allows it"},
      {ev::PortOpen{65535, proto::outcome::Ok{}}, R"({"PortOpen":{"port":65535,"outcome":{"Ok":""}}})",
       "0fffff030000", "port 65535 opened -> ok"},
      {ev::Exec{{"ls", "-l"}, std::nullopt, proto::outcome::Ok{"exit 0"}},
       R"({"Exec":{"argv":["ls","-l"],"cwd":null,"outcome":{"Ok":"exit 0"}}})", "", "exec ls -l -> exit 0"},
      {ev::Exec{{"echo", "a b"}, "/tmp", proto::outcome::Failed{"gone"}},
       R"({"Exec":{"argv":["echo","a b"],"cwd":"/tmp","outcome":{"Failed":"gone"}}})", "",
       "exec echo 'a b' (in /tmp) -> failed: gone"},
      {ev::SubnetUse{addr("10.0.0.5:443"), false, proto::outcome::Ok{}},
       R"({"SubnetUse":{"to":"10.0.0.5:443","udp":false,"outcome":{"Ok":""}}})", "13000a000005bb03000000",
       "tcp 10.0.0.5:443 used through this machine -> ok"},
      {ev::SubnetEnd{addr("[fe80::1]:53"), true, 2, 10, 20},
       R"({"SubnetEnd":{"to":"[fe80::1]:53","udp":true,"conversations":2,"received":10,"sent":20}})", "",
       "udp [fe80::1]:53 no longer used: 2 conversation(s), 10 bytes in, 20 bytes out"},
      {ev::Revoked{300}, R"({"Revoked":{"shells_stopped":300}})", "0aac02", "access revoked; 300 shell(s) stopped"},
      {ev::Denied{proto::Permission::Usb, "list USB devices"},
       R"({"Denied":{"needed":"Usb","request":"list USB devices"}})", "010610" + hex_of("list USB devices"),
       "denied list USB devices: needs usb permission"},
      {ev::ShellStart{"0123456789abcdef0123456789abcdef", "/bin/bash", proto::outcome::Ok{}},
       R"({"ShellStart":{"session":"0123456789abcdef0123456789abcdef","program":"/bin/bash","outcome":{"Ok":""}}})",
       "", "shell started: /bin/bash [01234567] -> ok"},
      {ev::ShellEnd{"short", "exited"}, R"({"ShellEnd":{"session":"short","reason":"exited"}})", "",
       "shell ended [short]: exited"},
      {ev::Download{"/etc/hosts", 4096, proto::outcome::Ok{}},
       R"({"Download":{"path":"/etc/hosts","offset":4096,"outcome":{"Ok":""}}})", "",
       "download /etc/hosts (resumed at 4096) -> ok"},
      {ev::Download{"/etc/hosts", 0, proto::outcome::Ok{}},
       R"({"Download":{"path":"/etc/hosts","offset":0,"outcome":{"Ok":""}}})", "", "download /etc/hosts -> ok"},
      {ev::RejectedMore{12, 3}, R"({"RejectedMore":{"connections":12,"devices":3}})", "",
       "12 more connection(s) rejected from 3 device(s) not allowed here"},
      {ev::ScreenStart{"s", true, proto::outcome::Ok{}},
       R"({"ScreenStart":{"session":"s","view_only":true,"outcome":{"Ok":""}}})", "", "screen viewed [s] -> ok"},
      {ev::UsbImport{"1-1.2", "", proto::outcome::Refused{"no such USB device"}},
       R"({"UsbImport":{"busid":"1-1.2","device":"","outcome":{"Refused":"no such USB device"}}})", "",
       "usb device 1-1.2 taken over -> refused: no such USB device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(audit_event_json_text(c.event), c.json);
    if (!c.bytes.empty()) {
      EXPECT_EQ(encoded(c.event), c.bytes);
    }
    // The rows pick the sentences' branches: an argument with a blank is quoted, a download's
    // offset appears at 4096 but not at 0, and a 32-digit session id is shown by its first 8
    // digits while "short" stays whole.
    EXPECT_EQ(mesh::rules::describe_audit_event(c.event), c.sentence);
    auto back = audit_event_from_json(*json::parse(c.json));
    ASSERT_TRUE(back) << back.error().text();
    // Comparing the text again shows a field that was dropped or changed in reading.
    EXPECT_EQ(audit_event_json_text(*back), c.json);
  }
}

// The lenient rows: a null body for a variant without fields, an unknown field, fields in another
// order, and a missing cwd, which reads as null. A missing argv, a doubled field, a second key
// beside the variant's name or a number out of range (70000 for a port, 2^32 for shells_stopped)
// must fail, since a guess would change what was audited.
TEST(AuditEventJson, ReadsLenientlyWhereItMayVaryAndStrictlyElsewhere) {
  const struct {
    std::string json;
    std::string error;  // "" reads; else a part of the message
    // The canonical text for a row that reads; rows that fail leave it out.
    std::string reads_as = "";
  } cases[] = {
      {R"({"Rejected":null})", "", R"("Rejected")"},
      {R"({"Stat":{"path":"/tmp","outcome":{"Ok":""},"note":1}})", "",
       R"({"Stat":{"path":"/tmp","outcome":{"Ok":""}}})"},
      {R"({"Exec":{"outcome":{"Ok":""},"argv":["x"]}})", "",
       R"({"Exec":{"argv":["x"],"cwd":null,"outcome":{"Ok":""}}})"},
      {R"("Exec")", "struct variant AuditEvent::Exec"},
      {R"("Nothing")", "unknown variant `Nothing`"},
      {R"(7)", "variant identifier"},
      {R"({"Exec":{"cwd":null,"outcome":{"Ok":""}}})", "missing field `argv`"},
      {R"({"Exec":[]})", "struct variant AuditEvent::Exec"},
      {R"({"PortOpen":{"port":70000,"outcome":{"Ok":""}}})", "invalid value: integer `70000`"},
      {R"({"PortOpen":{"port":22,"outcome":"Ok"}})", "expected enum AuditOutcome"},
      {R"({"PortOpen":{"port":22,"outcome":{"Fine":""}}})", "unknown variant `Fine`"},
      {R"({"Denied":{"needed":"Root","request":"x"}})", "unknown variant `Root`"},
      {R"({"SubnetUse":{"to":"10.0.0.5","udp":false,"outcome":{"Ok":""}}})", "socket address"},
      {R"({"Revoked":{"shells_stopped":4294967296}})", "invalid value"},
      {R"({"Stat":{"path":"/a","path":"/b","outcome":{"Ok":""}}})", "duplicate field `path`"},
      {R"({"Stat":{"path":"/a","outcome":{"Ok":""}},"List":{}})", "single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    // A refusal by the JSON parser and one by the event reader end in the same result, so a row
    // does not fix which of the two must notice, say, the doubled field.
    Result<AuditEvent> event = value ? audit_event_from_json(*value) : fail(value.error());
    if (c.error.empty()) {
      ASSERT_TRUE(event) << event.error().text();
      EXPECT_EQ(audit_event_json_text(*event), c.reads_as);
    } else {
      ASSERT_FALSE(event);
      EXPECT_NE(event.error().text().find(c.error), std::string::npos) << event.error().text();
    }
  }
}

// The index sequence comes from the variant's size, so a variant added later is covered without a
// new row here.
TEST(AuditEventJson, EveryVariantReadsBackAsItself) {
  // Each variant with its defaults: the names and fields of the whole type
  // go through writing and reading.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((
         [&] {
           const AuditEvent event(std::in_place_index<I>);
           const auto back = audit_event_from_json(audit_event_json(event));
           // ASSERT_TRUE returns from this variant's lambda alone, so the fold goes on with the
           // next and one run names every variant that fails.
           ASSERT_TRUE(back) << I << ": " << back.error().text();
           // The index catches a name that is written for one variant and read as another, even
           // where the two have the same fields.
           EXPECT_EQ(back->index(), I);
           EXPECT_EQ(encoded(*back), encoded(event));
         }()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<AuditEvent>>{});
}

}  // namespace
}  // namespace quorvel::daemon
