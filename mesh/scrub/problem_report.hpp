#pragma once
// The problem report a crash record becomes: a plain text the person reads
// before passing it on. Short fields of the record are only cleaned; the texts
// that can carry personal data (the system's version, the graphics adapter,
// what failed, the end of the log) pass through one Scrubber in a fixed
// order, so pseudonym numbers follow the report from top to bottom.
//
// Building never fails: when scrubbing itself fails, the report is built again
// without those texts, and says so.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/scrub/scrubber.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::mesh::scrub {

inline constexpr std::string_view left_out_text = "(left out: it could not be scrubbed)";

// May throw when scrubbing fails.
std::string format_problem_report(const proto::Crash& crash, Scrubber& scrubber);
// Never fails; a failure while formatting writes no crash record of its own.
std::string build_problem_report(const proto::Crash& crash, Scrubber& scrubber);

// The last report built and the number of known names it was built with.
struct ProblemReportCache {
  std::optional<std::string> text;
  std::size_t names = 0;
};
// Known names map a name to its kind ("email", "host", "name", or any other
// kind for a device). Built again only when their number changes.
std::string problem_report_text(ProblemReportCache& cache, const proto::Crash& crash,
                                const std::map<std::string, std::string>& known_names);

}  // namespace quorvel::mesh::scrub
