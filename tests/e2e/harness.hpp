#pragma once

// Shared pieces of the end-to-end tests: a throwaway certificate authority,
// an HTTPS test server with canned answers that records what it receives, a
// raw listener for broken servers, and a runner for the built program.
// Temporary directories and environment guards come from scratch.hpp. Each
// piece has a unit and a header of its own; this one gathers them.

#include "loopback_ports.hpp"
#include "process_runner.hpp"
#include "proxies.hpp"
#include "raw_server.hpp"
#include "scratch.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"
#include "windows_glue.hpp"
