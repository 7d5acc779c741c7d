// The search back-ends' public face: the zoekt text-search client (search
// results, the repository document count), the HTTP client it talks
// through, and the lifecycle of the zoekt web server. See each header for
// ownership, threads and errors.
#pragma once

#include "search/http_client.hpp"
#include "search/lifecycle.hpp"
#include "search/zoekt_client.hpp"
