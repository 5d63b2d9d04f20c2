// Which fronts a machine serves when its own list and the admins' choices
// meet, and the status lines that tell it.

#include <gtest/gtest.h>

#include "base/tests/program.hpp"
#include "daemon/front_choice.hpp"
#include "daemon/https/served_fronts.hpp"
#include "daemon/tests/temp_dir.hpp"
#include "mesh/https/tests/network_fixture.hpp"

namespace quorvel::daemon::https {
namespace {

using mesh::https::testing::Office;

proto::Front front(std::optional<std::string> name, std::string to) {
  return proto::Front{std::move(name), std::move(to), {}};
}

TEST(ServedFronts, LocalFrontsComeFirstAndAdminsChooseOnlyWhatTheMachineAllows) {
  Office office;
  const std::vector<std::string> names{"nas.office.quorvel", "files.office.quorvel"};
  const std::vector<proto::Front> local{front({}, "3100"), front("files.office.quorvel", "nope:x"),
                                        front("web.office.quorvel", "80"), front("Files.office.quorvel", "81")};
  const std::vector<proto::Front> admins{front({}, "3200"), front("files.office.quorvel", "127.0.0.1:8080"),
                                         front("nas.office.quorvel", "192.168.1.20:80"),
                                         front("nas.office.quorvel", "nas.lan:80")};
  const auto merged = merge_fronts(local, admins, true, names, office.doc, office.nas(), {});
  ASSERT_EQ(merged.served.size(), 2u);
  EXPECT_FALSE(merged.served[0].name);
  EXPECT_EQ(merged.served[1].name, "files.office.quorvel");
  EXPECT_EQ(merged.served[1].target, mesh::rules::FrontTarget(mesh::rules::front_target::Address{
                                         *proto::SocketAddr::parse("127.0.0.1:8080")}));
  std::vector<std::optional<std::string>> problems;
  for (const auto& served : merged.report) problems.push_back(served.problem);
  ASSERT_EQ(problems.size(), 8u);
  EXPECT_FALSE(problems[0]);
  EXPECT_TRUE(problems[1]);  // the target's own check
  EXPECT_EQ(problems[2], "web.office.quorvel is not a name of this machine; a record such as `web.office.quorvel -> "
                         "<this machine>` makes it one");
  EXPECT_TRUE(problems[3]);  // upper case never passes the check
  EXPECT_EQ(problems[4], "the machine's administrator serves something else under this name");
  EXPECT_FALSE(problems[5]);
  const std::string refused = "admins may choose a port on the machine, or an address in a network behind it that it "
                              "offers and an admin approved";
  EXPECT_EQ(problems[6], refused);
  EXPECT_EQ(problems[7], refused);
  EXPECT_TRUE(merged.report[5].by_admins && !merged.report[0].by_admins);

  // Offered and approved, the address behind the machine may be chosen.
  const auto subnet = *proto::Subnet::parse("192.168.1.0/24");
  Office approved;
  approved.doc.subnets.approved.push_back(mesh::rules::Approval{1, approved.nas(), subnet});
  const std::vector<proto::Subnet> offers{subnet};
  const auto behind =
      merge_fronts({}, std::span(admins).subspan(2, 1), true, names, approved.doc, approved.nas(), offers);
  EXPECT_EQ(behind.served.size(), 1u);
  const auto not_offered =
      merge_fronts({}, std::span(admins).subspan(2, 1), true, names, approved.doc, approved.nas(), {});
  EXPECT_TRUE(not_offered.served.empty());

  // Without serve-admins every admins' front waits.
  const auto waiting = merge_fronts({}, admins, false, names, office.doc, office.nas(), {});
  EXPECT_TRUE(waiting.served.empty());
  for (const auto& served : waiting.report)
    EXPECT_EQ(served.problem, "waits for the machine's administrator: `quorveld https admins on`");
}

TEST(ServedFronts, StatusLinesComeFromTheServeListAndTheLastRecord) {
  testing::TempDir dir;
  auto lines = describe_https_serving(dir.path, "");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines,
            "to serve a web app here over HTTPS: `quorveld https serve 3100`\n"
            "only this machine's administrator chooses what it serves (`quorveld https admins on` lets admins)\n");
  ASSERT_TRUE(add_front(dir.path, front({}, "3100")));
  ASSERT_TRUE(set_admins_choose(dir.path, true));
  EXPECT_EQ(*describe_https_serving(dir.path, "--system "),
            "serves its own name -> 3100 (once the agent runs)\n"
            "admins may choose what this machine serves (`quorveld --system https admins off`)\n");

  proto::Serving serving{true,
                         {proto::Served{front({}, "3100"), false, {}},
                          proto::Served{proto::Front{"app.office.quorvel", "3200", "app"}, true, "a problem"}},
                         "HTTPS is off in this network"};
  ASSERT_TRUE(write_serving_file(dir.path, serving));
  EXPECT_EQ(read_serving_file(dir.path)->fronts.size(), 2u);
  EXPECT_EQ(*describe_https_serving(dir.path, ""),
            "serves its own name -> 3100 on port 443\n"
            "serves app.office.quorvel -> 3200 (Host: app), chosen by an admin: a problem\n"
            "nothing answers over HTTPS: HTTPS is off in this network\n"
            "admins may choose what this machine serves (`quorveld https admins off`)\n");
  EXPECT_EQ(quorvel::testing::file_text(dir.path / "https" / "serving.json").substr(0, 40),
            "{\n  \"admins\": true,\n  \"fronts\": [\n    {\n");
}

}  // namespace
}  // namespace quorvel::daemon::https
