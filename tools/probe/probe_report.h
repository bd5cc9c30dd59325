// The probe's reports: the stream facts of ts_scan.h joined to the dry run's
// outcomes, as text (probe_report.cpp) and as JSON (probe_json.cpp).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dry_run.h"
#include "ts_scan.h"

namespace host {

// Why the plug-in refuses such a file, from its framing or the dry run.
std::string whyNotUsable(const StreamScan& scan, const DryRun& dry);

// Things that make playback behave unexpectedly although the file opens,
// each saying what the user will see: from the dry run, explained by the
// stream facts, and the stream facts that play cannot show.
std::vector<std::string> playbackWarnings(const StreamScan& scan, const DryRun& dry);

// The probe report, several lines.
std::string probeReport(const std::string& path, const StreamScan& scan, const DryRun& dry);

// Everything the probe report says, as one JSON document.
nlohmann::json probeJson(const std::string& path, const StreamScan& scan, const DryRun& dry);

// The document for a file that could not be read at all.
nlohmann::json unreadableJson(const std::string& path, const std::string& reason);

}  // namespace host
