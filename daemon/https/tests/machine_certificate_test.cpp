// The machine's certificate files: which chains may be used, what an
// installation leaves in the folder, and the front's holder of machine.pem.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/tests/network_fixture.hpp"

namespace quorvel::daemon::https {
namespace {

namespace fs = std::filesystem;
using mesh::https::testing::must_bytes;
using mesh::https::testing::Office;

constexpr std::uint64_t day_ms = 86'400'000;

ByteString new_key() {
  auto made = make_machine_key();
  if (!made) throw std::runtime_error(made.error().text());
  return made->key;
}

TEST(MachineCertificate, AChainIsUsedWhileItFitsAndHasMoreThanThirtyDaysLeft) {
  Office office;
  const auto key = new_key();
  const std::vector<std::string> names{"nas.office.quorvel", "files.office.quorvel"};
  const auto cert = must_bytes(
      mesh::https::sign_machine_certificate(office.ca.key_pem, office.ca.cert, names, key, office.now_ms));
  const std::string chain = certificate_pem(cert) + certificate_pem(office.ca.cert);
  const std::uint64_t end = office.now_ms + 60 * day_ms;
  const std::vector<std::string> more{"a.office.quorvel", "files.office.quorvel", "nas.office.quorvel"};
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::optional<ByteString> key;
    std::uint64_t now_ms;
    bool subset;
    bool usable;
  } cases[] = {
      {"30 days and 1 ms left", names, key, end - 30 * day_ms - 1, false, true},
      {"30 days left", names, key, end - 30 * day_ms, false, false},
      {"the names in another order", {names[1], names[0]}, key, office.now_ms, false, true},
      {"more names wanted, subset allowed", more, key, office.now_ms, true, true},
      {"more names wanted", more, key, office.now_ms, false, false},
      {"another key", names, new_key(),
       office.now_ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_certificate_chain(office.doc, chain, c.names, c.key, c.now_ms, c.subset).has_value(), c.usable);
  }
  // No authority in the rules: nothing is usable.
  Office without = office;
  without.doc.https.authorities.clear();
  EXPECT_FALSE(check_certificate_chain(without.doc, chain, names, key, office.now_ms, false));
}

TEST(MachineCertificate, InstallingMovesThePendingKeyAndTheChainIntoPlace) {
  Office office;
  testing::TempDir dir;
  const fs::path folder = *make_https_folder(dir.path);
  ASSERT_TRUE(write_private_file(folder / "machine.key.new", std::string_view("garbage")));
  const auto pending = load_or_make_pending_key(folder);
  ASSERT_TRUE(pending);
  EXPECT_EQ(load_or_make_pending_key(folder)->key, pending->key);  // kept across passes
  const std::vector<std::string> names{"nas.office.quorvel"};
  const AskEntry entry{names, pending->key, folder / "machine.crt", pending->path};
  const auto other = office.cert_for(names, office.now_ms);
  const auto mine = must_bytes(
      mesh::https::sign_machine_certificate(office.ca.key_pem, office.ca.cert, names, pending->key, office.now_ms));

  const std::vector<ByteString> only_other{other};
  EXPECT_EQ(load_machine_certificate(office.doc, entry, only_other, office.now_ms), Result<bool>(false));
  EXPECT_FALSE(fs::exists(folder / "machine.pem"));
  const std::string key_text = quorvel::testing::file_text(pending->path);
  const std::vector<ByteString> both{other, mine};
  ASSERT_EQ(load_machine_certificate(office.doc, entry, both, office.now_ms), Result<bool>(true));

  const std::string pem = quorvel::testing::file_text(folder / "machine.pem");
  const std::string chain = certificate_pem(mine) + certificate_pem(office.ca.cert);
  EXPECT_EQ(pem, key_text + chain);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_NE(chain.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  EXPECT_EQ(quorvel::testing::file_text(folder / "machine.crt"), chain);
  EXPECT_EQ(quorvel::testing::file_text(folder / "machine.key"), key_text);
  EXPECT_EQ(quorvel::testing::file_text(folder / "machine.asked"), "nas.office.quorvel");
  EXPECT_FALSE(fs::exists(folder / "machine.key.new"));
  EXPECT_FALSE(fs::exists(folder / "machine.crt.new"));

  const auto state = read_machine_certificate(dir.path, office.doc, office.now_ms);
  ASSERT_TRUE(state.certificate);
  EXPECT_TRUE(state.valid);
  EXPECT_EQ(state.certificate->names, names);
}

TEST(MachineCertificate, TheFrontsHolderLoadsMachinePemOnlyWhenItChanges) {
  Office office;
  testing::TempDir dir;
  const fs::path path = dir.path / "machine.pem";
  Certs certs(path);
  EXPECT_EQ(certs.reload(), Result<bool>(false));
  EXPECT_FALSE(certs.current());

  const auto made = make_machine_key();
  ASSERT_TRUE(made);
  const std::vector<std::string> names{"nas.office.quorvel"};
  const auto cert = must_bytes(
      mesh::https::sign_machine_certificate(office.ca.key_pem, office.ca.cert, names, made->key, office.now_ms));
  ASSERT_TRUE(write_private_file(path, made->pem + certificate_pem(cert) + certificate_pem(office.ca.cert)));
  ASSERT_EQ(certs.reload(), Result<bool>(true));
  const auto first = certs.current();
  ASSERT_TRUE(first);
  EXPECT_EQ(certs.reload(), Result<bool>(true));
  EXPECT_EQ(certs.current(), first);

  // A file that does not load keeps the certificate in force.
  ASSERT_TRUE(write_private_file(path, made->pem));
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  const auto broken = certs.reload();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "no certificate in " + path.string());
  EXPECT_EQ(certs.current(), first);

  fs::remove(path);
  EXPECT_EQ(certs.reload(), Result<bool>(false));
  EXPECT_FALSE(certs.current());
}

}  // namespace
}  // namespace quorvel::daemon::https
