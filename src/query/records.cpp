/*
 * Builds the error that carries a navigation refusal's details from one bundle of fields.
 */
#include "query/records.hpp"

#include <utility>

namespace trevik::query {

// Taking the bundle by value lets each moved string leave the caller's copy intact when an lvalue
// is passed.
CapabilityUnavailableError::CapabilityUnavailableError(Fields fields)
    : common::Error(fields.message, nullptr, "CapabilityUnavailableError"),
      capability_(std::move(fields.capability)),
      reason_(std::move(fields.reason)),
      recovery_(std::move(fields.recovery)),
      freshness_(std::move(fields.freshness)) {}

}  // namespace trevik::query
