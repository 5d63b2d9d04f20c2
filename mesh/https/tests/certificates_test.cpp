// Authority and machine certificates, checked by our reader, by the
// authority check and by `openssl verify`; the authority check also against
// certificates that `openssl req` makes.

#include <gtest/gtest.h>

#include <fstream>

#include "base/command.hpp"
#include "base/private_file.hpp"
#include "base/tests/programs.hpp"
#include "base/tests/temp_dir.hpp"
#include "mesh/https/authority_check.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/page.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/https/tests/network_fixture.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::https {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const ByteString& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

CommandOutput openssl(std::vector<std::string> args) {
  quorvel::testing::require_program("openssl", "openssl");
  auto out = run_command_unchecked(Command{"openssl", std::move(args)});
  if (!out) throw std::runtime_error(out.error().text());
  return std::move(*out);
}

fs::path pem_of(const fs::path& dir, const std::string& name, const ByteString& der) {
  write_bytes(dir / (name + ".der"), der);
  const fs::path pem = dir / (name + ".pem");
  auto out = openssl({"x509", "-inform", "DER", "-in", (dir / (name + ".der")).string(), "-out", pem.string()});
  EXPECT_EQ(out.status, 0) << out.err;
  return pem;
}

std::string check_text(const ByteString& der, std::optional<std::vector<std::string>> domains) {
  std::optional<std::span<const std::string>> list;
  if (domains) list = std::span<const std::string>(*domains);
  auto r = check_authority_certificate(der, list);
  return r ? std::string("ok") : r.error().text();
}

TEST(Certificates, TheAuthoritySignsMachineCertificatesThatOpensslVerifies) {
  quorvel::testing::TempDir dir;
  const std::uint64_t now = rules::unix_now_ms();
  const std::vector<std::string> domains{"office.quorvel", "home.quorvel"};
  auto ca = make_network_authority("Office\tof Ann, a name well over forty-eight characters long", domains, now);
  ASSERT_TRUE(ca) << ca.error().text();
  EXPECT_TRUE(ca->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto checked = check_authority_certificate(ca->cert, std::span<const std::string>(domains));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->names, domains);
  EXPECT_EQ(checked->serial.size(), 32u);
  auto facts = certificate_names(ca->cert);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->allowed, domains);
  EXPECT_EQ(facts->key, must_bytes(read_key_pem(ca->key_pem)));
  EXPECT_EQ(facts->not_before_ms, (now - authority_back_ms) / 1000 * 1000);
  EXPECT_EQ(facts->not_after_ms, (now + authority_life_ms) / 1000 * 1000);
  const auto subject = parse_certificate(ca->cert)->subject;
  ASSERT_EQ(subject.rdns.size(), 2u);
  const auto& cn = subject.rdns[0][0].value;
  EXPECT_EQ(std::string(cn.begin(), cn.end()),
            "Quorvel Officeof Ann, a name well over forty-eight chara office.quorvel");

  const ByteString machine_key = machine_public_key();
  const std::vector<std::string> names{"nas.office.quorvel", "files.home.quorvel"};
  auto leaf = sign_machine_certificate(ca->key_pem, ca->cert, names, machine_key, now);
  ASSERT_TRUE(leaf) << leaf.error().text();
  auto leaf_facts = certificate_names(*leaf);
  ASSERT_TRUE(leaf_facts);
  EXPECT_EQ(leaf_facts->names, names);
  EXPECT_EQ(leaf_facts->key, machine_key);
  EXPECT_EQ(leaf_facts->not_after_ms, (now + machine_life_ms) / 1000 * 1000);
  EXPECT_TRUE(issued_by(*leaf, ca->cert));
  EXPECT_FALSE(check_authority_certificate(*leaf, std::nullopt));

  const fs::path ca_pem = pem_of(dir.path(), "ca", ca->cert);
  auto verify = [&](const ByteString& der) {
    const fs::path pem = pem_of(dir.path(), "leaf", der);
    return openssl({"verify", "-CAfile", ca_pem.string(), "-purpose", "sslserver", pem.string()});
  };
  auto ok = verify(*leaf);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // A name outside the authority's domains is refused by the verifier too.
  auto outside = sign_machine_certificate(ca->key_pem, ca->cert, std::vector<std::string>{"nas.elsewhere.quorvel"},
                                          machine_key, now);
  ASSERT_TRUE(outside);
  EXPECT_NE(verify(*outside).status, 0);

  // Another authority of the same name issued nothing of these.
  auto other = make_network_authority("Office\tof Ann, a name well over forty-eight characters long", domains, now);
  ASSERT_TRUE(other);
  EXPECT_FALSE(issued_by(*leaf, other->cert));
}

