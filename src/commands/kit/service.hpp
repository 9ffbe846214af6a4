#pragma once

#include "api/api_client.hpp"

namespace tavrin::cmd {

// The clients of this run, built from the settings in effect at each ask.
api::ApiClients& apiClients();

}  // namespace tavrin::cmd
