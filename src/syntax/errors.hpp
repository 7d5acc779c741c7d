// Errors of the grammar provider and the parser pool.
#pragma once

#include "common/error.hpp"

namespace trevik::syntax {

// A required grammar runtime or grammar distribution is missing or
// incompatible. Always raised chained to the underlying error.
TREVIK_DEFINE_ERROR(SyntaxDependencyError, common::Error);

// The version lookup found no installed package of the given name.
TREVIK_DEFINE_ERROR(PackageNotFoundError, common::Error);
// A loadable module (the parser runtime or a grammar's loader module) could
// not be loaded.
TREVIK_DEFINE_ERROR(ModuleLoadError, common::Error);
// A loader module has no entry point of the requested factory name.
TREVIK_DEFINE_ERROR(FactoryNotFoundError, common::Error);
// A factory yielded something that is not a usable grammar.
TREVIK_DEFINE_ERROR(GrammarTypeError, common::Error);
// A parse used up its time budget and was given up (a grammar's error
// recovery can take minutes and gigabytes on a few hundred bytes).
TREVIK_DEFINE_ERROR(ParseBudgetError, common::Error);

}  // namespace trevik::syntax
