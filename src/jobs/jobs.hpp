// Index-run coordination: the per-slug build lock and its probe, launch
// records of spawned index runs, and the derivation of a run's state.
#pragma once

#include "jobs/build_lock.hpp"
#include "jobs/job_state.hpp"
#include "jobs/launch_record.hpp"
#include "jobs/options.hpp"
