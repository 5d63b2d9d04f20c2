// A machine's files through `quorveld run` as a process: listings, file
// information, downloads and uploads that resume, with a peer of the test
// world on a real agent connection and real files in a folder of the test.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "base/new_file_mode.hpp"
#include "crypto/blake3.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/file_client.hpp"
#include "mesh/packed_stream.hpp"
#include "mesh/peer_proof.hpp"
#include "mesh/session/agent_connection.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;
using p2p::testing::run;

// A folder of the test, unique per test process.
struct Folder {
  fs::path path;
  Folder() {
    path = fs::temp_directory_path() / ("qv-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = std::uint8_t(gen());
  return out;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The machine, served trusting a peer with every permission, and the peer's
// agent connection to it.
struct Served {
  World& world;
  WorldDevice peer;
  ServedMachine machine;
  std::shared_ptr<p2p::Connection> conn;
};

Task<std::unique_ptr<Served>> serve(World& world, std::vector<std::string> run_args = {}) {
  co_await world.ready();
  WorldDevice peer = world.device();
  auto machine = co_await serve_trusting(world, peer, std::move(run_args));
  auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
  if (!conn) throw std::runtime_error("the machine did not admit its peer: " + machine.err());
  co_return std::make_unique<Served>(Served{world, std::move(peer), std::move(machine), std::move(conn)});
}

// An upload begun by hand: the request sent and UploadReady read.
struct RawUpload {
  p2p::QuicBiStream stream;
  std::uint64_t offset = 0;
};
Task<Result<RawUpload>> begin_raw_upload(p2p::Connection& conn, proto::UploadRequest request) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  proto::AgentRequestFrame frame;
  frame.request = rq::Upload{std::move(request)};
  if (auto sent = co_await proto::send_frame(*stream->send, frame); !sent) co_return fail(sent.error().to_error());
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
  if (!answer) co_return fail(answer.error().to_error());
  if (const auto* error = std::get_if<aa::Error>(&*answer)) co_return fail(error->body.message);
  const auto* ready = std::get_if<aa::UploadReady>(&*answer);
  if (!ready) co_return fail("not ready");
  RawUpload raw{std::move(*stream), ready->offset};
  co_return raw;
}

// The rest of a raw upload that has sent nothing yet: all of `bytes`,
// their hash, and the answer.
Task<Result<proto::AgentAnswer>> end_raw_upload(RawUpload& raw, std::span<const std::uint8_t> bytes) {
  auto data = co_await write_all(*raw.stream.send, bytes);
  if (!data) co_return fail(std::move(data).error());
  const crypto::Hash hash = crypto::blake3(bytes);
  auto trailer = co_await proto::write_frame(*raw.stream.send, hash);
  if (!trailer) co_return fail(trailer.error().to_error());
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*raw.stream.recv);
  if (!answer) co_return fail(answer.error().to_error());
  co_return std::move(*answer);
}

mesh::UploadTarget upload_to(std::string remote, std::string name, bool overwrite = false) {
  mesh::UploadTarget target;
  target.remote = std::move(remote);
  target.name = std::move(name);
  target.overwrite = overwrite;
  return target;
}

std::string error_text(const Result<mesh::UploadResult>& r) { return r ? std::string("stored") : r.error().text(); }

TEST(MachineFiles, AListingPutsFoldersFirstAndStatGivesTheModeAndTheStateFolderIsRefused) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder dir;
    fs::create_directory(dir / "zeta");
    write_file(dir / "Beta.txt", random_bytes(10));
    write_file(dir / "alpha.txt", random_bytes(3));
    fs::create_symlink(dir / "zeta", dir / "link");
    ::chmod((dir / "alpha.txt").c_str(), 0640);

    const std::string listing_path = dir.path.string();

    auto listing = co_await mesh::list_remote_folder(*served->conn, listing_path);
    CO_ASSERT_TRUE(listing.has_value());
    std::vector<std::string> names;
    for (const auto& e : listing->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Beta.txt", "alpha.txt", "link"}));
    EXPECT_EQ(listing->entries[0].kind, proto::FileKind::Dir);
    EXPECT_EQ(listing->entries[3].kind, proto::FileKind::Symlink);
    EXPECT_EQ(listing->entries[1].size, 10u);
    EXPECT_FALSE(listing->truncated);

    const std::string stat_path = (dir / "alpha.txt").string();

    auto stat = co_await mesh::stat_remote_path(*served->conn, stat_path);
    CO_ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->size, 3u);
    EXPECT_EQ(stat->mode, std::optional<std::uint32_t>(0640));
    EXPECT_TRUE(stat->modified_ms.has_value());

