#pragma once
// The control server's side of the connection map: the report streams that
// devices keep open on their control watch, the halves they hand in, the
// "report now" asks that wake a stream, and the map drawn for admins.
//
// An ask waits in the stream's set of asked ends until the stream's task
// takes the whole set; the set holds at most 16 single ends, and an ask
// beyond that (or an ask about every connection) replaces it by "every
// connection" (an empty optional).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/half.hpp"

namespace quorvel::services {

inline constexpr std::size_t max_asked_ends = 16;

// The handle of one report stream; releasing it (or destroying it) ends the
// registration and marks the stream's open halves of unknown state.
class ReportStream {
 public:
  ReportStream(server::ControlServer server, std::shared_ptr<server::Stream> stream);
  ReportStream(ReportStream&&) noexcept = default;
  ReportStream& operator=(ReportStream&&) noexcept = delete;
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;
  ~ReportStream();

  server::Stream& stream() const { return *stream_; }
  void release();

 private:
  std::optional<server::ControlServer> server_;
  std::shared_ptr<server::Stream> stream_;
};

ReportStream register_report_stream(const server::ControlServer& server, std::string network,
                                    const proto::EndpointId& device);

// Stores the half the stream's device handed in; a failure is logged only.
void keep_connection_half(const server::ControlServer& server, server::Stream& stream, const proto::Half& half);

// `end` none: every connection.
proto::AskResult ask_device_report_now(const server::ControlServer& server, const proto::EndpointId& device,
                                       const std::optional<proto::OtherEnd>& end);

// Asks `device` of the caller's network (and, for a device as the other end,
// that device too) to report at once; no end asks about every connection.
// NotFound "no such device in this network", Invalid "an end this control
// plane does not know".
server::Refusable<std::vector<proto::ReportNowAnswer>> ask_report_now(const server::ControlServer& server,
                                                                      const server::Caller& caller,
                                                                      const proto::EndpointId& device,
                                                                      const std::optional<proto::OtherEnd>& end);

// The network's map: its settings, its devices with live presence sorted by
// name, its connections and its changes.
server::Refusable<proto::ConnectionMap> read_connection_map(const server::ControlServer& server,
                                                            const std::string& network);

}  // namespace quorvel::services
