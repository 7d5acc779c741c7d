// The syntax snapshot builder: capture of tracked sources, the syntax build,
// merge and finalisation of a snapshot database, its facts, the read
// functions over the syntax tables and the table probes.
//
// Threads: the functions take the connections and parser pools they use; a
// build runs its own extraction threads and joins them before it returns.
// The legacy-facts cache is process-wide and thread-safe. Errors:
// SourceCaptureError and SourceChangedError (capture.hpp),
// SnapshotCorruptionError (facts.hpp); common::OSError and
// common::SqliteError pass through.
//
// Where the records live: CapturedFile and SourceManifest in capture.hpp,
// SyntaxBuildReport in build.hpp, SnapshotFacts in facts.hpp,
// FileProviderCoverage in read.hpp; schema.hpp holds the constants, the
// table schema and CoverageCounts.
#pragma once

#include "orvello/build.hpp"
#include "orvello/capture.hpp"
#include "orvello/facts.hpp"
#include "orvello/finalize.hpp"
#include "orvello/probes.hpp"
#include "orvello/read.hpp"
#include "orvello/schema.hpp"