    // The machine's own state folder, also reached through a link.
    const fs::path state = served->machine.device.state;
    fs::create_symlink(state, dir / "state");
    for (const fs::path& path : {state, dir / "state", state / "device.key"}) {
      const std::string refused_path = path.string();
      auto refused = co_await mesh::list_remote_folder(*served->conn, refused_path);
      CO_ASSERT_FALSE(refused.has_value());
      const auto* body = mesh::agent_error_body(refused.error());
      CO_ASSERT_TRUE(body != nullptr);
      EXPECT_EQ(body->code, proto::ErrorCode::PermissionDenied);
      EXPECT_EQ(body->message, fs::canonical(state).string() + " holds Quorvel's own keys and settings; it is not "
                                                              "available here");
    }
    const std::string download_remote = (state / "device.key").string();
    const fs::path download_target = dir / "stolen";
    auto download = co_await mesh::download_file(*served->conn, download_remote, download_target);
    EXPECT_FALSE(download.has_value());
    EXPECT_FALSE(fs::exists(dir / "stolen"));
    // The record follows the answer.
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"List\"", "entries"); }));

    const std::string missing_path = (dir / "nothing").string();

    auto missing = co_await mesh::stat_remote_path(*served->conn, missing_path);
    CO_ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(mesh::agent_error_body(missing.error())->code, proto::ErrorCode::NotFound);
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, ADownloadResumesFromItsPartialFileAndAChangedPartialFailsTheHash) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const auto bytes = random_bytes(3 * 1024 * 1024 + 17);
    write_file(remote / "data.bin", bytes);

    const std::string whole_remote = (remote / "data.bin").string();

    const fs::path whole_target = local / "a.bin";

    auto whole = co_await mesh::download_file(*served->conn, whole_remote, whole_target);
    CO_ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->resumed_from, 0u);
    EXPECT_EQ(read_file(local / "a.bin"), bytes);
    EXPECT_FALSE(fs::exists(mesh::partial_file_path(local / "a.bin")));
    // A downloaded file is a new file of this computer, not a private one;
    // one that keeps its mode, as a copy does, has the remote file's bits
    // less this process's umask.
    struct stat st {};
    ::stat((local / "a.bin").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, new_file_mode());
    ::chmod((remote / "data.bin").c_str(), 0751);
    mesh::FileRequestOptions keeping;
    keeping.keep_mode = true;
    const fs::path kept_target = local / "kept.bin";
    auto kept = co_await mesh::download_file(*served->conn, whole_remote, kept_target, keeping);
    EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error().text());
    CO_ASSERT_TRUE(kept.has_value());
    ::stat(kept_target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751 & ~file_mode_mask());
    // A folder in the way is found before anything is asked, not once the
    // whole file is there.
    fs::create_directory(local / "in-the-way");
    const fs::path folder_in_the_way = local / "in-the-way";
    auto blocked = co_await mesh::download_file(*served->conn, whole_remote, folder_in_the_way);
    CO_ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().text(), "creating " + folder_in_the_way.string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(mesh::partial_file_path(folder_in_the_way)));
    // A download the machine refuses leaves nothing behind.
    const std::string missing_remote = (remote / "missing.bin").string();
    const fs::path missing_target = local / "missing.bin";
    auto missing = co_await mesh::download_file(*served->conn, missing_remote, missing_target);
    CO_ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(fs::exists(mesh::partial_file_path(local / "missing.bin")));

    // A partial file holding the first MiB: only the rest comes.
    write_file(mesh::partial_file_path(local / "b.bin"), std::span(bytes).first(1024 * 1024));
    const std::string resumed_remote = (remote / "data.bin").string();
    const fs::path resumed_target = local / "b.bin";
    auto resumed = co_await mesh::download_file(*served->conn, resumed_remote, resumed_target);
    CO_ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->resumed_from, 1024u * 1024u);
    EXPECT_EQ(read_file(local / "b.bin"), bytes);

    // A partial file whose bytes differ: the agent's hash of the whole file
    // does not match and the partial file goes.
    auto changed = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4096);
    changed[100] ^= 1;
    write_file(mesh::partial_file_path(local / "c.bin"), changed);
    const std::string refused_remote = (remote / "data.bin").string();
    const fs::path refused_target = local / "c.bin";
    auto refused = co_await mesh::download_file(*served->conn, refused_remote, refused_target);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "downloaded data did not match the agent's hash");
    EXPECT_FALSE(fs::exists(local / "c.bin"));
    EXPECT_FALSE(fs::exists(mesh::partial_file_path(local / "c.bin")));

    EXPECT_TRUE(co_await eventually([&] { return served->machine.err().find("download sent") != std::string::npos; }));
    // The record follows the answer.
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"Download\"", "bytes, blake3"); }));
    // A folder is no file to send.
    const std::string folder_remote = remote.path.string();
    const fs::path folder_target = local / "d";
    auto folder = co_await mesh::download_file(*served->conn, folder_remote, folder_target);
    CO_ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text(),
              remote.path.string() + " is not a regular file (directories are not transferred yet)");
    const int status = co_await served->machine.stop();
    EXPECT_EQ(status, 0) << served->machine.err();
    co_await world.stop();
  });
}