TEST(Certificates, MakingAndSigningRefuseWhatCannotBeRight) {
  for (std::vector<std::string> names : std::vector<std::vector<std::string>>{
           {}, {"officequorvel"}, {".quorvel"}, {"a.b.quorvel"}, {"office.quorvel", "home.lan"}}) {
    auto r = make_network_authority("office", names, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "an authority allows only the network's domains below .quorvel");
  }
  auto ca = make_network_authority("office", std::vector<std::string>{"Home.quorvel"}, 0);
  ASSERT_TRUE(ca);
  EXPECT_EQ(certificate_names(ca->cert)->not_before_ms, 0u);
  EXPECT_EQ(check_text(ca->cert, std::nullopt), "it may only allow the network's names below .quorvel");

  const std::vector<std::string> names{"nas.office.quorvel"};
  const ByteString key = machine_public_key();
  auto error_of = [](const Result<ByteString>& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(error_of(sign_machine_certificate("no key", ca->cert, names, key, 0)), "reading the authority's key");
  EXPECT_EQ(error_of(sign_machine_certificate(ca->key_pem, ByteString{1, 2, 3}, names, key, 0)),
            "reading the authority");
  EXPECT_EQ(error_of(sign_machine_certificate(ca->key_pem, ca->cert, names, ByteString{1, 2, 3}, 0)),
            "reading the machine's key");
  EXPECT_EQ(error_of(sign_machine_certificate(ca->key_pem, ca->cert,
                                              std::vector<std::string>{"n\xc3\xa4s.office.quorvel"}, key, 0)),
            "the names");
  EXPECT_EQ(certificate_time(last_writable_ms + 1).error().text(), "a time that cannot be written");

  ByteString trailing = ca->cert;
  trailing.push_back(0);
  EXPECT_EQ(certificate_names(trailing).error().text(), "a certificate has something after it");
  EXPECT_EQ(certificate_names(ByteString{0x30, 0x03}).error().message(), "reading a certificate");
  EXPECT_EQ(check_text(trailing, std::nullopt), "something follows the certificate");
  EXPECT_EQ(check_text(ByteString(4097, 0x30), std::nullopt), "the certificate is too large");
  EXPECT_EQ(check_text(ByteString{1, 2, 3}, std::nullopt), "not a certificate");
  EXPECT_EQ(read_key_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error().message(),
            "reading a key");
}

TEST(Certificates, TheAuthorityCheckOfCertificatesMadeElsewhere) {
  quorvel::testing::TempDir dir;
  write_bytes(dir / "req.cnf", [] {
    const std::string text = "[req]\ndistinguished_name=dn\n[dn]\n";
    return ByteString(text.begin(), text.end());
  }());
  const std::string serial16 = "0x0102030405060708090a0b0c0d0e0f10";
  const std::string ca = "basicConstraints=critical,CA:TRUE,pathlen:0";
  const std::string nc =
      "nameConstraints=critical,permitted;DNS:office.quorvel,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::";
  struct Case {
    std::string what, subject, serial;
    std::vector<std::string> extensions;
    std::string expected;
  } cases[] = {
      {"sound", "/CN=Quorvel office/O=Quorvel", serial16, {ca, nc}, "ok"},
      {"serial with 20 bytes", "/CN=Quorvel office", "0x0102030405060708090a0b0c0d0e0f1011121314", {ca, nc}, "ok"},
      {"serial with 15 bytes", "/CN=Quorvel office", "0x0102030405060708090a0b0c0d0e0f", {ca, nc},
       "its serial number must have 16 to 20 bytes"},
      {"serial with 21 bytes", "/CN=Quorvel office", "0x0102030405060708090a0b0c0d0e0f101112131415", {ca, nc},
       "its serial number must have 16 to 20 bytes"},
      {"not one of ours", "/CN=Office/O=Acme", serial16, {ca, nc}, "it is not one of Quorvel's"},
      {"no CA", "/CN=Quorvel office", serial16, {"basicConstraints=critical,CA:FALSE", nc}, "not an authority"},
      {"no path length", "/CN=Quorvel office", serial16, {"basicConstraints=critical,CA:TRUE", nc},
       "it may sign other authorities"},
      {"no name constraints", "/CN=Quorvel office", serial16, {ca}, "it has no name constraints"},
      {"not critical", "/CN=Quorvel office", serial16,
       {ca, "nameConstraints=permitted;DNS:office.quorvel,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"},
       "the name constraints must be critical"},
      {"IPv4 only", "/CN=Quorvel office", serial16,
       {ca, "nameConstraints=critical,permitted;DNS:office.quorvel,excluded;IP:0.0.0.0/0.0.0.0"},
       "it must exclude all IP addresses"},
      {"two labels", "/CN=Quorvel office", serial16,
       {ca, "nameConstraints=critical,permitted;DNS:a.b.quorvel,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"},
       "it may only allow the network's names below .quorvel"},
      {"other domain", "/CN=Quorvel office", serial16,
       {ca, "nameConstraints=critical,permitted;DNS:home.quorvel,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"},
       "it allows home.quorvel, which is not this network's domain"},
  };
  const std::vector<std::string> domains{"office.quorvel"};
  for (const auto& c : cases) {
    std::vector<std::string> args{"req", "-x509", "-config", (dir / "req.cnf").string(), "-newkey", "ec",
                                  "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                  (dir / "k.pem").string(), "-subj", c.subject, "-set_serial", c.serial,
                                  "-days", "10", "-outform", "DER", "-out", (dir / "c.der").string()};
    for (const auto& e : c.extensions) {
      args.push_back("-addext");
      args.push_back(e);
    }
    auto made = openssl(args);
    ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
    auto der = read_file(dir / "c.der");
    ASSERT_TRUE(der);
    EXPECT_EQ(check_text(*der, domains), c.expected) << c.what;
  }
}

TEST(Certificates, AnAuthorityInTheSystemStore) {
  quorvel::testing::TempDir dir;
  auto ca = make_network_authority("office", std::vector<std::string>{"office.quorvel"}, 0);
  ASSERT_TRUE(ca);
  const fs::path anchors = dir / "anchors";
  fs::create_directories(anchors);
  const fs::path pem = pem_of(dir.path(), "ca", ca->cert);
  const std::vector<fs::path> folders{dir / "missing", anchors};
  EXPECT_FALSE(authority_in_system_store(ca->cert, folders));
  fs::copy_file(pem, anchors / "QUORVEL-office.crt");
  fs::copy_file(pem, anchors / "quorvel-office.pem");
  EXPECT_FALSE(authority_in_system_store(ca->cert, folders));
  fs::copy_file(pem, anchors / "quorvel-office.crt");
  EXPECT_TRUE(authority_in_system_store(ca->cert, folders));
  auto other = make_network_authority("office", std::vector<std::string>{"office.quorvel"}, 0);
  EXPECT_FALSE(authority_in_system_store(other->cert, folders));
}

// Authorities this computer was told to trust that the network removed
// count while the system store still holds them; the list kept after an
// answer holds the current ones (when trusting) and those still installed.
TEST(HttpsAuthority, RemovedAuthoritiesThatThisComputerStillTrusts) {
  quorvel::testing::TempDir dir;
  const fs::path state = dir / "state", anchors = dir / "anchors";
  fs::create_directories(state);
  fs::create_directories(anchors);
  const std::vector<std::string> domains{"office.quorvel"};
  auto a = make_network_authority("office", domains, 0);
  auto b = make_network_authority("office", domains, 0);
  auto c = make_network_authority("office", domains, 0);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(write_https_trusted(state, {a->cert, b->cert, c->cert}));
  fs::copy_file(pem_of(dir.path(), "b", b->cert), anchors / "quorvel-b.crt");
  const std::vector<rules::Authority> current{{{}, a->cert}};
  const std::vector<fs::path> folders{anchors};
  EXPECT_EQ(removed_still_trusted(state, current, folders), 1u) << "b only: c is not installed, a is current";
  EXPECT_EQ(removed_still_trusted(state, {}, {dir / "none"}), 0u);
  EXPECT_EQ(told_to_trust(state, current, true, folders), (TrustedList{a->cert, b->cert}));
  EXPECT_EQ(told_to_trust(state, current, false, folders), (TrustedList{b->cert}));
}

}  // namespace
}  // namespace quorvel::mesh::https
