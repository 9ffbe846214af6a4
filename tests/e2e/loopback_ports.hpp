#pragma once

namespace tavrin::test {

// A loopback port with nothing listening on it (connections are refused),
// held for the life of the test binary so nothing else can take it.
int deadPort();

// A loopback port that was free a moment ago, for a server the test starts
// itself; another process may take it first, so callers retry on failure.
int freePort();

}  // namespace tavrin::test
