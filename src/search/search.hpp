// The search back-ends' public face: the zoekt text-search client (search
// results, the repository document count) and the HTTP client it talks
// through. See each header for ownership, threads and errors.
#pragma once

#include "search/http_client.hpp"
#include "search/zoekt_client.hpp"