// On both agent protocols (the packed one sends the data in blocks held by
// the stream until acknowledged): a download arrives whole, and one whose
// file shrinks while it is sent is reset and recorded as such.
TEST(MachineFiles, ADownloadArrivesWholeOnBothProtocolsAndOneWhoseFileShrinksMeanwhileIsReset) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const auto bytes = random_bytes(3 * 1024 * 1024 + 17);
    write_file(remote / "data.bin", bytes);
    const std::vector<std::string> protocols = {"quorvel/agent/4", "quorvel/agent/4/packed"};
    for (const std::string& protocol : protocols) {
      // The peer was let in already (on the plain protocol).
      auto connected = co_await served->peer.endpoint->connect(served->machine.id(), protocol);
      if (!connected) ADD_FAILURE() << protocol << ": " << connected.error().text();
      CO_ASSERT_TRUE(connected.has_value());
      std::shared_ptr<p2p::Connection> conn = *connected;
      const std::string whole_remote = (remote / "data.bin").string();
      const fs::path whole_target = local / "whole.bin";
      auto whole = co_await mesh::download_file(*conn, whole_remote, whole_target);
      if (!whole) ADD_FAILURE() << protocol << ": " << whole.error().text();
      CO_ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(read_file(whole_target), bytes) << protocol;
      fs::remove(whole_target);

      // More than the windows and the send buffer hold, so that the file is
      // cut while most of it is still to be read.
      const fs::path big = remote / "big";
      write_file(big, random_bytes(64 << 20, 11));
      auto quic = co_await conn->open_bi_stream();
      CO_ASSERT_TRUE(quic.has_value());
      BiStream stream = mesh::pack_streams(conn->protocol(), BiStream{std::move(quic->send), std::move(quic->recv)});
      proto::AgentRequestFrame frame;
      frame.request = rq::Download{big.string(), 0};
      auto sent = co_await proto::send_frame(*stream.send, frame);
      CO_ASSERT_TRUE(sent.has_value());
      auto ready = co_await proto::recv_frame<proto::AgentAnswer>(*stream.recv);
      CO_ASSERT_TRUE(ready.has_value());
      CO_ASSERT_TRUE(std::holds_alternative<aa::DownloadReady>(*ready));
      std::vector<std::uint8_t> buf(64 * 1024);
      auto first = co_await stream.recv->read_some(buf);
      CO_ASSERT_TRUE(first.has_value());
      fs::resize_file(big, 1 << 20);
      std::uint64_t got = *first;
      Result<std::size_t> n = std::size_t(1);
      while (n && *n > 0) {
        n = co_await stream.recv->read_some(buf);
        if (n) got += *n;
      }
      EXPECT_FALSE(n.has_value()) << protocol;  // reset, not finished
      EXPECT_LT(got, std::uint64_t(64) << 20) << protocol;
      EXPECT_TRUE(co_await eventually([&] {
        return served->machine.has_record("\"Download\"", big.string() + " shrank while it was being sent");
      })) << protocol << ": " << served->machine.err();
      fs::remove(big);
      conn->close(0, "done");
    }
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, AnUploadInterruptedAt60PercentResumesAndAChangedPartialIsRefusedAndRemoved) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const auto bytes = random_bytes(2 * 1024 * 1024 + 5);
    write_file(local / "up.bin", bytes);
    const std::size_t sixty = bytes.size() * 6 / 10;

    // 60 % of the bytes, then the client ends its sending side.
    proto::UploadRequest request{remote.path.string() + "/", "up.bin", bytes.size(), std::nullopt, false, true};
    auto raw = co_await begin_raw_upload(*served->conn, std::move(request));
    CO_ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->offset, 0u);
    auto wrote = co_await write_all(*raw->stream.send, std::span(bytes).first(sixty));
    CO_ASSERT_TRUE(wrote.has_value());
    (void)co_await raw->stream.send->finish();
    std::vector<std::uint8_t> sink(16);
    auto after = co_await raw->stream.recv->read_some(sink);
    EXPECT_FALSE(after.has_value());  // reset, no answer
    const fs::path partial = remote / "up.bin.qvpart";
    CO_ASSERT_TRUE(co_await eventually([&] { return served->machine.has_record("client stopped sending"); }));
    EXPECT_EQ(fs::file_size(partial), sixty);
    EXPECT_FALSE(fs::exists(remote / "up.bin"));
    EXPECT_NE(served->machine.err().find("upload interrupted; partial kept"), std::string::npos);

    const fs::path resumed_from = local / "up.bin";

    mesh::UploadTarget resumed_upload = upload_to(remote.path.string() + "/", "up.bin");

    auto resumed = co_await mesh::upload_file(*served->conn, resumed_from, resumed_upload);
    CO_ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->resumed_from, sixty);
    EXPECT_EQ(resumed->path, (remote / "up.bin").string());
    EXPECT_EQ(read_file(remote / "up.bin"), bytes);
    EXPECT_FALSE(fs::exists(partial));
    // No mode asked: it stays private to the daemon's account. Asked to
    // keep its mode, the local file's bits come along.
    struct stat st {};
    ::stat((remote / "up.bin").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::chmod(resumed_from.c_str(), 0750);
    mesh::FileRequestOptions keeping;
    keeping.keep_mode = true;
    mesh::UploadTarget kept_upload = upload_to(remote.path.string() + "/", "kept.bin");
    auto kept = co_await mesh::upload_file(*served->conn, resumed_from, kept_upload, keeping);
    EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error().text());
    CO_ASSERT_TRUE(kept.has_value());
    ::stat((remote / "kept.bin").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The record follows the answer.
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"Upload\"", "bytes, blake3"); }));

    // A kept partial file whose bytes were changed on the machine.
    write_file(remote / "again.bin.qvpart", std::span(bytes).first(1000));
    ::chmod((remote / "again.bin.qvpart").c_str(), 0600);
    {
      std::fstream f(remote / "again.bin.qvpart", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put(char(bytes[10] ^ 0xff));
    }
    const fs::path refused_from = local / "up.bin";
    mesh::UploadTarget refused_upload = upload_to((remote / "again.bin").string(), "");
    auto refused = co_await mesh::upload_file(*served->conn, refused_from, refused_upload);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(mesh::agent_error_body(refused.error())->code, proto::ErrorCode::IntegrityFailed);
    EXPECT_EQ(refused.error().text(), "uploaded data did not match its hash; partial data discarded");
    EXPECT_FALSE(fs::exists(remote / "again.bin.qvpart"));
    EXPECT_FALSE(fs::exists(remote / "again.bin"));
    const fs::path fresh_from = local / "up.bin";
    mesh::UploadTarget fresh_upload = upload_to((remote / "again.bin").string(), "");
    auto fresh = co_await mesh::upload_file(*served->conn, fresh_from, fresh_upload);
    CO_ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->resumed_from, 0u);
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, UploadRefusalsAndTheModeNeverCarriesSetuidSetgidOrSticky) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    write_file(local / "f", random_bytes(100));
    write_file(remote / "exists", random_bytes(1));
    fs::create_directory(remote / "sub");
    fs::create_symlink(served->machine.device.state, remote / "into-state");
    const fs::path from = local / "f";

    struct Case {
      mesh::UploadTarget target;
      proto::ErrorCode code;
      std::string message;
    };
    const std::string r = remote.path.string();
    const std::vector<Case> cases = {
        {upload_to(r + "/", ".."), proto::ErrorCode::InvalidRequest, "invalid file name \"..\""},
        {upload_to(r + "/", "a/b"), proto::ErrorCode::InvalidRequest, "invalid file name \"a/b\""},
        {upload_to(r + "/exists", ""), proto::ErrorCode::AlreadyExists,
         r + "/exists already exists (overwrite was not requested)"},
        {upload_to(r + "/", "sub", true), proto::ErrorCode::InvalidRequest, r + "/sub is a directory"},
        {upload_to(r + "/into-state/", "device.key", true), proto::ErrorCode::PermissionDenied,
         fs::canonical(served->machine.device.state).string() +
             " holds Quorvel's own keys and settings; it is not available here"},
        {upload_to(r + "/none/x", ""), proto::ErrorCode::NotFound,
         "destination folder " + r + "/none: No such file or directory"},
    };
    for (const auto& c : cases) {
      auto refused = co_await mesh::upload_file(*served->conn, from, c.target);
      CO_ASSERT_FALSE(refused.has_value());
      const auto* body = mesh::agent_error_body(refused.error());
      CO_ASSERT_TRUE(body != nullptr);
      EXPECT_EQ(body->code, c.code) << c.message;
      EXPECT_EQ(body->message, c.message);
    }
    EXPECT_EQ(fs::file_size(remote / "exists"), 1u);
    EXPECT_EQ(fs::file_size(served->machine.device.state / "device.key"), 32u);

    // setuid, setgid and sticky are dropped from the asked mode.
    mesh::UploadTarget target = upload_to(r + "/tool", "");
    target.mode = 07755;
    auto stored = co_await mesh::upload_file(*served->conn, from, target);
    EXPECT_EQ(error_text(stored), "stored");
    CO_ASSERT_TRUE(stored.has_value());
    struct stat st {};
    ::stat((remote / "tool").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A link as destination is replaced itself, never its target.
    fs::create_symlink(remote / "exists", remote / "link");
    mesh::UploadTarget over = upload_to(r + "/link", "", true);
    auto replaced = co_await mesh::upload_file(*served->conn, from, over);
    CO_ASSERT_TRUE(replaced.has_value());
    EXPECT_FALSE(fs::is_symlink(remote / "link"));
    EXPECT_EQ(fs::file_size(remote / "exists"), 1u);
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, AnUploadWhosePeerStopsSendingEndsAfterTheIdleLimitAndKeepsItsPartialFile) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    std::vector<std::string> idle_args{std::string("--transfer-idle"), std::string("1")};
    auto served = co_await serve(world, std::move(idle_args));
    Folder remote, local;
    const auto bytes = random_bytes(64 * 1024);
    write_file(local / "f", bytes);

    // 1000 bytes, then nothing, with the stream left open.
    proto::UploadRequest request{remote.path.string() + "/", "s", bytes.size(), std::nullopt, false, true};
    auto raw = co_await begin_raw_upload(*served->conn, std::move(request));
    CO_ASSERT_TRUE(raw.has_value());
    auto wrote = co_await write_all(*raw->stream.send, std::span(bytes).first(1000));
    CO_ASSERT_TRUE(wrote.has_value());
    std::vector<std::uint8_t> sink(16);
    auto after = co_await raw->stream.recv->read_some(sink);
    EXPECT_FALSE(after.has_value());  // reset once the limit passed
    CO_ASSERT_TRUE(co_await eventually([&] {
      return served->machine.has_record("\"Upload\"", "the peer sent nothing for 1 seconds");
    }));
    EXPECT_EQ(fs::file_size(remote / "s.qvpart"), 1000u);

    const fs::path later_from = local / "f";

    mesh::UploadTarget later_upload = upload_to(remote.path.string() + "/", "s");

    auto later = co_await mesh::upload_file(*served->conn, later_from, later_upload);
    EXPECT_EQ(error_text(later), "stored");
    CO_ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->resumed_from, 1000u);
    EXPECT_EQ(read_file(remote / "s"), bytes);
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

