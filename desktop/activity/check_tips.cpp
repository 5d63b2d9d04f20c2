/*
 * Converts between the map of check tips used in memory and one encoded file in the state folder.
 * Saving stores each source beside its tip in a flat list under the network's id; loading compares
 * that id before rebuilding the map. The folder is made first, and a failure there ends the save.
 */
#include "desktop/activity/check_tips.hpp"

#include "base/private_file.hpp"
#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::desktop {

namespace {

// load_check_tips and save_check_tips fill tips by position. log, seq and time_ms share one type,
// so a changed order here would still compile and mix them up.
struct StoredTip {
  std::optional<proto::Bytes32> source;
  std::string name;
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  proto::Bytes32 hash{};
  QV_RECORD(StoredTip, source, name, log, seq, time_ms, hash)
};

struct StoredTips {
  proto::Bytes32 network{};
  std::vector<StoredTip> tips;
  QV_RECORD(StoredTips, network, tips)
};

}  // namespace

CheckTips load_check_tips(const std::filesystem::path& state_dir, const proto::Bytes32& network) {
  auto bytes = read_state_file(state_dir / check_tips_file);
  if (!bytes) return {};
  auto stored = proto::decode_body<StoredTips>(*bytes);
  if (!stored || stored->network != network) return {};
  CheckTips out;
  for (auto& t : stored->tips) out[t.source] = {std::move(t.name), t.log, t.seq, t.time_ms, t.hash};
  return out;
}

Result<void> save_check_tips(const std::filesystem::path& state_dir, const proto::Bytes32& network,
                             const CheckTips& tips) {
  StoredTips stored;
  stored.network = network;
  for (const auto& [source, tip] : tips)
    stored.tips.push_back({source, tip.name, tip.log, tip.seq, tip.time_ms, tip.hash});
  QV_TRY(make_private_dir(state_dir));
  return write_private_file(state_dir / check_tips_file, proto::encode_body(stored));
}

}  // namespace quorvel::desktop
