// The semantic chunker: which files of a repository enter the semantic index
// (source_walk.hpp, admission.hpp) and how each admitted file is cut into
// headed chunks (chunk.hpp). Each header states its ownership, threads and
// errors.
#pragma once

#include "chunker/admission.hpp"
#include "chunker/chunk.hpp"
#include "chunker/source_walk.hpp"