// A tmpfs of the test at `path`, unmounted at the end (needs root).
struct Mounted {
  fs::path path;
  explicit Mounted(fs::path at) : path(std::move(at)) {
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") != 0) throw std::runtime_error("mount failed");
  }
  ~Mounted() { ::umount2(path.c_str(), MNT_DETACH); }
};

// A download stores what arrived while more arrives. A disk that takes no
// more ends it with the write's error (and does not leave it waiting for the
// rest); a stream cut midway leaves a partial file that holds exactly the
// file's first bytes, every one that arrived, and the next download goes on
// from there (a tmpfs of 1 MiB: needs root).
TEST(MachineFiles, ADownloadThatCannotWriteOrIsCutKeepsWhatArrivedInOrderAndResumesFromIt) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const auto bytes = random_bytes(64 << 20, 13);
    const fs::path source = remote / "data.bin";
    write_file(source, bytes);
    struct Case {
      const char* name;
      bool small_disk;
    };
    for (const Case c : {Case{"disk full", true}, Case{"cut midway", false}}) {
      const fs::path folder = local / c.name;
      std::optional<Mounted> disk;
      if (c.small_disk) {
        disk.emplace(folder);
      } else {
        fs::create_directories(folder);
      }
      const fs::path target = folder / "copy.bin";
      const fs::path partial = mesh::partial_file_path(target);
      std::uint64_t stored = 0;
      const mesh::TransferProgress progress = [&](std::uint64_t done, std::uint64_t) {
        stored = done;
        // The daemon finds the file shorter at its next read and resets the stream.
        if (!c.small_disk && done >= (4u << 20)) fs::resize_file(source, 1 << 20);
      };
      // Every argument of a co_await is named: g++ 12 destroys temporaries of
      // a co_await expression twice.
      const std::string remote_path = source.string();
      const mesh::FileRequestOptions options;
      auto cut = co_await mesh::download_file(*served->conn, remote_path, target, options, progress);
      if (cut) ADD_FAILURE() << c.name << ": the download did not fail";
      CO_ASSERT_FALSE(cut.has_value());
      const auto kept = read_file(partial);
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin())) << c.name;
      if (c.small_disk) {
        EXPECT_EQ(cut.error().text().rfind("creating " + partial.string() + ": ", 0), 0u) << cut.error().text();
        EXPECT_LE(kept.size(), std::size_t(1) << 20);
        continue;
      }
      EXPECT_EQ(kept.size(), stored);
      EXPECT_EQ(cut.error().text().rfind("the agent stopped sending", 0), 0u) << cut.error().text();
      EXPECT_GE(kept.size(), std::size_t(4) << 20);
      write_file(source, bytes);
      auto resumed = co_await mesh::download_file(*served->conn, remote_path, target);
      if (!resumed) ADD_FAILURE() << resumed.error().text();
      CO_ASSERT_TRUE(resumed.has_value());
      EXPECT_EQ(resumed->resumed_from, kept.size());
      EXPECT_TRUE(read_file(target) == bytes);
      EXPECT_FALSE(fs::exists(partial));
    }
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

