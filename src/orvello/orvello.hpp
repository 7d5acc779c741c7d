// The syntax snapshot builder: capture of tracked sources, the syntax build,
// merge and finalisation of a snapshot database, its facts, the read
// functions over the syntax tables and the table probes.
#pragma once

#include "orvello/build.hpp"
#include "orvello/capture.hpp"
#include "orvello/facts.hpp"
#include "orvello/finalize.hpp"
#include "orvello/listing.hpp"
#include "orvello/probes.hpp"
#include "orvello/read.hpp"
#include "orvello/relationship_probe.hpp"
#include "orvello/schema.hpp"
