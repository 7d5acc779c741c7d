// The query layer: navigation over a repository's published snapshot.
#pragma once

#include "fennick/fennick.hpp"
#include "plinwick/plinwick.hpp"
#include "query/candidates.hpp"
#include "query/records.hpp"
#include "query/service.hpp"

namespace trevik::query {

// Errors the service lets through, offered under this module's name so that
// a caller can catch everything from one place.
using fennick::IndexNotFoundError;
using plinwick::OccurrenceDecodeError;

}  // namespace trevik::query