// An upload into a disk that takes no more ends with the disk's reason in
// the machine's answer, which the client takes instead of a cut stream it
// would try again, and the part that arrived stays for a later try (a
// tmpfs of 1 MiB: needs root).
TEST(MachineFiles, AnUploadIntoAFullDiskIsAnsweredWithTheReasonAndKeepsWhatArrived) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    Mounted disk(remote / "small");
    write_file(local / "f", random_bytes(4 << 20, 17));
    const fs::path from = local / "f";
    mesh::UploadTarget target = upload_to(disk.path.string() + "/", "f");
    auto full = co_await mesh::upload_file(*served->conn, from, target);
    CO_ASSERT_FALSE(full.has_value());
    const auto* body = mesh::agent_error_body(full.error());
    CO_ASSERT_TRUE(body != nullptr);
    EXPECT_EQ(body->code, proto::ErrorCode::Io);
    const std::string part = (disk.path / "f.qvpart").string();
    EXPECT_EQ(body->message, "storing " + (disk.path / "f").string() + ": " + std::strerror(ENOSPC) +
                                 "; the part that arrived is kept in " + part);
    EXPECT_TRUE(fs::exists(disk.path / "f.qvpart"));
    EXPECT_GT(fs::file_size(disk.path / "f.qvpart"), 0u);
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"Upload\"", std::strerror(ENOSPC)); }));
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, ChangesRefuseToCrossDisksOrMoveAFolderIntoItselfAndChangeNothingThen) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote;
    const std::string r = remote.path.string();
    namespace fc = proto::file_change;
    auto change = [&](proto::FileChange c) -> Task<std::string> {
      auto done = co_await mesh::change_remote_file(*served->conn, std::move(c));
      std::string text = done ? std::string("changed") : done.error().text();
      co_return text;
    };

    {

      proto::FileChange c1 = fc::NewFolder{r + "/tree"};

      const std::string r1 = co_await change(std::move(c1));

      EXPECT_EQ(r1, "changed");

    }
    {
      proto::FileChange c2 = fc::NewFolder{r + "/tree"};
      const std::string r2 = co_await change(std::move(c2));
      EXPECT_EQ(r2, r + "/tree already exists");
    }
    {
      proto::FileChange c3 = fc::NewFolder{r + "/tree/inner"};
      const std::string r3 = co_await change(std::move(c3));
      EXPECT_EQ(r3, "changed");
    }
    std::vector<std::uint8_t> text{'h', 'i'};
    {
      proto::FileChange c4 = fc::Save{r + "/tree/inner/note.txt", text, std::nullopt};
      const std::string r4 = co_await change(std::move(c4));
      EXPECT_EQ(r4, "changed");
    }
    EXPECT_EQ(read_file(remote / "tree/inner/note.txt"), text);
    std::vector<std::uint8_t> next{'h', 'o'};
    {
      proto::FileChange c5 = fc::Save{r + "/tree/inner/note.txt", next, crypto::blake3(next)};
      const std::string r5 = co_await change(std::move(c5));
      EXPECT_EQ(r5, r + "/tree/inner/note.txt was changed in the meantime");
    }
    {
      proto::FileChange c6 = fc::Save{r + "/tree/inner/note.txt", next, crypto::blake3(text)};
      const std::string r6 = co_await change(std::move(c6));
      EXPECT_EQ(r6, "changed");
    }
    EXPECT_EQ(read_file(remote / "tree/inner/note.txt"), next);

    // Into itself or its own child.
    {
      proto::FileChange c7 = fc::Move{r + "/tree", r + "/tree/inner/moved"};
      const std::string r7 = co_await change(std::move(c7));
      EXPECT_EQ(r7, r + "/tree cannot be moved into itself");
    }
    {
      proto::FileChange c8 = fc::Move{r + "/tree", r + "/tree/x"};
      const std::string r8 = co_await change(std::move(c8));
      EXPECT_EQ(r8, r + "/tree cannot be moved into itself");
    }

    // Another file system mounted inside the tree: no delete, no move across.
    Mounted disk(remote / "tree/inner/disk");
    write_file(disk.path / "kept", text);
    {
      proto::FileChange c9 = fc::Delete{r + "/tree"};
      const std::string r9 = co_await change(std::move(c9));
      EXPECT_EQ(r9, "another disk is connected at " + r + "/tree/inner/disk; nothing was deleted");
    }
    EXPECT_TRUE(fs::exists(remote / "tree/inner/note.txt"));
    EXPECT_TRUE(fs::exists(disk.path / "kept"));
    {
      proto::FileChange c10 = fc::Move{r + "/tree/inner/note.txt", r + "/tree/inner/disk/note.txt"};
      const std::string r10 = co_await change(std::move(c10));
      EXPECT_EQ(r10, r + "/tree/inner/disk/note.txt is on another disk; only copying works between disks");
    }
    EXPECT_TRUE(fs::exists(remote / "tree/inner/note.txt"));

    // A link to a folder is deleted itself; the target stays.
    fs::create_symlink(remote / "tree", remote / "link");
    {
      proto::FileChange c11 = fc::Delete{r + "/link"};
      const std::string r11 = co_await change(std::move(c11));
      EXPECT_EQ(r11, "changed");
    }
    EXPECT_TRUE(fs::exists(remote / "tree/inner/note.txt"));
    {
      proto::FileChange c12 = fc::Move{r + "/tree/inner/note.txt", r + "/note.txt"};
      const std::string r12 = co_await change(std::move(c12));
      EXPECT_EQ(r12, "changed");
    }
    ::umount2(disk.path.c_str(), MNT_DETACH);
    {
      proto::FileChange c13 = fc::Delete{r + "/tree"};
      const std::string r13 = co_await change(std::move(c13));
      EXPECT_EQ(r13, "changed");
    }
    EXPECT_FALSE(fs::exists(remote / "tree"));
    // The record follows the answer.
    EXPECT_TRUE(co_await eventually([&] { return served->machine.has_record("\"quorvel\",\"delete\""); }));
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, AFolderThatHoldsAStateFolderIsNotMovedAndARenameMayChangeOnlyTheCase) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote;
    const std::string r = remote.path.string();
    namespace fc = proto::file_change;
    auto move = [&](const std::string& from, const std::string& to) -> Task<std::string> {
      proto::FileChange c = fc::Move{r + "/" + from, r + "/" + to};
      auto done = co_await mesh::change_remote_file(*served->conn, std::move(c));
      std::string text = done ? std::string("changed") : done.error().text();
      co_return text;
    };
    const std::string refusal = " holds Quorvel's own keys and settings; it is not available here";
    // A home folder one level down holds the desktop application's state.
    fs::create_directories(remote / "homes/u/.local/share/Quorvel");
    // "share/Quorvel" is only a state folder once it stands in ".local".
    fs::create_directories(remote / "s/share/Quorvel");
    fs::create_directories(remote / "dest");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"homes", "elsewhere", r + "/homes" + refusal},
        {"homes/u", "dest/u", r + "/homes/u" + refusal},
        {"homes/u/.local", "dest/.local", r + "/homes/u/.local" + refusal},
        {"s", "dest/.local", r + "/s" + refusal},
        {"s", "dest/s", "changed"},
    };
    for (const auto& [from, to, expected] : cases) EXPECT_EQ(co_await move(from, to), expected) << from << " to " << to;
    EXPECT_TRUE(fs::exists(remote / "homes/u/.local/share/Quorvel"));
    EXPECT_TRUE(fs::exists(remote / "dest/s/share/Quorvel"));

    // Only the letter case changes: the file keeps its bytes under the new name.
    const auto bytes = random_bytes(100);
    write_file(remote / "notes.txt", bytes);
    EXPECT_EQ(co_await move("notes.txt", "Notes.TXT"), "changed");
    EXPECT_EQ(read_file(remote / "Notes.TXT"), bytes);
    EXPECT_FALSE(fs::exists(remote / "notes.txt"));
    fs::create_directory(remote / "Docs");
    EXPECT_EQ(co_await move("Docs", "docs"), "changed");
    EXPECT_TRUE(fs::is_directory(remote / "docs"));
    // Another file by that name, or a second link of the same file, stays.
    write_file(remote / "a.txt", bytes);
    write_file(remote / "A.txt", random_bytes(5));
    EXPECT_EQ(co_await move("a.txt", "A.txt"), r + "/A.txt already exists");
    write_file(remote / "b.txt", bytes);
    fs::create_hard_link(remote / "b.txt", remote / "B.txt");
    EXPECT_EQ(co_await move("b.txt", "B.txt"), r + "/B.txt already exists");
    EXPECT_EQ(read_file(remote / "a.txt"), bytes);
    EXPECT_EQ(read_file(remote / "A.txt").size(), 5u);
    EXPECT_TRUE(fs::exists(remote / "b.txt"));
    EXPECT_TRUE(fs::exists(remote / "B.txt"));
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

