// Syntax grammars and declaration extraction.
#pragma once

#include "syntax/errors.hpp"
#include "syntax/extract.hpp"
#include "syntax/grammars.hpp"
#include "syntax/node.hpp"
#include "syntax/parser_pool.hpp"
#include "syntax/records.hpp"
#include "syntax/source_language.hpp"