// One device's transfers cannot take every place: another device that asks
// takes the places of the fullest share until the shares are even, the
// transfers that give way end as interrupted (an upload keeps its part),
// and a reader that takes its data slowly is not taken for one that stopped.
TEST(MachineFiles, AnotherDeviceTakesTheFullestSharesTransferPlacesUntilTheSharesAreEven) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice member = world.device();
    WorldDevice admin = world.device();
    std::vector<proto::EndpointId> peers;
    peers.push_back(member.id());
    peers.push_back(admin.id());
    std::vector<std::string> run_args;
    run_args.push_back("--transfer-idle");
    run_args.push_back("5");
    auto machine = co_await serve_trusting(world, std::move(peers), std::move(run_args));
    auto member_conn = co_await admitted_connection(*member.endpoint, machine.id());
    auto admin_conn = co_await admitted_connection(*admin.endpoint, machine.id());
    CO_ASSERT_TRUE(member_conn != nullptr && admin_conn != nullptr);
    Folder remote;
    const auto bytes = random_bytes(10);
    auto upload = [&](p2p::Connection& conn, std::string name) -> Task<Result<RawUpload>> {
      proto::UploadRequest request{remote.path.string() + "/", std::move(name), bytes.size(), std::nullopt, false,
                                   true};
      co_return co_await begin_raw_upload(conn, std::move(request));
    };
    std::vector<RawUpload> members;
    for (int i = 0; i < 16; ++i) {
      auto raw = co_await upload(*member_conn, "m" + std::to_string(i));
      if (!raw) ADD_FAILURE() << i << ": " << raw.error().text();
      CO_ASSERT_TRUE(raw.has_value());
      members.push_back(std::move(*raw));
    }
    auto refused = co_await upload(*member_conn, "m16");
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "agent is already running 16 transfers");

    // The admin's transfers take the member's oldest places, one each, until
    // each holds 8; then the admin is refused as well.
    std::vector<RawUpload> admins;
    for (int i = 0; i < 8; ++i) {
      auto raw = co_await upload(*admin_conn, "a" + std::to_string(i));
      if (!raw) ADD_FAILURE() << i << ": " << raw.error().text();
      CO_ASSERT_TRUE(raw.has_value());
      admins.push_back(std::move(*raw));
    }
    auto even = co_await upload(*admin_conn, "a8");
    CO_ASSERT_FALSE(even.has_value());
    EXPECT_EQ(even.error().text(), "agent is already running 16 transfers");
    for (int i = 0; i < 16; ++i) {
      auto answer = co_await end_raw_upload(members[std::size_t(i)], bytes);
      if (i < 8) {
        EXPECT_FALSE(answer.has_value()) << i << " gave its place";
      } else {
        EXPECT_TRUE(answer.has_value() && std::holds_alternative<aa::UploadDone>(*answer)) << i;
      }
    }
    EXPECT_TRUE(co_await eventually([&] {
      return machine.err().find("upload interrupted; partial kept") != std::string::npos &&
             machine.has_record("another device's transfer took this one's place");
    })) << machine.err();
    EXPECT_FALSE(fs::exists(remote / "m0"));
    EXPECT_TRUE(fs::exists(remote / "m0.qvpart"));
    for (auto& raw : admins) {
      auto answer = co_await end_raw_upload(raw, bytes);
      EXPECT_TRUE(answer.has_value() && std::holds_alternative<aa::UploadDone>(*answer));
    }

    // A download read at about 4 KiB a second through a small window (the
    // machine hears of it every half second), with 5 s allowed without a
    // byte taken: once the machine's 4 MiB for the
    // stream are written, each 256 KiB piece takes a minute, and the
    // download goes on while its reader takes data.
    const auto big = random_bytes(6 << 20, 11);
    write_file(remote / "big", big);
    p2p::ConnectOptions small_window;
    small_window.stream_window_bytes = 4096;
    std::string plain(mesh::session::plain_agent_protocol);
    auto slow_conn = co_await admin.endpoint->connect(machine.id(), std::move(plain), small_window);
    CO_ASSERT_TRUE(slow_conn.has_value());
    CO_ASSERT_TRUE(co_await mesh::prove_connection(admin.endpoint, *slow_conn));
    proto::AgentRequest download = rq::Download{(remote / "big").string(), 0};
    auto opened = co_await request_on_new_stream(**slow_conn, std::move(download), true);
    CO_ASSERT_TRUE(opened.has_value());
    CO_ASSERT_TRUE(std::holds_alternative<aa::DownloadReady>(opened->answer));
    std::vector<std::uint8_t> buf(2048);
    std::size_t taken = 0;
    const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < slow_until) {
      auto n = co_await opened->stream.recv->read_some(buf);
      if (!n) ADD_FAILURE() << "after " << taken << " bytes: " << n.error().text();
      CO_ASSERT_TRUE(n.has_value());
      taken += *n;
      co_await sleep_ms(500);
    }
    EXPECT_EQ(machine.err().find("the peer took no data"), std::string::npos) << machine.err();
    // Once it stops reading, it is given up after the 5 s.
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("the peer took no data for 5 seconds"); }))
        << machine.err();
    members.clear();
    admins.clear();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, The17thTransferIsRefusedAtOnceAndTheNextGoesWhenOneEnds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const auto bytes = random_bytes(10);
    write_file(remote / "small", bytes);
    // 16 uploads that have their permits and wait for data.
    std::vector<RawUpload> running;
    for (int i = 0; i < 16; ++i) {
      proto::UploadRequest request{
          remote.path.string() + "/", "up" + std::to_string(i), bytes.size(), std::nullopt, false, true};
      auto raw = co_await begin_raw_upload(*served->conn, std::move(request));
      CO_ASSERT_TRUE(raw.has_value());
      running.push_back(std::move(*raw));
    }
    const std::string small = (remote / "small").string();
    const fs::path target = local / "small";
    auto refused = co_await mesh::download_file(*served->conn, small, target);
    CO_ASSERT_FALSE(refused.has_value());
    const auto* body = mesh::agent_error_body(refused.error());
    CO_ASSERT_TRUE(body != nullptr);
    EXPECT_EQ(body->code, proto::ErrorCode::Busy);
    EXPECT_EQ(body->message, "agent is already running 16 transfers");
    auto also =
        co_await mesh::upload_file(*served->conn, remote / "small", upload_to(remote.path.string() + "/", "more"));
    EXPECT_EQ(error_text(also), "agent is already running 16 transfers");
    // A change counts as a transfer too, and is not queued.
    const proto::FileChange new_folder = proto::file_change::NewFolder{remote.path.string() + "/made"};
    auto change = co_await mesh::change_remote_file(*served->conn, new_folder);
    CO_ASSERT_FALSE(change.has_value());
    EXPECT_EQ(change.error().text(), "agent is already running 16 transfers");
    EXPECT_FALSE(fs::exists(remote / "made"));

    // One upload ends: its data, its hash, its answer.
    auto done = co_await end_raw_upload(running.front(), bytes);
    CO_ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(std::holds_alternative<aa::UploadDone>(*done));
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(remote / "up0"); }));
    // The permit comes back once the upload's task has ended.
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {
      auto next = co_await mesh::download_file(*served->conn, small, target);
      accepted = next.has_value();
      if (!accepted) co_await sleep_ms(50);
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(read_file(target), bytes);
    running.clear();
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, OneDestinationTakesOneUploadAndOneThatAppearedMeanwhileIsNotReplaced) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    auto served = co_await serve(world);
    Folder remote, local;
    const std::string r = remote.path.string();
    const auto bytes = random_bytes(1000);
    write_file(local / "f", bytes);
    proto::UploadRequest request{r + "/", "late", bytes.size(), std::nullopt, false, true};
    auto first = co_await begin_raw_upload(*served->conn, std::move(request));
    CO_ASSERT_TRUE(first.has_value());
    auto second = co_await mesh::upload_file(*served->conn, local / "f", upload_to(r + "/", "late"));
    EXPECT_EQ(error_text(second), r + "/late is already being uploaded");
    // Neither does a change that writes the path, from either end of a
    // move: a save from the editor would be lost under the upload.
    namespace fc = proto::file_change;
    write_file(remote / "other", random_bytes(5));
    const std::vector<proto::FileChange> racing = {
        fc::Save{r + "/late", {'m', 'i', 'n', 'e'}, std::nullopt},
        fc::Delete{r + "/late"},
        fc::NewFolder{r + "/late"},
        fc::Move{r + "/other", r + "/late"},
        fc::Move{r + "/late", r + "/moved"},
    };
    for (const auto& change : racing) {
      const proto::FileChange racing_change = change;
      auto refused = co_await mesh::change_remote_file(*served->conn, racing_change);
      CO_ASSERT_FALSE(refused.has_value());
      const auto* body = mesh::agent_error_body(refused.error());
      CO_ASSERT_TRUE(body != nullptr);
      EXPECT_EQ(body->code, proto::ErrorCode::Busy);
      EXPECT_EQ(body->message, r + "/late is already being uploaded");
    }
    EXPECT_FALSE(fs::exists(remote / "late"));
    EXPECT_TRUE(fs::exists(remote / "other"));
    // The editor's save through a link writes the link's target: an upload
    // of the target holds that one too.
    const auto before = random_bytes(6, 3);
    write_file(remote / "target", before);
    fs::create_symlink(remote / "target", remote / "via");
    proto::UploadRequest onto{r + "/target", "", bytes.size(), std::nullopt, true, true};
    auto uploading = co_await begin_raw_upload(*served->conn, std::move(onto));
    CO_ASSERT_TRUE(uploading.has_value());
    const proto::FileChange through = fc::Save{r + "/via", {'e', 'd'}, crypto::blake3(before)};
    auto lost = co_await mesh::change_remote_file(*served->conn, through);
    CO_ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().text(), r + "/target is already being uploaded");
    EXPECT_EQ(read_file(remote / "target"), before);
    // A change of another path goes, and names the path it changed.
    const proto::FileRequest move = proto::agent_request::Change{fc::Move{r + "/other", r + "/o2"}};
    auto made = co_await mesh::files_request(*served->conn, move);
    CO_ASSERT_TRUE(made.has_value());
    const auto* changed = std::get_if<aa::Changed>(&*made);
    CO_ASSERT_TRUE(changed != nullptr);
    EXPECT_EQ(changed->path, r + "/o2");

    // Somebody else puts a file there before the first upload ends.
    write_file(remote / "late", random_bytes(3));
    auto answer = co_await end_raw_upload(*first, bytes);
    CO_ASSERT_TRUE(answer.has_value());
    const auto* refused = std::get_if<aa::Error>(&*answer);
    CO_ASSERT_TRUE(refused != nullptr);
    EXPECT_EQ(refused->body.code, proto::ErrorCode::AlreadyExists);
    EXPECT_EQ(refused->body.message, "moving into place " + r + "/late: destination already exists");
    EXPECT_EQ(fs::file_size(remote / "late"), 3u);
    EXPECT_EQ(read_file(remote / "late.qvpart"), bytes);
    // Asked again with overwrite, the kept bytes are placed without being sent again.
    auto again = co_await mesh::upload_file(*served->conn, local / "f", upload_to(r + "/", "late", true));
    EXPECT_EQ(error_text(again), "stored");
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->resumed_from, bytes.size());
    EXPECT_EQ(read_file(remote / "late"), bytes);
    EXPECT_FALSE(fs::exists(remote / "late.qvpart"));
    EXPECT_EQ(co_await served->machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, TransfersWhosePeerLosesThePermissionAreResetAndRecordedAsStoppedAndTheUploadKeepsItsPartialFile) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto o = co_await quorvel::testing::office(world);
    allow_only(world, o.carol, o.nas, proto::Permissions::read | proto::Permissions::write);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    Folder remote;
    // More than the windows hold, so that the download is still sending.
    write_file(remote / "big", random_bytes(64 << 20));

    auto stream = co_await conn->open_bi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    proto::AgentRequestFrame frame;
    frame.request = rq::Download{(remote / "big").string(), 0};
    auto sent = co_await proto::send_frame(*stream->send, frame);
    CO_ASSERT_TRUE(sent.has_value());
    auto ready = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
    CO_ASSERT_TRUE(ready.has_value());
    CO_ASSERT_TRUE(std::holds_alternative<aa::DownloadReady>(*ready));
    std::vector<std::uint8_t> buf(64 * 1024);
    auto first = co_await stream->recv->read_some(buf);
    CO_ASSERT_TRUE(first.has_value());
    // An upload that has sent 1000 of its bytes.
    const auto bytes = random_bytes(5000);
    proto::UploadRequest request{remote.path.string() + "/", "up", bytes.size(), std::nullopt, false, true};
    auto upload = co_await begin_raw_upload(*conn, std::move(request));
    CO_ASSERT_TRUE(upload.has_value());
    auto some = co_await write_all(*upload->stream.send, std::span(bytes).first(1000));
    CO_ASSERT_TRUE(some.has_value());
    CO_ASSERT_TRUE(co_await eventually([&] {
      std::error_code ec;
      return fs::file_size(remote / "up.qvpart", ec) == 1000;
    }));

    // Only shells stay. The download waits for the peer to take more
    // meanwhile, and is stopped where it stands.
    allow_only(world, o.carol, machine.device, proto::Permissions::shell);
    EXPECT_TRUE(co_await eventually([&] {
      return machine.has_record("\"Download\"", "stopped: this device lost the read permission on this machine");
    })) << machine.err();
    EXPECT_TRUE(co_await eventually([&] {
      return machine.has_record("\"Upload\"", "stopped: this device lost the write permission on this machine");
    })) << machine.err();
    EXPECT_EQ(fs::file_size(remote / "up.qvpart"), 1000u);
    EXPECT_FALSE(fs::exists(remote / "up"));
    std::vector<std::uint8_t> sink(16);
    auto after = co_await upload->stream.recv->read_some(sink);
    EXPECT_FALSE(after.has_value());
    std::uint64_t got = *first;
    Result<std::size_t> n = std::size_t(1);
    while (n && *n > 0) {
      n = co_await stream->recv->read_some(buf);
      if (n) got += *n;
    }
    EXPECT_FALSE(n.has_value());  // reset, not finished
    EXPECT_LT(got, std::uint64_t(64) << 20);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(MachineFiles, NumberedNamesKeepExtensionsAndTarTogether) {
  const std::vector<std::tuple<std::string, std::uint32_t, std::string>> cases = {
      {"report.pdf", 2, "report (2).pdf"}, {"a.tar.gz", 2, "a (2).tar.gz"}, {"A.TAR.XZ", 2, "A (2).TAR.XZ"},
      {".profile", 2, ".profile (2)"},     {".tar.gz", 2, ".tar (2).gz"},   {"Makefile", 2, "Makefile (2)"},
      {"x.zip", 12, "x (12).zip"},         {"x.zip", 1, "x.zip"},           {"x.zip", 0, "x.zip"},
  };
  for (const auto& [name, n, expected] : cases) EXPECT_EQ(mesh::numbered_file_name(name, n), expected) << name;
}

}  // namespace
}  // namespace quorvel::daemon::testing
